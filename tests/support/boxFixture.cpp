/*
 * Test fixture support for the adapter. SetUp starts a simulator with the options a test chooses.
 * It copies the simulator's config and sensor ports, a free UDP port and the geometry into `box`.
 * MakeAdapter then adds the command port, writes the configuration singleton through ConfigureBox,
 * and initialises a Probe aimed at 127.0.0.1. TearDown works in the reverse order: adapter, then
 * simulator, then configuration.
 */
#include "support/boxFixture.h"

#include "hvl/tcr/common/types.h"
#include "support/loopbackUdp.h"

namespace kivex::zembo::test {

namespace hc = hvl::tcr::common;

// The port was free when it was asked for; no socket holds it, so another socket may bind it
// before the stream receiver does.
int FreeUdpPort() {
  return FreeLoopbackUdpPort();
}

void ConfigureBox(const BoxSettings& s) {
  auto& config = hc::Config::Instance();
  config.Clear();
  hc::DeviceInfo info;
  info.name = "zembo";
  info.detectorWidth = static_cast<std::int16_t>(s.detectorWidth);
  info.detectorHeight = static_cast<std::int16_t>(s.detectorHeight);
  info.dataType = s.dataType;
  config.SetDeviceInfo(info);
  config.SetDeviceAddress("127.0.0.1:" + std::to_string(s.commandPort));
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

void SimulatorTest::SetUp() {
  // Options() is virtual, so it is called once and kept, which keeps `box` matching the simulator
  // that was actually built.
  const auto options = Options();
  sim = std::make_unique<::zembo::sim::Simulator>(options);
  sim->Start();
  // The command port is left for MakeAdapter, which takes it from CommandPort(), which a test can
  // override.
  box.configPort = sim->ConfigPort();
  box.sensorPort = sim->SensorPort();
  box.streamPort = FreeUdpPort();
  box.detectorWidth = options.detectorWidth;
  box.detectorHeight = options.detectorHeight;
  box.cameraColumns = options.cameraColumns;
  box.cameraRows = options.cameraRows;
  box.dataType = std::string(::zembo::sim::SampleTypeName(options.sampleType));
  // Runs after every other field of `box` is set, because MakeAdapter writes all of `box` into the
  // configuration.
  adapter = MakeAdapter();
}

std::unique_ptr<Probe> SimulatorTest::MakeAdapter() {
  box.commandPort = CommandPort();
  // The configuration must be in place before the probe is created and initialised.
  ConfigureBox(box);
  auto made = std::make_unique<Probe>();
  // The same address also goes straight to the probe, besides the one written by ConfigureBox.
  made->SetDeviceAddressUser("127.0.0.1:" + std::to_string(box.commandPort));
  made->InitialiseUser();
  return made;
}

void SimulatorTest::TearDown() {
  // The adapter goes first, while the simulator it talks to still runs. Clearing the configuration
  // last leaves no box settings for the next test.
  adapter.reset();
  sim->Stop();
  hc::Config::Instance().Clear();
}

}  // namespace kivex::zembo::test
