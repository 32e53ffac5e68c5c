// The command channel, the configuration channel and the sensor client against a box that
// misbehaves on purpose: scripted peers on loopback that close, reset, stall, split, flood or
// garble. Each case checks the outcome, a wall-clock ceiling, that nothing raised SIGPIPE (the
// signal keeps its default action, so it would end the test), and that the adapter works
// normally once the fault is gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logCapture.h"
#include "kivex/zembo/comAdptZemboSensor.h"
#include "kivex/zembo/wire/commandProtocol.h"
#include "support/boxFixture.h"
#include "support/scriptedPeer.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void ExpectSigpipeAtDefault() {
  struct sigaction action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL) << "a test must not hide SIGPIPE";
}

// Answers like the camera: "<command>: <n>" where n counts how often the box has received that
// command on any connection, so a reply shows whether a command ran twice; "OK" to "set "
// commands; "status: operational" to "status".
class ScriptedCamera {
 public:
  std::string Answer(const std::string& line) {
    const std::lock_guard lock(mutex);
    const int runs = ++received[line];
    if (line == "status") {
      return "status: operational\r\nfli-cli>";
    }
    if (IsSetCommand(line)) {
      return "OK\r\nfli-cli>";
    }
    return line + ": " + std::to_string(runs) + "\r\nfli-cli>";
  }
  // Counts a line the box received without answering it.
  void Note(const std::string& line) {
    const std::lock_guard lock(mutex);
    ++received[line];
  }
  int Received(const std::string& line) {
    const std::lock_guard lock(mutex);
    return received[line];
  }
  // Lets a fault tell the test that it has sent all it meant to.
  void MarkFaultDone() {
    const std::lock_guard lock(mutex);
    faultDone = true;
    changed.notify_all();
  }
  bool WaitForFault(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return faultDone; });
  }
  // Answers every line until the client goes or stays quiet for `idle`.
  void Serve(PeerConnection& c, std::chrono::milliseconds idle = 2s) {
    while (const auto line = c.ReadLine(idle)) {
      if (!c.Send(Answer(*line))) {
        return;
      }
    }
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> received;
  bool faultDone = false;
};

// The simulator serves the configuration and sensor ports; the command port is a scripted
// camera whose first connection runs the test's fault, every later one answers normally.
class CommandFaults : public SimulatorTest {
 public:
  using Fault = std::function<void(PeerConnection&, ScriptedCamera&)>;

 protected:
  int CommandPort() override { return peer.Port(); }
  void SetUp() override {
    ExpectSigpipeAtDefault();
    SimulatorTest::SetUp();
  }
  void TearDown() override {
    adapter->cmdSocket.reset();
    adapter->SetConnected(false);
    peer.Release();
    SimulatorTest::TearDown();
    ExpectSigpipeAtDefault();
  }
  void Open() {
    adapter->cmdSocket.reset(adapter->Connect(peer.Port()));
    adapter->SetConnected(true);
  }

  Fault fault = [](PeerConnection&, ScriptedCamera&) {};
  ScriptedCamera camera;
  std::atomic<int> accepted{0};
  ScriptedPeer peer{[this](PeerConnection& c) {
    if (accepted++ == 0) {
      fault(c, camera);
    }
    camera.Serve(c);
  }};
};

struct CommandFaultCase {
  const char* name;
  CommandFaults::Fault fault;
  int result;               // of the first exchange
  std::string reply;        // of the first exchange
  int runs;                 // how often the box received the first command
  std::size_t connections;  // after the exchanges
  std::chrono::seconds ceiling;
  bool waitForFault = false;  // the next command leaves only once the fault has played out

  friend void PrintTo(const CommandFaultCase& c, std::ostream* out) { *out << c.name; }
};

// Reads the command the adapter sent and records it as received by the box.
void TakeCommand(PeerConnection& c, ScriptedCamera& camera) {
  if (const auto line = c.ReadLine()) {
    camera.Note(*line);
  }
}

// NUL, 0xFF, a lone CR and a prompt without its '>' inside the data.
constexpr char kGarbageBytes[] = "n\0l\xFFoop:\r 1 fli-cli\n\r\nfli-cli>";
constexpr std::string_view kGarbage{kGarbageBytes, sizeof kGarbageBytes - 1};

const CommandFaultCase kCommandFaults[] = {
    {"IdleClose", [](PeerConnection& c, ScriptedCamera&) { c.Close(); }, 0, "nloop: 1\r\n", 1, 2,
     5s},
    {"CloseAfterReadingTheCommand",
     [](PeerConnection& c, ScriptedCamera& camera) {
       TakeCommand(c, camera);
       c.Close();
     },
     0, "nloop: 2\r\n", 2, 2, 5s},
    {"ResetAfterReadingTheCommand",
     [](PeerConnection& c, ScriptedCamera& camera) {
       TakeCommand(c, camera);
       c.Reset();
     },
     0, "nloop: 2\r\n", 2, 2, 5s},
    {"CloseAfterPartOfTheReply",
     [](PeerConnection& c, ScriptedCamera& camera) {
       TakeCommand(c, camera);
       c.Send("nloop: ");
       c.Close();
     },
     0, "nloop: ", 1, 2, 5s},
    {"Silence",
     [](PeerConnection& c, ScriptedCamera& camera) {
       TakeCommand(c, camera);
       c.StaySilent(10s);
     },
     0, "nloop: 2\r\n", 2, 2, 9s},
    {"ReplyFinishedAfterTheReadGaveUp",
     [](PeerConnection& c, ScriptedCamera& camera) {
       TakeCommand(c, camera);
       c.Send("nloop: 1");
       c.StaySilent(3500ms);
       c.Send("\r\nfli-cli>");
     },
     0, "nloop: 1", 1, 2, 9s},
    {"PromptInsideTheDataAndTheRestLater",
     [](PeerConnection& c, ScriptedCamera& camera) {
       TakeCommand(c, camera);
       c.Send("nloop: fli-cli> 1");
       c.StaySilent(100ms);
       c.Send("\r\nfli-cli>");
       camera.MarkFaultDone();
     },
     0, "nloop:  1", 1, 1, 5s, true},
    {"Garbage",
     [](PeerConnection& c, ScriptedCamera& camera) {
       TakeCommand(c, camera);
       c.Send(kGarbage);
     },
     0, std::string(kGarbage.substr(0, kGarbage.size() - kCameraPrompt.size())), 1, 1, 5s},
    {"OneMebibyteWithoutAPrompt",
     [](PeerConnection& c, ScriptedCamera& camera) {
       TakeCommand(c, camera);
       c.Send(std::string(1 << 20, 'x'));  // gives up once the adapter stops reading
       c.Close();
     },
     0, std::string(kReplyBufferSize, 'x'), 1, 2, 12s},
};

class CommandFaultMatrix : public CommandFaults,
                           public ::testing::WithParamInterface<CommandFaultCase> {};

TEST_P(CommandFaultMatrix, EveryReplyReachesTheCommandThatAskedForIt) {
  const CommandFaultCase& c = GetParam();
  fault = c.fault;
  Open();
  const auto start = Clock::now();
  std::string reply;
  EXPECT_EQ(adapter->SendCmd("nloop", reply), c.result);
  EXPECT_EQ(reply, c.reply);
  if (c.waitForFault) {
    ASSERT_TRUE(camera.WaitForFault(5s));
  }
  // Once the fault is gone the channel is in step again: each command gets its own reply.
  std::string next;
  EXPECT_EQ(adapter->SendCmd("sensibility", next), 0);
  EXPECT_EQ(next, "sensibility: 1\r\n");
  EXPECT_EQ(adapter->SendCmd("set gain 1", next), 0);
  EXPECT_EQ(next, "OK\r\n");
  EXPECT_LT(Clock::now() - start, c.ceiling);
  EXPECT_EQ(camera.Received("nloop"), c.runs);
  EXPECT_EQ(peer.Connections(), c.connections);
  EXPECT_TRUE(adapter->IsConnected());
  // The box saw whole command lines only.
  for (std::string received : peer.Received()) {
    // A reconnect also gives the camera its window back: the full detector here.
    for (const std::string line :
         {"nloop\n", "sensibility\n", "set gain 1\n", "status\n", "set cropping off\n"}) {
      for (auto at = received.find(line); at != std::string::npos; at = received.find(line)) {
        received.erase(at, line.size());
      }
    }
    EXPECT_EQ(received, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, CommandFaultMatrix, ::testing::ValuesIn(kCommandFaults),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(CommandFaults, ReplySplitAtEveryBytePositionIsAssembled) {
  const std::string sample = "nloop: 12\r\nfli-cli>";
  fault = [&sample](PeerConnection& c, ScriptedCamera&) {
    for (std::size_t at = 1; at < sample.size(); ++at) {
      if (!c.ReadLine()) {
        return;
      }
      c.SendPieces({std::string_view(sample).substr(0, at), std::string_view(sample).substr(at)},
                   2ms);
    }
  };
  Open();
  for (std::size_t at = 1; at < sample.size(); ++at) {
    std::string reply;
    EXPECT_EQ(adapter->SendCmd("nloop", reply), 0) << at;
    EXPECT_EQ(reply, "nloop: 12\r\n") << at;
  }
  EXPECT_EQ(peer.Connections(), 1u);
}

// The box's command port goes away and comes back on the same port.
class BoxRestart : public SimulatorTest {
 protected:
  int CommandPort() override { return port; }
  void SetUp() override {
    box = std::make_unique<ScriptedPeer>([this](PeerConnection& c) { camera.Serve(c); });
    port = box->Port();
    SimulatorTest::SetUp();
    adapter->cmdSocket.reset(adapter->Connect(port));
    adapter->SetConnected(true);
  }
  void TearDown() override {
    SimulatorTest::TearDown();
    box.reset();
  }
  void Restart() {
    box = std::make_unique<ScriptedPeer>([this](PeerConnection& c) { camera.Serve(c); }, port);
  }
  void Kill() { box.reset(); }  // its connections close with it

  std::uint16_t port = 0;
  ScriptedCamera camera;
  std::unique_ptr<ScriptedPeer> box;
};

TEST_F(BoxRestart, RestartBetweenTwoCommandsCostsOneReconnect) {
  std::string reply;
  ASSERT_EQ(adapter->SendCmd("nloop", reply), 0);
  Kill();
  Restart();
  hc::LogCapture log("hvl.tcr");
  EXPECT_EQ(adapter->SendCmd("nloop", reply), 0);
  EXPECT_EQ(reply, "nloop: 2\r\n");
  // Mended by one reconnect: a warning, no error.
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "Trying to reconnect"), 1u);
  EXPECT_FALSE(log.Contains(log4cplus::ERROR_LOG_LEVEL, ""));
}

TEST_F(BoxRestart, BoxAbsentDuringTheReconnectFailsThenTheNextHookReconnects) {
  std::string reply;
  ASSERT_EQ(adapter->SendCmd("nloop", reply), 0);
  Kill();
  hc::LogCapture log("hvl.tcr");
  const auto start = Clock::now();
  EXPECT_EQ(adapter->SendCmd("nloop", reply), -1);
  EXPECT_LT(Clock::now() - start, 2s);  // a refused connection fails at once
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Failed to connect: "));
  EXPECT_FALSE(adapter->IsConnected());
  EXPECT_FALSE(adapter->cmdSocket);
  // Without a channel the adapter does not try on its own ...
  EXPECT_EQ(adapter->SendCmd("nloop", reply), -1);
  // ... a hook reconnects once the box is back.
  Restart();
  hc::Parameter parameter("nloop", "", "nloop");
  EXPECT_NO_THROW(adapter->ReadUser("nloop", parameter));
  EXPECT_TRUE(adapter->IsConnected());
  EXPECT_EQ(adapter->SendCmd("sensibility", reply), 0);
  EXPECT_EQ(reply, "sensibility: 1\r\n");
}

// The configuration port: the handshake and the register acknowledgements.
class ConfigFaults : public SimulatorTest {
 protected:
  void SetUp() override {
    ExpectSigpipeAtDefault();
    SimulatorTest::SetUp();
  }
  void TearDown() override {
    SimulatorTest::TearDown();
    ExpectSigpipeAtDefault();
  }
};

TEST_F(ConfigFaults, NoRegisterFrameLeavesBeforeTheHandshakeCompletes) {
  struct Case {
    const char* name;
    std::function<void(PeerConnection&)> script;
    std::string received;  // all the box gets
  };
  const Case cases[] = {
      {"wrong first answer",
       [](PeerConnection& c) {
         c.ReadUntil("EURZFCHJ");
         c.Send("NOPE!!!!");
         c.StaySilent(10s);
       },
       "EURZFCHJ"},
      {"short first answer, then close",
       [](PeerConnection& c) {
         c.ReadUntil("EURZFCHJ");
         c.Send("QKUR");
         c.Close();
       },
       "EURZFCHJ"},
      {"second answer missing",
       [](PeerConnection& c) {
         c.ReadUntil("EURZFCHJ");
         c.Send("QKURESD?");
         c.ReadUntil("MUH!");
         c.Close();
       },
       "EURZFCHJMUH!"},
      {"closed at once", [](PeerConnection& c) { c.Close(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer port(c.script);
    adapter->cfgPort = port.Port();
    const auto start = Clock::now();
    EXPECT_THROW(adapter->ConfigureTSU(0.0, 0.0), hc::Exception);
    EXPECT_LT(Clock::now() - start, 5s);
    port.Release();
    ASSERT_TRUE(port.WaitForScripts(1, 5s));
    EXPECT_EQ(port.Received().at(0).substr(0, 12), c.received);
    EXPECT_LE(port.Received().at(0).size(), 12u);
  }
  adapter->cfgPort = sim->ConfigPort();
  EXPECT_EQ(adapter->ConfigureTSU(0.0, 0.0), 0);
}

TEST_F(ConfigFaults, MissingAcknowledgementsAreCountedAndBounded) {
  constexpr int kWrites = 9;  // one pass of the timing unit
  struct Case {
    const char* name;
    int acknowledged;
    bool closeAfter;
    std::chrono::seconds ceiling;
  };
  const Case cases[] = {
      {"silent after 7 of 9", 7, false, 9s},
      {"closed after 3 of 9", 3, true, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer port([&c](PeerConnection& p) {
      if (!p.ReadUntil("EURZFCHJ") || !p.Send("QKURESD?") || !p.ReadUntil("MUH!") ||
          !p.Send("ZZQT")) {
        return;
      }
      for (int i = 1; i <= c.acknowledged; ++i) {
        // Each frame is 20 bytes after the 12 of the handshake.
        if (!p.ReadAtLeast(12 + 20 * static_cast<std::size_t>(i)) || !p.Send("A")) {
          return;
        }
      }
      if (c.closeAfter) {
        p.Close();
      } else {
        p.StaySilent(30s);
      }
    });
    adapter->cfgPort = port.Port();
    const auto start = Clock::now();
    EXPECT_EQ(adapter->ConfigureTSU(0.0, 0.0), c.acknowledged - kWrites);
    EXPECT_LT(Clock::now() - start, c.ceiling);
    port.Release();
  }
  adapter->cfgPort = sim->ConfigPort();
  EXPECT_EQ(adapter->ConfigureTSU(0.0, 0.0), 0);
}

// The sensor server sends hostile records; the client reads at most 4 096 bytes, until the
// server closes or the record holds both values.
TEST(SensorFaults, HostileRecordsGiveValuesOrTheFailureValue) {
  ExpectSigpipeAtDefault();
  const std::string header = "Chip Name: sht4x\n";
  const std::string degree = "\xC2\xB0";
  const std::string humidity = "humidity1: 41.20 %RH\n";
  struct Case {
    const char* name;
    std::string record;
    bool closeEarly;  // close once the record has left, not when the client closes
    std::string temperature;
    std::string humidity;
  };
  const Case cases[] = {
      {"partial record then close", header + "temp1: 2", true, "-1", "-1"},
      {"a 30 000-digit field",
       header + "temp1: " + std::string(30000, '9') + " " + degree + "C\n" + humidity, false, "-1",
       "-1"},
      {"NUL and CR inside",
       header + std::string("\0\r junk \r", 10) + "temp1:\r 21.5\r" + degree + "C\r\n" + humidity,
       false, "21.5", "41.20"},
      {"several records in one read",
       header + "temp1: 20.0 " + degree + "C\nhumidity1: 30.0 %RH\n" + header + "temp1: 99.0 " +
           degree + "C\n" + "humidity1: 99.0 %RH\n",
       false, "20.0", "30.0"},
      {"4 096 bytes of 0xFF", std::string(4096, '\xFF'), true, "-1", "-1"},
      {"4 097 bytes, the values first",
       header + "temp1: 20.0 " + degree + "C\n" + std::string(4097, ' ') + humidity, false, "-1",
       "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer server([&c](PeerConnection& p) {
      if (p.ReadUntil("data\n")) {
        p.Send(c.record);
      }
      if (!c.closeEarly) {
        p.WaitForClose();
      }
    });
    const ComAdptZemboSensor client("127.0.0.1", server.Port());
    const auto start = Clock::now();
    EXPECT_EQ(client.GetMainBoardTemperature(), c.temperature);
    EXPECT_EQ(client.GetHumidity(), c.humidity);
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace kivex::zembo::test
