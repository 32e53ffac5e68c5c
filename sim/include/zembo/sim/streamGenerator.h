#pragma once
// The simulated streaming unit: sends frames of a synthetic scene as UDP datagrams (stream header
// plus pixel bytes) at the timing unit's period, with optional faults on the wire.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zembo/sim/faultSequence.h"
#include "zembo/sim/sampleType.h"

namespace zembo::sim {

/// What the registers and the camera's cropping state say the stream should be.
struct StreamPlan {
  std::string sourceAddress = "127.0.0.1";  // local IPv4 address to send from
  std::uint16_t sourcePort = 0;             // 0 = any
  std::string destAddress = "127.0.0.1";    // dotted IPv4
  std::uint16_t destPort = 0;
  int ttl = 64;
  std::uint32_t topicId = 0;
  std::uint32_t appTag = 0;
  bool bigEndianPixels = false;  // from the endianness register: nonzero = big-endian
  SampleType sampleType = SampleType::UInt16;
  int detectorWidth = 640;
  int detectorHeight = 512;
  std::vector<int> columns;  // detector columns of the frame, 0-based, ascending (empty = all)
  std::vector<int> rows;     // detector rows of the frame, 0-based, ascending (empty = all)
  std::uint32_t pdusPerPacket = 0;
  std::uint32_t packetsPerFrame = 0;
  std::chrono::nanoseconds period{0};             // 0 = send as fast as possible (benchmarks)
  std::chrono::system_clock::time_point start{};  // first frame; epoch or past = now
  std::uint64_t maxFrames = 0;                    // stop after this many frames; 0 = no limit
  // Hand runs of equal datagrams to the kernel as one UDP_SEGMENT send where it supports that;
  // the receiver sees the same datagrams either way.
  bool segmentationOffload = true;

  friend bool operator==(const StreamPlan&, const StreamPlan&) = default;
};

/// The stream's counters since the generator was made or last reset, taken together.
struct StreamStats {
  std::uint64_t framesSent = 0;
  std::uint64_t packetsSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t packetsDropped = 0;
  std::uint64_t packetsDuplicated = 0;
  std::uint64_t packetsReordered = 0;
  std::uint64_t packetsTruncated = 0;
  std::uint64_t sendErrors = 0;
  std::uint64_t geometryMismatches = 0;  // frames whose packets x payload != frame bytes
  std::uint64_t starts = 0;              // how many times a plan was started
};

class StreamGenerator {
 public:
  StreamGenerator();
  ~StreamGenerator();  // stops and joins
  StreamGenerator(const StreamGenerator&) = delete;
  StreamGenerator& operator=(const StreamGenerator&) = delete;

  /// Starts sending with `plan`, replacing a running plan. Frame counters restart at 0.
  /// Throws std::runtime_error when the plan cannot be sent (bad address, socket failure).
  void Start(const StreamPlan& plan);
  /// Stops sending; returns once the sending thread has ended.
  void Stop();
  bool Running() const;
  /// The running plan (meaningful while Running()).
  StreamPlan Plan() const;

  void SetFaults(const StreamFaults& faults);
  /// All counters of one moment.
  StreamStats Stats() const;
  void ResetStats();

  /// The pixel bytes of frame `counter` of `plan`, exactly as sent (before faults), in the
  /// plan's byte order. Lets tests compare received frames with what was sent.
  static std::vector<std::byte> FrameBytes(const StreamPlan& plan, std::uint64_t counter);

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace zembo::sim
