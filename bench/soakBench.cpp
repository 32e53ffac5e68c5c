// Soak: a long run of command exchanges, configuration passes, window changes and reconnects
// through the camera adapter against the in-process box simulator, with the process's open
// descriptors, resident memory, heap in use and threads taken at the start, after a warm-up,
// after each phase and at the end. Whatever the adapter (or the simulator beside it) fails to
// give back shows as growth from the warm-up figures; the exit status is then 1.
//
//   soakBench [--scale X]
//
// --scale multiplies every count (1 by default: 100 000 exchanges, 1 000 timing and stream
// unit passes each, 1 000 window changes, 100 reconnects); 0.01 makes a run of seconds.
//
// Exit status: 0 when nothing grew and every operation succeeded, 1 when something grew or
// failed, 2 on a bad option.

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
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
#include "support/boxConfig.h"
#include "support/loopbackUdp.h"
#include "zembo/sim/simulator.h"

namespace {

namespace hc = hvl::tcr::common;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";
constexpr int kWidth = kivex::zembo::test::kBoxWidth;
constexpr int kHeight = kivex::zembo::test::kBoxHeight;

// Full-scale counts.
constexpr double kExchanges = 100000;
constexpr double kPasses = 1000;
constexpr double kWindowChanges = 1000;
constexpr double kReconnects = 100;

// Resident memory may rise this much above the warm-up figure before it counts as growth.
// The working set swings with the window: at every change of frame size the receiver's frame
// buffers (8 frames) and the simulator's rendered frames (16) are freed and made anew, 16 MiB
// at full frame against 1 MiB for a small window. Where the allocator puts the next full-size
// set depends on how the earlier ones left its arenas, so the figure after a phase (always
// back at full frame) moves by up to 1.5 MiB either way from run to run with no byte leaked;
// the heap figure below stays within a few KiB meanwhile. 4 MiB lies above that and below the
// 5 MiB of one full-frame buffer set kept by mistake.
constexpr long kRssToleranceKiB = 4096;
// The allocator's bytes in use may rise this much above the warm-up figure. It is the precise
// figure: a leak of 3 bytes per exchange, 256 bytes per configuration pass or window change,
// or 2.6 KiB per reconnect exceeds it at full scale; what moves it without a leak is a few
// containers of the framework and the simulator reaching a larger capacity (tens of KiB).
constexpr long kHeapToleranceKiB = 256;

// Under a sanitizer freed memory waits in a quarantine (AddressSanitizer keeps up to 256 MiB)
// and the heap is the sanitizer's, not malloc's: the memory figures are shown but not judged,
// and the sanitizer's own leak check at exit stands in for them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif
#else
constexpr bool kJudgeMemory = true;
#endif

// How long a point waits for the simulator's connection threads, which close their ends after
// the adapter has closed its own, to finish before the figures count.
constexpr auto kSettleTimeout = 5s;

// ---- Process figures ----------------------------------------------------------------------

struct Figures {
  std::size_t descriptors = 0;
  long rssKiB = 0;
  long heapKiB = 0;  // allocated through malloc and not freed, all arenas and mappings
  long threads = 0;
};

Figures ReadFigures() {
  Figures figures;
  // The listing holds its own descriptor, alike at every point.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++figures.descriptors;
  }
  // Lines such as "VmRSS:     33052 kB" and "Threads:        9".
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      figures.rssKiB = std::stol(line.substr(6));
    } else if (line.starts_with("Threads:")) {
      figures.threads = std::stol(line.substr(8));
    }
  }
  const struct mallinfo2 heap = ::mallinfo2();
  figures.heapKiB = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  return figures;
}

// The figures once descriptors and threads are down to `ceiling`, or as they stand after
// kSettleTimeout.
Figures SettledTo(const Figures& ceiling) {
  const auto deadline = Clock::now() + kSettleTimeout;
  Figures figures = ReadFigures();
  while ((figures.descriptors > ceiling.descriptors || figures.threads > ceiling.threads) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    figures = ReadFigures();
  }
  return figures;
}

// The figures once descriptors and threads have stayed the same for 200 ms (at most
// kSettleTimeout): the warm-up has no earlier figures to settle to.
Figures Steady() {
  const auto deadline = Clock::now() + kSettleTimeout;
  Figures last = ReadFigures();
  auto sameSince = Clock::now();
  while (Clock::now() - sameSince < 200ms && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const Figures now = ReadFigures();
    if (now.descriptors != last.descriptors || now.threads != last.threads) {
      sameSince = Clock::now();
    }
    last = now;
  }
  return last;
}

// ---- The table ----------------------------------------------------------------------------

struct Point {
  std::string name;
  long operations = -1;  // -1: not a phase
  double seconds = 0;
  long failures = 0;
  Figures figures;
};

void PrintHeader() {
  std::printf("%-12s %10s %9s %10s %6s %12s %10s %10s %8s\n", "point", "operations", "seconds",
              "per second", "failed", "descriptors", "RSS KiB", "heap KiB", "threads");
  std::fflush(stdout);
}

void PrintPoint(const Point& p) {
  if (p.operations < 0) {
    std::printf("%-12s %10s %9s %10s %6s %12zu %10ld %10ld %8ld\n", p.name.c_str(), "-", "-", "-",
                "-", p.figures.descriptors, p.figures.rssKiB, p.figures.heapKiB, p.figures.threads);
  } else {
    std::printf("%-12s %10ld %9.2f %10.0f %6ld %12zu %10ld %10ld %8ld\n", p.name.c_str(),
                p.operations, p.seconds, p.seconds > 0 ? p.operations / p.seconds : 0.0, p.failures,
                p.figures.descriptors, p.figures.rssKiB, p.figures.heapKiB, p.figures.threads);
  }
  std::fflush(stdout);
}

// ---- The adapter and its box --------------------------------------------------------------

class SoakAdapter : public kivex::zembo::ComAdptZembo {
 public:
  using ComAdptZembo::ResetConnection;
};

// ---- Phases -------------------------------------------------------------------------------
// Each runs `count` operations and returns how many failed; each leaves adapter and box as it
// found them (connected, not acquiring, full frame, timing unit off), so that every point is
// taken in the same state.

struct Soak {
  zembo::sim::Simulator& sim;
  SoakAdapter& adapter;

  // "status" and parameter reads (an exposure time from the frame rate, a named value),
  // alternating. Every thousand the simulator's command log is checked to hold each one, and
  // cleared so that it stays small.
  long Commands(long count) {
    long failures = 0;
    sim.ClearCommandLog();
    for (long i = 0; i < count; ++i) {
      switch (i % 4) {
        case 0:
        case 1: {
          std::string reply;
          failures += adapter.SendCmd("status", reply) != 0 ? 1 : 0;
          break;
        }
        default: {
          hc::Parameter param(i % 4 == 2 ? "dcs.expo.time" : "gain", "", "");
          adapter.ReadUser(param.GetName(), param);
          failures += param.GetValue().empty() || param.GetValue() == "-1" ? 1 : 0;
          break;
        }
      }
      if (i % 1000 == 999 || i + 1 == count) {
        const long logged = static_cast<long>(sim.CommandLog().size());
        const long sent = i % 1000 + 1;
        failures += std::max(0L, sent - logged);
        sim.ClearCommandLog();
      }
    }
    return failures;
  }

  // A timing unit configuration (its disabling pass, then the real one, with a start an hour
  // ahead so that no frame is sent) and a stream unit pass per operation.
  long Passes(long count) {
    long failures = 0;
    for (long i = 0; i < count; ++i) {
      if (i % 100 == 99) {
        sim.ClearRegisterLog();
      }
      const double start =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count() +
          3600.0;
      failures += adapter.ConfigureTSU(start, 0.01 * static_cast<double>(1 + i % 5)) != 0 ? 1 : 0;
      failures += adapter.ConfigureVREX() != 0 ? 1 : 0;
    }
    failures += adapter.ConfigureTSU(0.0, 0.0) != 0 ? 1 : 0;
    sim.ClearRegisterLog();
    return failures;
  }

  struct Window {
    std::array<kivex::zembo::ComAdptZembo::ROI, 2> regions;
    int width, height;  // of the frame the camera then delivers
  };
  static constexpr Window kWindows[] = {
      {{{{1, 1, 320, 256}, {}}}, 320, 256},     {{{{1, 1, 100, 50}, {201, 1, 100, 50}}}, 200, 50},
      {{{{101, 101, 100, 100}, {}}}, 100, 100}, {{{{1, 201, kWidth, 64}, {}}}, kWidth, 64},
      {{{{33, 17, 64, 480}, {}}}, 64, 480},     {{{{1, 1, kWidth, kHeight}, {}}}, kWidth, kHeight},
  };

  void Stage(const Window& window) {
    auto& setup = hc::Setup::Instance();
    setup.ClearStaging();
    for (std::size_t r = 0; r < window.regions.size(); ++r) {
      const std::string suffix = r == 0 ? "" : std::to_string(r);
      const auto& roi = window.regions[r];
      setup.Stage("dcs.expo.win_start_x" + suffix, std::to_string(roi.startX));
      setup.Stage("dcs.expo.win_start_y" + suffix, std::to_string(roi.startY));
      setup.Stage("dcs.expo.win_width" + suffix, std::to_string(roi.width));
      setup.Stage("dcs.expo.win_height" + suffix, std::to_string(roi.height));
    }
  }

  // Receives until a frame of the given size comes; false after about 5 s.
  bool AwaitFrame(int width, int height) {
    hc::DataFrame frame;
    for (int i = 0; i < 100; ++i) {
      bool received = false;
      bool timedout = false;
      adapter.ReceiveUser(frame, received, 0.05, timedout);
      if (received && frame.GetWidth() == width && frame.GetHeight() == height) {
        return true;
      }
    }
    return false;
  }

  // Setup commands that change the window while frames are acquired: each one crops the
  // camera, reprograms the stream, rebuilds the receiver and restarts the acquisition. Every
  // change is checked against the camera; every hundredth also waits for a frame of the size.
  long WindowChanges(long count) {
    long failures = 0;
    adapter.WriteUser(hc::Parameter("dcs.expo.time", "0.02", "fps"));
    adapter.StartUser();
    for (long i = 0; i < count; ++i) {
      const Window& window = kWindows[static_cast<std::size_t>(i) % std::size(kWindows)];
      Stage(window);
      adapter.HandleSetupUser();
      const auto camera = sim.Camera();
      bool ok = camera.frameWidth == window.width && camera.frameHeight == window.height;
      if (ok && (i % 100 == 99 || i + 1 == count)) {
        ok = AwaitFrame(window.width, window.height);
      }
      failures += ok ? 0 : 1;
      if (i % 100 == 99) {
        sim.ClearCommandLog();
        sim.ClearRegisterLog();
      }
    }
    Stage(kWindows[std::size(kWindows) - 1]);
    adapter.HandleSetupUser();
    adapter.StopUser();
    adapter.ConfigureTSU(0.0, 0.0);
    hc::Setup::Instance().ClearStaging();
    sim.ClearCommandLog();
    sim.ClearRegisterLog();
    return failures;
  }

  // The command channel rebuilt (disconnect, stream pass, new connection, camera status), then
  // one exchange on the new channel.
  long Reconnects(long count) {
    long failures = 0;
    const std::size_t connectionsBefore = sim.CommandConnections();
    for (long i = 0; i < count; ++i) {
      std::string reply;
      failures += adapter.ResetConnection() != 0 || adapter.SendCmd("status", reply) != 0 ? 1 : 0;
    }
    if (sim.CommandConnections() != connectionsBefore + static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "soakBench: %zu command connections for %ld reconnects\n",
                   sim.CommandConnections() - connectionsBefore, count);
      ++failures;
    }
    sim.ClearCommandLog();
    sim.ClearRegisterLog();
    return failures;
  }
};

struct Options {
  double scale = 1.0;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (arg != "--scale" || value.empty()) {
      throw std::invalid_argument("unknown option " + std::string(argv[i]));
    }
    options.scale = std::stod(value);
  }
  if (!(options.scale > 0.0 && options.scale <= 100.0)) {
    throw std::invalid_argument("--scale must be above 0 and at most 100");
  }
  return options;
}

long Scaled(double full, double scale) {
  return std::max(1L, std::lround(full * scale));
}

struct Phase {
  const char* name;
  long count;
  long warmUpCount;
  std::function<long(long)> run;  // runs that many operations, returns how many failed
};

// A phase run and timed.
Point RunPhase(const Phase& phase, const Figures& ceiling) {
  Point point;
  point.name = phase.name;
  point.operations = phase.count;
  const auto start = Clock::now();
  point.failures = phase.run(phase.count);
  point.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  point.figures = SettledTo(ceiling);
  return point;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\nusage: %s [--scale X]\n", e.what(), argv[0]);
    return 2;
  }
  // Quiet unless TCR_LOG_LEVEL asks otherwise: a log line per exchange would be most of what
  // is measured, and the reconnects log an error each by design. Every operation's result is
  // checked instead. The simulator warns, as a box would not, while the camera's window and
  // the stream's packet counts disagree between the cropping commands and the stream pass.
  hc::Logger();
  if (std::getenv("TCR_LOG_LEVEL") == nullptr) {
    hc::SetLogLevel(log4cplus::OFF_LOG_LEVEL);
  }
  log4cplus::Logger::getInstance("zembo.sim").setLogLevel(log4cplus::ERROR_LOG_LEVEL);

  const long exchanges = Scaled(kExchanges, options.scale);
  const long passes = Scaled(kPasses, options.scale);
  const long windowChanges = Scaled(kWindowChanges, options.scale);
  const long reconnects = Scaled(kReconnects, options.scale);
  std::printf(
      "Soak at scale %g: %ld command exchanges (\"status\" and parameter reads), %ld timing "
      "and stream unit passes each, %ld window changes while acquiring, %ld reconnects\n",
      options.scale, exchanges, passes, windowChanges, reconnects);
  std::printf(
      "Growth: descriptors or threads above the warm-up after a phase, or above the start at "
      "the end; resident memory more than %ld KiB or heap in use more than %ld KiB above the "
      "warm-up after a phase\n\n",
      kRssToleranceKiB, kHeapToleranceKiB);
  PrintHeader();

  std::vector<Point> points;
  Point start{"start", -1, 0, 0, ReadFigures()};
  PrintPoint(start);
  Figures warm;
  try {
    zembo::sim::Simulator sim;
    sim.Start();
    kivex::zembo::test::ConfigureBox(
        kivex::zembo::test::BoxFor(sim, kivex::zembo::test::FreeLoopbackUdpPort()));
    auto adapter = std::make_unique<SoakAdapter>();
    adapter->SetDeviceAddressUser(std::string(kHost) + ":" + std::to_string(sim.CommandPort()));
    adapter->InitialiseUser();
    adapter->AutoConnect(5, 10.0);
    Soak soak{sim, *adapter};

    const Phase phases[] = {
        {"commands", exchanges, std::max(100L, exchanges / 20),
         [&](long n) { return soak.Commands(n); }},
        {"config", passes, std::max(5L, passes / 20), [&](long n) { return soak.Passes(n); }},
        {"window", windowChanges,
         std::max(static_cast<long>(2 * std::size(Soak::kWindows)), windowChanges / 20),
         [&](long n) { return soak.WindowChanges(n); }},
        {"reconnects", reconnects, std::max(2L, reconnects / 20),
         [&](long n) { return soak.Reconnects(n); }},
    };

    // Every path a few times first, so that buffers, caches and allocator arenas have grown to
    // their working size before the figures the phases are held to are taken.
    Point warmUp;
    warmUp.name = "warm-up";
    warmUp.operations = 0;
    const auto warmStart = Clock::now();
    for (const Phase& phase : phases) {
      warmUp.operations += phase.warmUpCount;
      warmUp.failures += phase.run(phase.warmUpCount);
    }
    warmUp.seconds = std::chrono::duration<double>(Clock::now() - warmStart).count();
    warmUp.figures = Steady();
    warm = warmUp.figures;
    PrintPoint(warmUp);
    points.push_back(warmUp);

    for (const Phase& phase : phases) {
      points.push_back(RunPhase(phase, warm));
      PrintPoint(points.back());
    }

    adapter->DisconnectUser();
    adapter.reset();
    sim.Stop();
    hc::Config::Instance().Clear();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soakBench: %s\n", e.what());
    return 1;
  }
  Point end{"end", -1, 0, 0, SettledTo(start.figures)};
  PrintPoint(end);

  // Verdict: the figures after each phase against the warm-up's, the end against the start.
  Figures highest = warm;
  long failures = 0;
  for (const Point& p : points) {
    failures += p.failures;
    highest.descriptors = std::max(highest.descriptors, p.figures.descriptors);
    highest.threads = std::max(highest.threads, p.figures.threads);
    highest.rssKiB = std::max(highest.rssKiB, p.figures.rssKiB);
    highest.heapKiB = std::max(highest.heapKiB, p.figures.heapKiB);
  }
  const auto verdict = [](bool grew) { return grew ? "GREW" : "no growth"; };
  const bool descriptorsGrew =
      highest.descriptors > warm.descriptors || end.figures.descriptors > start.figures.descriptors;
  const bool threadsGrew =
      highest.threads > warm.threads || end.figures.threads > start.figures.threads;
  const bool rssGrew = kJudgeMemory && highest.rssKiB - warm.rssKiB > kRssToleranceKiB;
  const bool heapGrew = kJudgeMemory && highest.heapKiB - warm.heapKiB > kHeapToleranceKiB;
  const auto memoryVerdict = [&](bool grew) {
    return kJudgeMemory ? verdict(grew) : "not judged under a sanitizer";
  };
  std::printf("\n");
  std::printf(
      "descriptors  after the phases at most %+ld from the warm-up, at the end %+ld from the "
      "start: %s\n",
      static_cast<long>(highest.descriptors) - static_cast<long>(warm.descriptors),
      static_cast<long>(end.figures.descriptors) - static_cast<long>(start.figures.descriptors),
      verdict(descriptorsGrew));
  std::printf(
      "threads      after the phases at most %+ld from the warm-up, at the end %+ld from the "
      "start: %s\n",
      highest.threads - warm.threads, end.figures.threads - start.figures.threads,
      verdict(threadsGrew));
  std::printf(
      "RSS          after the phases at most %+ld KiB from the warm-up (tolerance %ld KiB): "
      "%s\n",
      highest.rssKiB - warm.rssKiB, kRssToleranceKiB, memoryVerdict(rssGrew));
  std::printf(
      "heap in use  after the phases at most %+ld KiB from the warm-up (tolerance %ld KiB): "
      "%s\n",
      highest.heapKiB - warm.heapKiB, kHeapToleranceKiB, memoryVerdict(heapGrew));
  std::printf("operations   %ld failed\n", failures);
  const bool pass = !descriptorsGrew && !threadsGrew && !rssGrew && !heapGrew && failures == 0;
  std::printf("%s\n", pass ? "soak: pass" : "soak: FAIL");
  return pass ? 0 : 1;
}
