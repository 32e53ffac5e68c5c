#pragma once
// How a frame is cut into equal stream packets. Pure arithmetic, shared by the adapter's packet
// sizing and its tests.

#include <cstdint>

namespace kivex::zembo {

struct PacketGeometry {
  std::int64_t payloadBytes = 0;   // bytes of pixels in every packet
  std::int64_t pdusPerPacket = 0;  // samples in every packet
  std::int64_t packetsPerFrame = 0;
};

/// The largest whole number of samples that divides the frame's sample count and fits
/// `maxPayload` bytes; the whole frame when it fits. Requires samples > 0, bytesPerSample > 0
/// and maxPayload >= bytesPerSample.
PacketGeometry ComputePacketGeometry(std::int64_t samples, std::int64_t bytesPerSample,
                                     std::int64_t maxPayload);

}  // namespace kivex::zembo
