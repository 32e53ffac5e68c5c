#pragma once
// Base of adapters whose device streams frames as UDP packets to the framework's stream
// receiver. It keeps the receiver settings, the receiver and the acquisition handle.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "hvl/tcr/common/comAdptBase.h"
#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/vrexTcrReceiver.h"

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
  /// Builds a receiver when none is installed (receiver settings, the detector size of the
  /// device information, the device property "MtuSize" as packet size), starts it and opens
  /// the acquisition handle.
  void StartUser() override;
  /// Stops the receiver and closes the acquisition handle.
  void StopUser() override;
  /// Waits up to `timeout` seconds for the next complete frame. `received`: a frame came;
  /// `timedout`: the wait ended without one. Raises "No acquisition running" outside an
  /// acquisition.
  void ReceiveUser(DataFrame& frame, bool& received, double timeout, bool& timedout) override;

  /// Installs `newReceiver` in place of the current one, which is stopped and destroyed first,
  /// so that its port is free. The caller stops a running acquisition first; one that another
  /// thread started meanwhile goes on with the new receiver.
  void InstallReceiver(std::unique_ptr<VrexTcrReceiver> newReceiver);
  /// The installed receiver, or nullptr.
  VrexTcrReceiver* GetReceiver() const;
  /// The installed receiver's counters; all zero when none is installed.
  ReceiverStatistics GetReceiverStatistics() const;

  /// Safe from any thread: start and stop change the handle under the receiver's lock.
  bool IsAcquiring() const;
  std::optional<AcqHandle> GetAcqHandle() const;
  const StreamSettings& GetReceiverSettings() const { return receiverSettings; }

 protected:
  /// A receiver for frames of `width` x `height` pixels in packets of `packetSize` bytes, with
  /// the stored receiver settings, that takes only the box's datagrams: those sent from the
  /// device properties "ZemboVrexLocalIP" and "ZemboVrexPort" (0 = any port) with the tag
  /// "ZemboQuipaAppTag" (a property the device does not define leaves that part open). Raises
  /// when the settings name no sample type, when its buffers would exceed `stream.bufferMiB`
  /// (nothing is allocated then) or when a property is no address or number.
  std::unique_ptr<VrexTcrReceiver> BuildReceiver(int width, int height, int packetSize);

  StreamSettings receiverSettings;
  std::optional<AcqHandle> acqHandle;

 private:
  /// A receiver for the whole detector in packets of the device property "MtuSize".
  std::unique_ptr<VrexTcrReceiver> BuildReceiver();

  // Shared while a hook works with the receiver (ReceiveUser waits in it), exclusive while the
  // receiver or the acquisition handle changes, so that a receiver is never destroyed under a
  // waiting ReceiveUser.
  mutable std::shared_mutex receiverMutex;
  std::unique_ptr<VrexTcrReceiver> receiver;
  std::uint64_t acquisitions = 0;
};

}  // namespace hvl::tcr::common
