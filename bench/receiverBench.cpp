// The stream receiver fed by the simulator's stream generator on loopback, beside a bare
// recvmmsg sink on the same traffic: frames per second, GB/s, drops, the receiving thread's CPU
// per GB and the process's peak memory.
//
// Usage: receiverBench [seconds per run, default 2] [only the scenarios whose name holds this]
//                      [frames in the receiver's pool, default 16]

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hvl/tcr/common/vrexTcrReceiver.h"
#include "kivex/zembo/wire/streamHeader.h"
#include "support/loopbackUdp.h"
#include "zembo/sim/streamGenerator.h"

namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640;
constexpr int kHeight = 512;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 2;
constexpr int kTopic = 3;
constexpr int kReceiveBufferBytes = 32 << 20;
constexpr std::size_t kSinkBatch = 64;

struct Scenario {
  const char* name;
  std::size_t payload;
  double framesPerSecond;  // 0 = as fast as the generator goes
};

struct Outcome {
  double seconds = 0;
  std::uint64_t framesSent = 0;
  std::uint64_t packetsSent = 0;
  std::uint64_t framesWhole = 0;     // receiver: completed; sink: datagrams / packets per frame
  std::uint64_t framesDropped = 0;   // incomplete (sink: frames sent and not read whole)
  std::uint64_t framesUnread = 0;    // receiver: complete, dropped at the queue for newer ones
  std::uint64_t packetsMissing = 0;  // sent but never read
  double readBytes = 0;              // payload bytes read from the socket
  double wholeBytes = 0;             // pixel bytes of whole frames
  double cpuSeconds = 0;             // of the receiving thread
  std::uint64_t payloadMoves = 0;    // receiver: payloads not read straight into their place
};

zembo::sim::StreamPlan Plan(const Scenario& s, std::uint16_t port) {
  zembo::sim::StreamPlan plan;
  plan.destPort = port;
  plan.topicId = kTopic;
  plan.sampleType = zembo::sim::SampleType::UInt16;
  plan.detectorWidth = kWidth;
  plan.detectorHeight = kHeight;
  plan.pdusPerPacket = static_cast<std::uint32_t>(s.payload / 2);
  plan.packetsPerFrame = static_cast<std::uint32_t>(kFrameBytes / s.payload);
  if (s.framesPerSecond > 0) {
    plan.period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / s.framesPerSecond));
  }
  return plan;
}

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Streams for `window` and returns its length in seconds. A paced stream sends the frames due
// in the window and ends by itself, so that no frame is cut off; an unpaced one is stopped.
double Stream(zembo::sim::StreamGenerator& generator, zembo::sim::StreamPlan plan,
              std::chrono::duration<double> window) {
  const auto start = Clock::now();
  if (plan.period.count() > 0) {
    plan.maxFrames = static_cast<std::uint64_t>(window / plan.period);
    generator.Start(plan);
    const auto limit = start + window * 2 + 5s;
    while (generator.Running() && Clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
  } else {
    generator.Start(plan);
    std::this_thread::sleep_for(window);  // the measuring window itself
  }
  generator.Stop();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Outcome RunReceiver(const Scenario& s, std::chrono::duration<double> window, int bufferFrames) {
  hc::VrexTcrReceiver receiver("127.0.0.1", "", 0, hc::DataType::UInt16, kWidth, kHeight,
                               bufferFrames, static_cast<std::uint16_t>(s.payload + 78),
                               hc::ExtendedInfoMode::None, kTopic);
  receiver.SetFrameTimeout(50ms);
  // As an adapter sets it up: every datagram goes through the sender check.
  receiver.AcceptOnlyFrom("127.0.0.1", 0, Plan(s, 0).appTag);
  receiver.Start();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    hc::DataFrame frame;
    while (!stop) {
      receiver.Receive(frame, 20ms);
    }
  });
  zembo::sim::StreamGenerator generator;
  const auto plan = Plan(s, receiver.LocalPort());
  Outcome out;
  out.seconds = Stream(generator, plan, window);
  const auto sent = generator.Stats();
  // Let the receiver read what is still in the socket and give up the last partial frame.
  const auto drainEnd = Clock::now() + 2s;
  while (Clock::now() < drainEnd) {
    const auto st = receiver.GetStatistics();
    if (st.framesCompleted + st.framesDropped >= sent.framesSent) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  reader.join();
  receiver.Stop();
  const auto st = receiver.GetStatistics();
  out.framesSent = sent.framesSent;
  out.packetsSent = sent.packetsSent;
  out.framesWhole = st.framesCompleted;
  out.framesDropped = st.framesDropped;
  out.framesUnread = st.framesDroppedAtQueue;
  out.payloadMoves = st.payloadMoves;
  out.packetsMissing =
      sent.packetsSent > st.packetsReceived ? sent.packetsSent - st.packetsReceived : 0;
  out.readBytes = static_cast<double>(st.packetsReceived) * static_cast<double>(s.payload);
  out.wholeBytes = static_cast<double>(st.framesCompleted) * kFrameBytes;
  out.cpuSeconds = std::chrono::duration<double>(receiver.GetThreadCpuTime()).count();
  return out;
}

// Reads datagrams with the receiver's vector layout (header slot, payload) into fixed buffers
// and only counts them: what the socket alone costs.
class Sink {
 public:
  explicit Sink(std::size_t payloadBytes)
      : payload(payloadBytes),
        buffers(kSinkBatch * payloadBytes),
        socket(kivex::zembo::test::BindLoopbackUdp({.receiveBufferBytes = kReceiveBufferBytes})) {
    worker = std::thread([this] { Run(); });
  }
  ~Sink() {
    stop = true;
    worker.join();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::uint16_t Port() const { return socket.port; }
  std::uint64_t Datagrams() const { return datagrams.load(); }
  double CpuSeconds() const { return cpu.load(); }
  // Waits until no datagram came for 50 ms (at most 2 s).
  void Drain() const {
    const auto end = Clock::now() + 2s;
    std::uint64_t seen = Datagrams();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      const std::uint64_t now = Datagrams();
      if (now == seen) {
        return;
      }
      seen = now;
    }
  }

 private:
  void Run() {
    ::pthread_setname_np(::pthread_self(), "benchSink");
    std::vector<std::array<std::uint8_t, kivex::zembo::kVrexHeaderSize>> headers(kSinkBatch);
    std::vector<iovec> iovs(2 * kSinkBatch);
    std::vector<mmsghdr> messages(kSinkBatch);
    for (std::size_t i = 0; i < kSinkBatch; ++i) {
      iovs[2 * i] = {headers[i].data(), headers[i].size()};
      iovs[2 * i + 1] = {buffers.data() + i * payload, payload};
      messages[i].msg_hdr.msg_iov = &iovs[2 * i];
      messages[i].msg_hdr.msg_iovlen = 2;
    }
    pollfd pfd{socket.fd.get(), POLLIN, 0};
    while (!stop.load(std::memory_order_relaxed)) {
      for (;;) {
        const int n =
            ::recvmmsg(socket.fd.get(), messages.data(), kSinkBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
          break;
        }
        datagrams.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        if (static_cast<std::size_t>(n) < kSinkBatch) {
          break;
        }
      }
      cpu.store(ThreadCpuSeconds(), std::memory_order_relaxed);
      ::poll(&pfd, 1, 20);
    }
    cpu.store(ThreadCpuSeconds());
  }

  std::size_t payload;
  std::vector<std::byte> buffers;
  kivex::zembo::test::LoopbackSocket socket;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> datagrams{0};
  std::atomic<double> cpu{0};
  std::thread worker;
};

Outcome RunSink(const Scenario& s, std::chrono::duration<double> window) {
  Sink sink(s.payload);
  zembo::sim::StreamGenerator generator;
  const auto plan = Plan(s, sink.Port());
  Outcome out;
  out.seconds = Stream(generator, plan, window);
  sink.Drain();
  const auto sent = generator.Stats();
  out.framesSent = sent.framesSent;
  out.packetsSent = sent.packetsSent;
  out.framesWhole = sink.Datagrams() / plan.packetsPerFrame;
  out.packetsMissing =
      sent.packetsSent > sink.Datagrams() ? sent.packetsSent - sink.Datagrams() : 0;
  out.framesDropped = out.framesSent > out.framesWhole ? out.framesSent - out.framesWhole : 0;
  out.readBytes = static_cast<double>(sink.Datagrams()) * static_cast<double>(s.payload);
  out.wholeBytes = static_cast<double>(out.framesWhole) * kFrameBytes;
  out.cpuSeconds = sink.CpuSeconds();
  return out;
}

long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void Print(const char* who, const Outcome& o) {
  std::printf(
      "  %-8s sent %6llu frames (%6.1f/s)  whole %6llu (%6.1f/s)  read %5.3f GB/s  incomplete "
      "%4llu  unread %4llu  packets missing %6llu  moved %4llu  CPU %4.2f core, %5.3f s/GB\n",
      who, static_cast<unsigned long long>(o.framesSent),
      static_cast<double>(o.framesSent) / o.seconds, static_cast<unsigned long long>(o.framesWhole),
      static_cast<double>(o.framesWhole) / o.seconds, o.readBytes / 1e9 / o.seconds,
      static_cast<unsigned long long>(o.framesDropped),
      static_cast<unsigned long long>(o.framesUnread),
      static_cast<unsigned long long>(o.packetsMissing),
      static_cast<unsigned long long>(o.payloadMoves), o.cpuSeconds / o.seconds,
      o.readBytes > 0 ? o.cpuSeconds / (o.readBytes / 1e9) : 0.0);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: %s [seconds per run] [scenario name part] [buffer frames]\n",
                 argv[0]);
    return 2;
  }
  const std::string only = argc > 2 ? argv[2] : "";
  const int bufferFrames = argc > 3 ? std::atoi(argv[3]) : 16;
  const std::chrono::duration<double> window(seconds);
  // Receiver and sink take turns, so that load from elsewhere on the machine hits both alike.
  constexpr int kRounds = 3;
  const Scenario scenarios[] = {
      {"8192-byte payloads, 1900 frames/s", 8192, 1900},
      {"8192-byte payloads, unpaced", 8192, 0},
      {"1280-byte payloads, 500 frames/s", 1280, 500},
      {"1280-byte payloads, unpaced", 1280, 0},
  };
  std::printf("640 x 512 UInt16 frames (%zu bytes) on loopback, %d rounds of %.1f s, %d buffers\n",
              kFrameBytes, kRounds, seconds, bufferFrames);
  for (const auto& s : scenarios) {
    if (std::string(s.name).find(only) == std::string::npos) {
      continue;
    }
    std::printf("%s (packet size %zu, %zu packets per frame)\n", s.name, s.payload + 78,
                kFrameBytes / s.payload);
    std::vector<double> receiverRead, receiverWhole, receiverCore, sinkRead, sinkCore;
    std::uint64_t receiverDropped = 0;
    std::uint64_t sinkMissing = 0;
    for (int round = 0; round < kRounds; ++round) {
      const Outcome r = RunReceiver(s, window, bufferFrames);
      Print("receiver", r);
      const Outcome k = RunSink(s, window);
      Print("sink", k);
      receiverRead.push_back(r.readBytes / 1e9 / r.seconds);
      receiverWhole.push_back(r.wholeBytes / 1e9 / r.seconds);
      receiverCore.push_back(r.cpuSeconds / r.seconds);
      sinkRead.push_back(k.readBytes / 1e9 / k.seconds);
      sinkCore.push_back(k.cpuSeconds / k.seconds);
      receiverDropped += r.framesDropped + r.framesUnread;
      sinkMissing += k.packetsMissing;
    }
    const double sinkGb = Median(sinkRead);
    std::printf(
        "  median: receiver reads %.3f GB/s (%.3f GB/s in whole frames) at %.2f core, sink "
        "%.3f GB/s at %.2f core; ratio read %.3f, whole frames %.3f; receiver frames dropped %llu, "
        "sink packets missing %llu; peak memory %ld KiB\n",
        Median(receiverRead), Median(receiverWhole), Median(receiverCore), sinkGb, Median(sinkCore),
        Median(receiverRead) / sinkGb, Median(receiverWhole) / sinkGb,
        static_cast<unsigned long long>(receiverDropped),
        static_cast<unsigned long long>(sinkMissing), PeakRssKiB());
  }
  return 0;
}
