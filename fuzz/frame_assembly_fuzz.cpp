// Reassembly of stream datagrams into frames, fed as the receiving thread feeds it: one datagram
// at a time (Push) or a batch whose payloads were written into the predicted landing areas
// before any of them is accepted (Predict, then Accept in order).
//
// Input: a geometry byte, then operations, one byte each and the bytes they take. Every payload
// carries a pattern made of its frame counter, packet index and offset, so a frame handed out
// can be checked whole: each packet at its place and from that frame. After every operation the
// statistics must add up with what the harness handed in and what the frame-end observer saw.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzzInput.h"
#include "kivex/zembo/wire/streamHeader.h"
#include "zembo/receiver/frameAssembler.h"

namespace {

namespace hc = hvl::tcr::common;
using Clock = zembo::receiver::FrameAssembler::Clock;
using zembo::fuzz::FuzzInput;

constexpr std::uint32_t kTopic = 7;
constexpr auto kFrameTimeout = std::chrono::milliseconds(100);

std::uint8_t Pattern(std::uint32_t counter, std::uint32_t packet, std::size_t offset) {
  const std::uint32_t mixed = counter * 2654435761u + packet * 40503u + offset * 97u;
  return static_cast<std::uint8_t>(mixed ^ (mixed >> 8) ^ (mixed >> 24));
}

std::string Describe(const zembo::receiver::StreamStatistics& s) {
  return "received " + std::to_string(s.packetsReceived) + " accepted " +
         std::to_string(s.packetsAccepted) + " lost " + std::to_string(s.packetsLost) +
         " completed " + std::to_string(s.framesCompleted) + " delivered " +
         std::to_string(s.framesDelivered) + " dropped " + std::to_string(s.framesDropped) +
         " timed out " + std::to_string(s.framesTimedOut) + " dropped at queue " +
         std::to_string(s.framesDroppedAtQueue);
}

class Harness {
 public:
  Harness(const zembo::receiver::StreamGeometry& streamGeometry, std::uint32_t firstCounter)
      : geometry(streamGeometry), assembler(streamGeometry), senderCounter(firstCounter) {
    assembler.SetFrameEndObserver([this](const zembo::receiver::FrameEnd& end) { Observe(end); });
  }

  void Run(FuzzInput& input) {
    while (!input.Empty()) {
      switch (input.Byte() % 8) {
        case 0:
          PushOne(Structured(input));
          break;
        case 1:
          PushOne(Raw(input));
          break;
        case 2:
          Batch(input);
          break;
        case 3:
          now += input.Byte() * std::chrono::milliseconds(5);
          assembler.Expire(now);
          break;
        case 4:
          Take(input.Byte());
          break;
        case 5:
          assembler.EndInProgress();
          CheckNothingInProgress();
          break;
        case 6:
          assembler.Reset();
          ++resets;
          predicted = 0;
          CheckNothingInProgress();
          FUZZ_CHECK(assembler.QueuedFrames() == 0, Describe(assembler.Statistics()));
          break;
        default:
          Unpredicted(input.Byte() % 3);
          break;
      }
      CheckCounters();
    }
    assembler.EndInProgress();
    CheckNothingInProgress();
    while (assembler.QueuedFrames() > 0) {
      Take(0);
    }
    CheckCounters();
  }

 private:
  // A datagram the box would send, with a flaw now and then: another topic, a header that
  // disagrees with the geometry, a cut or padded length.
  std::vector<std::uint8_t> Structured(FuzzInput& input) {
    senderCounter += static_cast<std::uint32_t>(static_cast<std::int8_t>(input.Byte()));
    const std::uint32_t packet = input.Byte() % (geometry.packetsPerFrame + 2);
    const std::uint8_t flaws = input.Byte();
    kivex::zembo::VrexPacketHeader header;
    header.topicId = (flaws & 1) != 0 ? kTopic + 1 : kTopic;
    header.payloadLength = static_cast<std::uint16_t>(geometry.payloadBytes + ((flaws >> 1) & 1));
    header.packetsPerFrame = geometry.packetsPerFrame + ((flaws >> 2) & 1);
    header.byteOrder = (flaws & 8) != 0 ? kivex::zembo::VrexByteOrder::BigEndian
                                        : kivex::zembo::VrexByteOrder::LittleEndian;
    header.frameCounter = senderCounter;
    header.packetIndex = packet;
    header.appTag = 3;
    header.timestampNs = std::uint64_t{senderCounter} * 1000;
    std::vector<std::uint8_t> datagram(kivex::zembo::kVrexHeaderSize + geometry.payloadBytes);
    kivex::zembo::EncodeVrexHeader(header, std::span<std::uint8_t, kivex::zembo::kVrexHeaderSize>(
                                               datagram.data(), kivex::zembo::kVrexHeaderSize));
    for (std::size_t i = 0; i < geometry.payloadBytes; ++i) {
      datagram[kivex::zembo::kVrexHeaderSize + i] = Pattern(senderCounter, packet, i);
    }
    // Padded, or cut by up to seven bytes: never both, which could give back the right length
    // with a payload that is not the frame's.
    if ((flaws & 0x80) != 0) {
      datagram.push_back(0);
    } else {
      const std::size_t cut = (flaws >> 4) & 7;
      datagram.resize(datagram.size() - std::min(cut, datagram.size()));
    }
    return datagram;
  }

  // Any bytes; a header among them that decodes gets the pattern of its counter and packet.
  std::vector<std::uint8_t> Raw(FuzzInput& input) {
    const std::string_view bytes = input.ShortText();
    std::vector<std::uint8_t> datagram(bytes.begin(), bytes.end());
    if (const auto header = kivex::zembo::DecodeVrexHeader(datagram)) {
      for (std::size_t i = 0; kivex::zembo::kVrexHeaderSize + i < datagram.size(); ++i) {
        datagram[kivex::zembo::kVrexHeaderSize + i] =
            Pattern(header->frameCounter, header->packetIndex, i);
      }
    }
    return datagram;
  }

  void PushOne(const std::vector<std::uint8_t>& datagram) {
    assembler.Push(datagram, now);
    ++handedIn;
    predicted = 1;
  }

  // What recvmmsg does: every datagram's header into its own buffer and its payload (at most
  // payloadBytes of it) into its landing area, all before the first Accept.
  void Batch(FuzzInput& input) {
    const std::size_t wanted = 1 + input.Byte() % 16;
    const auto areas = assembler.Predict(wanted);
    FUZZ_CHECK(areas.size() == std::min(wanted, assembler.Geometry().batchDatagrams),
               std::to_string(areas.size()));
    CheckDistinct(areas);
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t i = 0; i < areas.size() && !input.Empty(); ++i) {
      datagrams.push_back((input.Byte() & 1) == 0 ? Structured(input) : Raw(input));
    }
    predicted = areas.size();
    std::vector<std::array<std::uint8_t, kivex::zembo::kVrexHeaderSize>> headers(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const auto& datagram = datagrams[i];
      std::copy_n(datagram.begin(), std::min(datagram.size(), kivex::zembo::kVrexHeaderSize),
                  headers[i].begin());
      if (datagram.size() > kivex::zembo::kVrexHeaderSize) {
        std::memcpy(
            areas[i], datagram.data() + kivex::zembo::kVrexHeaderSize,
            std::min(datagram.size() - kivex::zembo::kVrexHeaderSize, geometry.payloadBytes));
      }
    }
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      assembler.Accept(i, headers[i], datagrams[i].size(), now);
      ++handedIn;
    }
  }

  void CheckDistinct(std::span<std::byte* const> areas) {
    std::vector<std::byte*> sorted(areas.begin(), areas.end());
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      FUZZ_CHECK(sorted[i] - sorted[i - 1] >= static_cast<std::ptrdiff_t>(geometry.payloadBytes),
                 "landing areas overlap");
    }
  }

  void Unpredicted(std::size_t beyond) {
    const auto before = assembler.Statistics();
    bool refused = false;
    try {
      const std::array<std::uint8_t, kivex::zembo::kVrexHeaderSize> header{};
      assembler.Accept(predicted + beyond, header, kivex::zembo::kVrexHeaderSize, now);
    } catch (const std::out_of_range&) {
      refused = true;
    }
    FUZZ_CHECK(refused, "datagram " + std::to_string(predicted + beyond) + " of " +
                            std::to_string(predicted) + " taken");
    FUZZ_CHECK(assembler.Statistics() == before, Describe(assembler.Statistics()));
  }

  void Take(std::uint8_t sizing) {
    const bool queued = assembler.QueuedFrames() > 0;
    // The buffer given in may be of any size: it is swapped into the pool and resized there.
    std::vector<std::byte> pixels(sizing % 3 == 0   ? 0
                                  : sizing % 3 == 1 ? geometry.FrameBytes()
                                                    : 5);
    zembo::receiver::AssembledFrame info;
    const bool taken = assembler.TakeFrame(pixels, info);
    FUZZ_CHECK(taken == queued, Describe(assembler.Statistics()));
    if (!taken) {
      return;
    }
    ++delivered;
    FUZZ_CHECK(pixels.size() == geometry.FrameBytes(), std::to_string(pixels.size()));
    FUZZ_CHECK(static_cast<std::uint32_t>(info.counter) == info.wireCounter,
               std::to_string(info.counter) + " / " + std::to_string(info.wireCounter));
    for (std::uint32_t packet = 0; packet < geometry.packetsPerFrame; ++packet) {
      for (std::size_t i = 0; i < geometry.payloadBytes; ++i) {
        const auto byte = static_cast<std::uint8_t>(pixels[packet * geometry.payloadBytes + i]);
        FUZZ_CHECK(byte == Pattern(info.wireCounter, packet, i),
                   "frame " + std::to_string(info.wireCounter) + " packet " +
                       std::to_string(packet) + " byte " + std::to_string(i) + " is not its own");
      }
    }
  }

  void Observe(const zembo::receiver::FrameEnd& end) {
    const std::uint64_t epoch = assembler.Statistics().counterRestarts + resets;
    if (end.status == zembo::receiver::FrameStatus::Complete) {
      FUZZ_CHECK(end.packetsReceived == geometry.packetsPerFrame,
                 std::to_string(end.packetsReceived));
      // Frames complete in counter order until the count starts afresh.
      FUZZ_CHECK(
          !lastComplete || lastComplete->second != epoch || end.counter > lastComplete->first,
          std::to_string(end.counter) + " after " + std::to_string(lastComplete->first));
      lastComplete = {end.counter, epoch};
      ++endedComplete;
      return;
    }
    FUZZ_CHECK(end.packetsReceived >= 1 && end.packetsReceived < geometry.packetsPerFrame,
               std::to_string(end.packetsReceived));
    ++(end.status == zembo::receiver::FrameStatus::TimedOut ? endedTimedOut : endedMissing);
    receivedInDropped += end.packetsReceived;
    lostInDropped += geometry.packetsPerFrame - end.packetsReceived;
  }

  void CheckCounters() {
    const auto& s = assembler.Statistics();
    const std::string what = Describe(s);
    FUZZ_CHECK(s.packetsReceived == handedIn, what);
    FUZZ_CHECK(s.packetsReceived == s.packetsAccepted + s.Discarded(), what);
    FUZZ_CHECK(s.framesCompleted == endedComplete, what);
    FUZZ_CHECK(s.framesTimedOut == endedTimedOut, what);
    FUZZ_CHECK(s.framesDelivered == delivered, what);
    FUZZ_CHECK(
        s.framesCompleted == s.framesDelivered + s.framesDroppedAtQueue + assembler.QueuedFrames(),
        what);
    FUZZ_CHECK(assembler.QueuedFrames() <= geometry.poolFrames, what);
    // Frames of which not one datagram came are counted, not reported: all their packets lost.
    const std::uint64_t reported = endedMissing + endedTimedOut;
    FUZZ_CHECK(reported <= s.framesDropped, what);
    FUZZ_CHECK(
        s.packetsLost == lostInDropped + (s.framesDropped - reported) * geometry.packetsPerFrame,
        what);
  }

  // With no frame in progress every accepted packet belongs to a frame that ended.
  void CheckNothingInProgress() {
    const auto& s = assembler.Statistics();
    FUZZ_CHECK(
        s.packetsAccepted == s.framesCompleted * geometry.packetsPerFrame + receivedInDropped,
        Describe(s));
  }

  zembo::receiver::StreamGeometry geometry;
  zembo::receiver::FrameAssembler assembler;
  Clock::time_point now{};
  std::uint32_t senderCounter;
  std::size_t predicted = 0;
  std::uint64_t resets = 0;

  std::uint64_t handedIn = 0;
  std::uint64_t delivered = 0;
  std::uint64_t endedComplete = 0;
  std::uint64_t endedMissing = 0;
  std::uint64_t endedTimedOut = 0;
  std::uint64_t receivedInDropped = 0;
  std::uint64_t lostInDropped = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lastComplete;  // counter, epoch
};

// The geometry byte: bit 7 asks for a geometry made of the next four bytes (possibly one the
// constructor must refuse), bit 6 starts the sender's counter just before its wrap, bits 2-5
// give the batch size.
std::optional<zembo::receiver::StreamGeometry> TakeGeometry(FuzzInput& input,
                                                            std::uint8_t selector) {
  zembo::receiver::StreamGeometry geometry;
  geometry.topicId = kTopic;
  geometry.frameTimeout = kFrameTimeout;
  geometry.batchDatagrams = 1 + ((selector >> 2) & 15);
  if ((selector & 0x80) == 0) {
    geometry.payloadBytes = 16;
    geometry.packetsPerFrame = 4;
    geometry.poolFrames = 2 + (selector & 3);
    return geometry;
  }
  geometry.payloadBytes = input.Byte() % 33;
  geometry.packetsPerFrame = input.Byte() % 9;
  geometry.poolFrames = input.Byte() % 6;
  geometry.batchDatagrams = input.Byte() % 17;
  const bool valid = geometry.payloadBytes > 0 && geometry.packetsPerFrame > 0 &&
                     geometry.poolFrames >= 2 && geometry.batchDatagrams > 0;
  try {
    const zembo::receiver::FrameAssembler probe(geometry);
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(!valid, "a consistent geometry was refused");
    return std::nullopt;
  }
  FUZZ_CHECK(valid, "an inconsistent geometry was taken");
  return geometry;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t selector = input.Byte();
  const auto geometry = TakeGeometry(input, selector);
  if (!geometry) {
    return 0;
  }
  Harness harness(*geometry, (selector & 0x40) != 0 ? 0xFFFFFFF0u : 0u);
  harness.Run(input);
  return 0;
}
