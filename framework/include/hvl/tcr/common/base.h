#pragma once
// Common root of the framework's plug-in classes: each carries its framework class name.

#include <string>

namespace hvl::tcr::common {

class Base {
 public:
  virtual ~Base() = default;

  void SetClassName(const std::string& name) { className = name; }
  const std::string& GetClassName() const { return className; }

 private:
  std::string className;
};

}  // namespace hvl::tcr::common
