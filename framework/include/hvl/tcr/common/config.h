#pragma once
// The configuration singleton: device information, device properties, stream receiver settings
// and the parameter map, loaded from a YAML file.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hvl/tcr/common/types.h"
#include "zembo/receiver/poolBudget.h"

namespace hvl::tcr::common {

/// Settings of the stream receiver, in the order the receiver's constructor takes them.
struct StreamSettings {
  std::string address = "0.0.0.0";   // local IPv4 address the receiver binds
  std::string interface;             // network interface to bind to ("" = any)
  int port = 0;                      // local UDP port
  std::optional<DataType> dataType;  // sample type; set when the streaming base initialises
  int bufferFrames = 8;              // frames the receiver's pool holds
  ExtendedInfoMode extendedInfo = ExtendedInfoMode::None;
  int topicId = 0;  // stream topic the receiver accepts
  // The most memory the pool's frame buffers may take, in MiB: a receiver that would need more
  // is refused, at loading for the whole detector and whenever one is built.
  int bufferMiB = static_cast<int>(zembo::receiver::kDefaultPoolBudgetMiB);
};

class Config {
 public:
  static Config& Instance();

  /// Replaces the configuration with the YAML file's. Throws the framework exception naming
  /// the file, and the key at fault when there is one.
  void Load(const std::string& file);
  /// As Load, from YAML text; `origin` names the source in error messages.
  void LoadFromString(const std::string& yaml, const std::string& origin = "<text>");
  /// Forgets everything loaded.
  void Clear();

  /// The device information of `name`; "" is the default (first) device.
  DeviceInfo GetDeviceInfo(const std::string& name) const;
  void SetDeviceInfo(const DeviceInfo& info);

  /// Fills `value` and returns true when the default device defines `name`.
  bool HasDeviceProperty(const std::string& name, std::string& value) const;
  /// Replaces the value of an existing property; raises "Trying to set non existing property"
  /// when the default device does not define `name`.
  void SetDeviceProperty(const std::string& name, const std::string& value);
  /// Adds or replaces a property of the default device.
  void DefineDeviceProperty(const std::string& name, const std::string& value);

  /// "host:port" of the default device ("" when not configured).
  std::string GetDeviceAddress() const;
  void SetDeviceAddress(const std::string& address);

  StreamSettings GetStreamSettings() const;
  void SetStreamSettings(const StreamSettings& settings);

  /// The device's own name of a framework parameter, from the parameter map.
  std::optional<std::string> GetLowLevelName(const std::string& parameter) const;
  std::map<std::string, std::string> GetParameterMap() const;
  void SetParameterMap(const std::map<std::string, std::string>& map);

  /// The file the configuration came from ("" when none).
  std::string GetSource() const;

 private:
  Config() = default;

  mutable std::mutex mutex;
  std::string source;
  std::string deviceAddress;
  DeviceInfo device;
  StreamSettings stream;
  std::map<std::string, std::string> parameterMap;
};

}  // namespace hvl::tcr::common
