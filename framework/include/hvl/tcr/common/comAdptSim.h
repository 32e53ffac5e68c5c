#pragma once
// The framework's simulation communication adapter: a device held in memory, for running the
// framework without hardware. Parameters written are read back; it streams no frames.

#include <map>
#include <mutex>
#include <string>

#include "hvl/tcr/common/comAdptBase.h"

namespace hvl::tcr::common {

class ComAdptSim : public ComAdptBase {
 public:
  ComAdptSim();

  using ComAdptBase::ReadUser;
  using ComAdptBase::WriteUser;

  void ConnectUser() override;
  void DisconnectUser() override;
  /// The value last written under `name`; a name never written keeps the parameter's value.
  void ReadUser(const std::string& name, Parameter& parameter) override;
  void WriteUser(const Parameter& parameter) override;
  /// Waits for nothing: reports a timed-out wait without a frame.
  void ReceiveUser(DataFrame& frame, bool& received, double timeout, bool& timedout) override;

 private:
  std::mutex mutex;
  std::map<std::string, std::string> values;
};

}  // namespace hvl::tcr::common
