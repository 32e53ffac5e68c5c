#pragma once
// The framework's stream receiver: binds a UDP port, reads the box's stream datagrams in batches
// straight into a pool of frame buffers and hands out complete frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/types.h"
#include "zembo/receiver/poolBudget.h"
#include "zembo/receiver/statistics.h"

namespace zembo::receiver {
class DatagramReceiver;
}

namespace hvl::tcr::common {

/// Counters of a receiver; see zembo::receiver::StreamStatistics for each field.
using ReceiverStatistics = zembo::receiver::StreamStatistics;
using StreamStatistics = zembo::receiver::StreamStatistics;

class VrexTcrReceiver {
 public:
  /// Checks the geometry; opens no socket (a replacement receiver is built while the old one
  /// still holds the port).
  ///   bindAddress   local IPv4 address to bind, dotted ("0.0.0.0" = any)
  ///   bindInterface network interface to bind to (SO_BINDTODEVICE); "" = any
  ///   bindPort      local UDP port; 0 = an ephemeral one (see LocalPort)
  ///   pixelType     pixel sample type; fixes the sample size and the byte swap
  ///   width, height pixels of a frame
  ///   poolFrames    frame buffers in the pool, at least 2: frames being assembled, complete
  ///                 frames waiting for Receive and spares
  ///   packetBytes   bytes of one packet on the wire: payload + the 78-byte stream overhead; every
  ///                 datagram is then the 36-byte header plus packetBytes - 78 payload bytes
  ///   infoMode      None: pixels only. Header or Trailer: each frame also gets the stream
  ///                 header's information as metadata, "MetaFrameCounter" (the 32-bit counter
  ///                 on the wire) and "MetaTimestamp" (TAI nanoseconds since 1970). The header
  ///                 carries it for every packet, so both modes give the same entries.
  ///   topic         the only stream topic accepted
  ///   poolBudgetMiB the most memory the pool's buffers may take, in MiB
  /// Raises the framework exception naming the cause for a sample type without a size, an
  /// empty frame, a packet without payload, a payload that does not divide the frame's bytes,
  /// a port outside 0..65535, an address that is not dotted IPv4, fewer than 2 buffers or
  /// buffers that exceed the budget; the pool is allocated at the first Start, so a refused
  /// receiver has taken no memory.
  VrexTcrReceiver(const std::string& bindAddress, const std::string& bindInterface, int bindPort,
                  DataType pixelType, int width, int height, int poolFrames,
                  std::uint16_t packetBytes, ExtendedInfoMode infoMode, int topic,
                  std::uint64_t poolBudgetMiB = zembo::receiver::kDefaultPoolBudgetMiB);
  /// Stops.
  ~VrexTcrReceiver();
  VrexTcrReceiver(const VrexTcrReceiver&) = delete;
  VrexTcrReceiver& operator=(const VrexTcrReceiver&) = delete;

  /// Binds the socket and starts the receiving thread; nothing when already running. Frames
  /// left over from an earlier run are dropped. Raises the framework exception naming address
  /// and port when the socket cannot be bound.
  void Start();
  /// Ends the receiving thread and closes the socket; partial frames are dropped, complete ones
  /// can still be received. Wakes a Receive that is waiting.
  void Stop();
  bool IsRunning() const;

  /// Waits up to `timeout` for the oldest complete frame and moves it into `frame`: geometry,
  /// sample type, frame counter (extended past the wire counter's wraps), timestamp (TAI
  /// seconds), pixels in host byte order and, with extended information, its metadata. The
  /// pixels change hands by swapping vectors: the frame's old pixel storage joins the pool.
  /// False when the timeout passed first, or when the receiver is or gets stopped with no frame
  /// left; `frame` then keeps its metadata and pixels (the pixel vector may have been resized).
  bool Receive(DataFrame& frame, std::chrono::nanoseconds timeout);

  /// Safe to call from any thread at any time.
  ReceiverStatistics GetStatistics() const;
  /// CPU time the receiving thread has used, over all runs.
  std::chrono::nanoseconds GetThreadCpuTime() const;
  /// The bound UDP port while running (the ephemeral one when `port` was 0), else 0.
  std::uint16_t LocalPort() const;
  /// How long an incomplete frame waits for its missing datagrams (default 1 s); takes effect
  /// at the next Start.
  void SetFrameTimeout(std::chrono::nanoseconds timeout);
  /// Takes only the datagrams sent from `sourceAddress` (dotted IPv4; "" or "0.0.0.0" = any)
  /// and source port `sourcePort` (0 = any) whose header carries `appTag` (nullopt = any);
  /// the others are counted as foreign (see ReceiverStatistics) and the first of each run is
  /// named in a warning. Until called, every sender is taken. Takes effect at the next Start.
  /// Raises the framework exception for an address that is not dotted IPv4 or a port outside
  /// 0..65535.
  void AcceptOnlyFrom(const std::string& sourceAddress, int sourcePort,
                      std::optional<std::uint32_t> appTag);

  const std::string& GetAddress() const { return address; }
  const std::string& GetInterface() const { return interface; }
  int GetPort() const { return port; }
  DataType GetSampleType() const { return sampleType; }
  int GetFrameWidth() const { return frameWidth; }
  int GetFrameHeight() const { return frameHeight; }
  int GetBufferFrames() const { return bufferFrames; }
  std::uint16_t GetPacketSize() const { return packetSize; }
  ExtendedInfoMode GetExtendedInfo() const { return extendedInfo; }
  int GetTopicId() const { return topicId; }
  std::size_t GetPayloadBytes() const { return payloadBytes; }
  std::uint32_t GetPacketsPerFrame() const { return packetsPerFrame; }
  std::size_t GetFrameBytes() const { return payloadBytes * packetsPerFrame; }

 private:
  std::string address;
  std::string interface;
  int port;
  DataType sampleType;
  int frameWidth;
  int frameHeight;
  int bufferFrames;
  std::uint16_t packetSize;
  ExtendedInfoMode extendedInfo;
  int topicId;
  std::size_t sampleBytes = 0;
  std::size_t payloadBytes = 0;
  std::uint32_t packetsPerFrame = 0;
  std::unique_ptr<zembo::receiver::DatagramReceiver> engine;
};

}  // namespace hvl::tcr::common
