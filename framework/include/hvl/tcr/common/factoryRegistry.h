#pragma once
// Registry of plug-in factory objects keyed by class name, guarded by a named framework Mutex.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/mutex.h"

namespace hvl::tcr::common {

struct RegistryTexts {
  const char* mutexName;    // name of the framework Mutex held while registering
  const char* missingName;  // message when the object has no class name
  const char* registering;  // INFO text before the class name
};

template <typename Plugin>
class FactoryRegistry {
 public:
  explicit FactoryRegistry(RegistryTexts registryTexts) : texts(registryTexts) {}

  /// Registers a new default-constructed T under `object`'s class name. `function`,
  /// `file` and `line` locate a refusal in the raised exception.
  template <typename T>
  void Add(const T& object, const char* function, const char* file, int line) {
    const std::string& name = object.GetClassName();
    if (name.empty()) {
      throw Exception(LocationText(file, line, function), texts.missingName);
    }
    const Mutex lock(texts.mutexName);
    std::lock_guard guard(mutex);
    if (entries.count(name) != 0) {
      throw Exception(LocationText(file, line, function),
                      fmt::format("Factory object with classname: {} already exists", name));
    }
    TCR_INFO(Logger(), "{}{}", texts.registering, name);
    entries.emplace(name, std::make_shared<T>());
  }

  std::shared_ptr<Plugin> Find(const std::string& name) const {
    std::lock_guard guard(mutex);
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second;
  }

  std::vector<std::string> Names() const {
    std::lock_guard guard(mutex);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
      names.push_back(entry.first);
    }
    return names;
  }

  void Clear() {
    std::lock_guard guard(mutex);
    entries.clear();
  }

 private:
  const RegistryTexts texts;
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<Plugin>> entries;
};

}  // namespace hvl::tcr::common
