#pragma once
// The stream receiver's socket loop: a UDP socket read with recvmmsg straight into the frame
// assembler's buffers by a thread of its own, and complete frames handed to the reader.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zembo/receiver/frameAssembler.h"
#include "zembo/receiver/senderFilter.h"
#include "zembo/receiver/statistics.h"

namespace zembo::receiver {

/// Where a started receiver listens.
struct BoundSocket {
  std::uint16_t port = 0;      // the bound port (the ephemeral one when 0 was asked for)
  int receiveBufferBytes = 0;  // what the kernel granted
};

class DatagramReceiver {
 public:
  /// Builds nothing yet: the pool is allocated at the first Start. The geometry must be
  /// consistent (see FrameAssembler).
  explicit DatagramReceiver(const StreamGeometry& geometry);
  ~DatagramReceiver();  // Stop()
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  /// Binds `address`:`port` (dotted IPv4; on `interface` when not empty) and starts the
  /// receiving thread. Frames left from an earlier run are dropped. Nothing when running (then
  /// nullopt). Throws std::runtime_error naming the cause when the socket cannot be opened.
  std::optional<BoundSocket> Start(const std::string& address, const std::string& interface,
                                   int port);
  /// Ends the thread and closes the socket; partial frames are dropped, complete ones can still
  /// be taken. Wakes a Take that waits. The counters at the stop; nullopt when not running.
  std::optional<StreamStatistics> Stop();
  bool IsRunning() const;

  /// Waits until `deadline` for the oldest complete frame and swaps its pixels into `pixels`
  /// (whose storage joins the pool). nullopt when the deadline passed first, or the receiver is
  /// or gets stopped with no frame left; `pixels` may then have been resized.
  std::optional<AssembledFrame> Take(std::vector<std::byte>& pixels,
                                     std::chrono::steady_clock::time_point deadline);

  /// Safe from any thread at any time.
  StreamStatistics Statistics() const;
  /// CPU time the receiving thread has used, over all runs.
  std::chrono::nanoseconds ThreadCpuTime() const;
  /// The bound port while running, else 0.
  std::uint16_t LocalPort() const;
  /// Takes effect at the next Start.
  void SetFrameTimeout(std::chrono::nanoseconds timeout);
  /// Only datagrams of this sender make frames; the others are counted as foreign and the first
  /// of each run is named in a warning. Anything is accepted until this is called. Takes effect
  /// at the next Start.
  void SetExpectedSender(const ExpectedSender& sender);
  const StreamGeometry& Geometry() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop;
};

}  // namespace zembo::receiver
