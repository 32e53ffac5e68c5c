#include "zembo/receiver/datagramReceiver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kivex/zembo/wire/streamHeader.h"
#include "zembo/io/uniqueFd.h"

namespace zembo::receiver {

namespace {

using io::UniqueFd;
using kivex::zembo::kVrexHeaderSize;

// Asked for the socket's receive buffer: about 50 frames of 640 x 512 x 2 bytes, so that a
// reader that is briefly descheduled loses nothing. The kernel caps SO_RCVBUF at rmem_max;
// SO_RCVBUFFORCE goes past it where the process may.
constexpr int kReceiveBufferBytes = 32 << 20;
// The receiving thread wakes at least this often to give up frames that have timed out.
constexpr std::chrono::milliseconds kPollInterval{50};
// The most datagrams one recvmmsg reads; the geometry's batch is never larger.
constexpr std::size_t kMaxBatchDatagrams = 256;

const log4cplus::Logger& Log() {
  // The receiver belongs to the framework: it logs under the framework's stream logger.
  static const log4cplus::Logger logger = log4cplus::Logger::getInstance("hvl.tcr.stream");
  return logger;
}

template <typename... Args>
void LogAt(log4cplus::LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (Log().isEnabledFor(level)) {
    Log().forcedLog(level, fmt::format(format, std::forward<Args>(args)...), __FILE__, __LINE__);
  }
}

[[noreturn]] void ThrowErrno(std::string_view what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

UniqueFd OpenSocket(const std::string& address, const std::string& interface, int port,
                    BoundSocket& bound) {
  const std::string where = fmt::format("{}:{}", address, port);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    ThrowErrno(fmt::format("Stream receiver cannot open a UDP socket for {}", where));
  }
  int wanted = kReceiveBufferBytes;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t length = sizeof granted;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &granted, &length);
  // The kernel reports twice the size it was given; less than asked means rmem_max capped it.
  if (granted < wanted) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &granted, &length);
  }
  if (!interface.empty() && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.data(),
                                         static_cast<socklen_t>(interface.size())) != 0) {
    ThrowErrno(fmt::format("Stream receiver cannot bind {} to interface {}", where, interface));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    throw std::runtime_error(
        fmt::format("Stream receiver address '{}' is not a dotted IPv4 address", address));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ThrowErrno(fmt::format("Stream receiver cannot bind {}", where));
  }
  length = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
  bound.port = ntohs(local.sin_port);
  bound.receiveBufferBytes = granted;
  return fd;
}

std::int64_t ThreadCpuNanoseconds() {
  timespec time{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

Endpoint SourceOf(const sockaddr_in& address) {
  return Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

const char* StatusText(FrameStatus status) {
  switch (status) {
    case FrameStatus::Complete:
      return "complete";
    case FrameStatus::MissingPackets:
      return "missing packets";
    case FrameStatus::TimedOut:
      return "timed out";
  }
  return "?";
}

}  // namespace

class DatagramReceiver::Loop {
 public:
  explicit Loop(const StreamGeometry& streamGeometry) : geometry(streamGeometry) {}

  void Run();
  void DrainSocket();
  // Hands the datagrams of one read to the assembler, foreign ones only counted. Under `mutex`.
  void Sort(int received, std::chrono::steady_clock::time_point now);
  void WarnOfForeignSender();
  void PrepareAssembler();

  StreamGeometry geometry;
  ExpectedSender configuredSender;  // under controlMutex; taken at each Start
  ExpectedSender sender;            // the running thread's, fixed for a run

  std::mutex controlMutex;  // serialises Start and Stop
  std::thread worker;
  UniqueFd socket;
  UniqueFd wake;
  std::atomic<bool> stopFlag{false};
  std::atomic<std::uint16_t> localPort{0};
  std::atomic<std::int64_t> cpuBeforeRun{0};  // CPU time of the threads of earlier runs
  std::atomic<std::int64_t> cpuTotal{0};

  // Shared between the receiving thread and Take. The socket writes into the landing areas
  // of the last prediction without this lock: the assembler never hands those out.
  mutable std::mutex mutex;
  std::condition_variable frameReady;
  bool running = false;
  std::unique_ptr<FrameAssembler> assembler;

  // Receiving thread only: one header slot, one source address and two vectors (header,
  // payload) per datagram.
  std::vector<std::array<std::uint8_t, kVrexHeaderSize>> headers{kMaxBatchDatagrams};
  std::vector<sockaddr_in> sources{kMaxBatchDatagrams};
  std::vector<iovec> iovs{2 * kMaxBatchDatagrams};
  std::vector<mmsghdr> messages{kMaxBatchDatagrams};
  bool socketErrorLogged = false;
  // The first foreign sender of this run, once seen, and whether the warning naming it went out.
  std::optional<Endpoint> foreignSender;
  bool foreignWarned = false;
};

void DatagramReceiver::Loop::Run() {
  ::pthread_setname_np(::pthread_self(), "vrexReceiver");
  for (std::size_t i = 0; i < kMaxBatchDatagrams; ++i) {
    iovs[2 * i] = iovec{headers[i].data(), kVrexHeaderSize};
    iovs[2 * i + 1] = iovec{nullptr, geometry.payloadBytes};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &iovs[2 * i];
    messages[i].msg_hdr.msg_iovlen = 2;
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
  }
  std::array<pollfd, 2> fds{pollfd{socket.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
  const std::int64_t before = cpuBeforeRun.load();
  while (!stopFlag.load(std::memory_order_relaxed)) {
    DrainSocket();
    {
      std::lock_guard lock(mutex);
      assembler->Expire(std::chrono::steady_clock::now());
    }
    cpuTotal.store(before + ThreadCpuNanoseconds(), std::memory_order_relaxed);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kPollInterval.count()));
    if (ready < 0 && errno != EINTR) {
      LogAt(log4cplus::ERROR_LOG_LEVEL, "Stream receiver stops: poll failed: {}",
            std::strerror(errno));
      break;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      break;
    }
  }
  cpuTotal.store(before + ThreadCpuNanoseconds());
}

void DatagramReceiver::Loop::DrainSocket() {
  while (!stopFlag.load(std::memory_order_relaxed)) {
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex);
      const auto areas = assembler->Predict(std::min(geometry.batchDatagrams, kMaxBatchDatagrams));
      count = areas.size();
      for (std::size_t i = 0; i < count; ++i) {
        iovs[2 * i + 1].iov_base = areas[i];
      }
    }
    // MSG_TRUNC: msg_len is the datagram's real length, so an oversized one shows.
    const int received = ::recvmmsg(socket.get(), messages.data(), static_cast<unsigned>(count),
                                    MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (received < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error != EAGAIN && error != EWOULDBLOCK && !socketErrorLogged) {
        socketErrorLogged = true;
        LogAt(log4cplus::WARN_LOG_LEVEL, "Stream receiver read failed: {}", std::strerror(error));
      }
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    bool completed = false;
    {
      std::lock_guard lock(mutex);
      const std::uint64_t before = assembler->Statistics().framesCompleted;
      Sort(received, now);
      completed = assembler->Statistics().framesCompleted != before;
    }
    if (completed) {
      frameReady.notify_all();
    }
    if (foreignSender && !foreignWarned) {
      WarnOfForeignSender();
    }
    if (static_cast<std::size_t>(received) < count) {
      return;  // the socket is empty
    }
  }
}

void DatagramReceiver::Loop::Sort(int received, std::chrono::steady_clock::time_point now) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
    const std::size_t length = messages[i].msg_len;
    const Endpoint source = SourceOf(sources[i]);
    const std::span<const std::uint8_t> header(headers[i].data(),
                                               std::min(length, kVrexHeaderSize));
    if (ClassifyDatagram(sender, source, header) == DatagramOrigin::Foreign) {
      assembler->CountForeign(source, length);
      if (!foreignSender) {
        foreignSender = source;
      }
      continue;
    }
    assembler->Accept(i, headers[i], length, now);
  }
}

// Once a run: a second box or a forgotten simulator streaming to this port goes on doing so.
void DatagramReceiver::Loop::WarnOfForeignSender() {
  foreignWarned = true;
  LogAt(log4cplus::WARN_LOG_LEVEL,
        "Stream receiver ignores the datagrams from {}: not the box's stream ({}); counted as "
        "foreign",
        EndpointText(*foreignSender), ExpectedSenderText(sender));
}

// Under `mutex`: a fresh assembler for the first run, the same one started over afterwards.
void DatagramReceiver::Loop::PrepareAssembler() {
  if (assembler) {
    assembler->SetFrameTimeout(geometry.frameTimeout);
    assembler->Reset();
    return;
  }
  assembler = std::make_unique<FrameAssembler>(geometry);
  assembler->SetFrameEndObserver([packets = geometry.packetsPerFrame](const FrameEnd& end) {
    if (end.status != FrameStatus::Complete) {
      LogAt(log4cplus::DEBUG_LOG_LEVEL, "Stream frame {} dropped ({}): {} of {} packets",
            end.counter, StatusText(end.status), end.packetsReceived, packets);
    }
  });
}

DatagramReceiver::DatagramReceiver(const StreamGeometry& geometry)
    : loop(std::make_unique<Loop>(geometry)) {}

DatagramReceiver::~DatagramReceiver() {
  Stop();
}

void DatagramReceiver::SetFrameTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard control(loop->controlMutex);
  loop->geometry.frameTimeout = timeout;
}

void DatagramReceiver::SetExpectedSender(const ExpectedSender& sender) {
  std::lock_guard control(loop->controlMutex);
  loop->configuredSender = sender;
}

const StreamGeometry& DatagramReceiver::Geometry() const {
  return loop->geometry;
}

std::optional<BoundSocket> DatagramReceiver::Start(const std::string& address,
                                                   const std::string& interface, int port) {
  std::lock_guard control(loop->controlMutex);
  if (loop->worker.joinable()) {
    return std::nullopt;
  }
  BoundSocket bound;
  UniqueFd socket = OpenSocket(address, interface, port, bound);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    ThrowErrno(fmt::format("Stream receiver for {}:{} cannot create its wake-up descriptor",
                           address, port));
  }
  {
    std::lock_guard lock(loop->mutex);
    loop->PrepareAssembler();
    loop->running = true;
  }
  loop->socket = std::move(socket);
  loop->wake = std::move(wake);
  loop->socketErrorLogged = false;
  loop->sender = loop->configuredSender;
  loop->foreignSender.reset();
  loop->foreignWarned = false;
  loop->stopFlag = false;
  loop->cpuBeforeRun = loop->cpuTotal.load();
  try {
    loop->worker = std::thread(&Loop::Run, loop.get());
  } catch (...) {
    std::lock_guard lock(loop->mutex);
    loop->running = false;
    throw;
  }
  loop->localPort = bound.port;
  return bound;
}

std::optional<StreamStatistics> DatagramReceiver::Stop() {
  std::lock_guard control(loop->controlMutex);
  if (!loop->worker.joinable()) {
    return std::nullopt;
  }
  loop->stopFlag = true;
  const std::uint64_t one = 1;
  if (::write(loop->wake.get(), &one, sizeof one) < 0) {
    // The thread still sees the flag at its next poll timeout.
    LogAt(log4cplus::DEBUG_LOG_LEVEL, "Stream receiver wake-up failed: {}", std::strerror(errno));
  }
  loop->worker.join();
  StreamStatistics stats;
  {
    std::lock_guard lock(loop->mutex);
    loop->assembler->EndInProgress();
    loop->running = false;
    stats = loop->assembler->Statistics();
  }
  loop->frameReady.notify_all();
  loop->socket.reset();
  loop->wake.reset();
  loop->localPort = 0;
  return stats;
}

bool DatagramReceiver::IsRunning() const {
  std::lock_guard lock(loop->mutex);
  return loop->running;
}

std::optional<AssembledFrame> DatagramReceiver::Take(
    std::vector<std::byte>& pixels, std::chrono::steady_clock::time_point deadline) {
  const std::size_t frameBytes = loop->geometry.FrameBytes();
  AssembledFrame info;
  std::unique_lock lock(loop->mutex);
  for (;;) {
    const bool woken = loop->frameReady.wait_until(lock, deadline, [this] {
      return !loop->running || (loop->assembler && loop->assembler->QueuedFrames() > 0);
    });
    if (!woken || !loop->assembler || loop->assembler->QueuedFrames() == 0) {
      return std::nullopt;
    }
    if (pixels.size() == frameBytes) {
      break;
    }
    // A new or foreign pixel vector: size it here rather than in the receiving thread.
    lock.unlock();
    pixels.resize(frameBytes);
    lock.lock();
  }
  loop->assembler->TakeFrame(pixels, info);
  return info;
}

StreamStatistics DatagramReceiver::Statistics() const {
  std::lock_guard lock(loop->mutex);
  return loop->assembler ? loop->assembler->Statistics() : StreamStatistics{};
}

std::chrono::nanoseconds DatagramReceiver::ThreadCpuTime() const {
  return std::chrono::nanoseconds(loop->cpuTotal.load());
}

std::uint16_t DatagramReceiver::LocalPort() const {
  return loop->localPort.load();
}

}  // namespace zembo::receiver
