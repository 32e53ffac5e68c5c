/*
 * Loads the YAML configuration of one device and its stream into the process-wide Config, checking
 * it before any of it takes effect. Load reads the file with a size bound and hands the text to
 * LoadFromString. LoadFromString parses the device, stream and parameters sections into locals,
 * warns about unknown keys with a nearest-name suggestion, and throws on values the adapters could
 * not use. The results are stored under the mutex only after every check passes, so a failed load
 * leaves the previous configuration in place.
 */
#include "hvl/tcr/common/config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "zembo/receiver/poolBudget.h"

namespace hvl::tcr::common {

namespace {

// Reads YAML nodes into the records, naming the offending key on a type error.
class Reader {
 public:
  // origin names the configuration in every error message.
  explicit Reader(std::string source) : origin(std::move(source)) {}

  // A missing or null key leaves out unchanged, so callers preset their defaults. A value yaml-cpp
  // cannot convert to T throws with the dotted path, e.g. 'device.detector.width'.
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

  // Merges scalar entries into out, and a later duplicate name overwrites an earlier one. A
  // non-map node or a nested value throws. Values keep their text, so 'MtuSize: 1500' is stored as
  // the string "1500".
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

// A configuration file is read whole: a device or a file that grows without end would never be.
constexpr std::uintmax_t kMaxConfigBytes = 4 * 1024 * 1024;

// The keys of each section the framework reads. A key beyond these is ignored, with a warning
// that names the nearest one: a misspelt key would otherwise leave its default in force unseen.
constexpr std::array<std::string_view, 10> kDeviceKeys = {
    "name",     "address",     "manufacturer", "model",     "serialNumber", "firmwareVersion",
    "dataType", "description", "detector",     "properties"};
constexpr std::array<std::string_view, 2> kDetectorKeys = {"width", "height"};
constexpr std::array<std::string_view, 7> kStreamKeys = {
    "address", "interface", "port", "bufferFrames", "bufferMiB", "topicId", "extendedInfo"};

// What a device property the adapters read must hold.
enum class PropertyKind {
  Port,           // a UDP or TCP port, 1..65535
  PortOrAny,      // the same, or 0 for one the box picks
  PacketSize,     // bytes, 1..65535
  DetectorUnits,  // 1..32767
  Ttl,            // 1..255
  Count,          // 0 or more
  Flag,           // 0 or 1
  Ipv4,           // dotted IPv4 address
  SampleType,     // a sample type name
  Boolean,        // true or false
};

// Pairs a property name with the check its value must pass.
struct PropertyRule {
  std::string_view name;
  PropertyKind kind;
};

// Searched linearly by exact, case-sensitive name; a name missing here only draws a warning.
constexpr std::array<PropertyRule, 18> kPropertyRules = {{
    {"ZemboCfgPort", PropertyKind::Port},
    {"ZemboSensorPort", PropertyKind::Port},
    {"MtuSize", PropertyKind::PacketSize},
    {"DataType", PropertyKind::SampleType},
    {"ZemboVrexGateway", PropertyKind::Ipv4},
    {"ZemboVrexLocalIP", PropertyKind::Ipv4},
    {"ZemboVrexNetMask", PropertyKind::Ipv4},
    {"ZemboVrexDestIP", PropertyKind::Ipv4},
    {"ZemboVrexTTL", PropertyKind::Ttl},
    {"ZemboVrexPort", PropertyKind::PortOrAny},
    {"ZemboVrexDestPort", PropertyKind::Port},
    {"ZemboQuipaAppTag", PropertyKind::Count},
    {"ZemboVrexLeadingPadding", PropertyKind::Count},
    {"ZemboVrexTrailingPadding", PropertyKind::Count},
    {"ZemboVrexEndianness", PropertyKind::Flag},
    {"CamColumsNb", PropertyKind::DetectorUnits},
    {"CamRowsNb", PropertyKind::DetectorUnits},
    {"ZemboKeepStreaming", PropertyKind::Boolean},
}};

// The framework keeps its own edit distance: it knows nothing of the program that runs it.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in one rolling row: row[j] holds the distance between the first i
  // characters of a and the first j characters of b, and diagonal keeps the previous row's
  // row[j-1]. For example, 'widht' and 'width' give 2.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name nearest to `key`, when it is near enough to be the one meant.
template <typename Names, typename NameOf>
std::string_view NearestName(std::string_view key, const Names& names, NameOf nameOf) {
  std::string_view best;
  // Only names strictly closer than max(3, key length / 3) qualify. For 'bufferMB' (8 characters)
  // the bound is 3, so 'bufferMiB' at distance 1 is chosen; an earlier name wins a tie.
  std::size_t bestDistance = std::max<std::size_t>(3, key.size() / 3);
  for (const auto& entry : names) {
    const std::string_view name = nameOf(entry);
    const std::size_t distance = EditDistance(key, name);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = name;
    }
  }
  return best;
}

void WarnUnknownKey(const std::string& origin, const std::string& key, std::string_view nearest,
                    const char* what) {
  // nearest is empty when no known name came close enough.
  if (nearest.empty()) {
    TCR_WARN(Logger("config"), "Configuration {}: unknown {} '{}' ignored", origin, what, key);
  } else {
    TCR_WARN(Logger("config"), "Configuration {}: unknown {} '{}' ignored; did you mean '{}'?",
             origin, what, key, nearest);
  }
}

// A key as the file writes it: a key need not be a single value in YAML.
std::string KeyText(const YAML::Node& key) {
  // Scalar keys come back verbatim. A sequence or map used as a key is emitted in flow style, e.g.
  // [a, b], so the warning can show it.
  if (key.IsScalar()) {
    return key.Scalar();
  }
  YAML::Emitter out;
  out << YAML::Flow << key;
  return out.c_str();
}

template <std::size_t N>
void WarnUnknownKeys(const YAML::Node& section, const std::string& path,
                     const std::array<std::string_view, N>& known, const std::string& origin) {
  // A section that is not a map has no keys to check here.
  if (!section.IsMap()) {
    return;
  }
  const auto same = [](std::string_view name) { return name; };
  for (const auto& item : section) {
    const std::string key = KeyText(item.first);
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      const std::string_view nearest = NearestName(key, known, same);
      // The suggestion carries the same path prefix as the key, e.g. 'stream.prot' suggests
      // 'stream.port'.
      WarnUnknownKey(origin, path + key, nearest.empty() ? "" : path + std::string(nearest), "key");
    }
  }
}

// A whole number: an optional minus sign and digits, nothing else.
std::optional<long long> WholeNumber(std::string_view text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts a leading minus but no plus sign or spaces. Trailing text, an empty string
  // or a value past long long all give nullopt.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

bool WholeNumberIn(std::string_view text, long long low, long long high) {
  const auto value = WholeNumber(text);
  return value && *value >= low && *value <= high;
}

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (++parts > 4 || part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !WholeNumberIn(part, 0, 255)) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return parts == 4;
    }
    text.remove_prefix(dot + 1);
  }
}

// What is wrong with `value` for a property of this kind ("" when nothing is).
std::string PropertyProblem(PropertyKind kind, std::string_view value) {
  // Count values are bounded so that they still fit an int.
  constexpr long long kIntMax = std::numeric_limits<int>::max();
  switch (kind) {
    case PropertyKind::Port:
      return WholeNumberIn(value, 1, 65535) ? "" : "must be a port number 1..65535";
    case PropertyKind::PortOrAny:
      // Only this kind admits 0.
      return WholeNumberIn(value, 0, 65535) ? "" : "must be a port number 1..65535 (0: any port)";
    case PropertyKind::PacketSize:
      return WholeNumberIn(value, 1, 65535) ? "" : "must be a size in bytes 1..65535";
    case PropertyKind::DetectorUnits:
      return WholeNumberIn(value, 1, 32767) ? "" : "must be a whole number 1..32767";
    case PropertyKind::Ttl:
      return WholeNumberIn(value, 1, 255) ? "" : "must be a whole number 1..255";
    case PropertyKind::Count:
      return WholeNumberIn(value, 0, kIntMax) ? "" : "must be a whole number 0 or more";
    case PropertyKind::Flag:
      return WholeNumberIn(value, 0, 1) ? "" : "must be 0 or 1";
    case PropertyKind::Ipv4:
      return IsDottedIpv4(value) ? "" : "must be a dotted IPv4 address";
    case PropertyKind::SampleType:
      // Sample type names are matched ignoring case here.
      return DataTypeFromNameIgnoringCase(value) ? "" : "must name a sample type (UInt16, ...)";
    case PropertyKind::Boolean:
      // Only the lowercase words pass; 'True' or '1' is refused.
      return value == "true" || value == "false" ? "" : "must be true or false";
  }
  return "";
}

// Refuses a device property the adapters would fail to read at connect; warns for one no
// adapter reads.
void CheckDeviceProperties(const std::map<std::string, std::string>& properties,
                           const std::string& origin) {
  // An unknown name draws a warning with the nearest rule name. A known name with a bad value
  // throws, e.g. 'MtuSize: 70000' fails with 'must be a size in bytes 1..65535'.
  for (const auto& [name, value] : properties) {
    const auto rule =
        std::find_if(kPropertyRules.begin(), kPropertyRules.end(),
                     [&name = name](const PropertyRule& r) { return r.name == name; });
    if (rule == kPropertyRules.end()) {
      WarnUnknownKey(
          origin, name,
          NearestName(name, kPropertyRules, [](const PropertyRule& r) { return r.name; }),
          "device property");
      continue;
    }
    const std::string problem = PropertyProblem(rule->kind, value);
    if (!problem.empty()) {
      TCR_THROW("Configuration {}: key 'device.properties.{}' ({}) {}", origin, name, value,
                problem);
    }
  }
}

// "host:port" with a port the adapters can connect to.
void CheckDeviceAddress(const std::string& address, const std::string& origin) {
  // The port is whatever follows the last colon: 'box:8080' passes, while 'box', ':8080' and
  // 'box:0' throw.
  const auto colon = address.rfind(':');
  if (address.empty()) {
    return;  // the program says that it is missing
  }
  if (colon == std::string::npos || colon == 0 ||
      !WholeNumberIn(std::string_view(address).substr(colon + 1), 1, 65535)) {
    TCR_THROW(
        "Configuration {}: key 'device.address' ({}) has no valid port: host:port with a "
        "port 1..65535",
        origin, address);
  }
}

// Matching is exact and case-sensitive.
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
  // sysconf gives -1 when it cannot tell, which leads to 0 here.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageBytes = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageBytes <= 0) {
    return 0;
  }
  // Uses the same PoolBytes and kMiB that CheckBufferFrames uses for the pool size.
  return zembo::receiver::PoolBytes(static_cast<std::uint64_t>(pages),
                                    static_cast<std::uint64_t>(pageBytes)) /
         zembo::receiver::kMiB;
}

// A budget past the machine's memory bounds nothing.
void CheckBufferBudget(int budgetMiB, const std::string& origin) {
  const std::uint64_t memoryMiB = PhysicalMemoryMiB();
  // An unknown memory size (0) skips the upper bound, but the lower bound of 1 still holds. On a
  // 16384 MiB machine, a bufferMiB of 20000 throws.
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
  // The DataType property takes precedence over device.dataType, with an exact match tried before
  // a case-insensitive one, as ComAdptVrex::InitialiseUser does.
  const std::string typeName =
      property != info.properties.end() ? property->second.value : info.dataType;
  auto type = DataTypeFromName(typeName);
  if (!type) {
    type = DataTypeFromNameIgnoringCase(typeName);
  }
  // Without a known sample type and a positive detector size, the pool size cannot be computed, so
  // only the frame count was checked.
  if (!type || info.detectorWidth <= 0 || info.detectorHeight <= 0) {
    return;
  }
  // For example, 2048 by 2048 with a 2-byte sample gives 8388608 bytes per frame.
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

// Constructed on the first call; C++ runs that initialisation once, even with concurrent callers.
Config& Config::Instance() {
  static Config instance;
  return instance;
}

void Config::Load(const std::string& file) {
  std::error_code error;
  // The error_code form keeps a missing file from throwing here, so that case reaches the ifstream
  // check below.
  const auto status = std::filesystem::status(file, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    TCR_THROW("Cannot read configuration file {}: not a regular file", file);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    TCR_THROW("Cannot read configuration file {}", file);
  }
  // Reads at most one byte past the limit: a gcount above kMaxConfigBytes shows the file is too
  // large without reading further. A file of exactly 4 MiB fits.
  std::string text(kMaxConfigBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConfigBytes) {
    TCR_THROW("Cannot read configuration file {}: larger than {} MiB", file,
              kMaxConfigBytes / (1024 * 1024));
  }
  LoadFromString(text, file);
}

void Config::LoadFromString(const std::string& yaml, const std::string& origin) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    TCR_THROW("Configuration {}: {}", origin, e.what());
  }
  // An empty or null document passes this check.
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
      WarnUnknownKeys(det, "device.detector.", kDetectorKeys, origin);
    }
    reader.Map(dev, "properties", "device.", properties);
    WarnUnknownKeys(dev, "device.", kDeviceKeys, origin);
  }
  // These checks run after the whole device section is parsed and before any stored state changes.
  CheckDeviceAddress(address, origin);
  CheckDeviceProperties(properties, origin);
  for (const auto& [name, value] : properties) {
    // Stored properties get an empty third field, as DefineDeviceProperty gives them.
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
    // The budget is checked only when the file sets it; the default in StreamSettings is not
    // checked here.
    if (const YAML::Node budget = s["bufferMiB"]; budget && !budget.IsNull()) {
      CheckBufferBudget(settings.bufferMiB, origin);
    }
    reader.Optional(s, "topicId", "stream.", settings.topicId);
    // An absent extendedInfo key means none.
    std::string mode = "none";
    reader.Optional(s, "extendedInfo", "stream.", mode);
    settings.extendedInfo = ParseExtendedInfo(mode, origin);
    // The port is checked after parsing, and 0 is allowed.
    if (settings.port < 0 || settings.port > 65535) {
      TCR_THROW(
          "Configuration {}: key 'stream.port' ({}) must be a port number 1..65535 (0: any "
          "port)",
          origin, settings.port);
    }
    WarnUnknownKeys(s, "stream.", kStreamKeys, origin);
  }
  // Also runs on the default stream settings when the file has no stream section.
  CheckBufferFrames(settings, info, origin);

  std::map<std::string, std::string> parameters;
  // The top-level parameters map pairs each setup key with a low-level name; GetLowLevelName reads
  // it.
  reader.Map(root, "parameters", "", parameters);

  // Everything is stored under one lock, so readers see either the old configuration or the new
  // one, never a mix.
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
  // An empty name means the configured device, whatever its name.
  if (!name.empty() && name != device.name) {
    TCR_THROW("Unknown device {}", name);
  }
  return device;
}

void Config::SetDeviceInfo(const DeviceInfo& info) {
  std::lock_guard lock(mutex);
  device = info;
}

// Returns false without touching value when the name is not defined.
bool Config::HasDeviceProperty(const std::string& name, std::string& value) const {
  std::lock_guard lock(mutex);
  const auto it = device.properties.find(name);
  if (it == device.properties.end()) {
    return false;
  }
  value = it->second.value;
  return true;
}

// Changes only existing properties; DefineDeviceProperty creates or replaces one.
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

// Returns nullopt for an unmapped parameter; HandleSetupUser then falls back to the key itself.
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
