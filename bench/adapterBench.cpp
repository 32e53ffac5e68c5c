// What a user waits for, measured through the camera adapter against the in-process box
// simulator on loopback, each beside a bare client that does the same exchanges with the same
// peer in the same run: a command round trip (one thread and four at once), a configuration
// pass of the streaming unit and of the timing unit, a window change up to the first frame of
// the new size, and a connect from cold.
//
//   adapterBench [--reps N] [--exchanges N] [--batches N] [--passes N] [--period S]
//                [--cpu N] [--only connect|commands|config|window]
//
// --cpu N puts every thread, the simulator's included, on CPU N: client and box then hand over
// by a context switch, not by waking an idle CPU, whose latency (tens of microseconds on a
// virtual machine, and only some of the time) would otherwise decide the figures.
//
// Ours and the bare client take turns call by call (a connect or a window change: repetition
// by repetition), so that load from elsewhere on the machine hits both alike; a repetition's
// figure is the median of its calls, and each figure printed is the median of the repetitions
// with their minimum and maximum. Lines beginning "ROW|" are the
// table that bench/run prints: figure|unit|ours median|min|max|bare median|min|max|ratio|
// target|verdict. Everything else is detail for a reader.

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/parameter.h"
#include "hvl/tcr/common/setup.h"
#include "hvl/tcr/common/types.h"
#include "kivex/zembo/comAdptZembo.h"
#include "kivex/zembo/wire/commandProtocol.h"
#include "kivex/zembo/wire/registerFrame.h"
#include "support/boxConfig.h"
#include "support/loopbackUdp.h"
#include "zembo/io/uniqueFd.h"
#include "zembo/sim/simulator.h"

namespace {

namespace hc = hvl::tcr::common;
using Clock = std::chrono::steady_clock;
using kivex::zembo::RegisterWrite;
using kivex::zembo::test::ConnectLoopbackTcp;
using kivex::zembo::test::FreeLoopbackUdpPort;
using ::zembo::io::UniqueFd;

constexpr const char* kHost = "127.0.0.1";
constexpr int kThreads = 4;
constexpr int kWidth = kivex::zembo::test::kBoxWidth;
constexpr int kHeight = kivex::zembo::test::kBoxHeight;
constexpr int kWindowWidth = 200;  // two regions of 100 x 50 side by side
constexpr double kCommandTarget = 1.2;
constexpr double kConfigTarget = 1.2;
constexpr double kWindowTarget = 1.5;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// ---- Figures -------------------------------------------------------------------------------

struct Series {
  std::vector<double> values;

  void Add(double v) { values.push_back(v); }
  bool Empty() const { return values.empty(); }
  double Median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double Min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double Max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
};

// One table row: a cost of ours beside the bare one; lower is better. A target of 0 = none.
void PrintRow(const std::string& figure, const char* unit, const Series& ours, const Series& bare,
              double target) {
  const bool hasBare = !bare.Empty() && bare.Median() > 0;
  const double ratio = hasBare ? ours.Median() / bare.Median() : 0.0;
  std::string targetText = "-";
  std::string verdict = "-";
  if (target > 0 && hasBare) {
    char text[32];
    std::snprintf(text, sizeof text, "<= %.1f x", target);
    targetText = text;
    verdict = ratio <= target ? "pass" : "MISS";
  }
  auto number = [](double v, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  const std::string none = "-";
  std::printf(
      "ROW|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n", figure.c_str(), unit,
      number(ours.Median(), "%.1f").c_str(), number(ours.Min(), "%.1f").c_str(),
      number(ours.Max(), "%.1f").c_str(), (hasBare ? number(bare.Median(), "%.1f") : none).c_str(),
      (hasBare ? number(bare.Min(), "%.1f") : none).c_str(),
      (hasBare ? number(bare.Max(), "%.1f") : none).c_str(),
      (hasBare ? number(ratio, "%.2f") : none).c_str(), targetText.c_str(), verdict.c_str());
  std::fflush(stdout);
}

void PrintDetail(const std::string& name, const Series& s, const char* unit) {
  std::printf("  %-44s median %9.1f  min %9.1f  max %9.1f %s  (%zu reps)\n", name.c_str(),
              s.Median(), s.Min(), s.Max(), unit, s.values.size());
}

// ---- The bare client -----------------------------------------------------------------------
// Blocking sockets, one send per message and receives until the answer is in: the least a
// client of the box can do for the same exchange.

// The same bound on every wait as the adapter's.
constexpr std::chrono::milliseconds kBareWait{3000};

void BareSend(int fd, std::string_view bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("bare client send failed");
  }
}

// Receives until `done` holds for what came; throws on close, error or timeout.
template <typename Done>
void BareReceive(int fd, Done done) {
  char buffer[1024];
  std::size_t received = 0;
  while (!done(std::string_view(buffer, received))) {
    if (received == sizeof buffer) {
      throw std::runtime_error("bare client: answer too long");
    }
    const ssize_t n = ::recv(fd, buffer + received, sizeof buffer - received, 0);
    if (n <= 0) {
      throw std::runtime_error("bare client: no answer");
    }
    received += static_cast<std::size_t>(n);
  }
}

void BareExchange(int fd, const std::string& line) {
  BareSend(fd, line);
  BareReceive(fd, [](std::string_view text) {
    const auto at = text.find(kivex::zembo::kCameraPrompt);
    return at != std::string_view::npos && at > 0;
  });
}

void BareHandshake(int fd) {
  const std::pair<std::string_view, std::string_view> steps[] = {
      {kivex::zembo::kHandshakeRequest1, kivex::zembo::kHandshakeAnswer1},
      {kivex::zembo::kHandshakeRequest2, kivex::zembo::kHandshakeAnswer2}};
  for (const auto& [request, answer] : steps) {
    BareSend(fd, request);
    BareReceive(fd, [answer](std::string_view text) {
      return text.find(answer) != std::string_view::npos;
    });
  }
}

void BareWrite(int fd, const RegisterWrite& write) {
  const auto frame = kivex::zembo::EncodeRegisterWrite(write.address, write.value);
  BareSend(fd, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  char ack[1024];
  if (::recv(fd, ack, sizeof ack, 0) <= 0) {
    throw std::runtime_error("bare client: register write not acknowledged");
  }
}

// One configuration pass: connect, handshake, the writes, close.
void BarePass(int port, std::span<const RegisterWrite> writes) {
  const UniqueFd fd = ConnectLoopbackTcp(port, kBareWait);
  BareHandshake(fd.get());
  for (const RegisterWrite& write : writes) {
    BareWrite(fd.get(), write);
  }
}

std::string Line(const std::string& command) {
  return command + "\n";
}

// ---- The adapter under test ----------------------------------------------------------------

// Times the hooks that a window change passes through, without touching what they do: the
// stream stop and restart are virtual hooks, and the read of "MtuSize" after the stream pass is
// the first device property read once the streaming unit is programmed.
class BenchAdapter : public kivex::zembo::ComAdptZembo {
 public:
  struct Marks {
    std::optional<Clock::time_point> stopEnter, stopExit, packetSizeRead, startEnter, startExit;
  };

  /// The command channel, for a bare exchange on the same connection (and so the same
  /// simulator thread) as the adapter's own.
  int CommandSocket() const { return cmdSocket.get(); }

  void Arm() {
    marks = Marks{};
    armed = true;
  }
  Marks Disarm() {
    armed = false;
    return marks;
  }

  void StopUser() override {
    Mark(marks.stopEnter, !marks.stopEnter);
    ComAdptZembo::StopUser();
    Mark(marks.stopExit, !marks.stopExit);
  }
  void StartUser() override {
    Mark(marks.startEnter, !marks.startEnter);
    ComAdptZembo::StartUser();
    Mark(marks.startExit, !marks.startExit);
  }
  bool HasDevicePropertyUser(const std::string& name, std::string& value) override {
    Mark(marks.packetSizeRead, name == "MtuSize" && marks.stopExit && !marks.packetSizeRead);
    return ComAdptZembo::HasDevicePropertyUser(name, value);
  }

 private:
  void Mark(std::optional<Clock::time_point>& at, bool when) {
    if (armed && when) {
      at = Clock::now();
    }
  }

  bool armed = false;
  Marks marks;
};

// Notes when the stream receiver has bound its socket: the receiver's start, which follows the
// timing unit's programming inside StartUser.
class BindMarker : public log4cplus::Appender {
 public:
  ~BindMarker() override { destructorImpl(); }
  void close() override {}

  void Clear() {
    std::lock_guard lock(mutex);
    bound.reset();
  }
  std::optional<Clock::time_point> Bound() const {
    std::lock_guard lock(mutex);
    return bound;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    const auto now = Clock::now();
    if (event.getMessage().find("receiver bound") != std::string::npos) {
      std::lock_guard lock(mutex);
      if (!bound) {
        bound = now;
      }
    }
  }

 private:
  mutable std::mutex mutex;
  std::optional<Clock::time_point> bound;
};

std::unique_ptr<BenchAdapter> MakeAdapter(const zembo::sim::Simulator& sim, int streamPort) {
  kivex::zembo::test::ConfigureBox(kivex::zembo::test::BoxFor(sim, streamPort));
  auto adapter = std::make_unique<BenchAdapter>();
  adapter->SetDeviceAddressUser(std::string(kHost) + ":" + std::to_string(sim.CommandPort()));
  adapter->InitialiseUser();
  return adapter;
}

// Runs `first` and `second` in an order that alternates with the repetition.
void Alternate(int rep, const std::function<void()>& first, const std::function<void()>& second) {
  if (rep % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

// Times `ours` and `bare` call by call, alternating, `calls` times each per repetition; a
// repetition's figure is the median of its calls (each call returns its own duration in us), so
// that a call the scheduler held back does not stand for the rest.
void Paired(int reps, int calls, const std::function<double()>& ours,
            const std::function<double()>& bare, Series& oursOut, Series& bareOut) {
  for (int rep = 0; rep < reps; ++rep) {
    Series oursRep, bareRep;
    for (int call = 0; call < calls; ++call) {
      Alternate(
          call + rep, [&] { oursRep.Add(ours()); }, [&] { bareRep.Add(bare()); });
    }
    oursOut.Add(oursRep.Median());
    bareOut.Add(bareRep.Median());
  }
}

// The duration of `run` in microseconds.
double Timed(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return Micros(Clock::now() - start);
}

struct Options {
  int reps = 11;
  int exchanges = 200;  // single-thread exchanges per repetition
  int batches = 5;      // four-thread batches per repetition
  int passes = 8;       // configuration passes per repetition
  double period = 0.002;
  int cpu = -1;  // pin every thread to this CPU; -1 = let the scheduler place them
  std::string only;
  bool Wants(const char* name) const { return only.empty() || only == name; }
};

// ---- Connect -------------------------------------------------------------------------------

void BenchConnect(const Options& options, zembo::sim::Simulator& sim, int streamPort) {
  std::printf(
      "Connect from cold: a new adapter, initialised, then AutoConnect(5, 10.0) with the "
      "camera in standby\n");
  // Puts the camera back to standby.
  const UniqueFd control = ConnectLoopbackTcp(sim.CommandPort(), kBareWait);
  std::vector<RegisterWrite> streamPass;
  auto connect = [&] {
    BareExchange(control.get(), Line("set standby on"));
    auto adapter = MakeAdapter(sim, streamPort);
    sim.ClearRegisterLog();
    const double took = Timed([&] { adapter->AutoConnect(5, 10.0); });
    streamPass = sim.RegisterLog();
    return took;  // the adapter's destructor, which returns to the full frame, is not timed
  };
  auto bare = [&] {
    BareExchange(control.get(), Line("set standby on"));
    return Timed([&] {
      BarePass(sim.ConfigPort(), streamPass);
      const UniqueFd channel = ConnectLoopbackTcp(sim.CommandPort(), kBareWait);
      BareExchange(channel.get(), Line("status"));
      BareExchange(channel.get(), Line("set standby off"));
    });
  };
  Series first;
  first.Add(connect());  // the first connect of the process also pays one-time set-ups
  if (streamPass.size() != 16) {
    throw std::runtime_error("connect wrote " + std::to_string(streamPass.size()) +
                             " registers, not 16");
  }
  Series ours, bareSeries;
  Paired(options.reps, 1, connect, bare, ours, bareSeries);
  PrintDetail("first connect of the process", first, "us");
  PrintDetail("adapter AutoConnect", ours, "us");
  PrintDetail("bare: stream pass, connect, status, standby off", bareSeries, "us");
  PrintRow("Connect from cold (AutoConnect)", "us", ours, bareSeries, 0);
}

// ---- Command exchange ----------------------------------------------------------------------

void BenchCommands(const Options& options, BenchAdapter& adapter) {
  constexpr int kPerThread = 100;
  std::printf(
      "Command exchange: \"status\" answered by the simulated camera; one thread: median "
      "of %d exchanges per repetition; four threads: median of %d batches of %d "
      "exchanges (wall time / exchange)\n",
      options.exchanges, options.batches, kThreads * kPerThread);
  // The bare exchanges go over the adapter's own channel: the same connection, served by the
  // same simulator thread, wherever the scheduler has put it.
  const int bareChannel = adapter.CommandSocket();
  std::mutex bareMutex;  // four bare threads share the channel, as the adapter's do
  std::atomic<int> failures{0};
  auto oursOne = [&] {
    std::string reply;
    if (adapter.SendCmd("status", reply) != 0) {
      ++failures;
    }
  };
  auto bareOne = [&] {
    std::lock_guard lock(bareMutex);
    BareExchange(bareChannel, Line("status"));
  };
  auto inThreads = [&](const std::function<void()>& exchange) {
    return Timed([&] {
             std::vector<std::jthread> threads;
             for (int t = 0; t < kThreads; ++t) {
               threads.emplace_back([&] {
                 for (int i = 0; i < kPerThread; ++i) {
                   exchange();
                 }
               });
             }
           }) /
           (kThreads * kPerThread);
  };
  for (int i = 0; i < 50; ++i) {  // warm both paths up
    oursOne();
    bareOne();
  }
  Series ours, bare, ours4, bare4;
  Paired(
      options.reps, options.exchanges, [&] { return Timed(oursOne); },
      [&] { return Timed(bareOne); }, ours, bare);
  Paired(
      options.reps, options.batches, [&] { return inThreads(oursOne); },
      [&] { return inThreads(bareOne); }, ours4, bare4);
  if (failures > 0) {
    std::printf("  %d adapter exchanges failed\n", failures.load());
  }
  PrintDetail("adapter SendCmd, one thread", ours, "us");
  PrintDetail("bare exchange, one thread", bare, "us");
  PrintDetail("adapter SendCmd, four threads (wall / exchange)", ours4, "us");
  PrintDetail("bare, four threads on one channel (wall / exchange)", bare4, "us");
  PrintRow("Command round trip (SendCmd \"status\")", "us", ours, bare, kCommandTarget);
  PrintRow("Command round trip, 4 threads at once", "us", ours4, bare4, kCommandTarget);
}

// ---- Configuration passes ------------------------------------------------------------------

void BenchConfiguration(const Options& options, BenchAdapter& adapter, zembo::sim::Simulator& sim) {
  std::printf(
      "Configuration passes: median of %d passes per repetition; the timing unit "
      "disabled during the stream passes and the stream during the timing passes, so "
      "no frame is sent\n",
      options.passes);
  // The writes to repeat bare are the adapter's own, as the simulator logged them.
  sim.ClearRegisterLog();
  if (adapter.ConfigureVREX() != 0) {
    throw std::runtime_error("stream pass not acknowledged");
  }
  const std::vector<RegisterWrite> streamPass = sim.RegisterLog();
  Series oursStream, bareStream, oursTiming, bareTiming;
  Paired(
      options.reps, options.passes, [&] { return Timed([&] { adapter.ConfigureVREX(); }); },
      [&] { return Timed([&] { BarePass(sim.ConfigPort(), streamPass); }); }, oursStream,
      bareStream);

  BarePass(sim.ConfigPort(), std::vector<RegisterWrite>{{0x000C, 1}});  // stream off
  sim.ClearRegisterLog();
  adapter.ConfigureTSU(0.0, options.period);
  const std::vector<RegisterWrite> timingPasses = sim.RegisterLog();
  if (streamPass.size() != 16 || timingPasses.size() != 18) {
    throw std::runtime_error("unexpected register writes: " + std::to_string(streamPass.size()) +
                             " and " + std::to_string(timingPasses.size()));
  }
  const std::span<const RegisterWrite> timing(timingPasses);
  Paired(
      options.reps, options.passes,
      [&] { return Timed([&] { adapter.ConfigureTSU(0.0, options.period); }); },
      [&] {
        return Timed([&] {
          BarePass(sim.ConfigPort(), timing.first(9));
          BarePass(sim.ConfigPort(), timing.subspan(9));
        });
      },
      oursTiming, bareTiming);
  adapter.ConfigureTSU(0.0, 0.0);
  adapter.ConfigureVREX();  // stream enabled again, timing unit off
  PrintDetail("adapter ConfigureVREX (handshake + 16 writes)", oursStream, "us");
  PrintDetail("bare stream pass", bareStream, "us");
  PrintDetail("adapter ConfigureTSU (two passes of 9 writes)", oursTiming, "us");
  PrintDetail("bare timing passes", bareTiming, "us");
  PrintRow("Stream unit pass (ConfigureVREX)", "us", oursStream, bareStream, kConfigTarget);
  PrintRow("Timing unit passes (ConfigureTSU)", "us", oursTiming, bareTiming, kConfigTarget);
}

// ---- Window change -------------------------------------------------------------------------

// Receives through the adapter until a frame `width` wide comes; the time it came, or nullopt
// after about 5 s.
std::optional<Clock::time_point> AwaitWidth(BenchAdapter& adapter, int width) {
  hc::DataFrame frame;
  for (int i = 0; i < 100; ++i) {
    bool received = false;
    bool timedout = false;
    adapter.ReceiveUser(frame, received, 0.05, timedout);
    if (received && frame.GetWidth() == width) {
      return Clock::now();
    }
  }
  return std::nullopt;
}

void Stage(const std::vector<std::pair<std::string, std::string>>& keys) {
  auto& setup = hc::Setup::Instance();
  setup.ClearStaging();
  for (const auto& [key, value] : keys) {
    setup.Stage(key, value);
  }
}

void BenchWindow(const Options& options, BenchAdapter& adapter, zembo::sim::Simulator& sim) {
  std::printf(
      "Window change: setup staging two 100 x 50 regions side by side (HandleSetupUser), "
      "then ReceiveUser until the first 200 x 50 frame; stream period %.1f ms\n",
      options.period * 1e3);
  const std::vector<std::pair<std::string, std::string>> twoRegions = {
      {"dcs.expo.win_start_x", "1"},    {"dcs.expo.win_start_y", "1"},
      {"dcs.expo.win_width", "100"},    {"dcs.expo.win_height", "50"},
      {"dcs.expo.win_start_x1", "201"}, {"dcs.expo.win_start_y1", "1"},
      {"dcs.expo.win_width1", "100"},   {"dcs.expo.win_height1", "50"}};
  const std::vector<std::pair<std::string, std::string>> fullFrame = {
      {"dcs.expo.win_width", std::to_string(kWidth)},
      {"dcs.expo.win_height", std::to_string(kHeight)},
      {"dcs.expo.win_width1", "0"},
      {"dcs.expo.win_height1", "0"}};

  auto marker = std::make_unique<BindMarker>();
  BindMarker* bindMarker = marker.get();
  const log4cplus::SharedAppenderPtr appender(marker.release());
  log4cplus::Logger streamLogger = hc::Logger("stream");
  const log4cplus::LogLevel previousLevel = streamLogger.getLogLevel();
  streamLogger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
  streamLogger.addAppender(appender);

  adapter.WriteUser(hc::Parameter("dcs.expo.time", std::to_string(options.period), "fps"));
  adapter.StartUser();
  if (!AwaitWidth(adapter, kWidth)) {
    throw std::runtime_error("no full frame after starting the acquisition");
  }

  // One change each way first: it warms both paths and gives the writes to repeat bare.
  std::vector<std::string> forwardCommands, backCommands;
  std::vector<RegisterWrite> forwardWrites, backWrites;
  auto change = [&](const auto& keys, int width) {
    Stage(keys);
    adapter.HandleSetupUser();
    if (!AwaitWidth(adapter, width)) {
      throw std::runtime_error("no frame " + std::to_string(width) + " wide after the change");
    }
  };
  sim.ClearCommandLog();
  sim.ClearRegisterLog();
  change(twoRegions, kWindowWidth);
  forwardCommands = sim.CommandLog();
  forwardWrites = sim.RegisterLog();
  sim.ClearCommandLog();
  sim.ClearRegisterLog();
  change(fullFrame, kWidth);
  backCommands = sim.CommandLog();
  backWrites = sim.RegisterLog();
  if (forwardCommands.size() != 3 || forwardWrites.size() != 34 || backWrites.size() != 34) {
    throw std::runtime_error("unexpected window change: " + std::to_string(forwardCommands.size()) +
                             " commands, " + std::to_string(forwardWrites.size()) +
                             " register writes");
  }

  // The bare change runs in the conditions of the adapter's: the adapter's receiver takes the
  // stream while the cropping commands go out and is stopped (untimed) before the passes, as
  // the adapter stops its own there.
  const int bareChannel = adapter.CommandSocket();  // the adapter's, as for the round trips
  struct BareSteps {
    double cropping = 0, stream = 0, timing = 0;
  };
  auto bareChange = [&](const std::vector<std::string>& commands,
                        std::span<const RegisterWrite> writes) {
    BareSteps steps;
    steps.cropping = Timed([&] {
      for (const std::string& command : commands) {
        BareExchange(bareChannel, Line(command));
      }
    });
    adapter.StopUser();
    steps.stream = Timed([&] { BarePass(sim.ConfigPort(), writes.first(16)); });
    steps.timing = Timed([&] {
      BarePass(sim.ConfigPort(), writes.subspan(16, 9));
      BarePass(sim.ConfigPort(), writes.subspan(25, 9));
    });
    return steps;
  };

  Series total, cropping, stop, streamPass, rebuild, timing, receiverStart, firstFrame;
  Series bareTotal, bareCropping, bareStream, bareTiming;
  const double periodMicros = options.period * 1e6;
  auto oneOurs = [&] {
    Stage(twoRegions);
    bindMarker->Clear();
    adapter.Arm();
    const auto start = Clock::now();
    adapter.HandleSetupUser();
    const auto arrived = AwaitWidth(adapter, kWindowWidth);
    const BenchAdapter::Marks m = adapter.Disarm();
    const auto bound = bindMarker->Bound();
    if (!arrived || !m.stopEnter || !m.stopExit || !m.packetSizeRead || !m.startEnter ||
        !m.startExit) {
      throw std::runtime_error("window change without a frame or without its steps");
    }
    total.Add(Micros(*arrived - start));
    cropping.Add(Micros(*m.stopEnter - start));
    stop.Add(Micros(*m.stopExit - *m.stopEnter));
    streamPass.Add(Micros(*m.packetSizeRead - *m.stopExit));
    rebuild.Add(Micros(*m.startEnter - *m.packetSizeRead));
    if (bound && *bound > *m.startEnter && *bound < *m.startExit) {
      timing.Add(Micros(*bound - *m.startEnter));
      receiverStart.Add(Micros(*m.startExit - *bound));
    } else {
      timing.Add(Micros(*m.startExit - *m.startEnter));
    }
    firstFrame.Add(Micros(*arrived - *m.startExit));
    change(fullFrame, kWidth);
  };
  auto oneBare = [&] {
    const BareSteps steps = bareChange(forwardCommands, forwardWrites);
    bareTotal.Add(steps.cropping + steps.stream + steps.timing + periodMicros);
    bareCropping.Add(steps.cropping);
    bareStream.Add(steps.stream);
    bareTiming.Add(steps.timing);
    // Back to the full frame, where the adapter's receiver (never rebuilt) fits again.
    adapter.StartUser();
    bareChange(backCommands, backWrites);
    adapter.StartUser();
    if (!AwaitWidth(adapter, kWidth)) {
      throw std::runtime_error("no full frame after the bare change back");
    }
  };
  for (int rep = 0; rep < options.reps; ++rep) {
    Alternate(rep, oneOurs, oneBare);
  }
  adapter.StopUser();
  streamLogger.removeAppender(appender);
  streamLogger.setLogLevel(previousLevel);
  hc::Setup::Instance().ClearStaging();

  PrintDetail("adapter: setup to first frame of the new size", total, "us");
  PrintDetail("  cropping commands (3 exchanges)", cropping, "us");
  PrintDetail("  acquisition stop (receiver thread joined)", stop, "us");
  PrintDetail("  stream unit pass", streamPass, "us");
  PrintDetail("  receiver rebuild (new receiver, old one destroyed)", rebuild, "us");
  PrintDetail("  timing unit passes", timing, "us");
  if (!receiverStart.Empty()) {
    PrintDetail("  receiver start (socket, thread)", receiverStart, "us");
  }
  PrintDetail("  wait for the first whole frame", firstFrame, "us");
  PrintDetail("bare round trips + one frame period", bareTotal, "us");
  PrintDetail("  bare cropping commands", bareCropping, "us");
  PrintDetail("  bare stream pass", bareStream, "us");
  PrintDetail("  bare timing passes", bareTiming, "us");
  const Series none;
  PrintRow("Window change, setup to first new frame", "us", total, bareTotal, kWindowTarget);
  PrintRow("  - cropping commands", "us", cropping, bareCropping, 0);
  PrintRow("  - acquisition stop", "us", stop, none, 0);
  PrintRow("  - stream unit pass", "us", streamPass, bareStream, 0);
  PrintRow("  - receiver rebuild", "us", rebuild, none, 0);
  PrintRow("  - timing unit passes", "us", timing, bareTiming, 0);
  if (!receiverStart.Empty()) {
    PrintRow("  - receiver start", "us", receiverStart, none, 0);
  }
  Series period;
  period.Add(periodMicros);
  PrintRow("  - wait for the first frame", "us", firstFrame, period, 0);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--reps" && hasValue) {
      options.reps = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--exchanges" && hasValue) {
      options.exchanges = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--batches" && hasValue) {
      options.batches = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--passes" && hasValue) {
      options.passes = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--period" && hasValue) {
      options.period = std::stod(argv[++i]);
    } else if (arg == "--cpu" && hasValue) {
      options.cpu = std::stoi(argv[++i]);
    } else if (arg == "--only" && hasValue) {
      options.only = argv[++i];
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (!(options.period >= 1e-4 && options.period <= 0.1)) {
    throw std::invalid_argument("--period must be 0.0001 to 0.1 seconds");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr,
                 "%s\nusage: %s [--reps N] [--exchanges N] [--batches N] [--passes N] [--period S] "
                 "[--cpu N] [--only connect|commands|config|window]\n",
                 e.what(), argv[0]);
    return 2;
  }
  if (options.cpu >= 0) {
    // Every thread started from here on (simulator, receiver, stream) inherits the CPU.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(options.cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "adapterBench: cannot pin to CPU %d: %s\n", options.cpu,
                   std::strerror(errno));
      return 1;
    }
  }
  // The simulator warns, as a box would not, while the camera's window and the stream's packet
  // counts disagree between the cropping commands and the stream pass: expected here.
  hc::Logger();
  log4cplus::Logger::getInstance("zembo.sim").setLogLevel(log4cplus::ERROR_LOG_LEVEL);
  try {
    zembo::sim::Simulator sim;
    sim.Start();
    const int streamPort = FreeLoopbackUdpPort();
    std::printf("Simulator on %s, command port %d, config port %d; %d repetitions; %s\n", kHost,
                sim.CommandPort(), sim.ConfigPort(), options.reps,
                options.cpu >= 0 ? ("every thread on CPU " + std::to_string(options.cpu)).c_str()
                                 : "threads placed by the scheduler");
    if (options.Wants("connect")) {
      BenchConnect(options, sim, streamPort);
    }
    auto adapter = MakeAdapter(sim, streamPort);
    adapter->AutoConnect(5, 10.0);
    if (options.Wants("commands")) {
      BenchCommands(options, *adapter);
    }
    if (options.Wants("config")) {
      BenchConfiguration(options, *adapter, sim);
    }
    if (options.Wants("window")) {
      BenchWindow(options, *adapter, sim);
    }
    adapter.reset();
    sim.Stop();
    hc::Config::Instance().Clear();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "adapterBench: %s\n", e.what());
    return 1;
  }
  return 0;
}
