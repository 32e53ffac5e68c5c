// Throughput of the simulated streaming unit: 640 x 512 UInt16 frames in 80 packets of 8192
// payload bytes, sent unpaced to a loopback sink, against a bare sendmmsg loop of the same
// datagrams (with and without UDP segmentation offload).
//
//   generatorBench [--seconds S] [--rounds N] [--pin]
//
// Each sender is measured for S seconds (default 1) in each of N rounds (default 3). --pin puts
// the sender on CPU 0 and the sink on CPU 1.

#include <netinet/udp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivex/zembo/wire/streamHeader.h"
#include "support/loopbackUdp.h"
#include "zembo/sim/scene.h"
#include "zembo/sim/streamGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivex::zembo::test::BindLoopbackUdp;
using kivex::zembo::test::LoopbackSocket;
using kivex::zembo::test::LoopbackUdpSender;
using zembo::sim::StreamGenerator;
using zembo::sim::StreamPlan;

// Each packet carries 4096 two-byte UInt16 samples, so kPayload is 8192 bytes, and 80 packets ×
// 8192 = 655360 bytes, which is exactly one 640 × 512 × 2-byte frame.
constexpr std::uint32_t kPdus = 4096;
constexpr std::uint32_t kPackets = 80;
constexpr std::size_t kPayload = kPdus * 2;
constexpr std::size_t kDatagram = kivex::zembo::kVrexHeaderSize + kPayload;
// Both targets are checked only in the summary at the end of main: the better generator's frames/s
// against 1900, and plain generator over bare against 0.8.
constexpr double kTargetFramesPerSecond = 1900.0;
constexpr double kTargetRatio = 0.8;
// Both Measure functions skip this much sending before taking their first counter sample, so
// start-up cost stays out of the rates.
constexpr auto kWarmUp = std::chrono::milliseconds(300);

// Sets the affinity of the calling thread only; threads created afterwards inherit it, which is
// how the generator's thread ends up on CPU 0.
void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Drains a loopback socket on a thread of its own, so that the sender is what is measured.
class Sink {
 public:
  // The read bound is how soon the draining thread sees the stop flag.
  explicit Sink(bool pin)
      : socket(BindLoopbackUdp(
            {.receiveBufferBytes = 64 << 20, .receiveTimeout = std::chrono::milliseconds(50)})) {
    // Started last, in the body, so socket, stop and received are all initialised before Drain
    // touches them.
    thread = std::thread([this, pin] { Drain(pin); });
  }
  // The drain thread sees the stop flag within one 50 ms receive timeout, so the join waits at
  // most about that long.
  ~Sink() {
    stop = true;
    thread.join();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::uint16_t Port() const { return socket.port; }
  std::uint64_t Received() const { return received.load(); }

 private:
  void Drain(bool pin) {
    if (pin) {
      Pin(1);
    }
    constexpr std::size_t kBatch = 64;
    // Each of the 64 slots is 65536 bytes, enough for any UDP datagram, so no datagram is
    // truncated.
    std::vector<std::uint8_t> buffer(kBatch * 65536);
    std::array<iovec, kBatch> iovs{};
    std::array<mmsghdr, kBatch> messages{};
    while (!stop.load()) {
      // Rebuilt before every call so that nothing recvmmsg wrote on the previous pass carries over
      // into the next one.
      for (std::size_t i = 0; i < kBatch; ++i) {
        iovs[i] = iovec{buffer.data() + i * 65536, 65536};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      // Blocks until data arrives or the 50 ms timeout passes; a timeout returns -1, adds nothing,
      // and lets the loop recheck stop.
      const int n = ::recvmmsg(socket.fd.get(), messages.data(), kBatch, 0, nullptr);
      if (n > 0) {
        received.fetch_add(static_cast<std::uint64_t>(n));
      }
    }
  }

  LoopbackSocket socket;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread thread;
};

struct Result {
  std::string name;
  double framesPerSecond = 0.0;     // wall clock
  double framesPerCpuSecond = 0.0;  // CPU time of the sending thread: what one core can do
  double delivered = 0.0;           // share of the sent datagrams that the sink read
};

// Converts the timespec to seconds, for example 2 s plus 500000000 ns gives 2.5; a failing clock
// yields 0.
double CpuSeconds(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) {
    return 0.0;
  }
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU-time clock of the calling process's thread named `name` (the kernel's encoding of a
// per-thread clock, as pthread_getcpuclockid builds it); nullopt when there is none.
std::optional<clockid_t> ThreadCpuClock(const std::string& name) {
  // The error_code overload means an unreadable /proc yields an empty loop and nullopt instead of
  // an exception.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      // Each /proc/self/task entry is named by its thread id; comm holds that thread's name.
      const auto tid = static_cast<clockid_t>(std::stol(task.path().filename().string()));
      return static_cast<clockid_t>((~tid << 3) | 6);  // per-thread, scheduler clock
    }
  }
  return std::nullopt;
}

// A zero period sends frames back to back, with no pacing.
StreamPlan BenchPlan(std::uint16_t port, bool offload) {
  StreamPlan plan;
  plan.destPort = port;
  plan.sampleType = zembo::sim::SampleType::UInt16;
  plan.detectorWidth = 640;
  plan.detectorHeight = 512;
  plan.pdusPerPacket = kPdus;
  plan.packetsPerFrame = kPackets;
  plan.period = std::chrono::nanoseconds(0);
  plan.segmentationOffload = offload;
  return plan;
}

Result MeasureGenerator(const std::string& name, bool offload, std::chrono::milliseconds span,
                        bool pin) {
  Sink sink(pin);
  StreamGenerator generator;
  generator.Start(BenchPlan(sink.Port(), offload));
  // Rates are taken between two samples of the counters, after the sender has got going.
  std::this_thread::sleep_for(kWarmUp);
  // Looked up only after the warm-up, once the generator's thread exists; if it is not found, cpu
  // stays 0 and frames/cpu-s is reported as 0.
  const auto cpuClock = ThreadCpuClock("simStream");
  const double cpuBefore = cpuClock ? CpuSeconds(*cpuClock) : 0.0;
  // Only differences of these cumulative counters are used, so frames sent during the warm-up are
  // excluded.
  const auto before = generator.Stats();
  const std::uint64_t receivedBefore = sink.Received();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const auto after = generator.Stats();
  const std::uint64_t receivedAfter = sink.Received();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuClock ? CpuSeconds(*cpuClock) - cpuBefore : 0.0;
  generator.Stop();
  Result result{name};
  result.framesPerSecond = static_cast<double>(after.framesSent - before.framesSent) / seconds;
  result.framesPerCpuSecond =
      cpu > 0 ? static_cast<double>(after.framesSent - before.framesSent) / cpu : 0.0;
  const auto packets = static_cast<double>(after.packetsSent - before.packetsSent);
  // For example, 152000 datagrams read against 160000 sent gives 0.95.
  result.delivered =
      packets > 0 ? static_cast<double>(receivedAfter - receivedBefore) / packets : 0;
  // sendErrors is cumulative, so this total includes the warm-up.
  if (after.sendErrors > 0) {
    std::printf("  (%s: %llu send errors)\n", name.c_str(),
                static_cast<unsigned long long>(after.sendErrors));
  }
  return result;
}

// sendmmsg of prepared datagrams, nothing else: the ceiling for the generator.
Result MeasureBare(const std::string& name, bool offload, std::chrono::milliseconds span,
                   bool pin) {
  Sink sink(pin);
  const StreamPlan plan = BenchPlan(sink.Port(), offload);
  // The same datagrams as the generator's: its cycle of frames, each packet a header and a
  // window of the frame. Cycling matters: one frame would sit in the cache, sixteen do not.
  constexpr std::size_t kCycle = zembo::sim::Scene::kCycleFrames;
  std::vector<std::vector<std::byte>> frames;
  // Sized up front and never resized, so the header pointers stored in iovs stay valid.
  std::vector<std::array<std::uint8_t, kivex::zembo::kVrexHeaderSize>> headers(kCycle * kPackets);
  // Datagram i uses iovs[2i] (header) and iovs[2i+1] (payload); since datagrams are consecutive,
  // one message can span 2 × count iovecs.
  std::vector<iovec> iovs(2 * kCycle * kPackets);
  for (std::size_t f = 0; f < kCycle; ++f) {
    // Moving an inner vector during the outer push_back keeps its buffer, so iovecs pointing into
    // earlier frames stay valid.
    frames.push_back(StreamGenerator::FrameBytes(plan, f));
    for (std::uint32_t p = 0; p < kPackets; ++p) {
      const std::size_t i = f * kPackets + p;
      kivex::zembo::VrexPacketHeader header;
      header.payloadLength = kPayload;
      header.frameCounter = static_cast<std::uint32_t>(f);
      header.packetIndex = p;
      header.packetsPerFrame = kPackets;
      kivex::zembo::EncodeVrexHeader(header, headers[i]);
      iovs[2 * i] = iovec{headers[i].data(), headers[i].size()};
      // Packet p takes bytes p × 8192 onward; packet 79 ends at 655360, the frame's end.
      iovs[2 * i + 1] = iovec{frames[f].data() + p * kPayload, kPayload};
    }
  }

  const LoopbackUdpSender sender(sink.Port());
  // Without offload each message is one datagram, giving 80 messages per frame.
  std::size_t perMessage = 1;
  if (offload) {
    const int segment = static_cast<int>(kDatagram);
    // The segment size is the whole datagram, header included, so the kernel splits each message
    // back into header-plus-payload datagrams.
    if (::setsockopt(sender.Fd(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) != 0) {
      // This result has zero rates, so keepBest never takes it and the table shows zeros under the
      // original name.
      return Result{name + " (no UDP_SEGMENT)"};
    }
    // 65507 is the largest IPv4 UDP payload; any header up to 1166 bytes gives 7 datagrams per
    // message, so a frame takes 12 messages, the last holding 3.
    perMessage = std::min<std::size_t>(64, 65507 / kDatagram);
  }
  std::vector<std::vector<mmsghdr>> messagesOf(kCycle);
  // Cleared per frame, so it ends up holding the last frame's counts; every frame has the same
  // message layout, so these counts fit all of them.
  std::vector<std::size_t> datagramsIn;
  for (std::size_t f = 0; f < kCycle; ++f) {
    datagramsIn.clear();
    for (std::uint32_t p = 0; p < kPackets; p += static_cast<std::uint32_t>(perMessage)) {
      const std::size_t count = std::min<std::size_t>(perMessage, kPackets - p);
      mmsghdr message{};
      message.msg_hdr.msg_iov = &iovs[2 * (f * kPackets + p)];
      message.msg_hdr.msg_iovlen = 2 * count;
      messagesOf[f].push_back(message);
      datagramsIn.push_back(count);
    }
  }

  std::uint64_t sentFrames = 0;
  std::uint64_t sent = 0;
  std::uint64_t framesBefore = 0;
  std::uint64_t sentBefore = 0;
  std::uint64_t receivedBefore = 0;
  double cpuBefore = 0.0;
  const auto begin = Clock::now();
  auto start = begin;
  bool measuring = false;
  // Warm-up and measurement share this loop; the first pass past kWarmUp snapshots the counters
  // and this thread's own CPU clock, since sending happens on this thread.
  while (true) {
    const auto now = Clock::now();
    if (!measuring && now - begin >= kWarmUp) {
      measuring = true;
      start = now;
      framesBefore = sentFrames;
      sentBefore = sent;
      receivedBefore = sink.Received();
      cpuBefore = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    }
    // Checked once per frame, so the run overshoots span by at most one frame; seconds uses the
    // real elapsed time.
    if (measuring && now - start >= span) {
      break;
    }
    // Cycles through the kCycle prepared frames in order.
    std::vector<mmsghdr>& messages = messagesOf[sentFrames % kCycle];
    std::size_t done = 0;
    while (done < messages.size()) {
      // sendmmsg may send only some of the messages; the loop resumes at the first unsent one.
      const int n = ::sendmmsg(sender.Fd(), &messages[done],
                               static_cast<unsigned>(messages.size() - done), 0);
      if (n < 0) {
        // The failed message's datagrams are not added to sent.
        ++done;  // counted as lost; the sink shows it
        continue;
      }
      // With offload a single message stands for several datagrams, so sent adds datagramsIn[m]
      // rather than 1.
      for (std::size_t m = done; m < done + static_cast<std::size_t>(n); ++m) {
        sent += datagramsIn[m];
      }
      done += static_cast<std::size_t>(n);
    }
    ++sentFrames;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore;
  Result result{name};
  result.framesPerSecond = static_cast<double>(sentFrames - framesBefore) / seconds;
  result.framesPerCpuSecond = cpu > 0 ? static_cast<double>(sentFrames - framesBefore) / cpu : 0.0;
  const auto packets = static_cast<double>(sent - sentBefore);
  // Read while the sink is still draining, so datagrams still queued are not counted.
  result.delivered =
      packets > 0 ? static_cast<double>(sink.Received() - receivedBefore) / packets : 0;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int rounds = 3;
  bool pin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      // A value of 0 or less still runs one round.
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--pin") {
      pin = true;
    } else {
      // An unknown flag, or a flag missing its value, exits with status 2.
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--pin]\n", argv[0]);
      return 2;
    }
  }
  if (pin) {
    Pin(0);  // the generator's thread inherits this
  }
  // Truncates to whole milliseconds, for example 1.5 s gives 1500 ms.
  const auto span = std::chrono::milliseconds(static_cast<long>(seconds * 1000));

  std::printf(
      "640 x 512 UInt16 frames, %u packets of %zu bytes (%zu on the wire), unpaced, "
      "loopback; best of %d rounds of %.1f s per sender\n\n",
      kPackets, kDatagram, kPayload + kivex::zembo::kVrexOverhead, rounds, seconds);
  // The machine is shared: interleaved rounds give every sender the same chances, and the best
  // round shows what each can do.
  Result bare{"bare sendmmsg"};
  Result bareGso{"bare sendmmsg + UDP_SEGMENT"};
  Result generator{"generator"};
  Result generatorGso{"generator + UDP_SEGMENT"};
  // Keeps the round with the best wall-clock frames/s; that round's CPU rate and delivered share
  // come along with it, even if another round did better on those.
  auto keepBest = [](Result& best, const Result& round) {
    if (round.framesPerSecond > best.framesPerSecond) {
      best = round;
    }
  };
  // Each round runs all four senders in turn, so shared-machine load falls on all of them alike.
  for (int round = 0; round < rounds; ++round) {
    keepBest(bare, MeasureBare(bare.name, false, span, pin));
    keepBest(bareGso, MeasureBare(bareGso.name, true, span, pin));
    keepBest(generator, MeasureGenerator(generator.name, false, span, pin));
    keepBest(generatorGso, MeasureGenerator(generatorGso.name, true, span, pin));
  }

  std::printf("%-30s %10s %10s %9s %8s %12s\n", "sender", "frames/s", "packets/s", "Gbit/s",
              "sink read", "frames/cpu-s");
  for (const Result& r : {bare, bareGso, generator, generatorGso}) {
    // Packets/s is frames/s × 80; Gbit/s counts header plus payload per datagram, for example 1900
    // frames/s gives 152000 datagrams/s.
    std::printf("%-30s %10.0f %10.0f %9.2f %8.0f%% %12.0f\n", r.name.c_str(), r.framesPerSecond,
                r.framesPerSecond * kPackets, r.framesPerSecond * kPackets * kDatagram * 8 / 1e9,
                r.delivered * 100, r.framesPerCpuSecond);
  }
  // Returns 0 when the denominator is 0, as when UDP_SEGMENT was refused.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\n%-46s %8s %12s\n", "ratio", "frames/s", "frames/cpu-s");
  std::printf("%-46s %8.2f %12.2f\n", "generator / bare",
              ratio(generator.framesPerSecond, bare.framesPerSecond),
              ratio(generator.framesPerCpuSecond, bare.framesPerCpuSecond));
  std::printf("%-46s %8.2f %12.2f\n", "generator + UDP_SEGMENT / bare + UDP_SEGMENT",
              ratio(generatorGso.framesPerSecond, bareGso.framesPerSecond),
              ratio(generatorGso.framesPerCpuSecond, bareGso.framesPerCpuSecond));
  std::printf("%-46s %8.2f %12.2f\n", "generator + UDP_SEGMENT / bare",
              ratio(generatorGso.framesPerSecond, bare.framesPerSecond),
              ratio(generatorGso.framesPerCpuSecond, bare.framesPerCpuSecond));
  // The frames/s target counts whichever generator variant is faster, while the ratio target uses
  // only the plain one.
  const double best = std::max(generator.framesPerSecond, generatorGso.framesPerSecond);
  const double plainRatio = ratio(generator.framesPerSecond, bare.framesPerSecond);
  std::printf("\ntargets: >= %.0f frames/s: %s (%.0f); generator / bare >= %.1f: %s (%.2f)\n",
              kTargetFramesPerSecond, best >= kTargetFramesPerSecond ? "met" : "MISSED", best,
              kTargetRatio, plainRatio >= kTargetRatio ? "met" : "MISSED", plainRatio);
  // The exit status is 0 whether or not the targets were met.
  return 0;
}
