#pragma once
// Base of communication adapters. The framework drives a device only through these hooks; an
// adapter overrides the ones its device needs and calls back into the base for the rest.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "hvl/tcr/common/base.h"
#include "hvl/tcr/common/convert.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/parameter.h"
#include "hvl/tcr/common/types.h"

namespace hvl::tcr::common {

class ComAdptBase : public Base {
 public:
  ComAdptBase();
  ~ComAdptBase() override;

  // Hooks, in the order of the framework's slot table.
  virtual std::string GetHostAddress();
  virtual void WriteDevicePropsUser();
  virtual void WriteDefaultSetupUser();
  /// Stores the trigger, then calls SetAcqTriggerUser.
  virtual void SetAcqTrigger(const AcqTrigger& trigger);
  virtual void InitialiseUser();
  virtual void SetDeviceAddressUser(const std::string& address);
  virtual void CheckConnectionUser(bool& connected);
  virtual void CheckStatusUser(HwStatus& status, std::string& message);
  virtual bool HasDevicePropertyUser(const std::string& name, std::string& value);
  virtual double GetTheoreticFrameRateUser();
  /// The base's own connect step; adapters call it from their override.
  virtual void ConnectUser();
  /// The base's own disconnect step; adapters call it from their override.
  virtual void DisconnectUser();
  virtual bool IsConnectedUser();
  virtual void ReadUser(const std::string& name, Parameter& parameter);
  /// Reads each name through the single-parameter ReadUser.
  virtual void ReadUser(const std::vector<std::string>& names, std::vector<Parameter>& parameters);
  virtual void ReceiveUser(DataFrame& frame, bool& received, double timeout, bool& timedout);
  virtual void AddMetaDataUser(DataFrame& frame);
  virtual void ScanUser(std::vector<Parameter>& parameters);
  virtual void StartUser();
  virtual void StopUser();
  virtual void WriteUser(const Parameter& parameter);
  /// Writes each parameter through the single-parameter WriteUser.
  virtual void WriteUser(const std::vector<Parameter>& parameters);
  /// Writes the staged setup parameters that are not window keys through WriteUser, with the
  /// device's own names from the configuration's parameter map.
  virtual void HandleSetupUser();
  virtual void HandleParPreWriteUser(Parameter& parameter);
  virtual void HandleParPostWriteUser(Parameter& parameter);
  virtual void HandleParPostReadUser(Parameter& parameter);
  virtual void SetAcqTriggerUser();
  virtual void AdjustExpoTimeFrameRate(double& exposureTime, double& frameRate);

  /// When not connected, runs ConnectUser up to `attempts` times within `timeout` seconds and
  /// sets the connected flag on success; raises the framework exception when all fail.
  void AutoConnect(unsigned char attempts, double timeout);

  bool IsConnected() const { return connected.load(); }
  void SetConnected(bool value) { connected.store(value); }

  /// The trigger last set by the framework.
  AcqTrigger GetAcqTrigger() const;

  /// Fills `value` and returns true when the device property `name` is defined.
  bool HasDeviceProperty(const std::string& name, std::string& value);

  /// The device property `name` converted to T; raises the framework exception
  /// "Requesting undefined device property: <name>" when it is not defined.
  template <typename T>
  T GetDeviceProperty(const std::string& name) {
    std::string text;
    if (!HasDeviceProperty(name, text)) {
      TCR_THROW("Requesting undefined device property: {}", name);
    }
    return Convert<T>(text);
  }

 private:
  std::atomic<bool> connected{false};
  mutable std::mutex triggerMutex;
  AcqTrigger trigger;
};

/// True when a setup key addresses the window (handled by the adapter's setup hook).
bool IsWindowSetupKey(const std::string& key);

}  // namespace hvl::tcr::common
