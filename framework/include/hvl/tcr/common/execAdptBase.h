#pragma once
// Base of execution adapters: special device commands that are neither parameters nor
// acquisition.

#include <string>

#include "hvl/tcr/common/base.h"

namespace hvl::tcr::common {

class ExecAdptBase : public Base {
 public:
  ExecAdptBase() { SetClassName("hvl::tcr::common::ExecAdptBase"); }
  ~ExecAdptBase() override;

  /// Runs one special command; the result is the adapter's reply text.
  std::string Logic(const std::string& command, const std::string& arguments) {
    return UserLogic(command, arguments);
  }

 protected:
  /// The adapter's handling of a special command. The base knows none and answers "KO".
  virtual std::string UserLogic(const std::string& command, const std::string& arguments) {
    (void)command;
    (void)arguments;
    return "KO";
  }
};

}  // namespace hvl::tcr::common
