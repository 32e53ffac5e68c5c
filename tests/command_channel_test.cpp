// The command channel and the configuration handshake, byte by byte, against the simulator and
// scripted peers on loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logCapture.h"
#include "kivex/zembo/wire/commandProtocol.h"
#include "support/boxFixture.h"
#include "support/scriptedPeer.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;

using ::zembo::io::UniqueFd;
using namespace std::chrono_literals;
constexpr auto kWarn = log4cplus::WARN_LOG_LEVEL;
constexpr auto kError = log4cplus::ERROR_LOG_LEVEL;

// The adapter's command channel opened on the simulator's command port.
class CommandChannel : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    adapter->cmdSocket.reset(adapter->Connect(sim->CommandPort()));
    adapter->SetConnected(true);
    // The simulator counts the connection once its accepting thread has seen it.
    for (int i = 0; i < 200 && sim->CommandConnections() == 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  void SetCommandFaults(const ::zembo::sim::CommandFaults& faults) {
    auto all = sim->GetFaults();
    all.command = faults;
    sim->SetFaults(all);
  }
};

TEST_F(CommandChannel, ReplyInSegmentsIsAssembledAndPromptRemoved) {
  ::zembo::sim::CommandFaults split;
  split.splitSegments = 4;
  SetCommandFaults(split);
  std::string reply;
  EXPECT_EQ(adapter->SendCmd("fps", reply), 0);
  EXPECT_NE(reply.find("Frames per second: 100.000"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("fli-cli>"), std::string::npos);
  ::zembo::sim::CommandFaults bytes;
  bytes.byteByByte = true;
  SetCommandFaults(bytes);
  EXPECT_EQ(adapter->SendCmd("status", reply), 0);
  EXPECT_NE(reply.find("standby"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("fli-cli>"), std::string::npos);
}

TEST_F(CommandChannel, SetCommandsNeedOk) {
  hc::LogCapture log("hvl.tcr");
  std::string reply;
  EXPECT_EQ(adapter->SendCmd("set standby off", reply), 0);
  EXPECT_NE(reply.find("OK"), std::string::npos);
  // An error reply to a "set " command fails, and the reply is still handed back.
  EXPECT_EQ(adapter->SendCmd("set cropping columns 0-9999", reply), -1);
  EXPECT_FALSE(reply.empty());
  EXPECT_TRUE(
      log.Contains(kWarn, "Reply to cmd set cropping columns 0-9999 not OK: " + reply + "."));
  // Only commands beginning with "set " are checked for it.
  EXPECT_EQ(adapter->SendCmd("status", reply), 0);
  EXPECT_EQ(reply.find("OK"), std::string::npos);
  EXPECT_EQ(adapter->SendCmd("setup", reply), 0);
  EXPECT_EQ(reply.find("OK"), std::string::npos) << reply;
}

TEST_F(CommandChannel, SetRepliesThatReportAnErrorAreRefusals) {
  const struct {
    const char* answer;
    int result;
  } cases[] = {
      {"OK", 0},
      {"OK: nloop is 2", 0},
      {"NOT OK", -1},
      {"Error: value not OK", -1},
      {"ok", -1},
      {"invalid value, OK kept", -1},
      {"OK\r\nfailed to apply", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ::zembo::sim::CommandFaults faults;
    faults.answers["set"] = c.answer;
    SetCommandFaults(faults);
    hc::LogCapture log("hvl.tcr");
    std::string reply;
    EXPECT_EQ(adapter->SendCmd("set nloop 2", reply), c.result);
    EXPECT_EQ(reply.substr(0, std::string_view(c.answer).size()), c.answer);
    EXPECT_EQ(log.Contains(kWarn, "Reply to cmd set nloop 2 not OK"), c.result != 0);
    EXPECT_FALSE(log.Contains(kError, ""));
  }
}

TEST_F(CommandChannel, OversizedReplyIsTruncatedToTheBuffer) {
  hc::LogCapture log("hvl.tcr");
  ::zembo::sim::CommandFaults faults;
  faults.oversizedReply = true;
  SetCommandFaults(faults);
  std::string reply;
  EXPECT_EQ(adapter->SendCmd("status", reply), 0);
  EXPECT_EQ(reply.size(), kReplyBufferSize);
  EXPECT_TRUE(log.Contains(kWarn, "Response too long, will be truncated"));
}

TEST_F(CommandChannel, LineBreaksAreRefusedWithoutSending) {
  hc::LogCapture log("hvl.tcr");
  sim->ClearCommandLog();
  std::string reply = "untouched";
  EXPECT_EQ(adapter->SendCmd("set nloop 100\nset standby on", reply), -1);
  EXPECT_EQ(adapter->SendCmd("status\r", reply), -1);
  EXPECT_EQ(reply, "untouched");
  EXPECT_TRUE(log.Contains(kError, "set nloop 100\\nset standby on"));
  EXPECT_EQ(adapter->SendCmd("status", reply), 0);  // the channel is still in step
  EXPECT_EQ(sim->CommandLog(), std::vector<std::string>{"status"});
}

TEST_F(CommandChannel, ClosedChannelFailsWithoutReconnecting) {
  adapter->cmdSocket.reset();
  const auto before = sim->CommandConnections();
  errno = EPIPE;  // whatever an earlier call left behind does not matter
  std::string reply;
  EXPECT_EQ(adapter->SendCmd("status", reply), -1);
  EXPECT_EQ(sim->CommandConnections(), before);
}

TEST_F(CommandChannel, PeerClosedAfterReplyMeansReconnectAndResend) {
  ::zembo::sim::CommandFaults faults;
  faults.closeAfterCommands = 1;
  SetCommandFaults(faults);
  std::string reply;
  ASSERT_EQ(adapter->SendCmd("sensibility", reply), 0);  // answered, then the box closes
  SetCommandFaults({});
  sim->ClearCommandLog();
  hc::LogCapture records("hvl.tcr");
  testing::internal::CaptureStderr();
  EXPECT_EQ(adapter->SendCmd("nloop", reply), 0);  // the send still succeeds, nothing comes back
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Error: Failed to receive data"), std::string::npos) << err;
  EXPECT_NE(reply.find("nloop:"), std::string::npos) << reply;
  // Mended: warnings say what happened, and nothing is an error.
  EXPECT_TRUE(records.Contains(kWarn, "Zembo may have closed connection, retry to send message"));
  EXPECT_TRUE(records.Contains(kWarn, "Trying to reconnect"));
  EXPECT_FALSE(records.Contains(kError, ""));
  EXPECT_EQ(sim->CommandConnections(), 2u);
  // The first "nloop" went to the closed connection; the reconnect repeated the camera's
  // start-up commands, then the command went out once more.
  const auto log = sim->CommandLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "status");
  EXPECT_EQ(log.back(), "nloop");
  EXPECT_EQ(std::count(log.begin(), log.end(), "nloop"), 1);
  EXPECT_TRUE(adapter->IsConnected());
}

TEST_F(CommandChannel, BrokenPipeMeansReconnectAndResendWithoutSignal) {
  ::zembo::sim::CommandFaults faults;
  faults.closeAfterCommands = 1;
  SetCommandFaults(faults);
  std::string reply;
  ASSERT_EQ(adapter->SendCmd("sensibility", reply), 0);
  SetCommandFaults({});
  // Bytes sent to the closed peer draw a reset; the next send then fails with EPIPE.
  (void)::send(adapter->cmdSocket.get(), "x", 1, MSG_NOSIGNAL);
  for (int i = 0; i < 100 && ::send(adapter->cmdSocket.get(), "", 0, MSG_NOSIGNAL) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    (void)::send(adapter->cmdSocket.get(), "x", 1, MSG_NOSIGNAL);
  }
  hc::LogCapture log("hvl.tcr");
  sim->ClearCommandLog();
  EXPECT_EQ(adapter->SendCmd("nloop", reply), 0);
  EXPECT_TRUE(log.Contains(kWarn, "Failed to send data: " + std::string(std::strerror(EPIPE))));
  EXPECT_TRUE(log.Contains(kWarn, "Trying to reconnect"));
  EXPECT_FALSE(log.Contains(kError, ""));
  EXPECT_NE(reply.find("nloop:"), std::string::npos) << reply;
  EXPECT_EQ(sim->CommandLog().back(), "nloop");
}

TEST_F(CommandChannel, PromptOnlyReplyCompletesAtTheTimeoutThenOneResend) {
  ::zembo::sim::CommandFaults faults;
  faults.promptOnly = true;
  SetCommandFaults(faults);
  hc::LogCapture log("hvl.tcr");
  std::string reply = "x";
  const auto start = std::chrono::steady_clock::now();
  // Every reply is the bare prompt: the reconnect's own exchanges fail without reconnecting
  // again, the reconnect fails, and the command fails.
  EXPECT_EQ(adapter->SendCmd("status", reply), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(log.Contains(kWarn, "Zembo may have closed connection, retry to send message"));
  EXPECT_TRUE(log.Contains(kError, "Not reconnecting again from inside a reconnect"));
  EXPECT_TRUE(log.Contains(kError, "Failed to connect: "));
  EXPECT_EQ(log.Count(kWarn, "Trying to reconnect"), 1u);
  EXPECT_EQ(sim->CommandConnections(), 2u);
  SetCommandFaults({});  // let the adapter's destructor reach the camera without waiting
}

TEST_F(CommandChannel, TwoThreadsNeverInterleaveTheirExchanges) {
  ::zembo::sim::CommandFaults faults;
  faults.splitSegments = 3;
  faults.replyDelay = 2ms;
  SetCommandFaults(faults);
  std::atomic<int> mismatches{0};
  auto worker = [&](const std::string& name) {
    for (int i = 0; i < 20; ++i) {
      std::string reply;
      if (adapter->SendCmd(name, reply) != 0 || reply.find(name + ":") == std::string::npos) {
        ++mismatches;
      }
    }
  };
  std::thread a(worker, "nloop");
  std::thread b(worker, "sensibility");
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ExtractValueFromReply, IsTheFieldConverter) {
  ComAdptZembo adapter;
  EXPECT_EQ(adapter.ExtractValueFromReply("fps: 100.000\r\n"), "100.000");
  EXPECT_EQ(adapter.ExtractValueFromReply("ready \n"), "ready \n");
}

// A command port run by a script that is told which connection it serves (0 = first).
class ScriptedCommandPort : public SimulatorTest {
 protected:
  int CommandPort() override { return peer.Port(); }
  // Opens the command channel once the test has set its script.
  void Open() {
    adapter->cmdSocket.reset(adapter->Connect(peer.Port()));
    adapter->SetConnected(true);
  }
  void TearDown() override {
    // The scripts are done: close the channel so that the destructor does not wait on them.
    adapter->cmdSocket.reset();
    adapter->SetConnected(false);
    peer.Release();
    SimulatorTest::TearDown();
  }
  std::function<void(PeerConnection&, int)> script;
  std::atomic<int> accepted{0};
  ScriptedPeer peer{[this](PeerConnection& c) {
    script(c, accepted++);
    c.StaySilent(10s);
  }};
};

TEST_F(ScriptedCommandPort, TextAfterThePromptIsKept) {
  script = [](PeerConnection& c, int) {
    if (c.ReadUntil("\n")) {
      c.Send("mode: 3\r\nfli-cli> tail");
    }
  };
  Open();
  std::string reply;
  EXPECT_EQ(adapter->SendCmd("mode", reply), 0);
  EXPECT_EQ(reply, "mode: 3\r\n tail");
}

TEST_F(ScriptedCommandPort, BarePromptCompletesAtTheTimeoutThenOneResend) {
  script = [](PeerConnection& c, int index) {
    if (index == 0) {
      if (c.ReadUntil("status\n")) {
        c.Send("fli-cli>");
      }
      return;
    }
    // The reconnect's own "status" and window, then the resent "status".
    if (c.ReadUntil("status\n")) {
      c.Send("status: operational\r\nfli-cli>");
    }
    if (c.ReadUntil("status\nset cropping off\n")) {
      c.Send("OK\r\nfli-cli>");
    }
    if (c.ReadUntil("set cropping off\nstatus\n")) {
      c.Send("status: operational (again)\r\nfli-cli>");
    }
  };
  Open();
  hc::LogCapture log("hvl.tcr");
  std::string reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(adapter->SendCmd("status", reply), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(reply, "status: operational (again)\r\n");
  EXPECT_TRUE(log.Contains(kWarn, "Zembo may have closed connection, retry to send message"));
  EXPECT_FALSE(log.Contains(kError, ""));  // mended, so no error
  EXPECT_EQ(peer.Connections(), 2u);
  EXPECT_TRUE(adapter->IsConnected());
}

// Handshake of the configuration port against scripted answers.
TEST(Handshake, AnswersSplitOrAmongOtherBytesAreAccepted) {
  ScriptedPeer peer([](PeerConnection& c) {
    if (c.ReadUntil("EURZFCHJ")) {
      c.SendPieces({"xxQKUR", "ESD?yy"}, 50ms);
    }
    if (c.ReadUntil("MUH!")) {
      c.Send("--ZZQT--");
    }
    c.WaitForClose();
  });
  ConfigureBox({});
  ComAdptZembo adapter;
  adapter.SetDeviceAddressUser("127.0.0.1:1");
  hc::LogCapture log("hvl.tcr");
  {
    const UniqueFd channel(adapter.Connect(peer.Port()));
    EXPECT_NO_THROW(adapter.StartProtocol(channel.get()));
  }
  EXPECT_TRUE(log.Contains(log4cplus::INFO_LOG_LEVEL, "Reply from zembo is --ZZQT--"));
  EXPECT_TRUE(peer.WaitForScripts(1, 5s));
  EXPECT_EQ(peer.Received().at(0), "EURZFCHJMUH!");
  hc::Config::Instance().Clear();
}

TEST(Handshake, SilenceOrCloseRaises) {
  ScriptedPeer silent([](PeerConnection& c) { c.StaySilent(10s); });
  ScriptedPeer closing([](PeerConnection& c) {
    c.ReadUntil("EURZFCHJ");
    c.Close();
  });
  ConfigureBox({});
  ComAdptZembo adapter;
  adapter.SetDeviceAddressUser("127.0.0.1:1");
  for (ScriptedPeer* peer : {&silent, &closing}) {
    const UniqueFd channel(adapter.Connect(peer->Port()));
    try {
      adapter.StartProtocol(channel.get());
      ADD_FAILURE() << "no exception";
    } catch (const hc::Exception& e) {
      EXPECT_EQ(e.Message(), "Failed to established communication with zembo");
    }
  }
  silent.Release();
  hc::Config::Instance().Clear();
}

TEST(Connect, RefusedConnectionNamesHostAndPort) {
  ConfigureBox({});
  ComAdptZembo adapter;
  adapter.SetDeviceAddressUser("127.0.0.1:1");
  const int port = FreeUdpPort();  // nothing listens on it over TCP either, most likely
  try {
    (void)adapter.Connect(port);
    ADD_FAILURE() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), fmt::format("Connection to zembo 127.0.0.1 on port: {} failed", port));
  }
  hc::Config::Instance().Clear();
}

}  // namespace
}  // namespace kivex::zembo::test
