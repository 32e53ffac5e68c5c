// The simulator's configuration port through real sockets: the handshake in its wire shapes,
// register writes and their acknowledgements, and the faults.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kivex/zembo/wire/registerFrame.h"
#include "support/boxClients.h"
#include "zembo/io/socket.h"
#include "zembo/sim/simulator.h"

namespace zembo::sim {
namespace {

using namespace std::chrono_literals;
using kivex::zembo::RegisterWrite;

// Encodes one register-write frame as a string, so a test can cut it, join it with other frames
// and send the pieces as it likes.
std::string FrameBytes(std::uint32_t address, std::uint32_t value) {
  const auto frame = kivex::zembo::EncodeRegisterWrite(address, value);
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// Fixture for the config-port tests. Each test gets its own started simulator, just as the
// command-port tests do.
class SimConfigPort : public ::testing::Test {
 protected:
  void SetUp() override { simulator.Start(); }
  void TearDown() override { simulator.Stop(); }

  io::UniqueFd Connect() { return io::ConnectTcp("127.0.0.1", simulator.ConfigPort()); }
  // Replaces only the configuration faults and keeps the other ports' faults. Each call overwrites
  // every configuration fault that was set before.
  void SetConfigFaults(const ConfigFaults& faults) {
    Faults all = simulator.GetFaults();
    all.config = faults;
    simulator.SetFaults(all);
  }
  // ASSERT_EQ inside this helper returns only from the helper. The failure is recorded, but the
  // calling test keeps running.
  static void Send(int fd, std::string_view bytes) {
    ASSERT_EQ(io::SendAll(fd, bytes, nullptr, 1s), io::IoStatus::Ok);
  }

  Simulator simulator;
};

// The handshake: the client sends the first token and must get "QKURESD?" back, then sends the
// second token and must get "ZZQT". Only after that are register frames accepted.
TEST_F(SimConfigPort, AcceptsHandshakeTokensSplitOrAmongOtherBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> hello;    // segments that carry the first token
    std::vector<std::string> confirm;  // segments that carry the second
  };
  // The server must find each token wherever it lies in the byte stream: whole, split across
  // segments, or with unrelated bytes before or after it.
  const std::vector<Case> cases = {
      {"whole", {"EURZFCHJ"}, {"MUH!"}},
      {"split over two segments", {"EURZ", "FCHJ"}, {"MU", "H!"}},
      {"among other bytes", {"xx\x01", "EURZFCHJyy"}, {"zzMUH!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own connection, so the handshake starts over. The final check counts one
    // connection per case.
    const auto fd = Connect();
    for (const auto& segment : c.hello) {
      Send(fd.get(), segment);
      std::this_thread::sleep_for(20ms);  // lets each segment leave on its own
    }
    // The received data must equal the token exactly, so the server sends nothing ahead of its
    // answer.
    EXPECT_EQ(io::ReceiveUntil(fd.get(), "QKURESD?", 3s).data, "QKURESD?");
    for (const auto& segment : c.confirm) {
      Send(fd.get(), segment);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(io::ReceiveUntil(fd.get(), "ZZQT", 3s).data, "ZZQT");
    // An acknowledged write proves the connection has passed from the handshake to register
    // frames.
    EXPECT_TRUE(client::WriteRegister(fd.get(), 0x3017, 5000));
  }
  EXPECT_EQ(simulator.ConfigConnections(), cases.size());
}

TEST_F(SimConfigPort, StoresAndAcknowledgesEveryWrite) {
  const auto fd = client::OpenConfigChannel("127.0.0.1", simulator.ConfigPort());
  // Address 0x000C is written twice. The register keeps the last value, 0, while the log keeps
  // both writes in order.
  const std::vector<RegisterWrite> writes = {
      {0x000C, 1}, {0x3015, 0x7F000001}, {0x4008, 0x96800000}, {0x000C, 0}};
  for (const auto& write : writes) {
    EXPECT_TRUE(client::WriteRegister(fd.get(), write.address, write.value));
  }
  EXPECT_EQ(simulator.Register(0x3015), 0x7F000001u);
  EXPECT_EQ(simulator.Register(0x000C), 0u);
  EXPECT_EQ(simulator.Register(0x3016), 0u);  // never written
  EXPECT_EQ(simulator.RegisterLog(), writes);

  // A frame cut across segments is put together; two frames in one segment get two acks.
  Send(fd.get(), FrameBytes(0x3018, 64).substr(0, 7));
  std::this_thread::sleep_for(20ms);
  Send(fd.get(), FrameBytes(0x3018, 64).substr(7) + FrameBytes(0x3000, 9));
  EXPECT_EQ(io::ReceiveUntil(fd.get(), "ACK\nACK\n", 3s).status, io::IoStatus::Ok);
  EXPECT_EQ(simulator.Register(0x3018), 64u);
  EXPECT_EQ(simulator.Register(0x3000), 9u);

  // Clearing the log leaves stored register values untouched.
  simulator.ClearRegisterLog();
  EXPECT_TRUE(simulator.RegisterLog().empty());
  EXPECT_EQ(simulator.Register(0x3000), 9u);
}

TEST_F(SimConfigPort, DroppedAcknowledgementsStillStoreTheWrite) {
  ConfigFaults dropOne;
  // For a listed address the write is stored and logged but not acknowledged, so the client
  // reports failure after 300 ms. The next write is acknowledged again.
  dropOne.dropAckAddresses = {0x3015};
  SetConfigFaults(dropOne);
  const auto fd = client::OpenConfigChannel("127.0.0.1", simulator.ConfigPort());
  EXPECT_TRUE(client::WriteRegister(fd.get(), 0x3014, 1));
  EXPECT_FALSE(client::WriteRegister(fd.get(), 0x3015, 2, 300ms));
  EXPECT_TRUE(client::WriteRegister(fd.get(), 0x3016, 3));

  // Setting a new ConfigFaults replaces the address list as well, so from here on every
  // acknowledgement is dropped.
  ConfigFaults dropAll;
  dropAll.dropAllAcks = true;
  SetConfigFaults(dropAll);
  EXPECT_FALSE(client::WriteRegister(fd.get(), 0x3017, 4, 300ms));
  // The log holds all four writes, including the two whose acknowledgement never came.
  EXPECT_EQ(simulator.RegisterLog(),
            (std::vector<RegisterWrite>{{0x3014, 1}, {0x3015, 2}, {0x3016, 3}, {0x3017, 4}}));
}

TEST_F(SimConfigPort, WrongHandshakeFaultAnswersOtherTokens) {
  ConfigFaults wrong;
  wrong.wrongHandshake = true;
  SetConfigFaults(wrong);
  const auto fd = Connect();
  Send(fd.get(), "EURZFCHJ");
  // The server answers with 8 bytes that are not the expected token, so reading until the token
  // times out after 300 ms.
  const auto answer = io::ReceiveUntil(fd.get(), "QKURESD?", 300ms);
  EXPECT_EQ(answer.status, io::IoStatus::TimedOut);
  EXPECT_EQ(answer.data.size(), 8u);  // an answer came, just not the right one
}

TEST_F(SimConfigPort, ClosesOnAMalformedFrame) {
  const auto fd = client::OpenConfigChannel("127.0.0.1", simulator.ConfigPort());
  std::string frame = FrameBytes(0x3015, 7);
  // Byte 11 is the last byte of the frame's third 32-bit word.
  frame[11] = 2;  // third marker word 0x00000002
  Send(fd.get(), frame);
  // The server closes on the bad frame without storing or logging it, so the frame is checked in
  // full before it is applied.
  EXPECT_TRUE(io::WaitClosed(fd.get(), 3s));
  EXPECT_EQ(simulator.Register(0x3015), 0u);
  EXPECT_TRUE(simulator.RegisterLog().empty());
}

TEST_F(SimConfigPort, ClosesWhenNoTokenComesWithinItsBound) {
  const auto fd = Connect();
  // 2000 bytes that never make up a token: the server closes instead of collecting unmatched input
  // without limit, so its bound lies below 2000 bytes.
  Send(fd.get(), std::string(2000, 'E'));
  EXPECT_TRUE(io::WaitClosed(fd.get(), 3s));
}

}  // namespace
}  // namespace zembo::sim
