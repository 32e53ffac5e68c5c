#pragma once
// Common root of the framework's plug-in classes: each carries its framework class name.

#include <string>

namespace hvl::tcr::common {

// Classes derived in other libraries are cast and caught across library boundaries: each
// polymorphic class of the framework has its destructor out of line, so that its vtable and type
// information exist once, in the framework's library.
class Base {
 public:
  virtual ~Base();

  void SetClassName(const std::string& name) { className = name; }
  const std::string& GetClassName() const { return className; }

 private:
  std::string className;
};

}  // namespace hvl::tcr::common
