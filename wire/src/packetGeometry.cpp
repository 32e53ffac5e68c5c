#include "kivex/zembo/wire/packetGeometry.h"

#include <algorithm>

namespace kivex::zembo {

PacketGeometry ComputePacketGeometry(std::int64_t samples, std::int64_t bytesPerSample,
                                     std::int64_t maxPayload) {
  // Whole samples only: a payload that splits a sample would lose part of it in every packet.
  std::int64_t perPacket = std::min(samples, maxPayload / bytesPerSample);
  while (perPacket > 1 && samples % perPacket != 0) {
    --perPacket;
  }
  return {perPacket * bytesPerSample, perPacket, samples / perPacket};
}

}  // namespace kivex::zembo
