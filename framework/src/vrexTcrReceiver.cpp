#include "hvl/tcr/common/vrexTcrReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "zembo/io/uniqueFd.h"

namespace hvl::tcr::common {

using kivex::zembo::kVrexHeaderSize;
using kivex::zembo::kVrexOverhead;
using ::zembo::io::UniqueFd;

namespace {

// Asked for the socket's receive buffer: about 50 frames of 640 x 512 x 2 bytes, so that a
// reader that is briefly descheduled loses nothing. The kernel caps SO_RCVBUF at rmem_max;
// SO_RCVBUFFORCE goes past it where the process may.
constexpr int kReceiveBufferBytes = 32 << 20;
// The receiving thread wakes at least this often to give up frames that have timed out.
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr std::size_t kBatchDatagrams = 64;
constexpr std::chrono::nanoseconds kDefaultFrameTimeout = std::chrono::seconds(1);

log4cplus::Logger& Log() {
  static log4cplus::Logger logger = Logger("stream");
  return logger;
}

// Sole owner of a descriptor.

std::string SampleTypeText(DataType type) {
  const std::string_view name = DataTypeName(type);
  return name.empty() ? fmt::format("code {}", static_cast<int>(type)) : fmt::format("{}", name);
}

UniqueFd OpenSocket(const std::string& address, const std::string& interface, int port,
                    std::uint16_t& boundPort) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    TCR_THROW("Stream receiver cannot open a UDP socket for {}:{}: {}", address, port,
              std::strerror(errno));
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
    TCR_THROW("Stream receiver cannot bind {}:{} to interface {}: {}", address, port, interface,
              std::strerror(errno));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    TCR_THROW("Stream receiver cannot bind {}:{}: {}", address, port, std::strerror(errno));
  }
  length = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
  boundPort = ntohs(local.sin_port);
  TCR_INFO(Log(), "Stream receiver bound to {}:{}{}, receive buffer {} bytes", address, boundPort,
           interface.empty() ? "" : " on " + interface, granted);
  return fd;
}

std::int64_t ThreadCpuNanoseconds() {
  timespec time{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return now;
  }
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + timeout;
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

class VrexTcrReceiver::Impl {
 public:
  explicit Impl(const StreamGeometry& geometry) : geometry(geometry) {}

  void Run();
  void DrainSocket();

  StreamGeometry geometry;

  std::mutex controlMutex;  // serialises Start and Stop
  std::thread worker;
  UniqueFd socket;
  UniqueFd wake;
  std::atomic<bool> stopFlag{false};
  std::atomic<std::uint16_t> localPort{0};
  std::atomic<std::int64_t> cpuBeforeRun{0};  // CPU time of the threads of earlier runs
  std::atomic<std::int64_t> cpuTotal{0};

  // Shared between the receiving thread and Receive. The socket writes into the landing areas
  // of the last prediction without this lock: the assembler never hands those out.
  mutable std::mutex mutex;
  std::condition_variable frameReady;
  bool running = false;
  std::unique_ptr<FrameAssembler> assembler;

  // Receiving thread only: one header slot and two vectors (header, payload) per datagram.
  std::vector<std::array<std::uint8_t, kVrexHeaderSize>> headers{kBatchDatagrams};
  std::vector<iovec> iovs{2 * kBatchDatagrams};
  std::vector<mmsghdr> messages{kBatchDatagrams};
  bool socketErrorLogged = false;
};

void VrexTcrReceiver::Impl::Run() {
  ::pthread_setname_np(::pthread_self(), "vrexReceiver");
  for (std::size_t i = 0; i < kBatchDatagrams; ++i) {
    iovs[2 * i] = iovec{headers[i].data(), kVrexHeaderSize};
    iovs[2 * i + 1] = iovec{nullptr, geometry.payloadBytes};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &iovs[2 * i];
    messages[i].msg_hdr.msg_iovlen = 2;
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
      TCR_ERROR(Log(), "Stream receiver stops: poll failed: {}", std::strerror(errno));
      break;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      break;
    }
  }
  cpuTotal.store(before + ThreadCpuNanoseconds());
}

void VrexTcrReceiver::Impl::DrainSocket() {
  while (!stopFlag.load(std::memory_order_relaxed)) {
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex);
      const auto areas = assembler->Predict(kBatchDatagrams);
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
        TCR_WARN(Log(), "Stream receiver read failed: {}", std::strerror(error));
      }
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    bool completed = false;
    {
      std::lock_guard lock(mutex);
      const std::uint64_t before = assembler->Statistics().framesCompleted;
      for (int i = 0; i < received; ++i) {
        assembler->Accept(static_cast<std::size_t>(i), headers[i], messages[i].msg_len, now);
      }
      completed = assembler->Statistics().framesCompleted != before;
    }
    if (completed) {
      frameReady.notify_all();
    }
    if (static_cast<std::size_t>(received) < count) {
      return;  // the socket is empty
    }
  }
}

VrexTcrReceiver::VrexTcrReceiver(const std::string& address, const std::string& interface, int port,
                                 DataType sampleType, int frameWidth, int frameHeight,
                                 int bufferFrames, std::uint16_t packetSize,
                                 ExtendedInfoMode extendedInfo, int topicId)
    : address(address),
      interface(interface),
      port(port),
      sampleType(sampleType),
      frameWidth(frameWidth),
      frameHeight(frameHeight),
      bufferFrames(bufferFrames),
      packetSize(packetSize),
      extendedInfo(extendedInfo),
      topicId(topicId) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    TCR_THROW("Stream receiver address '{}' is not a dotted IPv4 address", address);
  }
  if (port < 0 || port > 65535) {
    TCR_THROW("Stream receiver port {} is outside 0..65535", port);
  }
  sampleBytes = DataTypeSize(sampleType);
  if (sampleBytes == 0) {
    TCR_THROW("Stream sample type {} has no sample size", SampleTypeText(sampleType));
  }
  if (frameWidth <= 0 || frameHeight <= 0) {
    TCR_THROW("Stream frame {} x {} has no pixels", frameWidth, frameHeight);
  }
  if (bufferFrames < 2) {
    TCR_THROW("Stream receiver needs at least 2 buffer frames, not {}", bufferFrames);
  }
  if (packetSize <= kVrexOverhead) {
    TCR_THROW("Stream packet size {} leaves no payload: it must exceed the {} bytes of overhead",
              packetSize, kVrexOverhead);
  }
  const std::uint64_t frameBytes =
      std::uint64_t(frameWidth) * std::uint64_t(frameHeight) * sampleBytes;
  const std::size_t payload = packetSize - kVrexOverhead;
  if (frameBytes % payload != 0) {
    TCR_THROW(
        "Stream payload of {} bytes (packet size {}) does not divide the {} bytes of a {} x {} "
        "{} frame",
        payload, packetSize, frameBytes, frameWidth, frameHeight, SampleTypeText(sampleType));
  }
  if (frameBytes / payload > std::numeric_limits<std::uint32_t>::max()) {
    TCR_THROW("Stream frame of {} bytes needs more packets of {} bytes than a header can count",
              frameBytes, payload);
  }
  geometry.topicId = static_cast<std::uint32_t>(topicId);
  geometry.payloadBytes = payload;
  geometry.packetsPerFrame = static_cast<std::uint32_t>(frameBytes / payload);
  geometry.poolFrames = static_cast<std::size_t>(bufferFrames);
  geometry.frameTimeout = kDefaultFrameTimeout;
  geometry.batchDatagrams = kBatchDatagrams;
  impl = std::make_unique<Impl>(geometry);
  TCR_DEBUG(Log(), "Stream receiver for {}:{}: {} x {} {} frames, {} packets of {} bytes", address,
            port, frameWidth, frameHeight, SampleTypeText(sampleType), geometry.packetsPerFrame,
            payload);
}

VrexTcrReceiver::~VrexTcrReceiver() {
  Stop();
}

void VrexTcrReceiver::SetFrameTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard control(impl->controlMutex);
  impl->geometry.frameTimeout = timeout;
}

void VrexTcrReceiver::Start() {
  TCR_TRACE_SCOPE(Log());
  std::lock_guard control(impl->controlMutex);
  if (impl->worker.joinable()) {
    return;
  }
  std::uint16_t bound = 0;
  UniqueFd socket = OpenSocket(address, interface, port, bound);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    TCR_THROW("Stream receiver for {}:{} cannot create its wake-up descriptor: {}", address, port,
              std::strerror(errno));
  }
  {
    std::lock_guard lock(impl->mutex);
    if (!impl->assembler) {
      impl->assembler = std::make_unique<FrameAssembler>(impl->geometry);
      impl->assembler->SetFrameEndObserver([this](const FrameEnd& end) {
        if (end.status != FrameStatus::Complete) {
          TCR_DEBUG(Log(), "Stream frame {} dropped ({}): {} of {} packets", end.counter,
                    StatusText(end.status), end.packetsReceived, geometry.packetsPerFrame);
        }
      });
    } else {
      impl->assembler->SetFrameTimeout(impl->geometry.frameTimeout);
      impl->assembler->Reset();
    }
    impl->running = true;
  }
  impl->socket = std::move(socket);
  impl->wake = std::move(wake);
  impl->socketErrorLogged = false;
  impl->stopFlag = false;
  impl->cpuBeforeRun = impl->cpuTotal.load();
  try {
    impl->worker = std::thread(&Impl::Run, impl.get());
  } catch (...) {
    std::lock_guard lock(impl->mutex);
    impl->running = false;
    throw;
  }
  impl->localPort = bound;
}

void VrexTcrReceiver::Stop() {
  std::lock_guard control(impl->controlMutex);
  if (!impl->worker.joinable()) {
    return;
  }
  TCR_TRACE_SCOPE(Log());
  impl->stopFlag = true;
  const std::uint64_t one = 1;
  if (::write(impl->wake.get(), &one, sizeof one) < 0) {
    // The thread still sees the flag at its next poll timeout.
    TCR_DEBUG(Log(), "Stream receiver wake-up failed: {}", std::strerror(errno));
  }
  impl->worker.join();
  ReceiverStatistics stats;
  {
    std::lock_guard lock(impl->mutex);
    impl->assembler->EndInProgress();
    impl->running = false;
    stats = impl->assembler->Statistics();
  }
  impl->frameReady.notify_all();
  impl->socket.reset();
  impl->wake.reset();
  impl->localPort = 0;
  TCR_INFO(Log(),
           "Stream receiver on {}:{} stopped: {} frames completed, {} delivered, {} dropped "
           "incomplete, {} dropped unread; {} datagrams, {} packets lost, {} discarded",
           address, port, stats.framesCompleted, stats.framesDelivered, stats.framesDropped,
           stats.framesDroppedAtQueue, stats.packetsReceived, stats.packetsLost, stats.Discarded());
}

bool VrexTcrReceiver::IsRunning() const {
  std::lock_guard lock(impl->mutex);
  return impl->running;
}

bool VrexTcrReceiver::Receive(DataFrame& frame, std::chrono::nanoseconds timeout) {
  const auto deadline = DeadlineAfter(timeout);
  const std::size_t frameBytes = geometry.FrameBytes();
  std::vector<std::byte>& pixels = frame.Data();
  AssembledFrame info;
  {
    std::unique_lock lock(impl->mutex);
    for (;;) {
      const bool woken = impl->frameReady.wait_until(lock, deadline, [this] {
        return !impl->running || (impl->assembler && impl->assembler->QueuedFrames() > 0);
      });
      if (!woken || !impl->assembler || impl->assembler->QueuedFrames() == 0) {
        return false;
      }
      if (pixels.size() == frameBytes) {
        break;
      }
      // A new or foreign pixel vector: size it here rather than in the receiving thread.
      lock.unlock();
      pixels.resize(frameBytes);
      lock.lock();
    }
    impl->assembler->TakeFrame(pixels, info);
  }
  ToHostByteOrder(pixels, sampleBytes, info.byteOrder);
  frame.SetGeometry(frameWidth, frameHeight, sampleType);
  frame.SetFrameCounter(info.counter);
  frame.SetTimestamp(static_cast<double>(info.timestampNs) * 1e-9);
  if (extendedInfo != ExtendedInfoMode::None) {
    frame.AddMetaData("MetaFrameCounter", info.wireCounter);
    frame.AddMetaData("MetaTimestamp", info.timestampNs);
  }
  return true;
}

ReceiverStatistics VrexTcrReceiver::GetStatistics() const {
  std::lock_guard lock(impl->mutex);
  return impl->assembler ? impl->assembler->Statistics() : ReceiverStatistics{};
}

std::chrono::nanoseconds VrexTcrReceiver::GetThreadCpuTime() const {
  return std::chrono::nanoseconds(impl->cpuTotal.load());
}

std::uint16_t VrexTcrReceiver::LocalPort() const {
  return impl->localPort.load();
}

}  // namespace hvl::tcr::common
