#pragma once
// A named, process-wide lock held for the lifetime of a Mutex object.

#include <mutex>
#include <string>

namespace hvl::tcr::common {

class Mutex {
 public:
  /// Locks the process-wide mutex called `lockName` (created on first use) until destruction.
  explicit Mutex(const std::string& lockName);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  const std::string& GetName() const { return name; }

 private:
  std::string name;
  std::unique_lock<std::mutex> lock;
};

}  // namespace hvl::tcr::common
