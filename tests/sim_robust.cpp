// Bad input on every service of the simulator: the offending connection ends, the simulator
// goes on serving the next client, and Stop stays prompt with connections open.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/boxClients.h"
#include "zembo/io/socket.h"
#include "zembo/sim/simulator.h"

namespace zembo::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Garbage(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 151 + 7) & 0xFF);
  }
  return bytes;
}

class SimBadInput : public ::testing::Test {
 protected:
  void SetUp() override { simulator.Start(); }
  void TearDown() override { simulator.Stop(); }

  Simulator simulator;
};

TEST_F(SimBadInput, EndsTheOffendingConnectionAndServesTheNextClient) {
  struct Service {
    std::string name;
    std::function<int()> port;
    std::function<bool()> serves;  // a good exchange on a new connection
  };
  const std::vector<Service> services = {
      {"command", [&] { return simulator.CommandPort(); },
       [&] {
         const auto fd = io::ConnectTcp("127.0.0.1", simulator.CommandPort());
         return client::ExchangeCommand(fd.get(), "status").status == io::IoStatus::Ok;
       }},
      {"config", [&] { return simulator.ConfigPort(); },
       [&] {
         const auto fd = client::OpenConfigChannel("127.0.0.1", simulator.ConfigPort());
         return client::WriteRegister(fd.get(), 0x3018, 64);
       }},
      {"sensor", [&] { return simulator.SensorPort(); },
       [&] {
         return client::RequestSensorRecord("127.0.0.1", simulator.SensorPort())
                    .data.find("sht4x") != std::string::npos;
       }},
  };
  struct Input {
    std::string name;
    std::string bytes;
    bool closes;  // the service must end the connection by itself
  };
  const std::vector<Input> inputs = {
      {"garbage with line feeds", Garbage(3000) + "\n", true},
      {"huge line", std::string(10000, 'a'), true},
      {"early close", "par", false},
  };
  for (const auto& service : services) {
    for (const auto& input : inputs) {
      SCOPED_TRACE(service.name + ": " + input.name);
      {
        const auto fd = io::ConnectTcp("127.0.0.1", service.port());
        const auto sent = io::SendAll(fd.get(), input.bytes, nullptr, 2s);
        // The server may close (and reset) before it has read everything.
        EXPECT_TRUE(sent == io::IoStatus::Ok || sent == io::IoStatus::Closed);
        if (input.closes) {
          EXPECT_TRUE(io::WaitClosed(fd.get(), 3s));
        }
      }
      EXPECT_TRUE(service.serves());
    }
  }
  // A frame cut off by the client's close stores nothing.
  {
    const auto fd = client::OpenConfigChannel("127.0.0.1", simulator.ConfigPort());
    ASSERT_EQ(io::SendAll(fd.get(), std::string("\0\0\0\1\0\0\x30", 7), nullptr, 1s),
              io::IoStatus::Ok);
  }
  EXPECT_TRUE(services[1].serves());
  for (const auto& write : simulator.RegisterLog()) {
    EXPECT_EQ(write.address, 0x3018u);
  }
}

TEST_F(SimBadInput, StopIsPromptWithConnectionsOpenAndRepliesDelayed) {
  Faults faults;
  faults.command.replyDelay = 10s;
  faults.sensor.silent = true;
  simulator.SetFaults(faults);
  const auto command = io::ConnectTcp("127.0.0.1", simulator.CommandPort());
  ASSERT_EQ(io::SendAll(command.get(), "status\n", nullptr, 1s), io::IoStatus::Ok);
  const auto config = io::ConnectTcp("127.0.0.1", simulator.ConfigPort());
  ASSERT_EQ(io::SendAll(config.get(), "EURZ", nullptr, 1s), io::IoStatus::Ok);
  const auto sensor = io::ConnectTcp("127.0.0.1", simulator.SensorPort());
  ASSERT_EQ(io::SendAll(sensor.get(), "data\n", nullptr, 1s), io::IoStatus::Ok);
  const auto idle = io::ConnectTcp("127.0.0.1", simulator.CommandPort());
  // Each connection has reached its server thread once the command is logged and the others
  // were accepted.
  const auto deadline = Clock::now() + 3s;
  while ((simulator.CommandLog().empty() || simulator.SensorConnections() < 1 ||
          simulator.ConfigConnections() < 1) &&
         Clock::now() < deadline) {
    io::Pause(nullptr, 10ms);
  }
  ASSERT_FALSE(simulator.CommandLog().empty());

  const auto started = Clock::now();
  simulator.Stop();
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_FALSE(simulator.Running());
  for (const int fd : {command.get(), config.get(), sensor.get(), idle.get()}) {
    EXPECT_TRUE(io::WaitClosed(fd, 1s));
  }
  EXPECT_THROW(io::ConnectTcp("127.0.0.1", simulator.CommandPort()), std::runtime_error);

  // Start again on fresh ephemeral ports.
  simulator.SetFaults(Faults{});
  simulator.Start();
  const auto again = io::ConnectTcp("127.0.0.1", simulator.CommandPort());
  EXPECT_EQ(client::ExchangeCommand(again.get(), "status").status, io::IoStatus::Ok);
}

TEST(SimStart, FailsOnAPortInUseAndLeavesNothingListening) {
  Simulator first;
  first.Start();
  SimulatorOptions options;
  options.sensorPort = first.SensorPort();  // bound last, after the two others succeeded
  Simulator second(options);
  EXPECT_THROW(second.Start(), std::runtime_error);
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(second.CommandPort(), 0);
  // The first keeps serving.
  EXPECT_NE(client::RequestSensorRecord("127.0.0.1", first.SensorPort()).data.find("sht4x"),
            std::string::npos);
}

}  // namespace
}  // namespace zembo::sim
