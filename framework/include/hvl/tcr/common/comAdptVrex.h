#pragma once
// Base of adapters whose device streams frames as UDP packets to the framework's stream
// receiver. It keeps the receiver settings and the acquisition handle.

#include <chrono>
#include <cstdint>
#include <optional>

#include "hvl/tcr/common/comAdptBase.h"
#include "hvl/tcr/common/config.h"

namespace hvl::tcr::common {

/// Set while an acquisition runs.
struct AcqHandle {
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point started;
};

class ComAdptVrex : public ComAdptBase {
 public:
  ComAdptVrex();
  ~ComAdptVrex() override;

  /// Loads the receiver settings from the configuration; the sample type comes from the
  /// device property "DataType" (or the device's data type) when it names a known type.
  void InitialiseUser() override;
  /// Opens the acquisition handle.
  void StartUser() override;
  /// Closes the acquisition handle.
  void StopUser() override;

  bool IsAcquiring() const { return acqHandle.has_value(); }
  const std::optional<AcqHandle>& GetAcqHandle() const { return acqHandle; }
  const StreamSettings& GetReceiverSettings() const { return receiverSettings; }
  void SetReceiverSettings(const StreamSettings& settings) { receiverSettings = settings; }

 protected:
  StreamSettings receiverSettings;
  std::optional<AcqHandle> acqHandle;

 private:
  std::uint64_t acquisitions = 0;
};

}  // namespace hvl::tcr::common
