#include "hvl/tcr/common/config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "hvl/tcr/common/exception.h"
#include "zembo/receiver/poolBudget.h"

namespace hvl::tcr::common {

namespace {

// Reads YAML nodes into the records, naming the offending key on a type error.
class Reader {
 public:
  explicit Reader(std::string source) : origin(std::move(source)) {}

  template <typename T>
  void Optional(const YAML::Node& parent, const char* key, const std::string& path, T& out) const {
    const YAML::Node node = parent[key];
    if (!node || node.IsNull()) {
      return;
    }
    try {
      out = node.as<T>();
    } catch (const YAML::Exception&) {
      TCR_THROW("Configuration {}: key '{}{}' has an invalid value", origin, path, key);
    }
  }

  void Map(const YAML::Node& parent, const char* key, const std::string& path,
           std::map<std::string, std::string>& out) const {
    const YAML::Node node = parent[key];
    if (!node || node.IsNull()) {
      return;
    }
    if (!node.IsMap()) {
      TCR_THROW("Configuration {}: key '{}{}' must be a map", origin, path, key);
    }
    for (const auto& item : node) {
      const auto name = item.first.as<std::string>();
      if (!item.second.IsScalar()) {
        TCR_THROW("Configuration {}: key '{}{}.{}' must be a single value", origin, path, key,
                  name);
      }
      out[name] = item.second.as<std::string>();
    }
  }

  const std::string origin;
};

ExtendedInfoMode ParseExtendedInfo(const std::string& text, const std::string& origin) {
  if (text == "none")
    return ExtendedInfoMode::None;
  if (text == "header")
    return ExtendedInfoMode::Header;
  if (text == "trailer")
    return ExtendedInfoMode::Trailer;
  TCR_THROW("Configuration {}: key 'stream.extendedInfo' must be none, header or trailer, not '{}'",
            origin, text);
}

// This computer's memory in MiB; 0 when the system does not tell.
std::uint64_t PhysicalMemoryMiB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageBytes = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageBytes <= 0) {
    return 0;
  }
  return zembo::receiver::PoolBytes(static_cast<std::uint64_t>(pages),
                                    static_cast<std::uint64_t>(pageBytes)) /
         zembo::receiver::kMiB;
}

// A budget past the machine's memory bounds nothing.
void CheckBufferBudget(int budgetMiB, const std::string& origin) {
  const std::uint64_t memoryMiB = PhysicalMemoryMiB();
  if (budgetMiB < 1 || (memoryMiB > 0 && static_cast<std::uint64_t>(budgetMiB) > memoryMiB)) {
    TCR_THROW(
        "Configuration {}: key 'stream.bufferMiB' must be between 1 and the {} MiB of this "
        "computer's memory, not {}",
        origin, memoryMiB, budgetMiB);
  }
}

// The stream receiver allocates its whole pool when it first starts: a pool past the budget
// is refused here, for the whole detector, rather than when the camera streams. The frame's
// size is known only when the device names its detector and a sample type.
void CheckBufferFrames(const StreamSettings& settings, const DeviceInfo& info,
                       const std::string& origin) {
  if (settings.bufferFrames < 2) {
    TCR_THROW("Configuration {}: key 'stream.bufferFrames' must be at least 2, not {}", origin,
              settings.bufferFrames);
  }
  const auto property = info.properties.find("DataType");
  const std::string typeName =
      property != info.properties.end() ? property->second.value : info.dataType;
  auto type = DataTypeFromName(typeName);
  if (!type) {
    type = DataTypeFromNameIgnoringCase(typeName);
  }
  if (!type || info.detectorWidth <= 0 || info.detectorHeight <= 0) {
    return;
  }
  const std::uint64_t frameBytes =
      std::uint64_t(info.detectorWidth) * std::uint64_t(info.detectorHeight) * DataTypeSize(*type);
  const auto frames = static_cast<std::uint64_t>(settings.bufferFrames);
  const auto budget = static_cast<std::uint64_t>(settings.bufferMiB);
  if (!zembo::receiver::PoolFitsBudget(frames, frameBytes, budget)) {
    const std::uint64_t bytes = zembo::receiver::PoolBytes(frames, frameBytes);
    TCR_THROW(
        "Configuration {}: key 'stream.bufferFrames' asks for {} frames of {} bytes ({} MiB), "
        "more than the {} MiB of 'stream.bufferMiB'",
        origin, frames, frameBytes,
        bytes / zembo::receiver::kMiB + (bytes % zembo::receiver::kMiB != 0 ? 1 : 0), budget);
  }
}

}  // namespace

Config& Config::Instance() {
  static Config instance;
  return instance;
}

void Config::Load(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    TCR_THROW("Cannot read configuration file {}", file);
  }
  std::stringstream text;
  text << in.rdbuf();
  LoadFromString(text.str(), file);
}

void Config::LoadFromString(const std::string& yaml, const std::string& origin) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    TCR_THROW("Configuration {}: {}", origin, e.what());
  }
  if (root && !root.IsNull() && !root.IsMap()) {
    TCR_THROW("Configuration {}: the top level must be a map", origin);
  }

  const Reader reader(origin);
  DeviceInfo info;
  std::string address;
  std::map<std::string, std::string> properties;
  const YAML::Node dev = root["device"];
  if (dev) {
    if (!dev.IsMap()) {
      TCR_THROW("Configuration {}: key 'device' must be a map", origin);
    }
    reader.Optional(dev, "name", "device.", info.name);
    reader.Optional(dev, "address", "device.", address);
    reader.Optional(dev, "manufacturer", "device.", info.manufacturer);
    reader.Optional(dev, "model", "device.", info.model);
    reader.Optional(dev, "serialNumber", "device.", info.serialNumber);
    reader.Optional(dev, "firmwareVersion", "device.", info.firmwareVersion);
    reader.Optional(dev, "dataType", "device.", info.dataType);
    reader.Optional(dev, "description", "device.", info.description);
    const YAML::Node det = dev["detector"];
    if (det) {
      reader.Optional(det, "width", "device.detector.", info.detectorWidth);
      reader.Optional(det, "height", "device.detector.", info.detectorHeight);
    }
    reader.Map(dev, "properties", "device.", properties);
  }
  for (const auto& [name, value] : properties) {
    info.properties[name] = DeviceProperty{name, value, ""};
  }
  info.address = address;

  StreamSettings settings;
  if (const YAML::Node s = root["stream"]) {
    reader.Optional(s, "address", "stream.", settings.address);
    reader.Optional(s, "interface", "stream.", settings.interface);
    reader.Optional(s, "port", "stream.", settings.port);
    reader.Optional(s, "bufferFrames", "stream.", settings.bufferFrames);
    reader.Optional(s, "bufferMiB", "stream.", settings.bufferMiB);
    if (const YAML::Node budget = s["bufferMiB"]; budget && !budget.IsNull()) {
      CheckBufferBudget(settings.bufferMiB, origin);
    }
    reader.Optional(s, "topicId", "stream.", settings.topicId);
    std::string mode = "none";
    reader.Optional(s, "extendedInfo", "stream.", mode);
    settings.extendedInfo = ParseExtendedInfo(mode, origin);
  }
  CheckBufferFrames(settings, info, origin);

  std::map<std::string, std::string> parameters;
  reader.Map(root, "parameters", "", parameters);

  std::lock_guard lock(mutex);
  source = origin;
  deviceAddress = address;
  device = std::move(info);
  stream = settings;
  parameterMap = std::move(parameters);
}

void Config::Clear() {
  std::lock_guard lock(mutex);
  source.clear();
  deviceAddress.clear();
  device = DeviceInfo{};
  stream = StreamSettings{};
  parameterMap.clear();
}

DeviceInfo Config::GetDeviceInfo(const std::string& name) const {
  std::lock_guard lock(mutex);
  if (!name.empty() && name != device.name) {
    TCR_THROW("Unknown device {}", name);
  }
  return device;
}

void Config::SetDeviceInfo(const DeviceInfo& info) {
  std::lock_guard lock(mutex);
  device = info;
}

bool Config::HasDeviceProperty(const std::string& name, std::string& value) const {
  std::lock_guard lock(mutex);
  const auto it = device.properties.find(name);
  if (it == device.properties.end()) {
    return false;
  }
  value = it->second.value;
  return true;
}

void Config::SetDeviceProperty(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex);
  const auto it = device.properties.find(name);
  if (it == device.properties.end()) {
    TCR_THROW("Trying to set non existing property {}", name);
  }
  it->second.value = value;
}

void Config::DefineDeviceProperty(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex);
  device.properties[name] = DeviceProperty{name, value, ""};
}

std::string Config::GetDeviceAddress() const {
  std::lock_guard lock(mutex);
  return deviceAddress;
}

void Config::SetDeviceAddress(const std::string& address) {
  std::lock_guard lock(mutex);
  deviceAddress = address;
}

StreamSettings Config::GetStreamSettings() const {
  std::lock_guard lock(mutex);
  return stream;
}

void Config::SetStreamSettings(const StreamSettings& settings) {
  std::lock_guard lock(mutex);
  stream = settings;
}

std::optional<std::string> Config::GetLowLevelName(const std::string& parameter) const {
  std::lock_guard lock(mutex);
  const auto it = parameterMap.find(parameter);
  if (it == parameterMap.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::map<std::string, std::string> Config::GetParameterMap() const {
  std::lock_guard lock(mutex);
  return parameterMap;
}

void Config::SetParameterMap(const std::map<std::string, std::string>& map) {
  std::lock_guard lock(mutex);
  parameterMap = map;
}

std::string Config::GetSource() const {
  std::lock_guard lock(mutex);
  return source;
}

}  // namespace hvl::tcr::common
