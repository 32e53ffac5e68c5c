/*
 * Parses the "application" section of a YAML configuration into ApplicationSettings. Unknown keys
 * at the top level or in the section give warnings, not failures. Bad values throw SettingsError
 * naming the origin and the full key. SectionReader keeps each field's existing value when its key
 * is absent or null, so whatever ApplicationSettings starts with acts as the default. When the
 * section itself is missing or null, the settings return before any of the checks on output or
 * frameTimeout run.
 */
#include "settings/settings.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "console/consoleText.h"

namespace zembo::console {

namespace {

constexpr const char* kSection = "application";

// The top-level sections: the framework's and this program's.
const std::vector<std::string>& TopLevelKeys() {
  // kSection is listed with the framework's sections so that the program's own section never draws
  // an unknown-key warning.
  static const std::vector<std::string> keys = {"device", "stream", "parameters", kSection};
  return keys;
}

const std::vector<std::string>& SectionKeys() {
  static const std::vector<std::string> keys = {"adapter", "recipes",      "publishers",
                                                "output",  "frameTimeout", "status"};
  return keys;
}

// The namespace a configuration may leave out of a plug-in's class name.
constexpr std::string_view kPluginNamespace = "hvl::tcr::common::";

// "hvl::tcr::common::PubFits" and "PubFits" both give "PubFits"; names in any other namespace come
// back unchanged.
std::string_view PluginName(std::string_view name) {
  return name.starts_with(kPluginNamespace) ? name.substr(kPluginNamespace.size()) : name;
}

// A key as the file writes it: a key need not be a single value in YAML.
std::string KeyText(const YAML::Node& key) {
  if (key.IsScalar()) {
    return key.Scalar();
  }
  // A non-scalar key, such as a sequence, is emitted in flow style, for example "[a, b]", so the
  // warning can still quote it.
  YAML::Emitter out;
  out << YAML::Flow << key;
  return out.c_str();
}

// One warning for each key of `node` not in `known`, naming the nearest known one.
void WarnUnknownKeys(const YAML::Node& node, const std::string& path,
                     const std::vector<std::string>& known, const std::string& origin,
                     std::vector<std::string>& warnings) {
  for (const auto& item : node) {
    const std::string key = KeyText(item.first);
    // The comparison is exact and case-sensitive. A near miss is only ever suggested, never
    // accepted.
    if (std::find(known.begin(), known.end(), key) != known.end()) {
      continue;
    }
    const std::string nearest = NearestName(key, known);
    warnings.push_back(
        nearest.empty()
            ? fmt::format("Configuration {}: unknown key '{}{}' ignored", origin, path, key)
            : fmt::format("Configuration {}: unknown key '{}{}' ignored; did you mean '{}{}'?",
                          origin, path, key, path, nearest));
  }
}

// Reads the section's keys, naming the offending one in every error.
class SectionReader {
 public:
  SectionReader(YAML::Node section, std::string source)
      : node(std::move(section)), origin(std::move(source)) {}

  // Being [[noreturn]] lets callers such as ParseAdapterChoice end on Fail without a return
  // statement.
  [[noreturn]] void Fail(std::string_view key, std::string_view problem) const {
    throw SettingsError(
        fmt::format("Configuration {}: key '{}.{}' {}", origin, kSection, key, problem));
  }

  template <typename T>
  void Optional(const char* key, T& out) const {
    const YAML::Node value = node[key];
    if (!value || value.IsNull()) {
      return;
    }
    try {
      // Any conversion failure, for example text where T is a number, becomes a SettingsError for
      // this key; `out` keeps its previous value until the conversion succeeds.
      out = value.as<T>();
    } catch (const YAML::Exception&) {
      Fail(key, "has an invalid value");
    }
  }

  // A sequence of single values; a lone value counts as a sequence of one.
  void List(const char* key, std::vector<std::string>& out) const {
    const YAML::Node value = node[key];
    if (!value || value.IsNull()) {
      return;
    }
    if (value.IsScalar()) {
      out = {value.as<std::string>()};
      return;
    }
    if (!value.IsSequence()) {
      Fail(key, "must be a list");
    }
    // The list from the file replaces whatever `out` held before rather than adding to it.
    out.clear();
    for (const auto& item : value) {
      if (!item.IsScalar()) {
        Fail(key, "must list single values");
      }
      out.push_back(item.as<std::string>());
    }
  }

  // A list of plug-in class names, each at most once (with or without its namespace).
  void PluginList(const char* key, std::vector<std::string>& out) const {
    List(key, out);
    // Checks every pair, comparing names without the namespace, so listing "PubFits" and
    // "hvl::tcr::common::PubFits" together also fails.
    for (auto it = out.begin(); it != out.end(); ++it) {
      const auto twice = std::find_if(std::next(it), out.end(), [&](const std::string& other) {
        return PluginName(other) == PluginName(*it);
      });
      if (twice != out.end()) {
        Fail(key, fmt::format("lists '{}' twice: each frame would go through it twice",
                              PluginName(*it)));
      }
    }
  }

  // A map of single values in the order the file gives them.
  void OrderedMap(const char* key, std::vector<std::pair<std::string, std::string>>& out) const {
    const YAML::Node value = node[key];
    if (!value || value.IsNull()) {
      return;
    }
    if (!value.IsMap()) {
      Fail(key, "must be a map");
    }
    // As with List, a map given in the file replaces the previous contents entirely.
    out.clear();
    for (const auto& item : value) {
      const auto name = item.first.as<std::string>();
      if (!item.second.IsScalar()) {
        Fail(fmt::format("{}.{}", key, name), "must be a single value");
      }
      out.emplace_back(name, item.second.as<std::string>());
    }
  }

 private:
  YAML::Node node;
  std::string origin;
};

AdapterChoice ParseAdapterChoice(const SectionReader& reader, const std::string& text) {
  if (text == "communication") {
    return AdapterChoice::Communication;
  }
  if (text == "simulation") {
    return AdapterChoice::Simulation;
  }
  // Any other text, including a different capitalisation, is rejected.
  reader.Fail("adapter", fmt::format("must be communication or simulation, not '{}'", text));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DefaultStatusReads() {
  return {{"camera", "status"},
          {"board temperature", "dcs.cred.zembo.main.board.temperature"},
          {"humidity", "dcs.cred.zembo.humidity"},
          {"cropping", "cropping"}};
}

ApplicationSettings ParseApplicationSettings(const std::string& yaml, const std::string& origin) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    throw SettingsError(fmt::format("Configuration {}: {}", origin, e.what()));
  }
  ApplicationSettings settings;
  if (root.IsMap()) {
    WarnUnknownKeys(root, "", TopLevelKeys(), origin, settings.warnings);
  }
  // A document whose root is not a map, such as an empty file or a lone scalar, counts as having
  // no section.
  const YAML::Node node = root.IsMap() ? root[kSection] : YAML::Node();
  if (!node || node.IsNull()) {
    return settings;
  }
  if (!node.IsMap()) {
    throw SettingsError(fmt::format("Configuration {}: key '{}' must be a map", origin, kSection));
  }
  WarnUnknownKeys(node, std::string(kSection) + ".", SectionKeys(), origin, settings.warnings);
  const SectionReader reader(node, origin);
  // Used when the key is absent or null, because Optional then leaves this value untouched.
  std::string adapter = "communication";
  reader.Optional("adapter", adapter);
  settings.adapter = ParseAdapterChoice(reader, adapter);
  reader.PluginList("recipes", settings.recipes);
  reader.PluginList("publishers", settings.publishers);
  reader.Optional("output", settings.outputDirectory);
  // Checked after Optional, so an explicit empty string fails the same way as an empty starting
  // value.
  if (settings.outputDirectory.empty()) {
    reader.Fail("output", "must name a folder");
  }
  reader.Optional("frameTimeout", settings.frameTimeout);
  // Written as a negation so that NaN fails too, since every comparison with NaN is false. For
  // example 0 fails, 3600 passes and 3600.5 fails.
  if (!(settings.frameTimeout > 0.0 && settings.frameTimeout <= 3600.0)) {
    reader.Fail("frameTimeout", "must be a number of seconds above 0 and at most 3600");
  }
  reader.OrderedMap("status", settings.statusReads);
  return settings;
}

}  // namespace zembo::console
