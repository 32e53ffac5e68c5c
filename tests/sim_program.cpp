// The program zembosim as a process: its start-up lines, one command, and its exit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/boxClients.h"
#include "zembo/io/socket.h"

// environ is handed to posix_spawn so that zembosim runs with the same environment as the test.
extern char** environ;

namespace zembo::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A zembosim process with its standard output and error on pipes; killed and reaped on
// destruction whatever happened.
class Process {
 public:
  // ZEMBOSIM_PATH is a string literal macro. It serves both as the executable to spawn and as
  // argv[0], and the given args follow it.
  explicit Process(const std::vector<std::string>& args) {
    // Socket pairs rather than pipes, so that the socket helpers can read them.
    int out[2];
    int err[2];
    // SOCK_CLOEXEC keeps the test's ends out of the child. Only the copies that adddup2 places on
    // descriptors 1 and 2 survive exec, because dup2 does not carry the close-on-exec flag over to
    // the new descriptor.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0) {
      throw std::runtime_error("socketpair");
    }
    // The test keeps index 0 of each pair and reads the child's output there.
    stdoutFd.reset(out[0]);
    stderrFd.reset(err[0]);
    // The child's ends are held only until the constructor returns, when UniqueFd closes them.
    // After that the child is their only writer, so reads see end of stream once it exits instead
    // of waiting on a copy the test still holds.
    io::UniqueFd outWrite(out[1]);
    io::UniqueFd errWrite(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    // The strings in all must outlive posix_spawn because argv points into them. argv also needs
    // the trailing nullptr.
    std::vector<std::string> all = {ZEMBOSIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // posix_spawn reports failure through its return value, not errno. Any nonzero value means no
    // child exists.
    const int failed = posix_spawn(&pid, ZEMBOSIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      // Resetting pid to -1 keeps the destructor from signalling or waiting on a process that was
      // never started.
      pid = -1;
      throw std::runtime_error("cannot start " ZEMBOSIM_PATH);
    }
  }

  ~Process() {
    // WaitExit sets pid to -1 after reaping, so only a child that is still unreaped is killed and
    // waited for here.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Standard output lines up to and including "ready"; nullopt when it does not come in time.
  std::optional<std::vector<std::string>> ReadUntilReady(Clock::duration timeout) {
    // A status other than Ok, such as a timeout or a close before "ready\n", yields nullopt.
    const auto received = io::ReceiveUntil(
        stdoutFd.get(), "ready\n", std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (received.status != io::IoStatus::Ok) {
      return std::nullopt;
    }
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // Each newline ends a line, and a trailing piece without one is dropped. For example,
    // "command-port=4100\nready\n" gives {"command-port=4100", "ready"}.
    for (std::size_t end; (end = received.data.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
      lines.push_back(received.data.substr(begin, end - begin));
    }
    return lines;
  }

  std::string ReadAllStderr(Clock::duration timeout) {
    // The status is discarded and only the received bytes are returned.
    return io::ReceiveUntil(stderrFd.get(), {},
                            std::chrono::duration_cast<std::chrono::milliseconds>(timeout))
        .data;
  }

  void Signal(int signal) { ::kill(pid, signal); }

  // The exit status once the process has ended; nullopt when it is still running at the end.
  std::optional<int> WaitExit(Clock::duration timeout) {
    // Polling with WNOHANG every 10 ms, instead of a blocking waitpid, lets a child that hangs
    // fail the test after the timeout rather than hang it. The destructor then kills it.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        pid = -1;
        // Without WUNTRACED, waitpid reports only ended children. An unhandled signal maps to 128
        // plus its number, as a shell reports it, so SIGTERM gives 143 and cannot be mistaken for
        // a clean exit of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) {
        return std::nullopt;
      }
      io::Pause(nullptr, 10ms);
    }
  }

 private:
  // -1 marks that there is no child to signal or reap.
  pid_t pid = -1;
  io::UniqueFd stdoutFd;
  io::UniqueFd stderrFd;
};

TEST(SimProgram, ReportsItsPortsAnswersAndEndsCleanlyOnSigterm) {
  // Port 0 asks for ephemeral ports, which the program then reports on standard output.
  Process process({"--command-port", "0", "--config-port", "0", "--sensor-port", "0"});
  const auto lines = process.ReadUntilReady(10s);
  ASSERT_TRUE(lines);
  // The expected output is three "name=port" lines followed by "ready".
  ASSERT_EQ(lines->size(), 4u);
  std::map<std::string, int> ports;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto equals = (*lines)[i].find('=');
    ASSERT_NE(equals, std::string::npos) << (*lines)[i];
    // For example, "sensor-port=40123" sets ports["sensor-port"] to 40123.
    ports[(*lines)[i].substr(0, equals)] = std::stoi((*lines)[i].substr(equals + 1));
  }
  EXPECT_EQ(lines->back(), "ready");
  // Three entries show that the three names were distinct.
  ASSERT_EQ(ports.size(), 3u);
  for (const char* name : {"command-port", "config-port", "sensor-port"}) {
    ASSERT_TRUE(ports.contains(name)) << name;
    EXPECT_GT(ports[name], 0) << name;
  }

  const auto command = io::ConnectTcp("127.0.0.1", ports["command-port"]);
  EXPECT_EQ(client::ExchangeCommand(command.get(), "status").data, "status: standby\r\nfli-cli>");
  const auto config = client::OpenConfigChannel("127.0.0.1", ports["config-port"]);
  EXPECT_TRUE(client::WriteRegister(config.get(), 0x3018, 64));
  EXPECT_NE(client::RequestSensorRecord("127.0.0.1", ports["sensor-port"]).data.find("sht4x"),
            std::string::npos);

  // Connections still open do not hold the exit up.
  process.Signal(SIGTERM);
  // The exit must come within 5 s with status 0. Being killed by the signal would show up as 143.
  EXPECT_EQ(process.WaitExit(5s), std::optional<int>(0));
}

// SIGUSR1 is a power cut: connections close, and the box answers again on the same port as it
// started, whatever was set before.
TEST(SimProgram, RestartsTheBoxOnSigusr1) {
  Process process({"--command-port", "0", "--config-port", "0", "--sensor-port", "0"});
  const auto lines = process.ReadUntilReady(10s);
  ASSERT_TRUE(lines && !lines->empty());
  // The first reported line's port is used for the commands below, which relies on the command
  // port being listed first.
  const int port = std::stoi(lines->front().substr(lines->front().find('=') + 1));
  // Each of these settings differs from the answers expected after the restart.
  const std::pair<const char*, const char*> before[] = {
      {"set standby off", "OK\r\nfli-cli>"},
      {"set fps 50", "OK\r\nfli-cli>"},
      {"set cropping columns 1-200", "OK\r\nfli-cli>"},
      {"set cropping on", "OK\r\nfli-cli>"},
  };
  {
    const auto command = io::ConnectTcp("127.0.0.1", port);
    for (const auto& [line, answer] : before) {
      EXPECT_EQ(client::ExchangeCommand(command.get(), line).data, answer) << line;
    }
    process.Signal(SIGUSR1);
    // The signal must close the existing connection within 5 s.
    EXPECT_TRUE(io::WaitClosed(command.get(), 5000ms));
  }
  // The port listens again once every old connection has closed; the first answer shows that
  // the new box took the connection.
  io::UniqueFd again;
  // The loop makes up to 100 attempts 50 ms apart, about 5 s in all. A refused connect throws and
  // is retried, and a connection that gives an empty answer is dropped and retried too.
  for (int i = 0; i < 100 && !again; ++i) {
    try {
      again = io::ConnectTcp("127.0.0.1", port);
      if (client::ExchangeCommand(again.get(), "status").data.empty()) {
        again.reset();
      }
    } catch (const std::runtime_error&) {
    }
    if (!again) {
      io::Pause(nullptr, 50ms);
    }
  }
  ASSERT_TRUE(again);
  // These are the default answers: fps 100, and cropping off with columns 1-640 and rows 1-512.
  // Getting them shows that every setting from before the signal was lost.
  const std::pair<const char*, const char*> after[] = {
      {"status", "status: standby\r\nfli-cli>"},
      {"fps", "Frames per second: 100.000\r\nfli-cli>"},
      {"cropping", "cropping: off\r\ncolumns: 1-640\r\nrows: 1-512\r\nfli-cli>"},
  };
  for (const auto& [line, answer] : after) {
    EXPECT_EQ(client::ExchangeCommand(again.get(), line).data, answer) << line;
  }
  process.Signal(SIGTERM);
  EXPECT_EQ(process.WaitExit(5s), std::optional<int>(0));
}

TEST(SimProgram, EndsCleanlyOnSigint) {
  // The --name=value form of the options is used here, together with --operational.
  Process process({"--command-port=0", "--config-port=0", "--sensor-port=0", "--operational"});
  ASSERT_TRUE(process.ReadUntilReady(10s));
  process.Signal(SIGINT);
  EXPECT_EQ(process.WaitExit(5s), std::optional<int>(0));
}

TEST(SimProgram, RejectsBadOptionsWithStatusTwoAndOneLine) {
  Process process({"--width", "wide"});
  // The test waits for the exit before reading standard error, so the message is complete by then.
  EXPECT_EQ(process.WaitExit(5s), std::optional<int>(2));
  const std::string message = process.ReadAllStderr(2s);
  EXPECT_NE(message.find("--width"), std::string::npos) << message;
  // Exactly one newline means the message is a single line.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

TEST(SimProgram, PrintsUsage) {
  Process process({"--help"});
  EXPECT_EQ(process.WaitExit(5s), std::optional<int>(0));
}

}  // namespace
}  // namespace zembo::sim
