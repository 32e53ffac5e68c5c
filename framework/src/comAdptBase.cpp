/*
 * Gives device adapters a default for each hook the framework calls. Most hooks only trace, the
 * read, write, scan and receive hooks throw, and connection state comes from IsConnected. The
 * device address and device properties come from the Config singleton. The list forms of ReadUser
 * and WriteUser, and HandleSetupUser, all go through the single-parameter virtual hooks, so a
 * subclass that overrides those gets the batch forms too. AutoConnect retries ConnectUser within
 * an attempt count and a time limit, and marks the adapter connected on the first success.
 */
#include "hvl/tcr/common/comAdptBase.h"

#include <chrono>
#include <thread>

#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/setup.h"

namespace hvl::tcr::common {

namespace {
// Pause between two connection attempts of AutoConnect.
constexpr std::chrono::milliseconds kRetryPause{200};
}  // namespace

ComAdptBase::ComAdptBase() {
  SetClassName("hvl::tcr::common::ComAdptBase");
}

ComAdptBase::~ComAdptBase() = default;

std::string ComAdptBase::GetHostAddress() {
  return Config::Instance().GetDeviceAddress();
}

void ComAdptBase::WriteDevicePropsUser() {
  TCR_TRACE_SCOPE(Logger());
}

void ComAdptBase::WriteDefaultSetupUser() {
  TCR_TRACE_SCOPE(Logger());
}

// The trigger is stored under triggerMutex and the lock is released before SetAcqTriggerUser runs,
// so the hook can read the new value through GetAcqTrigger.
void ComAdptBase::SetAcqTrigger(const AcqTrigger& value) {
  TCR_TRACE_SCOPE(Logger());
  {
    std::lock_guard lock(triggerMutex);
    trigger = value;
  }
  SetAcqTriggerUser();
}

void ComAdptBase::InitialiseUser() {
  TCR_TRACE_SCOPE(Logger());
}

void ComAdptBase::SetDeviceAddressUser(const std::string& address) {
  TCR_TRACE_SCOPE(Logger());
  Config::Instance().SetDeviceAddress(address);
}

void ComAdptBase::CheckConnectionUser(bool& value) {
  value = IsConnected();
}

void ComAdptBase::CheckStatusUser(HwStatus& status, std::string& message) {
  // A disconnected adapter reports Unknown rather than an error status.
  status = IsConnected() ? HwStatus::Ok : HwStatus::Unknown;
  message = IsConnected() ? "connected" : "not connected";
}

bool ComAdptBase::HasDevicePropertyUser(const std::string& name, std::string& value) {
  return Config::Instance().HasDeviceProperty(name, value);
}

double ComAdptBase::GetTheoreticFrameRateUser() {
  return 0.0;
}

void ComAdptBase::ConnectUser() {
  TCR_TRACE_SCOPE(Logger());
  TCR_INFO(Logger(), "Connecting {}", GetClassName());
}

void ComAdptBase::DisconnectUser() {
  TCR_TRACE_SCOPE(Logger());
  TCR_INFO(Logger(), "Disconnected {}", GetClassName());
}

bool ComAdptBase::IsConnectedUser() {
  return IsConnected();
}

void ComAdptBase::ReadUser(const std::string& name, Parameter& parameter) {
  (void)parameter;
  TCR_THROW("{} cannot read parameter {}", GetClassName(), name);
}

// Clears the output first, then reads each name in order through the single-name hook. A throw
// stops the loop and leaves only the parameters read so far.
void ComAdptBase::ReadUser(const std::vector<std::string>& names,
                           std::vector<Parameter>& parameters) {
  parameters.clear();
  for (const auto& name : names) {
    // Each Parameter starts from its name and two empty strings before the hook fills it.
    Parameter parameter(name, "", "");
    ReadUser(name, parameter);
    parameters.push_back(parameter);
  }
}

void ComAdptBase::ReceiveUser(DataFrame& frame, bool& received, double timeout, bool& timedout) {
  (void)frame;
  (void)timeout;
  // The flags are set before the throw, so a caller that catches it still sees them defined.
  received = false;
  timedout = false;
  TCR_THROW("{} has no frame stream", GetClassName());
}

void ComAdptBase::AddMetaDataUser(DataFrame& frame) {
  (void)frame;
}

void ComAdptBase::ScanUser(std::vector<Parameter>& parameters) {
  (void)parameters;
  TCR_THROW("{} does not scan", GetClassName());
}

void ComAdptBase::StartUser() {
  TCR_TRACE_SCOPE(Logger());
}

void ComAdptBase::StopUser() {
  TCR_TRACE_SCOPE(Logger());
}

void ComAdptBase::WriteUser(const Parameter& parameter) {
  TCR_THROW("{} cannot write parameter {}", GetClassName(), parameter.GetName());
}

// Writes in list order; the first write that throws stops the rest.
void ComAdptBase::WriteUser(const std::vector<Parameter>& parameters) {
  for (const auto& parameter : parameters) {
    WriteUser(parameter);
  }
}

// Writes every staged setup value except window keys, under the low-level name the configuration
// maps it to, or under its own key when it is unmapped. For example, a staged 'expo.time' with no
// parameters entry goes out as Parameter('expo.time', value, 'expo.time').
void ComAdptBase::HandleSetupUser() {
  TCR_TRACE_SCOPE(Logger());
  const auto& config = Config::Instance();
  for (const auto& [key, value] : Setup::Instance().GetStagingPars()) {
    if (IsWindowSetupKey(key)) {
      continue;
    }
    const std::string lowLevel = config.GetLowLevelName(key).value_or(key);
    WriteUser(Parameter(key, value, lowLevel));
  }
}

void ComAdptBase::HandleParPreWriteUser(Parameter& parameter) {
  (void)parameter;
}

void ComAdptBase::HandleParPostWriteUser(Parameter& parameter) {
  (void)parameter;
}

void ComAdptBase::HandleParPostReadUser(Parameter& parameter) {
  (void)parameter;
}

void ComAdptBase::SetAcqTriggerUser() {}

void ComAdptBase::AdjustExpoTimeFrameRate(double& exposureTime, double& frameRate) {
  (void)exposureTime;
  (void)frameRate;
}

// Returns at once when already connected. With attempts 0 the loop never runs and it throws with
// 'no attempt made'. With attempts 3 and timeout 1.0, failures at about 0 s and 0.2 s each sleep
// 200 ms, and the third failure at about 0.4 s ends the loop because attempt equals attempts.
void ComAdptBase::AutoConnect(unsigned char attempts, double timeout) {
  if (IsConnected()) {
    return;
  }
  using Clock = std::chrono::steady_clock;
  // The timeout is in seconds. A timeout of 0 or less puts the deadline at or before now, so only
  // one attempt is made.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout));
  std::string lastError = "no attempt made";
  int attempt = 0;
  while (attempt < attempts) {
    ++attempt;
    try {
      ConnectUser();
      // The adapter is marked connected only after ConnectUser returns; a throw leaves it
      // unconnected.
      SetConnected(true);
      return;
    } catch (const Exception& e) {
      lastError = e.Message();  // the location stays out of the summary line
      TCR_WARN(Logger(), "Connection attempt {} of {} failed: {}", attempt, int{attempts},
               lastError);
    } catch (const std::exception& e) {
      lastError = e.what();
      TCR_WARN(Logger(), "Connection attempt {} of {} failed: {}", attempt, int{attempts},
               lastError);
    }
    const auto now = Clock::now();
    if (attempt == attempts || now >= deadline) {
      break;
    }
    // Sleeps the retry pause, but never past the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
  }
  TCR_THROW("Failed to connect after {} attempt(s): {}", attempt, lastError);
}

AcqTrigger ComAdptBase::GetAcqTrigger() const {
  std::lock_guard lock(triggerMutex);
  return trigger;
}

bool ComAdptBase::HasDeviceProperty(const std::string& name, std::string& value) {
  return HasDevicePropertyUser(name, value);
}

// Matches the substring anywhere in the key, so 'cam.expo.win_x' counts as well as 'expo.win_x'.
bool IsWindowSetupKey(const std::string& key) {
  return key.find("expo.win_") != std::string::npos;
}

}  // namespace hvl::tcr::common
