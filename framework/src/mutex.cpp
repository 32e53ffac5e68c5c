#include "hvl/tcr/common/mutex.h"

#include <map>
#include <memory>

namespace hvl::tcr::common {

namespace {

std::mutex& Named(const std::string& name) {
  static std::mutex tableMutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard guard(tableMutex);
  auto& slot = table[name];
  if (!slot) {
    slot = std::make_unique<std::mutex>();
  }
  return *slot;  // entries are never removed, so the reference stays valid
}

}  // namespace

Mutex::Mutex(const std::string& lockName) : name(lockName), lock(Named(lockName)) {}

Mutex::~Mutex() = default;

}  // namespace hvl::tcr::common
