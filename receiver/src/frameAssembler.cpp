#include "zembo/receiver/frameAssembler.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zembo::receiver {
using kivex::zembo::DecodeVrexHeader;
using kivex::zembo::kVrexHeaderSize;

namespace {

// A frame counter this far or less behind the newest one is a late datagram of a frame already
// given up; further behind, the sender has restarted its count.
constexpr std::uint32_t kStaleWindow = 64;
// More frames than this are never in progress at once: the box sends frame after frame, so
// more than a few partial frames only means loss, and they must not eat the queue's buffers.
constexpr std::size_t kMaxInProgress = 3;
// The room left in the pool for landing areas is capped to this many bytes.
constexpr std::size_t kScratchBytes = 1 << 20;

// Signed distance from `from` to `to` on the wrapping 32-bit counter.
std::int64_t CounterDistance(std::uint32_t from, std::uint32_t to) {
  return static_cast<std::int32_t>(to - from);
}

template <typename T>
void SwapSamples(std::span<std::byte> pixels) {
  const std::size_t count = pixels.size() / sizeof(T);
  std::byte* data = pixels.data();
  for (std::size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, data + i * sizeof(T), sizeof(T));
    if constexpr (sizeof(T) == 2) {
      value = __builtin_bswap16(value);
    } else if constexpr (sizeof(T) == 4) {
      value = __builtin_bswap32(value);
    } else {
      value = __builtin_bswap64(value);
    }
    std::memcpy(data + i * sizeof(T), &value, sizeof(T));
  }
}

}  // namespace

FrameAssembler::FrameAssembler(const StreamGeometry& geometryIn)
    : geometry(geometryIn), maxInProgress(std::min(kMaxInProgress, geometryIn.poolFrames)) {
  if (geometry.payloadBytes == 0 || geometry.packetsPerFrame == 0 || geometry.poolFrames < 2 ||
      geometry.batchDatagrams == 0) {
    throw std::invalid_argument(
        "frame assembler geometry needs a payload, packets, a batch and "
        "at least two pool frames");
  }
  geometry.batchDatagrams =
      std::clamp<std::size_t>(kScratchBytes / geometry.payloadBytes, 1, geometry.batchDatagrams);
  slots.resize(geometry.poolFrames);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].pixels.resize(geometry.FrameBytes());
    slots[i].filled.resize(geometry.packetsPerFrame);
    freeSlots.push_back(slots.size() - 1 - i);
  }
  landings.resize(geometry.batchDatagrams);
  scratch.resize(geometry.batchDatagrams * geometry.payloadBytes);
  exchange.resize(geometry.payloadBytes);
}

void FrameAssembler::SetFrameEndObserver(std::function<void(const FrameEnd&)> newObserver) {
  observer = std::move(newObserver);
}

std::span<std::byte* const> FrameAssembler::Predict(std::size_t count) {
  count = std::min(count, geometry.batchDatagrams);
  plannedSlots.clear();
  std::size_t n = 0;
  // The rest of the newest frame: it is the one the box is sending.
  if (!inProgress.empty()) {
    Slot& current = slots[inProgress.back()];
    for (std::uint32_t packet = current.cursor; n < count && packet < geometry.packetsPerFrame;
         ++packet) {
      if (current.filled[packet] == 0) {
        landings[n++] = PacketArea(current, packet);
      }
    }
  }
  // Then the frames after it, in the free buffers that StartFrame will give them.
  for (auto it = freeSlots.rbegin(); n < count && it != freeSlots.rend(); ++it) {
    plannedSlots.push_back(*it);
    for (std::uint32_t packet = 0; n < count && packet < geometry.packetsPerFrame; ++packet) {
      landings[n++] = PacketArea(slots[*it], packet);
    }
  }
  for (; n < count; ++n) {
    landings[n] = scratch.data() + n * geometry.payloadBytes;
  }
  predicted = count;
  return {landings.data(), count};
}

void FrameAssembler::Push(std::span<const std::uint8_t> datagram, Clock::time_point now) {
  std::byte* landing = Predict(1)[0];
  std::array<std::uint8_t, kVrexHeaderSize> header{};
  const std::size_t headerBytes = std::min(datagram.size(), kVrexHeaderSize);
  std::copy_n(datagram.begin(), headerBytes, header.begin());
  if (datagram.size() > kVrexHeaderSize) {
    std::memcpy(landing, datagram.data() + kVrexHeaderSize,
                std::min(datagram.size() - kVrexHeaderSize, geometry.payloadBytes));
  }
  Accept(0, header, datagram.size(), now);
}

void FrameAssembler::Accept(std::size_t index, std::span<const std::uint8_t> headerBytes,
                            std::size_t datagramBytes, Clock::time_point now) {
  if (index >= predicted) {
    throw std::out_of_range("datagram " + std::to_string(index) + " was not predicted");
  }
  ++stats.packetsReceived;
  if (datagramBytes < kVrexHeaderSize) {
    ++stats.wrongSize;
    return;
  }
  const auto header = DecodeVrexHeader(headerBytes);
  if (!header) {
    ++stats.badHeader;
    return;
  }
  if (header->topicId != geometry.topicId) {
    ++stats.otherTopic;
    return;
  }
  if (datagramBytes != kVrexHeaderSize + geometry.payloadBytes) {
    ++stats.wrongSize;
    return;
  }
  if (header->payloadLength != geometry.payloadBytes ||
      header->packetsPerFrame != geometry.packetsPerFrame ||
      header->packetIndex >= geometry.packetsPerFrame) {
    ++stats.badGeometry;
    return;
  }
  Slot* slot = FindInProgress(header->frameCounter);
  if (slot != nullptr) {
    restartCandidate.reset();  // the stream goes on: no restart behind a lone straggler
  } else {
    slot = StartFrame(*header, now);
    if (slot == nullptr) {
      ++stats.stale;
      return;
    }
  }
  const std::uint32_t packet = header->packetIndex;
  if (slot->filled[packet] != 0) {
    ++stats.duplicates;
    return;
  }
  std::byte* destination = PacketArea(*slot, packet);
  if (destination != landings[index]) {
    MoveFromLanding(index, destination);
  }
  slot->filled[packet] = 1;
  ++slot->received;
  slot->cursor = packet + 1;
  slot->lastSeen = now;
  ++stats.packetsAccepted;
  if (slot->received == geometry.packetsPerFrame) {
    Complete(static_cast<std::size_t>(slot - slots.data()));
  }
}

void FrameAssembler::CountForeign(const Endpoint& source, std::size_t datagramBytes) {
  if (stats.foreignDatagrams == 0) {
    stats.firstForeignAddress = source.address;
    stats.firstForeignPort = source.port;
  }
  ++stats.foreignDatagrams;
  stats.foreignBytes += datagramBytes;
}

void FrameAssembler::MoveFromLanding(std::size_t index, std::byte* destination) {
  ++stats.payloadMoves;
  const std::size_t bytes = geometry.payloadBytes;
  std::byte* landing = landings[index];
  // The destination may be where a later datagram of this batch landed: swap the two payloads
  // and let that datagram be found at this one's landing area.
  for (std::size_t later = index + 1; later < predicted; ++later) {
    if (landings[later] == destination) {
      std::memcpy(exchange.data(), destination, bytes);
      std::memcpy(destination, landing, bytes);
      std::memcpy(landing, exchange.data(), bytes);
      landings[later] = landing;
      return;
    }
  }
  std::memcpy(destination, landing, bytes);
}

FrameAssembler::Slot* FrameAssembler::FindInProgress(std::uint32_t wireCounter) {
  for (std::size_t index : inProgress) {
    if (slots[index].info.wireCounter == wireCounter) {
      return &slots[index];
    }
  }
  return nullptr;
}

FrameAssembler::Slot* FrameAssembler::StartFrame(const VrexPacketHeader& header,
                                                 Clock::time_point now) {
  std::uint64_t counter = header.frameCounter;
  if (counterSeen) {
    const std::int64_t distance = CounterDistance(newestWire, header.frameCounter);
    if (distance <= 0 && -distance <= kStaleWindow) {
      return nullptr;
    }
    if (distance < 0 && !ConfirmsRestart(header.frameCounter)) {
      // One datagram far behind may be a very late straggler as well as a restarted sender:
      // acting on it would end good frames in progress. The next datagram decides.
      return nullptr;
    }
    if (distance > 0) {
      // Frames between the newest one and this one never showed a single datagram: counted,
      // not reported one by one.
      const auto missed = static_cast<std::uint64_t>(distance - 1);
      stats.framesDropped += missed;
      stats.packetsLost += missed * geometry.packetsPerFrame;
      counter = newestCounter + static_cast<std::uint64_t>(distance);
    } else {
      ++stats.counterRestarts;
      EndInProgress();
    }
  }
  counterSeen = true;
  restartCandidate.reset();
  newestWire = header.frameCounter;
  newestCounter = counter;

  const std::size_t index = TakeSlotForNewFrame();
  Slot& slot = slots[index];
  slot.state = SlotState::InProgress;
  slot.info = AssembledFrame{counter, header.frameCounter, header.timestampNs, header.appTag,
                             header.byteOrder};
  slot.received = 0;
  slot.cursor = 0;
  slot.lastSeen = now;
  std::fill(slot.filled.begin(), slot.filled.end(), std::uint8_t{0});
  inProgress.push_back(index);
  return &slot;
}

bool FrameAssembler::ConfirmsRestart(std::uint32_t wireCounter) {
  // A restarted sender goes on with the same frame or the next one.
  if (restartCandidate &&
      (wireCounter == *restartCandidate || wireCounter == *restartCandidate + 1)) {
    return true;
  }
  restartCandidate = wireCounter;
  return false;
}

std::size_t FrameAssembler::TakeSlotForNewFrame() {
  if (inProgress.size() >= maxInProgress) {
    End(inProgress.front(), FrameStatus::MissingPackets);
  }
  // The buffer Predict chose for this frame, when it is still free, so its payloads stay put.
  while (!plannedSlots.empty()) {
    const std::size_t planned = plannedSlots.front();
    plannedSlots.erase(plannedSlots.begin());
    const auto it = std::find(freeSlots.begin(), freeSlots.end(), planned);
    if (it != freeSlots.end()) {
      freeSlots.erase(it);
      return planned;
    }
  }
  if (freeSlots.empty()) {
    // The reader is behind: the oldest complete frame makes room for the newest.
    DropOldestQueued();
  }
  const std::size_t index = freeSlots.back();
  freeSlots.pop_back();
  return index;
}

void FrameAssembler::Complete(std::size_t slotIndex) {
  ++stats.framesCompleted;
  // Frames older than this one will never be delivered after it: give them up now.
  while (!inProgress.empty() && inProgress.front() != slotIndex) {
    End(inProgress.front(), FrameStatus::MissingPackets);
  }
  inProgress.erase(inProgress.begin());
  slots[slotIndex].state = SlotState::Ready;
  ready.push_back(slotIndex);
  Notify({slots[slotIndex].info.counter, FrameStatus::Complete, geometry.packetsPerFrame});
}

void FrameAssembler::End(std::size_t slotIndex, FrameStatus status) {
  Slot& slot = slots[slotIndex];
  inProgress.erase(std::find(inProgress.begin(), inProgress.end(), slotIndex));
  ++stats.framesDropped;
  if (status == FrameStatus::TimedOut) {
    ++stats.framesTimedOut;
  }
  stats.packetsLost += geometry.packetsPerFrame - slot.received;
  slot.state = SlotState::Free;
  freeSlots.push_back(slotIndex);
  Notify({slot.info.counter, status, slot.received});
}

void FrameAssembler::DropOldestQueued() {
  const std::size_t index = ready.front();
  ready.pop_front();
  ++stats.framesDroppedAtQueue;
  slots[index].state = SlotState::Free;
  freeSlots.push_back(index);
}

void FrameAssembler::Expire(Clock::time_point now) {
  for (std::size_t i = 0; i < inProgress.size();) {
    const std::size_t index = inProgress[i];
    if (now - slots[index].lastSeen > geometry.frameTimeout) {
      End(index, FrameStatus::TimedOut);
    } else {
      ++i;
    }
  }
}

void FrameAssembler::EndInProgress() {
  while (!inProgress.empty()) {
    End(inProgress.front(), FrameStatus::MissingPackets);
  }
}

void FrameAssembler::Reset() {
  EndInProgress();
  while (!ready.empty()) {
    DropOldestQueued();
  }
  counterSeen = false;
  restartCandidate.reset();
  plannedSlots.clear();
  predicted = 0;
}

bool FrameAssembler::TakeFrame(std::vector<std::byte>& pixels, AssembledFrame& info) {
  if (ready.empty()) {
    return false;
  }
  const std::size_t index = ready.front();
  ready.pop_front();
  Slot& slot = slots[index];
  if (pixels.size() != geometry.FrameBytes()) {
    pixels.resize(geometry.FrameBytes());
  }
  slot.pixels.swap(pixels);
  info = slot.info;
  slot.state = SlotState::Free;
  freeSlots.push_back(index);
  ++stats.framesDelivered;
  return true;
}

void FrameAssembler::Notify(const FrameEnd& end) const {
  if (observer) {
    observer(end);
  }
}

void ToHostByteOrder(std::span<std::byte> pixels, std::size_t sampleBytes, VrexByteOrder order) {
  const VrexByteOrder host = std::endian::native == std::endian::big ? VrexByteOrder::BigEndian
                                                                     : VrexByteOrder::LittleEndian;
  if (order == host) {
    return;
  }
  switch (sampleBytes) {
    case 2:
      SwapSamples<std::uint16_t>(pixels);
      break;
    case 4:
      SwapSamples<std::uint32_t>(pixels);
      break;
    case 8:
      SwapSamples<std::uint64_t>(pixels);
      break;
    default:
      break;
  }
}

}  // namespace zembo::receiver
