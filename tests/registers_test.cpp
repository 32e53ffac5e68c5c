// Register writes, the timing unit and the streaming unit, checked on the wire and in the
// simulator's register file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/exception.h"
#include "kivex/zembo/wire/registerFrame.h"
#include "support/boxFixture.h"
#include "support/scriptedPeer.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;

// Copies a frame's bytes into a string so that encoded writes can be compared with what the peer
// captured on the wire.
std::string Bytes(const RegisterFrame& frame) {
  return std::string(frame.begin(), frame.end());
}

// Reads until the connection has received `count` bytes in all.
bool ReadBytes(PeerConnection& c, std::size_t count) {
  // At most 500 reads of 10 ms each, so roughly five seconds before giving up; the loop stops
  // early once `count` bytes have arrived.
  for (int i = 0; i < 500 && c.Received().size() < count; ++i) {
    c.ReadFor(10ms);
  }
  return c.Received().size() >= count;
}

// A configuration port that runs the handshake and acknowledges `writes` register writes.
void ServeConfigPass(PeerConnection& c, int writes) {
  // Any step of the handshake that fails ends the script without acknowledging anything.
  if (!c.ReadUntil("EURZFCHJ") || !c.Send("QKURESD?") || !c.ReadUntil("MUH!") || !c.Send("ZZQT")) {
    return;
  }
  for (int i = 1; i <= writes; ++i) {
    // The running total is the 12 handshake bytes ("EURZFCHJ" plus "MUH!") plus 20 bytes per
    // frame: the first ACK waits for 32 bytes, the ninth for 192.
    if (!ReadBytes(c, 12 + 20 * static_cast<std::size_t>(i)) || !c.Send("ACK")) {
      return;
    }
  }
  c.WaitForClose();
}

TEST(TimingUnit, WorkedExampleFramesByteForByte) {
  // Each configuration connection runs this script once, acknowledging nine writes; the test below
  // expects two connections.
  ScriptedPeer peer([](PeerConnection& c) { ServeConfigPass(c, 9); });
  BoxSettings box;
  box.configPort = peer.Port();
  ConfigureBox(box);
  Probe adapter;
  adapter.SetDeviceAddressUser("127.0.0.1:1");
  // All 27 dates lie far earlier than the start time 1700000000.25, so every one of them precedes
  // it.
  adapter.leapSecondDates = std::vector<double>();
  for (int i = 0; i < 27; ++i) {
    adapter.leapSecondDates->push_back(78796800.0 + i * 86400.0);
  }
  // Start time first, then period; a result of 0 means every write was acknowledged.
  EXPECT_EQ(adapter.ConfigureTSU(1700000000.25, 0.01), 0);
  ASSERT_TRUE(peer.WaitForScripts(2, 10s));
  const auto received = peer.Received();
  ASSERT_EQ(received.size(), 2u);

  std::string disable = "EURZFCHJMUH!";
  // The first connection is a disabling pass: zero written to each of the nine registers 0x4004 to
  // 0x400C.
  for (std::uint32_t a = 0x4004; a <= 0x400C; ++a) {
    disable += Bytes(EncodeRegisterWrite(a, 0));
  }
  EXPECT_EQ(received[0], disable);
  std::string program = "EURZFCHJMUH!";
  // The 64-bit values are split low word first: 0x4005:0x4004 is 0xEE6B2800000, 250 000 000 times
  // 65 536 for the 0.25 s fraction, and 0x4009:0x4008 is 0x9896800000, 10 000 000 times 65 536 for
  // the 0.01 s period.
  const std::pair<std::uint32_t, std::uint32_t> expected[] = {
      {0x4004, 0xB2800000}, {0x4005, 0x00000EE6}, {0x4006, 0x6553F125},
      {0x4007, 0},          {0x4008, 0x96800000}, {0x4009, 0x00000098},
      {0x400A, 0},          {0x400B, 0},          {0x400C, 0xFFFFFFFF}};
  for (const auto& [address, value] : expected) {
    program += Bytes(EncodeRegisterWrite(address, value));
  }
  EXPECT_EQ(received[1], program);
  // The configuration is a process-wide singleton, so the box settings are cleared to keep them
  // out of later tests.
  hc::Config::Instance().Clear();
}

class Registers : public SimulatorTest {
 protected:
  // Replaces only the configuration faults and keeps any other fault kinds the simulator already
  // has.
  void SetConfigFaults(const ::zembo::sim::ConfigFaults& faults) {
    auto all = sim->GetFaults();
    all.config = faults;
    sim->SetFaults(all);
  }
  std::vector<RegisterWrite> Log() const { return sim->RegisterLog(); }
};

TEST_F(Registers, PositivePeriodDisablesFirstThenPrograms) {
  EXPECT_EQ(adapter->ConfigureTSU(0.0, 0.5), 0);
  const auto log = Log();
  // Eighteen writes: nine zeros from the disabling pass, then nine programming writes, one
  // connection for each pass.
  ASSERT_EQ(log.size(), 18u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(log[i], (RegisterWrite{0x4004u + static_cast<std::uint32_t>(i), 0})) << i;
  }
  EXPECT_EQ(log[9 + 4], (RegisterWrite{0x4008, 0x65000000}));  // 0.5 s = 32 768 000 000 000
  EXPECT_EQ(log[9 + 5], (RegisterWrite{0x4009, 0x00001DCD}));  //   fraction units
  EXPECT_EQ(log[9 + 6], (RegisterWrite{0x400A, 0}));
  EXPECT_EQ(log[17], (RegisterWrite{0x400C, 0xFFFFFFFF}));
  // One configuration connection for each pass.
  EXPECT_EQ(sim->ConfigConnections(), 2u);
}

TEST_F(Registers, ZeroPeriodIsOnePassOfZeros) {
  // A zero period skips the programming pass; only the disabling pass runs.
  EXPECT_EQ(adapter->ConfigureTSU(0.0, 0.0), 0);
  const auto log = Log();
  ASSERT_EQ(log.size(), 9u);
  for (const auto& write : log) {
    EXPECT_EQ(write.value, 0u);
  }
  EXPECT_EQ(sim->ConfigConnections(), 1u);
}

TEST_F(Registers, UnacknowledgedWritesAreCountedNotFatal) {
  ::zembo::sim::ConfigFaults faults;
  faults.dropAllAcks = true;
  SetConfigFaults(faults);
  // The result counts the writes that went unacknowledged, negated, and the pass still sends all
  // nine.
  EXPECT_EQ(adapter->ConfigureTSU(0.0, 0.0), -9);  // nine 3 s waits
  EXPECT_EQ(Log().size(), 9u);
}

TEST_F(Registers, HandshakeFailurePassesThroughAndWritesNothing) {
  ::zembo::sim::ConfigFaults faults;
  faults.wrongHandshake = true;
  SetConfigFaults(faults);
  // The unary plus turns each captureless lambda into a plain function pointer, so both elements
  // have one type for the braced list.
  for (auto pass :
       {+[](Probe& a) { a.ConfigureTSU(0.0, 1.0); }, +[](Probe& a) { a.ConfigureVREX(); }}) {
    try {
      pass(*adapter);
      ADD_FAILURE() << "no exception";
    } catch (const hc::Exception& e) {
      // The exact message text is compared, so any change to it must be made here as well.
      EXPECT_EQ(e.Message(), "Failed to established communication with zembo");
    }
  }
  // The handshake fails before any frame is sent, for either unit.
  EXPECT_TRUE(Log().empty());
}

TEST_F(Registers, StreamingUnitSeventeenWritesInOrder) {
  EXPECT_EQ(adapter->ConfigureVREX(), 0);
  // The pass opens with 1 written to 0x000C and closes with 0 there; 0x3017 takes the simulator's
  // stream port.
  const std::vector<RegisterWrite> expected = {
      {0x000C, 1},          {0x3014, 0x7F000001},
      {0x3012, 0x7F000001}, {0x3013, 0xFF000000},
      {0x3018, 64},         {0x3015, 0x7F000001},
      {0x3016, 0},          {0x3017, static_cast<std::uint32_t>(box.streamPort)},
      {0x3000, 1},          {0x3002, 7},
      {0x3004, 0},          {0x3005, 0},
      {0x3006, 0},          {0x3009, 4096},
      {0x300A, 80},         {0x000C, 0}};
  EXPECT_EQ(Log(), expected);
  std::string mtu;
  ASSERT_TRUE(hc::Config::Instance().HasDeviceProperty("MtuSize", mtu));
  EXPECT_EQ(mtu, "8270");
  EXPECT_EQ(adapter->mtuSize, 9000);  // the network MTU stays for the next pass
  // The second pass must repeat the first exactly, which shows it depends on no state left by the
  // earlier run.
  sim->ClearRegisterLog();
  EXPECT_EQ(adapter->ConfigureVREX(), 0);
  EXPECT_EQ(Log(), expected);
}

TEST_F(Registers, TwoUnansweredWritesStillWriteAllAndFail) {
  ::zembo::sim::ConfigFaults faults;
  faults.dropAckAddresses = {0x3013, 0x3017};
  SetConfigFaults(faults);
  // Both dropped addresses are still followed by the rest of the pass, which ends with 0x000C back
  // at 0.
  EXPECT_EQ(adapter->ConfigureVREX(), -1);  // two 3 s waits
  EXPECT_EQ(Log().size(), 16u);
  EXPECT_EQ(Log().back(), (RegisterWrite{0x000C, 0}));
}

TEST_F(Registers, MissingPropertyStopsThePassWithTheStreamDisabled) {
  hc::Config::Instance().Clear();
  BoxSettings partial = box;
  // The box is configured afresh, then the device properties are rebuilt with one of them removed.
  ConfigureBox(partial);
  // Rebuild the properties without "ZemboVrexTTL".
  hc::DeviceInfo info = hc::Config::Instance().GetDeviceInfo("");
  info.properties.erase("ZemboVrexTTL");
  hc::Config::Instance().SetDeviceInfo(info);
  try {
    adapter->ConfigureVREX();
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Requesting undefined device property: ZemboVrexTTL");
  }
  const auto log = Log();
  // Four writes go out before the missing property is looked up, and 0x000C is left at 1 because
  // the closing write never happens.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.front(), (RegisterWrite{0x000C, 1}));
  EXPECT_EQ(sim->Register(0x000C), 1u);
}

class ExposureWrites : public Registers {
 protected:
  void SetUp() override {
    Registers::SetUp();
    // Connects first, then empties both logs so that each test sees only what its own writes
    // cause.
    adapter->AutoConnect(5, 10.0);
    sim->ClearCommandLog();
    sim->ClearRegisterLog();
  }
  void Write(const std::string& key, const std::string& value) {
    // The exposure time is sent with the unit "fps"; every other key gets "nloop".
    adapter->WriteUser(hc::Parameter(key, value, key == "dcs.expo.time" ? "fps" : "nloop"));
  }
  // The timing unit's period and enable registers.
  std::vector<std::uint32_t> TimingUnit() const {
    std::vector<std::uint32_t> values;
    // Five registers: the two period words, 0x400A, 0x400B and the enable register 0x400C.
    for (std::uint32_t address = 0x4008; address <= 0x400C; ++address) {
      values.push_back(sim->Register(address));
    }
    return values;
  }
  std::string FailureOf(const std::string& key, const std::string& value) {
    try {
      Write(key, value);
    } catch (const hc::Exception& e) {
      return e.Message();
    }
    // A sentinel string, so a write that succeeds shows up as a mismatch in the comparison.
    return "no exception";
  }
};

TEST_F(ExposureWrites, NumbersAreTakenWholeOrRefusedBeforeTheBoxHearsOfThem) {
  // Each value must be taken whole as a decimal number; suffixes, commas, hex, overflow, inf, nan,
  // leading spaces and the empty string are all refused.
  for (const char* value : {"10ms", "1,5", "0x10", "1e400", "inf", "nan", " 1", ""}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(FailureOf("dcs.expo.time", value),
              fmt::format("Refusing dcs.expo.time = {}: not a decimal number", value));
    // -1.0 is the exposure time before any has been accepted; a refused value leaves it unchanged.
    EXPECT_EQ(adapter->exposureTime.load(), -1.0);
  }
  // A refusal happens before any camera command or register write is issued.
  EXPECT_TRUE(sim->CommandLog().empty());
  EXPECT_TRUE(Log().empty());
  Write("dcs.expo.time", "2.5e-2");
  EXPECT_EQ(adapter->exposureTime.load(), 0.025);
  // 2.5e-2 s is turned into 1 / 0.025 = 40 frames per second.
  EXPECT_EQ(sim->CommandLog(), std::vector<std::string>{"set fps 40.000000"});
}

// The camera refuses rates below 0.1 frames per second: a 100 s exposure never reaches it, and
// the timing unit goes back to the exposure time in force (none at first: disabled).
TEST_F(ExposureWrites, RefusedExposureLeavesBoxAndTimeAsTheyWere) {
  for (const char* inForce : {"", "0.01"}) {
    SCOPED_TRACE(inForce);
    // The empty entry skips the write, so the first round starts with no exposure time in force.
    if (*inForce != '\0') {
      Write("dcs.expo.time", inForce);
    }
    const double exposure = adapter->exposureTime.load();
    const auto timing = TimingUnit();
    const double rate = sim->Camera().framesPerSecond;
    // 100 s becomes 0.01 fps, which the simulated camera rejects.
    EXPECT_EQ(FailureOf("dcs.expo.time", "100"),
              "Error when sending command set fps 0.010000: Error: frame rate must be a number "
              "from 0.1 to 10000");
    // The exposure time, the timing registers and the camera rate are all compared with the
    // snapshot taken before the refused write.
    EXPECT_EQ(adapter->exposureTime.load(), exposure);
    EXPECT_EQ(TimingUnit(), timing);
    EXPECT_EQ(sim->Camera().framesPerSecond, rate);
  }
}

// A register pass that loses an acknowledgement inside a write fails the write, naming the unit.
TEST_F(ExposureWrites, UnacknowledgedPassFailsTheWrite) {
  struct Case {
    const char* key;
    const char* value;
    std::uint32_t unacknowledged;
    const char* message;
    const char* sent;  // the camera command that went out, "" = none
  };
  const Case cases[] = {
      {"dcs.expo.time", "0.25", 0x400C,
       "Failed to program the timing unit for exposure time 0.25: a register write was not "
       "acknowledged",
       ""},
      {"dcs.cred.nloop", "2", 0x300A,
       "Failed to program the streaming unit after set nloop 2: a register write was not "
       "acknowledged",
       "set nloop 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Cleared on each round so the check below sees only this case's commands.
    sim->ClearCommandLog();
    ::zembo::sim::ConfigFaults faults;
    faults.dropAckAddresses = {c.unacknowledged};
    SetConfigFaults(faults);
    EXPECT_EQ(FailureOf(c.key, c.value), c.message);  // a few 3 s waits
    // Faults are removed right away so the next case, or the teardown, is not left without
    // acknowledgements.
    SetConfigFaults({});
    EXPECT_EQ(sim->CommandLog(),
              *c.sent == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
    // A failed pass leaves no exposure time recorded, even after the camera accepted its command.
    EXPECT_EQ(adapter->exposureTime.load(), -1.0);
  }
  EXPECT_EQ(sim->Register(0x400C), 0u);  // the timing unit back to none
}

TEST_F(Registers, IpToUint32) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  // Missing octets count as zero ("10.1" gives 0x0A010000), and spaces around an octet are
  // accepted.
  const Case cases[] = {{"192.168.1.20", 0xC0A80114},
                        {"0.0.0.0", 0},
                        {"255.255.255.0", 0xFFFFFF00},
                        {"10.1", 0x0A010000},
                        {" 10. 1.2.3", 0x0A010203}};
  for (const auto& c : cases) {
    EXPECT_EQ(adapter->IpToUint32(c.text), c.value) << c.text;
  }
  // A non-numeric or empty octet raises std::invalid_argument, while too many octets or an octet
  // above 255 raise the framework exception.
  EXPECT_THROW(adapter->IpToUint32("10.x.1.2"), std::invalid_argument);
  EXPECT_THROW(adapter->IpToUint32(""), std::invalid_argument);
  EXPECT_THROW(adapter->IpToUint32("1.2.3.4.5"), hc::Exception);
  EXPECT_THROW(adapter->IpToUint32("1.256.3.4"), hc::Exception);
}

TEST_F(Registers, PacketSizingRefusesWhatHasNoSize) {
  struct Case {
    const char* dataType;
    int mtu;
    const char* message;
  };
  const Case cases[] = {
      {"Float16", 9000, "data type 'Float16' has no sample size"},
      {"String", 9000, "data type 'String' has no sample size"},
      {"UInt16", 78, "MTU 78 leaves no room"},
      {"Double", 85, "MTU 85 leaves no room for a 8-byte sample"},
      {"UInt16", 70000, "MTU 70000 is larger than a UDP packet"},
  };
  for (const auto& c : cases) {
    hc::Config::Instance().DefineDeviceProperty("DataType", c.dataType);
    adapter->mtuSize = c.mtu;
    int pdus = -1, packets = -1;
    try {
      adapter->GetPayloadPacketSize(pdus, packets);
      ADD_FAILURE() << "no exception for " << c.dataType << " " << c.mtu;
    } catch (const hc::Exception& e) {
      // Only a substring of the message is checked, so the surrounding wording may change.
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
  }
  // The lowercase name must still be matched; MTU 1500 must then yield 640 and 512.
  hc::Config::Instance().DefineDeviceProperty("DataType", "uint16");  // found ignoring case
  adapter->mtuSize = 1500;
  int pdus = 0, packets = 0;
  adapter->GetPayloadPacketSize(pdus, packets);
  EXPECT_EQ(pdus, 640);
  EXPECT_EQ(packets, 512);
}

}  // namespace
}  // namespace kivex::zembo::test
