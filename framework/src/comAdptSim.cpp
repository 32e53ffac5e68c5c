/*
 * Simulates a device adapter in memory. WriteUser stores each parameter's value by name in a map
 * under a mutex, and ReadUser hands the stored text back, leaving the parameter untouched for a
 * name never written. ReceiveUser reports every wait as timed out without waiting.
 */
#include "hvl/tcr/common/comAdptSim.h"

#include "hvl/tcr/common/logger.h"

namespace hvl::tcr::common {

ComAdptSim::ComAdptSim() {
  SetClassName("hvl::tcr::common::ComAdptSim");
}

void ComAdptSim::ConnectUser() {
  TCR_TRACE_SCOPE(Logger());
  ComAdptBase::ConnectUser();
}

void ComAdptSim::DisconnectUser() {
  TCR_TRACE_SCOPE(Logger());
  // The connected flag is cleared here, because the base hook only logs.
  SetConnected(false);
  ComAdptBase::DisconnectUser();
}

void ComAdptSim::ReadUser(const std::string& name, Parameter& parameter) {
  TCR_TRACE_SCOPE(Logger());
  std::lock_guard lock(mutex);
  const auto it = values.find(name);
  if (it != values.end()) {
    parameter.SetValue(it->second, DataType::String);
  }
}

void ComAdptSim::WriteUser(const Parameter& parameter) {
  TCR_TRACE_SCOPE(Logger());
  std::lock_guard lock(mutex);
  values[parameter.GetName()] = parameter.GetValue();
}

void ComAdptSim::ReceiveUser(DataFrame& frame, bool& received, double timeout, bool& timedout) {
  (void)frame;
  (void)timeout;
  received = false;
  timedout = true;
}

}  // namespace hvl::tcr::common
