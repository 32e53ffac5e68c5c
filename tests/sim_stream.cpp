// The simulator's streaming unit driven through its registers, as the adapter programs it, and
// received on a UDP socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kivex/zembo/wire/streamHeader.h"
#include "kivex/zembo/wire/tsuTime.h"
#include "support/boxClients.h"
#include "zembo/io/socket.h"
#include "zembo/sim/registers.h"
#include "zembo/sim/simulator.h"

namespace zembo::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivex::zembo::VrexPacketHeader;

// Both values are written into registers and then checked in every datagram header.
constexpr std::uint32_t kTopic = 11;
constexpr std::uint32_t kAppTag = 0x5A5A;

// A pixel is 2 bytes (UInt16), so a 512-PDU packet carries 1024 bytes of payload.
SimulatorOptions SmallCamera() {
  SimulatorOptions options;
  options.detectorWidth = 64;  // 64 x 32 UInt16: 4096 bytes, 4 packets of 512 PDUs
  options.detectorHeight = 32;
  options.cameraColumns = 64;
  options.cameraRows = 32;
  return options;
}

struct Datagram {
  VrexPacketHeader header;
  std::string payload;
};

// Each test pairs a small-camera simulator with a loopback UDP socket that the stream is pointed
// at.
class SimStream : public ::testing::Test {
 protected:
  SimStream() : simulator(SmallCamera()) {}
  void SetUp() override {
    simulator.Start();
    // Binding to port 0 gets an ephemeral port, and LocalPort reads it back so that
    // ConfigureStream can write it into register 0x3017.
    udp = io::BindUdp("127.0.0.1", 0);
    udpPort = io::LocalPort(udp.get());
  }
  void TearDown() override { simulator.Stop(); }

  // One configuration pass of the streaming unit, in the adapter's order.
  void ConfigureStream(std::uint32_t pdus, std::uint32_t packets, std::uint32_t dest = 0x7F000001) {
    // The whole pass uses one configuration channel. Writing 0x000C with 1 first and with 0 last
    // brackets the pass, and StopsWhenDisabledAndRestartsOnlyForAChangedPlan shows that these two
    // writes stop and resume the stream.
    const auto fd = client::OpenConfigChannel("127.0.0.1", simulator.ConfigPort());
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> writes = {
        {0x000C, 1},          {0x3014, 0x7F000001},
        {0x3012, 0x7F000001}, {0x3013, 0xFF000000},
        {0x3018, 64},         {0x3015, dest},
        {0x3016, 0},          {0x3017, static_cast<std::uint32_t>(udpPort)},
        {0x3000, kTopic},     {0x3002, kAppTag},
        {0x3004, 0},          {0x3005, 0},
        {0x3006, 0},          {0x3009, pdus},
        {0x300A, packets},    {0x000C, 0}};
    for (const auto& [address, value] : writes) {
      ASSERT_TRUE(client::WriteRegister(fd.get(), address, value));
    }
  }

  // The timing unit as the adapter programs it: an all-zero disabling pass, then the setting.
  void ConfigureTimingUnit(double period, double startUtc = 0.0) {
    // Leap second dates are passed only when there is a real start time. A start of 0.0 gets an
    // empty span.
    const auto leaps = startUtc > 0.0
                           ? std::span<const double>(kivex::zembo::SystemLeapSecondDates())
                           : std::span<const double>{};
    // Each pass opens its own channel. The all-zero pass comes first, then the pass with the
    // period.
    for (const auto& pass : {kivex::zembo::TsuRegisterWrites(0.0, 0.0, {}),
                             kivex::zembo::TsuRegisterWrites(startUtc, period, leaps)}) {
      const auto fd = client::OpenConfigChannel("127.0.0.1", simulator.ConfigPort());
      for (const auto& write : pass) {
        ASSERT_TRUE(client::WriteRegister(fd.get(), write.address, write.value));
      }
    }
  }

  void WriteRegisters(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> writes) {
    const auto fd = client::OpenConfigChannel("127.0.0.1", simulator.ConfigPort());
    for (const auto& [address, value] : writes) {
      ASSERT_TRUE(client::WriteRegister(fd.get(), address, value));
    }
  }

  // Every datagram that arrives within `window`.
  std::vector<Datagram> Receive(Clock::duration window) {
    std::vector<Datagram> out;
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
      // ceil rounds a sub-millisecond remainder up to 1 ms rather than truncating it to 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      const auto bytes = io::ReceiveDatagram(udp.get(), left);
      // An empty receive does not end the loop; only the end of the window does.
      if (!bytes) {
        continue;
      }
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
      const auto header = kivex::zembo::DecodeVrexHeader({data, bytes->size()});
      // A datagram without a header fails the test, but collection still goes on.
      EXPECT_TRUE(header) << "datagram of " << bytes->size() << " bytes without a header";
      if (header) {
        // The payload is whatever follows the header.
        out.push_back({*header, bytes->substr(kivex::zembo::kVrexHeaderSize)});
      }
    }
    return out;
  }

  // Drops what is queued, then true when nothing more arrives within `quiet`.
  bool StaysQuiet(Clock::duration quiet) {
    // This drains the queue. Each receive waits up to 50 ms, so the loop ends after 50 ms with
    // nothing.
    while (io::ReceiveDatagram(udp.get(), 50ms)) {
    }
    return !io::ReceiveDatagram(udp.get(),
                                std::chrono::duration_cast<std::chrono::milliseconds>(quiet));
  }

  bool CommandOk(int fd, std::string_view line) {
    // The command counts as accepted if "OK" appears anywhere in the reply.
    return client::ExchangeCommand(fd, line).data.find("OK") != std::string::npos;
  }

  Simulator simulator;
  io::UniqueFd udp;
  int udpPort = 0;
};

TEST_F(SimStream, SendsFramesAtTheProgrammedPeriod) {
  ConfigureStream(512, 4);
  EXPECT_FALSE(simulator.Streaming());  // the timing unit is not running yet
  ConfigureTimingUnit(0.01);
  ASSERT_TRUE(simulator.Streaming());
  const auto plan = simulator.CurrentStreamPlan();
  ASSERT_TRUE(plan);

  const auto datagrams = Receive(1s);
  // Frames are indexed by frameCounter and then by packetIndex. A repeated packet overwrites the
  // earlier one.
  std::map<std::uint32_t, std::map<std::uint32_t, std::string>> frames;  // counter, index
  for (const auto& datagram : datagrams) {
    const VrexPacketHeader& h = datagram.header;
    EXPECT_EQ(h.topicId, kTopic);
    EXPECT_EQ(h.appTag, kAppTag);
    EXPECT_EQ(h.packetsPerFrame, 4u);
    EXPECT_EQ(h.payloadLength, 1024u);
    EXPECT_EQ(h.byteOrder, kivex::zembo::VrexByteOrder::LittleEndian);
    EXPECT_LT(h.packetIndex, 4u);
    EXPECT_EQ(datagram.payload.size(), 1024u);
    frames[h.frameCounter][h.packetIndex] = datagram.payload;
  }
  std::size_t complete = 0;
  for (const auto& [counter, packets] : frames) {
    // Only frames with all 4 packets count as complete.
    complete += packets.size() == 4 ? 1 : 0;
  }
  // 100 frames per second, with room for a loaded machine.
  EXPECT_GE(complete, 50u);
  EXPECT_LE(complete, 150u);

  // The pixels are the camera's frame for that counter, packets in index order.
  const auto& [counter, packets] = *frames.begin();
  if (packets.size() == 4) {
    std::string joined;
    for (const auto& [index, payload] : packets) {
      joined += payload;
    }
    const auto expected = StreamGenerator::FrameBytes(*plan, counter);
    ASSERT_EQ(joined.size(), expected.size());
    const auto* sent = reinterpret_cast<const std::byte*>(joined.data());
    // mismatch returns the first differing position, and reaching expected.end() means every byte
    // matched.
    const auto differs = std::mismatch(expected.begin(), expected.end(), sent);
    EXPECT_EQ(differs.first, expected.end())
        << "frame " << counter << " differs from byte " << (differs.first - expected.begin());
  }
  EXPECT_GT(simulator.StreamStats().framesSent, 0u);
}

TEST_F(SimStream, StopsWhenDisabledAndRestartsOnlyForAChangedPlan) {
  ConfigureStream(512, 4);
  ConfigureTimingUnit(0.01);
  ASSERT_TRUE(simulator.Streaming());
  // This start count is the baseline for telling whether later writes restarted the stream.
  const auto starts = simulator.StreamStats().starts;

  WriteRegisters({{0x3000, kTopic}, {0x3018, 64}});  // the values it already has
  EXPECT_EQ(simulator.StreamStats().starts, starts);
  WriteRegisters({{0x3000, kTopic + 1}});
  EXPECT_EQ(simulator.StreamStats().starts, starts + 1);
  EXPECT_EQ(simulator.CurrentStreamPlan()->topicId, kTopic + 1);

  // A configuration pass disables the stream with its first write.
  WriteRegisters({{0x000C, 1}});
  EXPECT_FALSE(simulator.Streaming());
  EXPECT_FALSE(simulator.CurrentStreamPlan());
  EXPECT_TRUE(StaysQuiet(300ms));
  WriteRegisters({{0x000C, 0}});
  EXPECT_TRUE(simulator.Streaming());

  // So does the timing unit's disabling pass.
  ConfigureTimingUnit(0.0);
  EXPECT_FALSE(simulator.Streaming());
}

TEST_F(SimStream, CroppingCommandsChangeTheFrameOfThePlan) {
  ConfigureStream(512, 4);
  ConfigureTimingUnit(0.01);
  const auto command = io::ConnectTcp("127.0.0.1", simulator.CommandPort());
  // The ranges are one-based and inclusive, so 1-8 and 17-24 give 16 zero-based columns. Index 8
  // is column 17, which is 16 zero-based, and rows 1-8 become 0 to 7.
  ASSERT_TRUE(CommandOk(command.get(), "set cropping columns 1-8,17-24"));
  ASSERT_TRUE(CommandOk(command.get(), "set cropping rows 1-8"));
  ASSERT_TRUE(CommandOk(command.get(), "set cropping on"));
  auto plan = simulator.CurrentStreamPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->columns.size(), 16u);
  EXPECT_EQ(plan->columns[8], 16);
  EXPECT_EQ(plan->rows, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  // The adapter then reprograms the packets for the 16 x 8 frame: one packet of 128 PDUs.
  // Until then the registers' packets do not match the camera's frame.
  ConfigureStream(128, 1);
  const auto mismatches = simulator.StreamStats().geometryMismatches;
  const auto datagrams = Receive(300ms);
  ASSERT_FALSE(datagrams.empty());
  // The last datagram is checked because earlier ones may predate the new packets.
  EXPECT_EQ(datagrams.back().header.payloadLength, 256u);
  EXPECT_EQ(datagrams.back().header.packetsPerFrame, 1u);
  EXPECT_EQ(simulator.StreamStats().geometryMismatches, mismatches);

  ASSERT_TRUE(CommandOk(command.get(), "set cropping off"));
  plan = simulator.CurrentStreamPlan();
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->columns.empty());
  EXPECT_TRUE(plan->rows.empty());
}

TEST_F(SimStream, WaitsForTheTaiStartTime) {
  ConfigureStream(512, 4);
  const auto utcNow = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The start time is set 0.8 s ahead of the current UTC.
  const double startUtc = utcNow() + 0.8;
  ConfigureTimingUnit(0.01, startUtc);
  ASSERT_TRUE(simulator.Streaming());
  ASSERT_TRUE(io::ReceiveDatagram(udp.get(), 5000ms));
  // Taken as UTC, the TAI time would lie more than half a minute ahead and nothing would come.
  const double arrived = utcNow();
  // The first datagram must arrive no more than 50 ms before the start and less than 2 s after it.
  EXPECT_GE(arrived, startUtc - 0.05);
  EXPECT_LT(arrived, startUtc + 2.0);
}

TEST_F(SimStream, SendsNothingBeyondLoopback) {
  ConfigureStream(512, 4, 0x0A000001);  // 10.0.0.1
  ConfigureTimingUnit(0.01);
  // A destination outside loopback gives no plan, so the simulator does not stream.
  EXPECT_FALSE(simulator.Streaming());
  EXPECT_FALSE(simulator.CurrentStreamPlan());
}

TEST_F(SimStream, AppliesStreamFaultsLive) {
  ConfigureStream(512, 4);
  ConfigureTimingUnit(0.01);
  ASSERT_FALSE(Receive(200ms).empty());
  // The current faults are copied and changed, so other fault settings stay as they were. A
  // lossRatio of 1.0 drops every packet.
  Faults faults = simulator.GetFaults();
  faults.stream.lossRatio = 1.0;
  simulator.SetFaults(faults);
  EXPECT_TRUE(StaysQuiet(300ms));
  EXPECT_GT(simulator.StreamStats().packetsDropped, 0u);
}

}  // namespace
}  // namespace zembo::sim
