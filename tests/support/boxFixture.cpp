#include "support/boxFixture.h"

#include "support/loopbackUdp.h"

namespace kivex::zembo::test {

namespace hc = hvl::tcr::common;

int FreeUdpPort() {
  return FreeLoopbackUdpPort();
}

void SimulatorTest::SetUp() {
  const auto options = Options();
  sim = std::make_unique<::zembo::sim::Simulator>(options);
  sim->Start();
  box = BoxFor(*sim, options, FreeUdpPort());
  adapter = MakeAdapter();
}

std::unique_ptr<Probe> SimulatorTest::MakeAdapter() {
  box.commandPort = CommandPort();
  ConfigureBox(box);
  auto made = std::make_unique<Probe>();
  made->SetDeviceAddressUser("127.0.0.1:" + std::to_string(box.commandPort));
  made->InitialiseUser();
  return made;
}

void SimulatorTest::TearDown() {
  adapter.reset();
  sim->Stop();
  hc::Config::Instance().Clear();
}

}  // namespace kivex::zembo::test
