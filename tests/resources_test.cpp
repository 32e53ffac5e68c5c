// A process at its descriptor limit: the adapter's connect, its register passes and its sensor
// reads fail with their usual errors and succeed again once descriptors are free, without a
// restart; the simulator's acceptors wait for descriptors instead of spinning and then serve the
// connection that waited. Each case lowers the limit of its own process (CTest runs every case
// as a process of its own) and restores it before it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logCapture.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/parameter.h"
#include "kivex/zembo/wire/commandProtocol.h"
#include "support/boxFixture.h"
#include "zembo/io/socket.h"
#include "zembo/io/uniqueFd.h"
#include "zembo/sim/simulator.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
namespace sim = ::zembo::sim;

using ::zembo::io::UniqueFd;
namespace io = ::zembo::io;
using namespace std::chrono_literals;

// Descriptors open in this process (the directory listing's own included, alike every time).
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The simulator closes its end of a connection on its own thread, a moment after the client's
// close: waits up to `timeout` for the count to come down to `expected`, and returns the count.
std::size_t SettleDescriptors(std::size_t expected, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t count = OpenDescriptors();
  while (count > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    count = OpenDescriptors();
  }
  return count;
}

// User and system CPU time of the whole process.
std::chrono::microseconds ProcessCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Brings the process to its descriptor limit: lowers the soft limit to what is open plus a few
// (so that a limit of a million, as containers give, costs no million duplicates) and fills
// every free number below it with a duplicate of /dev/null. Any thread's next socket, accept or
// open then fails with EMFILE. The destructor closes the fillers and restores the limit.
class DescriptorSqueeze {
 public:
  DescriptorSqueeze() {
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) {
      ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
      return;
    }
    UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull) {
      ADD_FAILURE() << "open /dev/null: " << std::strerror(errno);
      return;
    }
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, OpenDescriptors() + kHeadroom);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
      return;
    }
    limitLowered = true;
    // Bounded by the limit itself: no more duplicates than numbers below it.
    for (rlim_t i = 0; i < lowered.rlim_cur; ++i) {
      UniqueFd filler(::fcntl(devNull.get(), F_DUPFD_CLOEXEC, 0));
      if (!filler) {
        break;
      }
      fillers.push_back(std::move(filler));
    }
    fillers.push_back(std::move(devNull));
  }
  ~DescriptorSqueeze() { Release(); }
  DescriptorSqueeze(const DescriptorSqueeze&) = delete;
  DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;

  /// True when no descriptor can be had: the next one fails with EMFILE.
  bool Holds() const {
    const int probe = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      return false;
    }
    return errno == EMFILE;
  }

  /// Gives `count` descriptors back while the limit stays lowered.
  void Free(std::size_t count) {
    for (std::size_t i = 0; i < count && !fillers.empty(); ++i) {
      fillers.pop_back();
    }
  }

  /// Closes every filler and restores the limit.
  void Release() {
    fillers.clear();
    if (limitLowered) {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      limitLowered = false;
    }
  }

 private:
  static constexpr rlim_t kHeadroom = 8;
  rlimit saved{};
  bool limitLowered = false;
  std::vector<UniqueFd> fillers;
};

// The undefined-behaviour sanitizer checks an object's class by reading its vtable through a
// pipe the first time it meets that pair of class and vtable, and reports a vtable it cannot
// read (no descriptor left for the pipe) as an invalid object. The framework exception, which
// the adapter's failures raise at the limit, is met here first, while descriptors are free.
void MeetExceptionBeforeTheLimit() {
  try {
    TCR_THROW("met before the limit");
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "met before the limit");
  }
}

// What one attempt came to: its own result text, or the message of what it raised.
std::string Outcome(const std::function<std::string()>& attempt) {
  try {
    return attempt();
  } catch (const hc::Exception& e) {
    return "raised: " + e.Message();
  } catch (const std::exception& e) {
    return std::string("raised, not the framework exception: ") + e.what();
  }
}

class OutOfDescriptors : public SimulatorTest {};

// An adapter with an open command channel and one that has opened nothing yet, both at the
// limit: every operation that needs a new socket fails in its documented way, the open channel
// keeps working, nothing is left open, and afterwards the same calls on the same objects
// succeed.
TEST_F(OutOfDescriptors, AdapterOperationsFailCleanlyAndRecover) {
  const std::size_t openAtStart = OpenDescriptors();
  adapter->AutoConnect(5, 10.0);
  ASSERT_TRUE(adapter->IsConnected());
  const std::unique_ptr<Probe> fresh = MakeAdapter();
  // The connect's stream pass closes in the simulator a moment later; a descriptor freed while
  // the limit holds would let an attempt through. Two stay: the command channel's two ends.
  const std::size_t openBefore = openAtStart + 2;
  ASSERT_EQ(SettleDescriptors(openBefore, 5s), openBefore);
  const auto options = Options();

  struct Case {
    const char* what;
    std::function<std::string()> attempt;
    std::string atLimit;
    std::string afterwards;
  };
  const std::string noSocket = "raised: Could not create socket";
  const Case cases[] = {
      {"connect",
       [&] {
         fresh->ConnectUser();
         fresh->SetConnected(true);  // as the framework's AutoConnect does after it
         return std::string(fresh->cmdSocket.valid() ? "connected" : "no command channel");
       },
       noSocket, "connected"},
      {"timing unit pass", [&] { return std::to_string(fresh->ConfigureTSU(0.0, 0.0)); }, noSocket,
       "0"},
      {"stream unit pass", [&] { return std::to_string(fresh->ConfigureVREX()); }, noSocket, "0"},
      {"sensor temperature", [&] { return fresh->sensorClient.GetMainBoardTemperature(); }, "-1",
       options.temperature},
      {"humidity parameter read",
       [&] {
         hc::Parameter param("dcs.cred.zembo.humidity", "", "");
         adapter->ReadUser(param.GetName(), param);
         return param.GetValue();
       },
       "raised: sensor unavailable: could not create a socket: too many open files",
       options.humidity},
      {"command on the channel opened before",
       [&] {
         std::string reply;
         const int result = adapter->SendCmd("status", reply);
         return std::to_string(result) + " " + adapter->ExtractValueFromReply(reply);
       },
       "0 operational", "0 operational"},
  };

  MeetExceptionBeforeTheLimit();
  {
    DescriptorSqueeze squeeze;
    ASSERT_TRUE(squeeze.Holds()) << "the descriptor limit could not be reached";
    for (const Case& c : cases) {
      EXPECT_EQ(Outcome(c.attempt), c.atLimit) << c.what << ", at the limit";
    }
    EXPECT_TRUE(squeeze.Holds()) << "a failed attempt freed a descriptor it did not own";
  }
  // No connection was made at the limit, so nothing may be left over on either side.
  EXPECT_EQ(OpenDescriptors(), openBefore);
  EXPECT_FALSE(fresh->cmdSocket.valid());

  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.attempt), c.afterwards) << c.what << ", descriptors free again";
  }
  fresh->DisconnectUser();
  EXPECT_EQ(SettleDescriptors(openBefore, 5s), openBefore);
}

// One of the simulator's listening services.
struct Service {
  const char* name;
  int (sim::Simulator::*port)() const;
  std::size_t (sim::Simulator::*accepted)() const;
  std::string_view request;
  std::string_view answerHolds;
};

void PrintTo(const Service& service, std::ostream* out) {
  *out << service.name;
}

const Service kServices[] = {
    {"command", &sim::Simulator::CommandPort, &sim::Simulator::CommandConnections, "status\n",
     kCameraPrompt},
    {"configuration", &sim::Simulator::ConfigPort, &sim::Simulator::ConfigConnections,
     kivex::zembo::kHandshakeRequest1, kivex::zembo::kHandshakeAnswer1},
    {"sensor", &sim::Simulator::SensorPort, &sim::Simulator::SensorConnections, "data\n",
     "Chip Name: sht4x"},
};

class AcceptorOutOfDescriptors : public SimulatorTest,
                                 public ::testing::WithParamInterface<Service> {};

// A client connection completes in the kernel's backlog, but the service cannot take it while
// the process is at its limit: the acceptor must wait (little CPU, few attempts), stay alive,
// and serve that very connection once descriptors are free.
TEST_P(AcceptorOutOfDescriptors, WaitsWithoutSpinningAndServesOnceFreed) {
  const Service& service = GetParam();
  const int port = (sim.get()->*service.port)();
  const auto accepted = [&] { return (sim.get()->*service.accepted)(); };
  const std::size_t acceptedBefore = accepted();
  const std::size_t openBefore = OpenDescriptors();
  const hc::LogCapture warnings("zembo.sim", log4cplus::WARN_LOG_LEVEL);
  const std::string_view tooMany = std::strerror(EMFILE);
  // A log record through the capture's sink before the limit, for the sanitizer's sake (see
  // MeetExceptionBeforeTheLimit): the acceptor's warnings pass that sink at the limit.
  TCR_WARN(log4cplus::Logger::getInstance("zembo.sim"), "the process goes to its descriptor limit");

  DescriptorSqueeze squeeze;
  ASSERT_TRUE(squeeze.Holds()) << "the descriptor limit could not be reached";
  squeeze.Free(1);  // room for the client's end only, none for the service's
  io::UniqueFd client = io::ConnectTcp("127.0.0.1", port);
  ASSERT_EQ(io::SendAll(client.get(), service.request, nullptr, 2s), io::IoStatus::Ok);

  // A spinning acceptor burns most of a CPU here; a waiting one a few milliseconds.
  constexpr auto kStarved = 1500ms;
  const auto cpuBefore = ProcessCpuTime();
  const io::Received starved = io::ReceiveUntil(client.get(), service.answerHolds, kStarved);
  const auto cpuSpent = ProcessCpuTime() - cpuBefore;
  EXPECT_EQ(starved.status, io::IoStatus::TimedOut) << "answered at the limit: " << starved.data;
  EXPECT_EQ(accepted(), acceptedBefore);
  const std::size_t failedAccepts = warnings.Count(log4cplus::WARN_LOG_LEVEL, tooMany);
  EXPECT_GE(failedAccepts, 1u) << "the acceptor never met the limit";
  EXPECT_LE(failedAccepts, 150u) << "more than one accept attempt per 10 ms";
  EXPECT_LT(cpuSpent, 300ms) << "CPU time of the process while the acceptor could not accept";

  squeeze.Release();
  const io::Received served = io::ReceiveUntil(client.get(), service.answerHolds, 10s);
  EXPECT_EQ(served.status, io::IoStatus::Ok) << "not served after the limit: " << served.data;
  EXPECT_EQ(accepted(), acceptedBefore + 1);
  client.reset();
  EXPECT_EQ(SettleDescriptors(openBefore, 5s), openBefore);
}

INSTANTIATE_TEST_SUITE_P(Services, AcceptorOutOfDescriptors, ::testing::ValuesIn(kServices),
                         [](const ::testing::TestParamInfo<Service>& paramInfo) {
                           return std::string(paramInfo.param.name);
                         });

}  // namespace
}  // namespace kivex::zembo::test
