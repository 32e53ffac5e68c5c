#pragma once
// The setup singleton: the parameters staged by the current setup command, in order.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hvl/tcr/common/convert.h"

namespace hvl::tcr::common {

class Setup {
 public:
  static Setup& Instance();

  /// Stages `key` = `value`; a key staged again keeps its place and takes the new value.
  void Stage(const std::string& key, const std::string& value);
  /// Forgets every staged parameter.
  void ClearStaging();

  /// The keys staged by the current setup command, in staging order.
  std::vector<std::string> GetSetupCmdStagingPars() const;
  /// The staged (key, value) pairs, in staging order.
  std::vector<std::pair<std::string, std::string>> GetStagingPars() const;

  /// Fills `value` with the staged value of `key` converted to T and returns true; returns
  /// false and leaves `value` alone when `key` is not staged.
  template <typename T>
  bool HasStagingParKey(const std::string& key, T& value) const {
    std::string text;
    if (!FindStaged(key, text)) {
      return false;
    }
    value = Convert<T>(text);
    return true;
  }

 private:
  Setup() = default;
  bool FindStaged(const std::string& key, std::string& value) const;

  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> staged;
};

}  // namespace hvl::tcr::common
