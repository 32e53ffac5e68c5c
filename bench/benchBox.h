#pragma once
// The framework configuration of a simulated 640 x 512 UInt16 box on 127.0.0.1, as a user's
// configuration file gives it: shared by the benchmark and soak programs. (The tests have their
// own in tests/support, which brings GoogleTest with it.)

#include <string>
#include <utility>

#include "hvl/tcr/common/config.h"
#include "zembo/sim/simulator.h"

namespace zembo::bench {

inline constexpr const char* kBoxHost = "127.0.0.1";
inline constexpr int kBoxWidth = 640;
inline constexpr int kBoxHeight = 512;

/// Replaces the framework configuration with one for `sim`, streaming to `streamPort`.
inline void ConfigureBox(const zembo::sim::Simulator& sim, int streamPort) {
  namespace hc = hvl::tcr::common;
  auto& config = hc::Config::Instance();
  config.Clear();
  hc::DeviceInfo info;
  info.name = "zembo";
  info.detectorWidth = kBoxWidth;
  info.detectorHeight = kBoxHeight;
  info.dataType = "UInt16";
  config.SetDeviceInfo(info);
  config.SetDeviceAddress(std::string(kBoxHost) + ":" + std::to_string(sim.CommandPort()));
  const std::pair<const char*, std::string> properties[] = {
      {"ZemboCfgPort", std::to_string(sim.ConfigPort())},
      {"ZemboSensorPort", std::to_string(sim.SensorPort())},
      {"MtuSize", "9000"},
      {"DataType", "UInt16"},
      {"ZemboVrexGateway", kBoxHost},
      {"ZemboVrexLocalIP", kBoxHost},
      {"ZemboVrexNetMask", "255.0.0.0"},
      {"ZemboVrexDestIP", kBoxHost},
      {"ZemboVrexTTL", "64"},
      {"ZemboVrexPort", "0"},
      {"ZemboVrexDestPort", std::to_string(streamPort)},
      {"ZemboQuipaAppTag", "7"},
      {"ZemboVrexLeadingPadding", "0"},
      {"ZemboVrexTrailingPadding", "0"},
      {"ZemboVrexEndianness", "0"},
      {"CamColumsNb", std::to_string(kBoxWidth)},
      {"CamRowsNb", std::to_string(kBoxHeight)},
  };
  for (const auto& [name, value] : properties) {
    config.DefineDeviceProperty(name, value);
  }
  hc::StreamSettings stream;
  stream.address = kBoxHost;
  stream.port = streamPort;
  stream.bufferFrames = 8;
  stream.topicId = 1;
  config.SetStreamSettings(stream);
}

}  // namespace zembo::bench
