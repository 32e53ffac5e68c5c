// The adapter's hooks called from several framework threads at once against the simulated box:
// every reply reaches the thread that asked for it, the box only ever sees whole command lines,
// frames keep coherent metadata while the window and the exposure time change, and the adapter
// comes through a reconnect, a stall, a change of device address and its own destruction in the
// middle of the traffic. Built and run under ThreadSanitizer by tools/tsan.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hvl/tcr/common/application.h"
#include "hvl/tcr/common/comAdptSim.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/setup.h"
#include "kivex/zembo/execAdptZembo.h"
#include "support/boxFixture.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Rounds of each worker; every loop also ends at kDeadline, which the test then reports.
constexpr int kRounds = 25;
constexpr auto kDeadline = 90s;
constexpr int kWorkers = 4;

// A small detector keeps the stream light on a loaded machine; one camera unit per pixel, so
// the delivered window is the requested one.
constexpr int kDetectorWidth = 160;
constexpr int kDetectorHeight = 128;

// The two windows the setup thread alternates between, and the window-start metadata each gives.
const std::vector<std::pair<std::string, std::string>> kFullWindow = {
    {"dcs.expo.win_width", "160"},
    {"dcs.expo.win_height", "128"},
    {"dcs.expo.win_start_x", "1"},
    {"dcs.expo.win_start_y", "1"}};
const std::vector<std::pair<std::string, std::string>> kCroppedWindow = {
    {"dcs.expo.win_width", "80"},
    {"dcs.expo.win_height", "64"},
    {"dcs.expo.win_start_x", "41"},
    {"dcs.expo.win_start_y", "33"}};
const std::set<std::pair<std::string, std::string>> kWindowStarts = {{"1", "1"}, {"41", "33"}};
// Exposure times the setup thread writes, and their metadata text.
const std::pair<const char*, const char*> kExposures[] = {{"0.01", "0.010000"},
                                                          {"0.02", "0.020000"}};

// One special command per worker, with the camera's answer that tells it from the others.
struct SpecialCommand {
  const char* command;
  const char* arguments;
  const char* line;    // what the box receives
  const char* answer;  // what only this command is answered with
};
constexpr SpecialCommand kSpecials[kWorkers] = {
    {"exec", "ptvib start", "exec ptvib start", "ptvib started"},
    {"exec", "ptvib stop", "exec ptvib stop", "ptvib stopped"},
    {"continue", "", "continue", "resumed"},
    {"exec", "redovacuum", "exec redovacuum", "redovacuum done"},
};

std::string Tag(int worker) {
  return "tag" + std::to_string(worker);
}
std::string TagValue(int worker, int round) {
  return "w" + std::to_string(worker) + "r" + std::to_string(round);
}
// The read line of a worker's tag: the name and the parameter's current value text.
std::string ReadLine(int worker) {
  return Tag(worker) + " ?";
}

std::string Meta(const hc::DataFrame& frame, const std::string& name) {
  const hc::Parameter* entry = frame.FindMetaData(name);
  return entry == nullptr ? "<none>" : entry->GetValue();
}

// What went wrong on any thread, reported by the test's own thread.
class Failures {
 public:
  void Add(std::string text) {
    const std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
  }
  std::vector<std::string> Take() {
    const std::lock_guard lock(mutex);
    return std::move(texts);
  }

 private:
  std::mutex mutex;
  std::vector<std::string> texts;
};

// The adapter as a test drives it, with a way to lose the command channel as if the box had
// dropped it: under the exchange lock, so that no exchange is cut in half.
class Adapter : public Probe {
 public:
  void DropChannel() {
    const std::lock_guard lock(cmdMutex);
    if (cmdSocket) {
      ::shutdown(cmdSocket.get(), SHUT_RDWR);
    }
  }
};

// The registered adapter of the application, so that special commands reach it through the
// execution adapter as the framework passes them, connected to the simulator and acquiring.
class Concurrency : public SimulatorTest {
 protected:
  ::zembo::sim::SimulatorOptions Options() override {
    ::zembo::sim::SimulatorOptions options;
    options.detectorWidth = options.cameraColumns = kDetectorWidth;
    options.detectorHeight = options.cameraRows = kDetectorHeight;
    return options;
  }

  void SetUp() override {
    SimulatorTest::SetUp();
    hc::Setup::Instance().ClearStaging();
    auto& app = hc::Application::Instance();
    app.RegisterComAdapters(Adapter{}, hc::ComAdptSim{});
    app.RegisterExecAdapter(ExecAdptZembo{});
    registered = dynamic_cast<Adapter*>(app.GetComAdapter());
    ASSERT_NE(registered, nullptr);
    registered->SetDeviceAddressUser("127.0.0.1:" + std::to_string(sim->CommandPort()));
    registered->InitialiseUser();
    registered->AutoConnect(5, 10.0);
    registered->WriteUser(hc::Parameter("dcs.expo.time", kExposures[0].first, "fps"));
    registered->StartUser();
    sim->ClearCommandLog();
  }

  void TearDown() override {
    hc::Application::Instance().ReleaseAdapters();
    hc::Setup::Instance().ClearStaging();
    SimulatorTest::TearDown();
  }

  void SetCommandFaults(const ::zembo::sim::CommandFaults& faults) {
    auto all = sim->GetFaults();
    all.command = faults;
    sim->SetFaults(all);
  }

  // Waits until the box has received at least `count` command lines; false after `limit`.
  bool AwaitCommandLines(std::size_t count, std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (sim->CommandLog().size() < count) {
      if (Clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // One worker: for each round it writes its own tag, reads it back, checks the status and
  // runs its special command. A reply that reached the wrong thread shows as another worker's
  // tag, value or answer.
  void Work(int worker, Clock::time_point deadline) {
    const SpecialCommand& special = kSpecials[worker];
    for (int round = 0; round < kRounds || keepWorking.load(); ++round) {
      roundsStarted[worker] = round + 1;
      if (Clock::now() >= deadline) {
        failures.Add("worker " + std::to_string(worker) + " ran out of time in round " +
                     std::to_string(round));
        return;
      }
      try {
        const std::string value = TagValue(worker, round);
        registered->WriteUser(hc::Parameter(Tag(worker), value, Tag(worker)));
        hc::Parameter read(Tag(worker), "?", Tag(worker));
        registered->ReadUser(Tag(worker), read);
        if (read.GetValue() != value) {
          failures.Add("worker " + std::to_string(worker) + " read '" + read.GetValue() +
                       "' instead of '" + value + "'");
        }
        hc::HwStatus status = hc::HwStatus::Warning;
        std::string message = "untouched";
        registered->CheckStatusUser(status, message);
        bool connected = false;
        registered->CheckConnectionUser(connected);
        if (status != hc::HwStatus::Warning || message != "untouched") {
          failures.Add("status check changed its arguments");
        }
        const std::string answer =
            hc::Application::Instance().GetExecAdapter()->Logic(special.command, special.arguments);
        if (answer.find(special.answer) != 0) {
          failures.Add("worker " + std::to_string(worker) + " got '" + answer + "' for '" +
                       special.line + "'");
        }
      } catch (const std::exception& e) {
        failures.Add("worker " + std::to_string(worker) + " raised: " + e.what());
      }
    }
  }

  // Receives frames until told to stop, checking each return's metadata against what the
  // setup thread can have written. A stopped acquisition is waited out, or restarted when
  // `restart` is set (a reconnect stops it for good).
  void ReceiveFrames(std::stop_token stop, bool restart) {
    hc::DataFrame frame;
    while (!stop.stop_requested()) {
      bool received = false;
      bool timedout = false;
      try {
        registered->ReceiveUser(frame, received, 0.05, timedout);
      } catch (const hc::Exception& e) {
        if (e.Message() != "No acquisition running") {
          failures.Add(std::string("frame reception raised: ") + e.Message());
          return;
        }
        ++stoppedReceives;
        if (!restart) {
          std::this_thread::sleep_for(1ms);  // the setup thread restarts it
          continue;
        }
        try {
          registered->StartUser();
        } catch (const std::exception& restartError) {
          failures.Add(std::string("restarting the acquisition raised: ") + restartError.what());
          return;
        }
        continue;
      }
      frames += received ? 1 : 0;
      const std::string exposure = Meta(frame, "MetaExpoTime");
      if (exposure != kExposures[0].second && exposure != kExposures[1].second) {
        failures.Add("frame exposure time " + exposure);
      }
      const std::pair start{Meta(frame, "MetaExpoWinStartX"), Meta(frame, "MetaExpoWinStartY")};
      if (!kWindowStarts.contains(start)) {
        failures.Add("frame window start " + start.first + "," + start.second);
      }
    }
  }

  // Alternates the cropped and the full window through setups, then a cropping write that
  // turns cropping off, and the exposure time between its two values.
  void ChangeWindows(Clock::time_point deadline) {
    auto& setup = hc::Setup::Instance();
    for (int round = 0; round < kRounds; ++round) {
      if (Clock::now() >= deadline) {
        failures.Add("the setup thread ran out of time in round " + std::to_string(round));
        return;
      }
      try {
        setup.ClearStaging();
        for (const auto& [key, value] : round % 2 == 0 ? kCroppedWindow : kFullWindow) {
          setup.Stage(key, value);
        }
        registered->HandleSetupUser();
        if (round % 3 == 2) {
          registered->WriteUser(hc::Parameter("dcs.cred.cropping", "off", "cropping"));
        }
        registered->WriteUser(hc::Parameter("dcs.expo.time", kExposures[round % 2].first, "fps"));
      } catch (const std::exception& e) {
        failures.Add(std::string("window change raised: ") + e.what());
      }
    }
  }

  // The workers, with the frame thread when `acquire` (it restarts the acquisition that the
  // reconnect stops) and the setup thread when `changeWindows`, while the channel is dropped a
  // third of the way in and the box then stalls every reply for a while, well inside the
  // receive timeout.
  void RunThroughReconnectAndStall(bool acquire, bool changeWindows) {
    if (!acquire) {
      registered->StopUser();
    }
    const auto deadline = Clock::now() + kDeadline;
    {
      std::jthread frameThread;
      if (acquire) {
        frameThread = std::jthread([&](std::stop_token stop) { ReceiveFrames(stop, true); });
      }
      std::vector<std::jthread> threads;
      // The workers go on past their rounds until the reconnect and the stall have been seen
      // (a loaded machine could otherwise let them finish first); released before they are
      // joined, however this block ends.
      keepWorking = true;
      const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> release(
          &keepWorking, [](std::atomic<bool>* flag) { *flag = false; });
      if (changeWindows) {
        threads.emplace_back([&] { ChangeWindows(deadline); });
      }
      for (int worker = 0; worker < kWorkers; ++worker) {
        threads.emplace_back([&, worker] { Work(worker, deadline); });
      }
      // Some thread's next send finds a broken pipe and reconnects while the others wait.
      ASSERT_TRUE(AwaitCommandLines(kWorkers * kRounds));
      registered->DropChannel();
      const auto reconnected = Clock::now() + 30s;
      while (sim->CommandConnections() < 2 && Clock::now() < reconnected) {
        std::this_thread::sleep_for(2ms);
      }
      ASSERT_GE(sim->CommandConnections(), 2u);
      const std::size_t before = sim->CommandLog().size();
      ::zembo::sim::CommandFaults stall;
      stall.replyDelay = 100ms;
      SetCommandFaults(stall);
      const bool stalled = AwaitCommandLines(before + 12);
      SetCommandFaults({});
      EXPECT_TRUE(stalled);
      keepWorking = false;
      threads.clear();
    }
    ExpectNoFailures();
    ExpectWholeLines(sim->CommandLog());
    if (acquire) {
      EXPECT_GT(stoppedReceives.load(), 0) << "the reconnect did not stop the acquisition";
      EXPECT_GT(frames.load(), 0);
    }
    if (changeWindows) {
      ExpectLastWindowDelivered();
    }
  }

  // The setup thread's last round set the cropped window: the camera and the tables hold it,
  // whatever the reconnects and the other threads did in between.
  void ExpectLastWindowDelivered() {
    static_assert(kRounds % 2 == 1 && (kRounds - 1) % 3 != 2, "the last round crops");
    const auto camera = sim->Camera();
    EXPECT_TRUE(camera.cropping);
    EXPECT_EQ(camera.frameWidth, 80);
    EXPECT_EQ(camera.frameHeight, 64);
    EXPECT_EQ(registered->windowRoiList[0], (ComAdptZembo::ROI{41, 33, 80, 64}));
  }

  // Every line the box received is one whole command that some thread sent.
  void ExpectWholeLines(const std::vector<std::string>& log) {
    std::set<std::string> allowed = {"status",
                                     "set standby off",
                                     "set cropping on",
                                     "set cropping off",
                                     "set cropping columns 41-120",
                                     "set cropping rows 33-96",
                                     "set fps 100.000000",
                                     "set fps 50.000000"};
    for (int worker = 0; worker < kWorkers; ++worker) {
      allowed.insert(ReadLine(worker));
      allowed.insert(kSpecials[worker].line);
      for (int round = 0; round < std::max(kRounds, roundsStarted[worker].load()); ++round) {
        allowed.insert("set " + Tag(worker) + " " + TagValue(worker, round));
      }
    }
    for (const std::string& line : log) {
      EXPECT_TRUE(allowed.contains(line)) << "the box received '" << line << "'";
    }
  }

  void ExpectNoFailures() {
    for (const std::string& failure : failures.Take()) {
      ADD_FAILURE() << failure;
    }
  }

  Adapter* registered = nullptr;
  Failures failures;
  std::atomic<int> frames{0};
  std::atomic<int> stoppedReceives{0};
  // Set while the workers should go on beyond their rounds; how many each has begun.
  std::atomic<bool> keepWorking{false};
  std::array<std::atomic<int>, kWorkers> roundsStarted{};
};

std::size_t Count(const std::vector<std::string>& log, const std::string& line) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

TEST_F(Concurrency, ExchangesFramesAndWindowChangesRunTogether) {
  const auto deadline = Clock::now() + kDeadline;
  {
    std::jthread frameThread([&](std::stop_token stop) { ReceiveFrames(stop, false); });
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { ChangeWindows(deadline); });
    for (int worker = 0; worker < kWorkers; ++worker) {
      threads.emplace_back([&, worker] { Work(worker, deadline); });
    }
    threads.clear();  // joins the workers and the setup thread; then the frame thread stops
  }
  ExpectNoFailures();
  EXPECT_GT(frames.load(), 0);
  const auto log = sim->CommandLog();
  ExpectWholeLines(log);
  // Nothing reconnected, so each exchange reached the box exactly once.
  EXPECT_EQ(sim->CommandConnections(), 1u);
  for (int worker = 0; worker < kWorkers; ++worker) {
    EXPECT_EQ(Count(log, ReadLine(worker)), std::size_t{kRounds}) << worker;
    EXPECT_EQ(Count(log, kSpecials[worker].line), std::size_t{kRounds}) << worker;
  }
  ExpectLastWindowDelivered();
}

TEST_F(Concurrency, RepliesFindTheirCallersAcrossAReconnectAndAStall) {
  RunThroughReconnectAndStall(true, false);
}

// With no acquisition running, the reconnect's stream programming reads the ROI tables while
// setups write them.
TEST_F(Concurrency, WindowChangesAcrossAReconnectAndAStall) {
  RunThroughReconnectAndStall(false, true);
}

TEST_F(Concurrency, WindowChangesWhileAcquiringAcrossAReconnect) {
  RunThroughReconnectAndStall(true, true);
}

// The owner of the adapter drops it while another thread is inside an exchange. A hook touches
// the adapter after its exchange too (it stores the reply in the parameter, logs through the
// object), so no destructor could make that safe by waiting on the command lock: the adapter
// must outlive every hook that runs on it. Shared ownership gives exactly that: the thread in
// the exchange keeps its reference, and the last one gone destroys the adapter, after the
// exchange, on that thread.
TEST_F(Concurrency, AdapterGoesOnlyAfterTheExchangeOfAnotherThread) {
  struct Watched : Adapter {
    ~Watched() override { *destroyedOn = std::this_thread::get_id(); }
    std::thread::id* destroyedOn = nullptr;
  };
  std::thread::id destroyedOn;
  auto owner = std::make_shared<Watched>();
  owner->destroyedOn = &destroyedOn;
  owner->SetDeviceAddressUser("127.0.0.1:" + std::to_string(sim->CommandPort()));
  owner->InitialiseUser();
  owner->AutoConnect(5, 10.0);
  const std::weak_ptr<Watched> watch = owner;
  sim->ClearCommandLog();
  ::zembo::sim::CommandFaults stall;
  stall.replyDelay = 300ms;
  SetCommandFaults(stall);

  std::string value;
  std::thread::id exchangeThread;
  std::jthread exchange([&, keep = std::shared_ptr<Watched>(owner)]() mutable {
    exchangeThread = std::this_thread::get_id();
    hc::Parameter gain("gain", "?", "gain");
    keep->ReadUser("gain", gain);
    value = gain.GetValue();
    keep.reset();
  });
  ASSERT_TRUE(AwaitCommandLines(1));  // the exchange is waiting for its stalled reply
  owner.reset();
  SetCommandFaults({});
  exchange.join();

  EXPECT_EQ(value, "1");
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(destroyedOn, exchangeThread);
  // The destructor's return to the full window follows the exchange, both whole.
  const auto log = sim->CommandLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "gain ?");
  EXPECT_EQ(log[1], "set cropping off");
}

// The device address is given again while other threads read the sensor values: each read
// talks to one whole sensor client, the old or the new one (both name the simulator here).
TEST_F(Concurrency, SensorReadsWhileTheDeviceAddressIsGivenAgain) {
  const auto deadline = Clock::now() + kDeadline;
  const std::string address = "127.0.0.1:" + std::to_string(sim->CommandPort());
  const std::pair<const char*, const char*> keys[] = {
      {"dcs.cred.zembo.humidity", "41.20"},
      {"dcs.cred.zembo.main.board.temperature", "23.46"},
  };
  std::vector<std::jthread> threads;
  for (const auto& [key, expected] : keys) {
    threads.emplace_back([&, key, expected] {
      for (int round = 0; round < kRounds && Clock::now() < deadline; ++round) {
        hc::Parameter reading(key, "", "");
        registered->ReadUser(key, reading);
        if (reading.GetValue() != expected) {
          failures.Add(std::string(key) + " read '" + reading.GetValue() + "'");
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds && Clock::now() < deadline; ++round) {
      registered->SetDeviceAddressUser(address);
    }
  });
  threads.clear();
  ExpectNoFailures();
  EXPECT_EQ(registered->sensorClient.GetHost(), "127.0.0.1");
}

}  // namespace
}  // namespace kivex::zembo::test
