/*
 * Builds the framework configuration for a simulator on 127.0.0.1. BoxFor copies the ports of a
 * running simulator, and the geometry and sample type of its options, into a BoxSettings.
 * ConfigureBox then clears the process-wide hc::Config singleton and fills it with the device
 * info, the command address, the named device properties and the stream settings. Because the
 * singleton is shared, each ConfigureBox call replaces whatever configuration was there before.
 */
#include "support/boxConfig.h"

#include <cstdint>
#include <utility>

#include "hvl/tcr/common/config.h"
#include "zembo/sim/sampleType.h"
#include "zembo/sim/simulator.h"

namespace kivex::zembo::test {

namespace hc = hvl::tcr::common;

// Default-constructed options, so the geometry is right only for a simulator that was itself
// started with default options.
BoxSettings BoxFor(const ::zembo::sim::Simulator& sim, int streamPort) {
  return BoxFor(sim, ::zembo::sim::SimulatorOptions{}, streamPort);
}

BoxSettings BoxFor(const ::zembo::sim::Simulator& sim,
                   const ::zembo::sim::SimulatorOptions& options, int streamPort) {
  BoxSettings box;
  box.commandPort = sim.CommandPort();
  box.configPort = sim.ConfigPort();
  box.sensorPort = sim.SensorPort();
  box.streamPort = streamPort;
  // Geometry comes from `options`, not from the simulator, so `options` must be the ones the
  // simulator was started with.
  box.detectorWidth = options.detectorWidth;
  box.detectorHeight = options.detectorHeight;
  box.cameraColumns = options.cameraColumns;
  box.cameraRows = options.cameraRows;
  box.dataType = std::string(::zembo::sim::SampleTypeName(options.sampleType));
  return box;
}

void ConfigureBox(const BoxSettings& s) {
  auto& config = hc::Config::Instance();
  // Cleared first, so no property from an earlier configuration survives into this one.
  config.Clear();
  hc::DeviceInfo info;
  info.name = "zembo";
  // The narrowing cast holds values up to 32767; the defaults of 640 × 512 fit.
  info.detectorWidth = static_cast<std::int16_t>(s.detectorWidth);
  info.detectorHeight = static_cast<std::int16_t>(s.detectorHeight);
  info.dataType = s.dataType;
  config.SetDeviceInfo(info);
  config.SetDeviceAddress("127.0.0.1:" + std::to_string(s.commandPort));
  // The stream port appears both here, as ZemboVrexDestPort, and in the stream settings below, so
  // both name the same receiver.
  const std::pair<const char*, std::string> properties[] = {
      {"ZemboCfgPort", std::to_string(s.configPort)},
      {"ZemboSensorPort", std::to_string(s.sensorPort)},
      {"MtuSize", std::to_string(s.mtu)},
      {"DataType", s.dataType},
      {"ZemboVrexGateway", "127.0.0.1"},
      {"ZemboVrexLocalIP", "127.0.0.1"},
      {"ZemboVrexNetMask", "255.0.0.0"},
      {"ZemboVrexDestIP", "127.0.0.1"},
      {"ZemboVrexTTL", "64"},
      {"ZemboVrexPort", "0"},
      {"ZemboVrexDestPort", std::to_string(s.streamPort)},
      {"ZemboQuipaAppTag", "7"},
      {"ZemboVrexLeadingPadding", "0"},
      {"ZemboVrexTrailingPadding", "0"},
      {"ZemboVrexEndianness", "0"},
      {"CamColumsNb", std::to_string(s.cameraColumns)},
      {"CamRowsNb", std::to_string(s.cameraRows)},
  };
  // Each name is defined once, in array order.
  for (const auto& [name, value] : properties) {
    config.DefineDeviceProperty(name, value);
  }
  hc::StreamSettings stream;
  stream.address = "127.0.0.1";
  stream.port = s.streamPort;
  stream.bufferFrames = 8;
  stream.topicId = 1;
  config.SetStreamSettings(stream);
}

}  // namespace kivex::zembo::test
