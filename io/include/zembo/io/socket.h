#pragma once
// Sockets for the simulator's services and for the plain clients that test them: one owner
// per descriptor, and every wait bounded by a deadline and, on the server side, a stop signal.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zembo/io/uniqueFd.h"

namespace zembo::io {

/// Raised once to end every wait of a service: an eventfd that stays readable.
class StopSignal {
 public:
  StopSignal();  // throws std::runtime_error when no eventfd can be made
  void Raise();
  bool Raised() const { return raised.load(); }
  int Fd() const { return fd.get(); }

 private:
  UniqueFd fd;
  std::atomic<bool> raised{false};
};

enum class IoStatus { Ok, Closed, Stopped, TimedOut, Failed };

/// Text for logs: "ok", "closed", ...
std::string_view IoStatusName(IoStatus status);

using Milliseconds = std::chrono::milliseconds;

// ---- Server side (non-blocking descriptors; `stop` may be null) ----

/// A non-blocking TCP listener on dotted IPv4 `host` and `port` (0 = ephemeral).
/// Throws std::runtime_error naming the address when it cannot bind or listen.
UniqueFd ListenTcp(const std::string& host, int port, int backlog = 16);
/// The local port a socket is bound to; -1 on error.
int LocalPort(int fd);
/// Accepts one pending connection as a non-blocking descriptor; invalid when none is pending.
UniqueFd AcceptConnection(int listenFd);

/// Waits up to `timeout` for `fd` to become readable (or to have hung up).
IoStatus WaitReadable(int fd, const StopSignal* stop, Milliseconds timeout);
/// Waits up to `timeout` for data and appends what one receive returns (at most `maxBytes`).
IoStatus ReceiveSome(int fd, std::string& out, std::size_t maxBytes, const StopSignal* stop,
                     Milliseconds timeout);
/// Sends all of `bytes` within `timeout`, waiting for room when the socket is full.
IoStatus SendAll(int fd, std::string_view bytes, const StopSignal* stop, Milliseconds timeout);
/// Ends a connection without losing what was sent: shuts the sending side, drops what still
/// arrives until the peer closes (at most `linger`), then closes.
void CloseGracefully(UniqueFd& fd, const StopSignal* stop, Milliseconds linger);
/// Waits `duration` unless `stop` is raised first; false when stopped.
bool Pause(const StopSignal* stop, std::chrono::microseconds duration);

// ---- Client side (for tests and tools) ----

/// A non-blocking TCP connection to `host`:`port`, established within `timeout`.
/// Throws std::runtime_error on failure.
UniqueFd ConnectTcp(const std::string& host, int port, Milliseconds timeout = Milliseconds{2000});

struct Received {
  IoStatus status = IoStatus::Ok;  // Ok: `token` arrived
  std::string data;
};
/// Receives until the bytes hold `token` (Ok), the peer closes, `maxBytes` have arrived
/// (Failed) or `timeout` passes. An empty token reads until close.
Received ReceiveUntil(int fd, std::string_view token, Milliseconds timeout,
                      std::size_t maxBytes = 1 << 20);
/// True when the peer closes within `timeout` (bytes still arriving are read and dropped).
bool WaitClosed(int fd, Milliseconds timeout);

/// A non-blocking UDP socket bound to `host`:`port` (0 = ephemeral). Throws on failure.
UniqueFd BindUdp(const std::string& host, int port = 0);
/// One datagram within `timeout`; nullopt when none came.
std::optional<std::string> ReceiveDatagram(int fd, Milliseconds timeout,
                                           std::size_t maxBytes = 65536);

}  // namespace zembo::io
