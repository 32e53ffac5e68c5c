#pragma once
// Sockets on 127.0.0.1 for tests and benchmarks: a UDP socket bound to an ephemeral or given
// port (with a large receive buffer when a burst must not be lost), a connected UDP sender, a
// bounded datagram read, and the TCP listener and client that scripted peers need. Every
// descriptor comes out owned; every failure throws std::system_error naming the address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "zembo/io/uniqueFd.h"

namespace kivex::zembo::test {

/// A socket bound on 127.0.0.1 and what the kernel gave it.
struct LoopbackSocket {
  ::zembo::io::UniqueFd fd;
  std::uint16_t port = 0;
  /// SO_RCVBUF as the kernel reports it (twice the bytes it books for data).
  int receiveBufferBytes = 0;
};

struct UdpOptions {
  std::uint16_t port = 0;  // 0 = an ephemeral one
  /// Receive buffer to ask for; 0 keeps the system default. Past the system's cap it is forced
  /// where the process may (SO_RCVBUFFORCE) and otherwise silently capped: a smaller buffer
  /// only means a burst can overflow it, which the caller sees in receiveBufferBytes.
  int receiveBufferBytes = 0;
  bool nonBlocking = false;
  /// Upper bound of a blocking read (SO_RCVTIMEO); zero = none.
  std::chrono::milliseconds receiveTimeout{0};
};

namespace loopback_detail {

[[noreturn]] inline void Throw(const std::string& what, std::uint16_t port) {
  throw std::system_error(errno, std::generic_category(),
                          what + " 127.0.0.1:" + std::to_string(port));
}

inline sockaddr_in Address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline ::zembo::io::UniqueFd OpenSocket(int type, bool nonBlocking, std::uint16_t port) {
  ::zembo::io::UniqueFd fd(
      ::socket(AF_INET, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd) {
    Throw("cannot open a socket for", port);
  }
  return fd;
}

inline void SetReceiveTimeout(int fd, std::chrono::milliseconds timeout, std::uint16_t port) {
  if (timeout <= std::chrono::milliseconds::zero()) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval bound{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>((timeout - seconds).count() * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
    Throw("cannot bound the reads of", port);
  }
}

/// Binds `fd` to 127.0.0.1:`port` and returns the port it got.
inline std::uint16_t Bind(int fd, std::uint16_t port) {
  sockaddr_in address = Address(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Throw("cannot bind", port);
  }
  return ntohs(address.sin_port);
}

inline int ReceiveBufferBytes(int fd) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
  return bytes;
}

}  // namespace loopback_detail

/// A UDP socket bound on 127.0.0.1.
inline LoopbackSocket BindLoopbackUdp(const UdpOptions& options = {}) {
  namespace d = loopback_detail;
  LoopbackSocket out;
  out.fd = d::OpenSocket(SOCK_DGRAM, options.nonBlocking, options.port);
  if (options.receiveBufferBytes > 0) {
    const int wanted = options.receiveBufferBytes;
    if (::setsockopt(out.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
      ::setsockopt(out.fd.get(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }
  }
  d::SetReceiveTimeout(out.fd.get(), options.receiveTimeout, options.port);
  out.port = d::Bind(out.fd.get(), options.port);
  out.receiveBufferBytes = d::ReceiveBufferBytes(out.fd.get());
  return out;
}

/// A UDP port of 127.0.0.1 that was free a moment ago. Someone else may take it before the
/// caller does: only for configurations that need a number before their socket exists.
inline std::uint16_t FreeLoopbackUdpPort() {
  return BindLoopbackUdp().port;
}

/// Waits up to `timeout` for one datagram on `fd`; nullopt when none came. A datagram longer
/// than `maxBytes` is cut to it.
inline std::optional<std::vector<std::uint8_t>> ReceiveDatagram(int fd,
                                                                std::chrono::milliseconds timeout,
                                                                std::size_t maxBytes = 65536) {
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> datagram(maxBytes);
  const ssize_t count = ::recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
  if (count < 0) {
    return std::nullopt;
  }
  datagram.resize(static_cast<std::size_t>(count));
  return datagram;
}

/// A UDP socket connected to 127.0.0.1:`targetPort`, so each send is one datagram to it.
class LoopbackUdpSender {
 public:
  explicit LoopbackUdpSender(std::uint16_t targetPort)
      : fd(loopback_detail::OpenSocket(SOCK_DGRAM, false, targetPort)), port(targetPort) {
    const sockaddr_in address = loopback_detail::Address(targetPort);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      loopback_detail::Throw("cannot aim a UDP sender at", targetPort);
    }
  }

  /// Sends `datagram` as one datagram (an empty one too); false, with errno set, when the
  /// kernel refused it or took less. A refusal can be the echo of an earlier datagram that
  /// found nothing bound (ECONNREFUSED).
  bool Send(std::span<const std::uint8_t> datagram) const {
    const ssize_t sent = ::send(fd.get(), datagram.data(), datagram.size(), 0);
    return sent >= 0 && static_cast<std::size_t>(sent) == datagram.size();
  }
  bool Send(std::span<const std::byte> datagram) const {
    return Send({reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()});
  }

  int Fd() const { return fd.get(); }
  std::uint16_t Port() const { return port; }

 private:
  ::zembo::io::UniqueFd fd;
  std::uint16_t port;
};

/// A TCP listener on 127.0.0.1 (`backlog` 0 lets a single pending connection fill the queue).
/// A given `port` only ever stands in for a server that restarted: it is taken even while
/// connections of the listener before it linger there.
inline LoopbackSocket ListenLoopbackTcp(int backlog = 16, std::uint16_t port = 0,
                                        bool nonBlocking = false) {
  LoopbackSocket out;
  out.fd = loopback_detail::OpenSocket(SOCK_STREAM, nonBlocking, port);
  // On every listener, ephemeral ones too: the kernel lets the restarted server share the port
  // only with leftovers whose listener had asked for the same. Ignored when refused: the bind
  // then reports a port that is still held.
  const int on = 1;
  static_cast<void>(::setsockopt(out.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  out.port = loopback_detail::Bind(out.fd.get(), port);
  if (::listen(out.fd.get(), backlog) != 0) {
    loopback_detail::Throw("cannot listen on", out.port);
  }
  out.receiveBufferBytes = loopback_detail::ReceiveBufferBytes(out.fd.get());
  return out;
}

/// A blocking TCP connection to 127.0.0.1:`port`, its reads bounded by `receiveTimeout`.
inline ::zembo::io::UniqueFd ConnectLoopbackTcp(
    std::uint16_t port, std::chrono::milliseconds receiveTimeout = std::chrono::milliseconds{0}) {
  ::zembo::io::UniqueFd fd = loopback_detail::OpenSocket(SOCK_STREAM, false, port);
  loopback_detail::SetReceiveTimeout(fd.get(), receiveTimeout, port);
  const sockaddr_in address = loopback_detail::Address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    loopback_detail::Throw("cannot connect to", port);
  }
  return fd;
}

}  // namespace kivex::zembo::test
