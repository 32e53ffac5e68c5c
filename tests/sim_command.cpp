// The simulator's camera command port through real sockets: replies, the command log, several
// connections, and each command fault.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/boxClients.h"
#include "zembo/io/socket.h"
#include "zembo/sim/simulator.h"

namespace zembo::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture for the command-port tests. Google Test builds a new fixture object for each test, so
// each test gets its own started simulator, and faults, logs and connection counts never carry
// from one test into the next.
class SimCommandPort : public ::testing::Test {
 protected:
  void SetUp() override { simulator.Start(); }
  void TearDown() override { simulator.Stop(); }

  // Asks the simulator for its command port instead of using a fixed number, so the test follows
  // whatever port the running simulator reports.
  io::UniqueFd Connect() { return io::ConnectTcp("127.0.0.1", simulator.CommandPort()); }
  // Reads the whole fault set, replaces only its command part and writes it back, so faults on the
  // other ports stay as they were. Each call replaces every command fault, so passing
  // CommandFaults{} lifts all earlier ones.
  void SetCommandFaults(const CommandFaults& faults) {
    Faults all = simulator.GetFaults();
    all.command = faults;
    simulator.SetFaults(all);
  }

  Simulator simulator;
};

TEST_F(SimCommandPort, AnswersEachLineWithTheAnswerAndThePrompt) {
  const auto fd = Connect();
  const auto status = client::ExchangeCommand(fd.get(), "status");
  ASSERT_EQ(status.status, io::IoStatus::Ok);
  EXPECT_EQ(status.data, "status: standby\r\nfli-cli>");

  // The trailing carriage return is sent on purpose. The log checked below records "set standby
  // off" without it, so the port drops a carriage return at the end of a line before it handles
  // the command.
  EXPECT_EQ(client::ExchangeCommand(fd.get(), "set standby off\r").data, "OK\r\nfli-cli>");
  EXPECT_TRUE(simulator.Camera().operational);
  EXPECT_EQ(client::ExchangeCommand(fd.get(), "fps").data,
            "Frames per second: 100.000\r\nfli-cli>");
  // An unrecognised line still ends with the prompt, so a client that reads until the prompt gets
  // an answer rather than waiting out its timeout.
  EXPECT_EQ(client::ExchangeCommand(fd.get(), "no such thing").data,
            "Error: unrecognised command\r\nfli-cli>");

  // Two lines in one segment get two replies, in order.
  ASSERT_EQ(io::SendAll(fd.get(), "status\nnloop 5\n", nullptr, 1s), io::IoStatus::Ok);
  // Reads until the second reply's prompt, because stopping at the first prompt would leave the
  // second reply unread. The first reply now says operational because of the earlier "set standby
  // off". "nloop 5" is not a "set" command, so it is a query and the 5 is ignored.
  const auto both = io::ReceiveUntil(fd.get(), "nloop: 1\r\nfli-cli>", 3s);
  EXPECT_EQ(both.data, "status: operational\r\nfli-cli>nloop: 1\r\nfli-cli>");

  // The log keeps every line in arrival order, including unrecognised ones. The two lines that
  // came in one segment appear as two entries.
  EXPECT_EQ(simulator.CommandLog(),
            (std::vector<std::string>{"status", "set standby off", "fps", "no such thing", "status",
                                      "nloop 5"}));
  // Clearing the log leaves the connection count unchanged, as the check that follows shows.
  simulator.ClearCommandLog();
  EXPECT_TRUE(simulator.CommandLog().empty());
  EXPECT_EQ(simulator.CommandConnections(), 1u);
}

TEST_F(SimCommandPort, ServesSeveralConnectionsIndependently) {
  const auto first = Connect();
  const auto second = Connect();
  // A half-sent line on one connection holds up nothing on the other.
  ASSERT_EQ(io::SendAll(first.get(), "set cropping", nullptr, 1s), io::IoStatus::Ok);
  // The second connection is answered while the first holds a partial line, so each connection
  // keeps its own input and one slow client does not hold up the other.
  EXPECT_EQ(client::ExchangeCommand(second.get(), "set cropping on").data, "OK\r\nfli-cli>");
  // Finishes the first connection's line, which the server must join into "set cropping off".
  ASSERT_EQ(io::SendAll(first.get(), " off\n", nullptr, 1s), io::IoStatus::Ok);
  EXPECT_EQ(io::ReceiveUntil(first.get(), "fli-cli>", 3s).data, "OK\r\nfli-cli>");
  // Cropping is off after the second connection turned it on, which proves the two pieces were
  // joined into one command and ran last.
  EXPECT_FALSE(simulator.Camera().cropping);
  EXPECT_EQ(simulator.CommandConnections(), 2u);
}

TEST_F(SimCommandPort, ClosesAfterTheConfiguredNumberOfCommands) {
  // With a limit of 2, the server answers two commands and then closes the connection itself.
  SetCommandFaults(CommandFaults{.closeAfterCommands = 2});
  const auto fd = Connect();
  EXPECT_EQ(client::ExchangeCommand(fd.get(), "status").status, io::IoStatus::Ok);
  EXPECT_EQ(client::ExchangeCommand(fd.get(), "fps").status, io::IoStatus::Ok);
  EXPECT_TRUE(io::WaitClosed(fd.get(), 3s));

  // With a limit of 0, the connect still succeeds, but the peer closes before any command is
  // answered.
  SetCommandFaults(CommandFaults{.closeAfterCommands = 0});
  const auto refused = Connect();
  EXPECT_TRUE(io::WaitClosed(refused.get(), 3s));
}

TEST_F(SimCommandPort, SilentFaultReadsButNeverAnswers) {
  // A silent port still reads and logs each line but sends nothing back. The exchange therefore
  // times out after 300 ms with no bytes.
  SetCommandFaults(CommandFaults{.silent = true});
  const auto fd = Connect();
  const auto reply = client::ExchangeCommand(fd.get(), "status", 300ms);
  EXPECT_EQ(reply.status, io::IoStatus::TimedOut);
  EXPECT_TRUE(reply.data.empty());
  EXPECT_EQ(simulator.CommandLog(), std::vector<std::string>{"status"});

  // Faults apply live: the same connection answers once the fault is lifted.
  SetCommandFaults(CommandFaults{});
  // The fault is read again for each command, so lifting it takes effect on the connection that is
  // already open.
  EXPECT_EQ(client::ExchangeCommand(fd.get(), "status").data, "status: standby\r\nfli-cli>");
}

TEST_F(SimCommandPort, PromptOnlyFaultSendsThePromptAlone) {
  SetCommandFaults(CommandFaults{.promptOnly = true});
  const auto fd = Connect();
  // With this fault only the prompt comes back, with none of the answer text before it.
  EXPECT_EQ(client::ExchangeCommand(fd.get(), "set standby off").data, "fli-cli>");
}

TEST_F(SimCommandPort, SplitAndByteByByteRepliesAssembleToTheWholeReply) {
  const std::string whole = "Frames per second: 100.000\r\nfli-cli>";
  struct Case {
    CommandFaults faults;
    Clock::duration atLeast;  // the pauses between the pieces
  };
  // The floors follow from the pauses. Three segments leave two gaps of at least 20 ms. Byte by
  // byte, the 36-byte reply leaves 35 gaps of 1 ms. A reply delay adds its 200 ms once.
  const Case cases[] = {
      {CommandFaults{.splitSegments = 3}, 2 * 20ms},
      {CommandFaults{.byteByByte = true}, (whole.size() - 1) * 1ms},
      {CommandFaults{.replyDelay = 200ms}, 200ms},
  };
  // One connection serves every case, and the faults change live between exchanges.
  const auto fd = Connect();
  for (const auto& c : cases) {
    SetCommandFaults(c.faults);
    const auto started = Clock::now();
    const auto reply = client::ExchangeCommand(fd.get(), "fps", 5s);
    EXPECT_EQ(reply.data, whole);
    // Only a lower bound is checked, because scheduling can make a reply later but never earlier.
    EXPECT_GE(Clock::now() - started, c.atLeast);
  }
}

TEST_F(SimCommandPort, OversizedFaultSendsMoreThanABufferWithoutPrompt) {
  // The reply is more than 1024 bytes and never ends in the prompt, so a client reading until the
  // prompt times out with only what it gathered.
  SetCommandFaults(CommandFaults{.oversizedReply = true});
  const auto fd = Connect();
  const auto reply = client::ExchangeCommand(fd.get(), "status", 500ms);
  EXPECT_EQ(reply.status, io::IoStatus::TimedOut);
  EXPECT_GT(reply.data.size(), 1024u);
  EXPECT_EQ(reply.data.find("fli-cli>"), std::string::npos);
}

TEST_F(SimCommandPort, RefusedStandbyOffLeavesTheCameraInStandby) {
  SetCommandFaults(CommandFaults{.refuseStandbyOff = true});
  const auto fd = Connect();
  // The refusal still comes back whole with its prompt, so the status is Ok, but the text holds no
  // "OK". The camera stays in standby, while other "set" commands are still accepted.
  const auto reply = client::ExchangeCommand(fd.get(), "set standby off");
  ASSERT_EQ(reply.status, io::IoStatus::Ok);
  EXPECT_EQ(reply.data.find("OK"), std::string::npos);
  EXPECT_FALSE(simulator.Camera().operational);
  EXPECT_EQ(client::ExchangeCommand(fd.get(), "set fps 50").data, "OK\r\nfli-cli>");
}

}  // namespace
}  // namespace zembo::sim
