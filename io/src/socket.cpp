/*
 * Implements the declared sockets over POSIX calls. Each descriptor is opened non-blocking and
 * close-on-exec and returned in a UniqueFd. Every wait goes through WaitFor, which polls the
 * descriptor together with the stop signal's eventfd until a steady-clock deadline. Server calls
 * may take a StopSignal, while the client helpers pass null and end only by deadline or peer. Send
 * and receive loops retry on EAGAIN, EWOULDBLOCK and EINTR, report a peer close or reset as Closed
 * and any other error as Failed, and setup failures throw std::runtime_error with the strerror
 * text.
 */
#include "zembo/io/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace zembo::io {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so it has to be built right after the failing call, before anything
// else can overwrite errno.
std::runtime_error SystemError(std::string_view what) {
  return std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// inet_pton accepts only numeric dotted IPv4 text, so a host name throws here rather than being
// looked up.
sockaddr_in Ipv4Address(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error(fmt::format("'{}' is not a dotted IPv4 address", host));
  }
  return address;
}

int RemainingMs(Clock::time_point deadline) {
  // Rounded up, so that a wait never ends just before its deadline and spins.
  const auto left = std::chrono::ceil<Milliseconds>(deadline - Clock::now()).count();
  // Capped at 2^30 so the count fits poll's int timeout. For example, 2.3 ms left gives 3, and a
  // passed deadline gives 0, which makes poll return at once.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` (or only for the stop signal when fd < 0) until the deadline.
IoStatus WaitFor(int fd, short events, const StopSignal* stop, Clock::time_point deadline) {
  // Looping recomputes the remaining time after EINTR, and checks the flag before each poll so
  // that a signal raised between polls is not missed.
  while (true) {
    if (stop != nullptr && stop->Raised()) {
      return IoStatus::Stopped;
    }
    // poll ignores an entry whose descriptor is negative. With fd -1 and a null stop, only the
    // timeout can end the wait, which is what Pause relies on.
    pollfd fds[2] = {{fd, events, 0}, {stop != nullptr ? stop->Fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, RemainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return IoStatus::Failed;
    }
    // Checked before the data entry, so a raised stop wins even when the socket is ready in the
    // same poll.
    if (fds[1].revents != 0) {
      return IoStatus::Stopped;
    }
    // revents also carries POLLHUP or POLLERR without being asked, so a hung-up or failing socket
    // returns Ok and the following recv or send reports it.
    if (fds[0].revents != 0) {
      return IoStatus::Ok;
    }
    // A poll that returns 0 early, before the deadline, loops and polls again for the rest of the
    // time.
    if (ready == 0 && Clock::now() >= deadline) {
      return IoStatus::TimedOut;
    }
  }
}

}  // namespace

StopSignal::StopSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd) {
    throw SystemError("eventfd");
  }
}

// The flag is set before the write, so loops that test Raised without polling, like SendAll's,
// stop even if the write fails.
void StopSignal::Raise() {
  raised.store(true);
  const std::uint64_t one = 1;
  // Never read back: the descriptor stays readable and wakes every present and later poll.
  [[maybe_unused]] const auto written = ::write(fd.get(), &one, sizeof one);
}

std::string_view IoStatusName(IoStatus status) {
  switch (status) {
    case IoStatus::Ok:
      return "ok";
    case IoStatus::Closed:
      return "closed";
    case IoStatus::Stopped:
      return "stopped";
    case IoStatus::TimedOut:
      return "timed out";
    case IoStatus::Failed:
      return "failed";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// The range check comes before Ipv4Address's 16-bit cast, so 70000 throws instead of wrapping to
// another port.
UniqueFd ListenTcp(const std::string& host, int port, int backlog) {
  if (port < 0 || port > 0xFFFF) {
    throw std::runtime_error(fmt::format("port {} out of range", port));
  }
  const sockaddr_in address = Ipv4Address(host, port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    throw SystemError("socket");
  }
  // Lets a restarted service bind a port still held by an old connection; the result is ignored.
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SystemError(fmt::format("cannot bind {}:{}", host, port));
  }
  if (::listen(fd.get(), backlog) != 0) {
    throw SystemError(fmt::format("cannot listen on {}:{}", host, port));
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

UniqueFd AcceptConnection(int listenFd) {
  UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd) {
    // Replies split on purpose must leave as separate segments.
    const int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  return fd;
}

IoStatus WaitReadable(int fd, const StopSignal* stop, Milliseconds timeout) {
  return WaitFor(fd, POLLIN, stop, Clock::now() + timeout);
}

IoStatus ReceiveSome(int fd, std::string& out, std::size_t maxBytes, const StopSignal* stop,
                     Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // At least one byte, because recv into an empty buffer returns 0 and that would read as a peer
  // close.
  std::vector<char> buffer(std::max<std::size_t>(maxBytes, 1));
  while (true) {
    const IoStatus waited = WaitFor(fd, POLLIN, stop, deadline);
    if (waited != IoStatus::Ok) {
      return waited;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(n));
      return IoStatus::Ok;
    }
    if (n == 0) {
      return IoStatus::Closed;
    }
    // A reset peer is reported the same way as an orderly close.
    if (errno == ECONNRESET) {
      return IoStatus::Closed;
    }
    // EAGAIN after poll reported readiness goes back to waiting under the same deadline.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return IoStatus::Failed;
    }
  }
}

IoStatus SendAll(int fd, std::string_view bytes, const StopSignal* stop, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (stop != nullptr && stop->Raised()) {
      return IoStatus::Stopped;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return IoStatus::Closed;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return IoStatus::Failed;
    }
    // Also reached when send returns 0; waits for room or for the stop signal.
    const IoStatus waited = WaitFor(fd, POLLOUT, stop, deadline);
    if (waited != IoStatus::Ok) {
      return waited;
    }
  }
  return IoStatus::Ok;
}

void CloseGracefully(UniqueFd& fd, const StopSignal* stop, Milliseconds linger) {
  if (!fd) {
    return;
  }
  // Closing with unread input would reset the connection and could discard the last reply
  // before the peer has read it.
  ::shutdown(fd.get(), SHUT_WR);
  const auto deadline = Clock::now() + linger;
  std::string sink;
  while (true) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    // Any status but Ok ends draining: the peer closed, the time ran out, stop was raised or the
    // receive failed. duration_cast truncates, so less than 1 ms left ends it too.
    if (left <= Milliseconds{0} || ReceiveSome(fd.get(), sink, 4096, stop, left) != IoStatus::Ok) {
      break;
    }
    sink.clear();
  }
  fd.reset();
}

// A microsecond duration is rounded up to whole milliseconds by RemainingMs; a raised stop yields
// Stopped and so false.
bool Pause(const StopSignal* stop, std::chrono::microseconds duration) {
  // With no descriptor of its own, the wait ends only by the stop signal or the deadline.
  return WaitFor(-1, 0, stop, Clock::now() + duration) == IoStatus::TimedOut;
}

UniqueFd ConnectTcp(const std::string& host, int port, Milliseconds timeout) {
  const sockaddr_in address = Ipv4Address(host, port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    throw SystemError("socket");
  }
  // A non-blocking connect usually fails with EINPROGRESS; a connect that completes at once skips
  // the wait.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      throw SystemError(fmt::format("cannot connect to {}:{}", host, port));
    }
    // POLLOUT signals that the attempt finished, whether it succeeded or failed; SO_ERROR below
    // tells which.
    if (WaitFor(fd.get(), POLLOUT, nullptr, Clock::now() + timeout) != IoStatus::Ok) {
      throw std::runtime_error(fmt::format("connecting to {}:{} timed out", host, port));
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      // Copied into errno so that SystemError reports the connect error rather than whatever the
      // last call left.
      errno = error;
      throw SystemError(fmt::format("cannot connect to {}:{}", host, port));
    }
  }
  return fd;
}

// The token is tested before the size limit, and the limit only between receives, so data may
// exceed maxBytes by up to one 65536-byte chunk.
Received ReceiveUntil(int fd, std::string_view token, Milliseconds timeout, std::size_t maxBytes) {
  const auto deadline = Clock::now() + timeout;
  Received received;
  while (true) {
    if (!token.empty() && received.data.find(token) != std::string::npos) {
      received.status = IoStatus::Ok;
      return received;
    }
    if (received.data.size() >= maxBytes) {
      received.status = IoStatus::Failed;
      return received;
    }
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    const IoStatus status =
        ReceiveSome(fd, received.data, 65536, nullptr, std::max(left, Milliseconds{0}));
    if (status != IoStatus::Ok) {
      received.status = status;
      return received;
    }
  }
}

// Received bytes are dropped; a timeout or failure gives false, and only Closed gives true.
bool WaitClosed(int fd, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string sink;
  while (true) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    const IoStatus status = ReceiveSome(fd, sink, 65536, nullptr, std::max(left, Milliseconds{0}));
    if (status == IoStatus::Closed) {
      return true;
    }
    if (status != IoStatus::Ok) {
      return false;
    }
    sink.clear();
  }
}

UniqueFd BindUdp(const std::string& host, int port) {
  const sockaddr_in address = Ipv4Address(host, port);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    throw SystemError("socket");
  }
  // Room for several frames queued while a test is busy elsewhere.
  const int buffer = 8 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SystemError(fmt::format("cannot bind {}:{}", host, port));
  }
  return fd;
}

std::optional<std::string> ReceiveDatagram(int fd, Milliseconds timeout, std::size_t maxBytes) {
  const auto deadline = Clock::now() + timeout;
  // recv truncates a UDP datagram longer than maxBytes to fit this buffer.
  std::string datagram(maxBytes, '\0');
  while (true) {
    const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
    // A zero-length datagram returns an empty string, not nullopt.
    if (n >= 0) {
      datagram.resize(static_cast<std::size_t>(n));
      return datagram;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::nullopt;
    }
    if (WaitFor(fd, POLLIN, nullptr, deadline) != IoStatus::Ok) {
      return std::nullopt;
    }
  }
}

}  // namespace zembo::io
