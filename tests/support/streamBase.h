#pragma once
// The framework configuration a streaming adapter base needs to build its receiver: a UInt16
// camera of the given size and packet size, streaming to an ephemeral port on 127.0.0.1 with
// frame headers carried as metadata.

#include <cstddef>
#include <cstdint>
#include <string>

#include "hvl/tcr/common/config.h"

namespace kivex::zembo::test {

inline void ConfigureStreamBase(int width, int height, std::size_t packetSize,
                                std::uint32_t topicId, int bufferFrames) {
  namespace hc = hvl::tcr::common;
  hc::DeviceInfo info;
  info.name = "cam";
  info.detectorWidth = static_cast<std::int16_t>(width);
  info.detectorHeight = static_cast<std::int16_t>(height);
  info.dataType = "UInt16";
  info.properties["MtuSize"] = {"MtuSize", std::to_string(packetSize), ""};
  auto& config = hc::Config::Instance();
  config.SetDeviceInfo(info);
  hc::StreamSettings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  settings.topicId = static_cast<int>(topicId);
  settings.extendedInfo = hc::ExtendedInfoMode::Header;
  settings.bufferFrames = bufferFrames;
  config.SetStreamSettings(settings);
}

}  // namespace kivex::zembo::test
