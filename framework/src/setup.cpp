/*
 * Keeps one process-wide, mutex-guarded list of staged key/value pairs, ordered by when each key
 * was first staged, with lookup by linear scan.
 */
#include "hvl/tcr/common/setup.h"

#include <algorithm>

namespace hvl::tcr::common {

Setup& Setup::Instance() {
  static Setup instance;
  return instance;
}

void Setup::Stage(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex);
  // Staging a key that is already present replaces its value in place, so the key keeps its first
  // position and stays unique.
  const auto it =
      std::find_if(staged.begin(), staged.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == staged.end()) {
    staged.emplace_back(key, value);
  } else {
    it->second = value;
  }
}

void Setup::ClearStaging() {
  std::lock_guard lock(mutex);
  staged.clear();
}

std::vector<std::string> Setup::GetSetupCmdStagingPars() const {
  std::lock_guard lock(mutex);
  std::vector<std::string> keys;
  keys.reserve(staged.size());
  for (const auto& kv : staged) {
    keys.push_back(kv.first);
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> Setup::GetStagingPars() const {
  std::lock_guard lock(mutex);
  return staged;
}

// The value is written only when the key is found; on false the caller's string is left untouched.
bool Setup::FindStaged(const std::string& key, std::string& value) const {
  std::lock_guard lock(mutex);
  const auto it =
      std::find_if(staged.begin(), staged.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == staged.end()) {
    return false;
  }
  value = it->second;
  return true;
}

}  // namespace hvl::tcr::common
