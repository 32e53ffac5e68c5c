#include "support/scriptedPeer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "support/loopbackUdp.h"

namespace kivex::zembo::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Rounds up, so a deadline 0.2 ms away gives 1 rather than a 0 that polls without waiting. It
// clamps to 0 .. 24 h, so a past deadline returns at once and a far one still fits in an int.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

// Nothing in this file ever reads these eventfds, so once signalled they stay readable and every
// later wait sees them.
void Signal(const UniqueFd& event) {
  const std::uint64_t one = 1;
  static_cast<void>(::write(event.get(), &one, sizeof one));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PeerConnection

PeerConnection::PeerConnection(ScriptedPeer& owner, std::size_t connectionIndex,
                               UniqueFd connection)
    : peer(owner), index(connectionIndex), fd(std::move(connection)) {}

// Returns true when the descriptor or the release event became ready before the deadline. It
// returns false on timeout, on a poll error or on stop. poll ignores entries whose descriptor is
// -1, so callers pass -1 to wait on the events alone.
bool PeerConnection::Wait(int waitFd, short events, Clock::time_point deadline, bool untilRelease) {
  for (;;) {
    std::array<pollfd, 3> entries{{{peer.stopEvent.get(), POLLIN, 0},
                                   {untilRelease ? peer.releaseEvent.get() : -1, POLLIN, 0},
                                   {waitFd, events, 0}}};
    const int ready = ::poll(entries.data(), entries.size(), MillisecondsUntil(deadline));
    // Retried with the time still left, since MillisecondsUntil recomputes it from the same
    // deadline.
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // Stop is checked even when the descriptor is also ready, so stopping wins over pending data.
    if (ready <= 0 || entries[0].revents != 0) {
      return false;
    }
    return true;
  }
}

PeerConnection::ReadResult PeerConnection::ReadOnce(Clock::time_point deadline) {
  if (!fd) {
    return ReadResult::Closed;
  }
  if (!Wait(fd.get(), POLLIN, deadline)) {
    return ReadResult::TimedOut;
  }
  std::array<char, 4096> buffer;
  // MSG_DONTWAIT, because poll may also wake on hang-up or error, and a read must never block past
  // the deadline.
  const ssize_t count = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (count > 0) {
    const std::lock_guard lock(peer.mutex);
    peer.received[index].append(buffer.data(), static_cast<std::size_t>(count));
    return ReadResult::Data;
  }
  // Reported as Data so the caller loops back into Wait, which enforces the deadline.
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
    return ReadResult::Data;  // nothing yet after all; the caller checks its deadline
  }
  return ReadResult::Closed;  // orderly close or reset
}

bool PeerConnection::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The search covers everything received on the connection, including bytes read before this
    // call.
    if (Received().find(text) != std::string::npos) {
      return true;
    }
    if (ReadOnce(deadline) != ReadResult::Data) {
      return false;
    }
  }
}

std::string PeerConnection::ReadFor(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  // Only the bytes that arrived during this call are returned; the loop ends on deadline, stop or
  // close.
  const std::size_t before = Received().size();
  while (ReadOnce(deadline) == ReadResult::Data) {
  }
  return Received().substr(before);
}

bool PeerConnection::ReadAtLeast(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // `count` is measured against all bytes received since the connection opened, not since this
  // call.
  while (Received().size() < count) {
    if (ReadOnce(deadline) != ReadResult::Data) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> PeerConnection::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string all = Received();
    // `linesConsumed` is an offset into the received text. For example, with "ab\ncd" this returns
    // "ab" and sets the offset to 3. The next call then waits for another line feed, and "cd"
    // stays pending.
    if (const auto end = all.find('\n', linesConsumed); end != std::string::npos) {
      std::string line = all.substr(linesConsumed, end - linesConsumed);
      linesConsumed = end + 1;
      return line;
    }
    if (ReadOnce(deadline) != ReadResult::Data) {
      return std::nullopt;
    }
  }
}

bool PeerConnection::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  ReadResult result = ReadResult::Data;
  while (result == ReadResult::Data) {
    result = ReadOnce(deadline);
  }
  // True only for a close; a timeout or stop shows as TimedOut and gives false. Bytes arriving
  // meanwhile are still stored.
  return result == ReadResult::Closed;
}

bool PeerConnection::Send(std::string_view bytes) {
  // One deadline covers the whole send, however many partial sends it takes.
  const auto deadline = Clock::now() + kDefaultWait;
  while (!bytes.empty()) {
    if (!fd) {
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE. A return
    // of 0 falls through to failure.
    const ssize_t sent = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && errno == EAGAIN) {
      if (!Wait(fd.get(), POLLOUT, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool PeerConnection::SendPieces(std::initializer_list<std::string_view> pieces,
                                std::chrono::milliseconds gap) {
  bool first = true;
  for (const std::string_view piece : pieces) {
    if (!first) {
      // A wait on the stop event alone, so that a peer being destroyed cuts it short.
      static_cast<void>(Wait(-1, 0, Clock::now() + gap));
      // Wait returns false both on timeout and on stop, so the stop event is checked separately
      // here.
      if (Stopping()) {
        return false;
      }
    }
    first = false;
    if (!Send(piece)) {
      return false;
    }
  }
  return true;
}

void PeerConnection::Close() {
  fd.reset();
}

void PeerConnection::Reset() {
  if (fd) {
    // Linger on with a zero time makes the close send a reset instead of an orderly shutdown.
    const linger abort{1, 0};
    static_cast<void>(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
  }
  fd.reset();
}

bool PeerConnection::Stopping() const {
  pollfd entry{peer.stopEvent.get(), POLLIN, 0};
  // A zero timeout only checks the event, and the event stays readable once the destructor has
  // signalled it.
  return ::poll(&entry, 1, 0) > 0;
}

void PeerConnection::StaySilent(std::chrono::milliseconds limit) {
  // Ends on release, stop or `limit`. After Release() every later call returns at once, because
  // the release event is never cleared.
  static_cast<void>(Wait(-1, 0, Clock::now() + limit, true));
}

std::string PeerConnection::Received() const {
  // A copy taken under the mutex, because the acceptor may add entries to `received` at any time.
  const std::lock_guard lock(peer.mutex);
  return peer.received[index];
}

// ---------------------------------------------------------------------------------------------
// ScriptedPeer

ScriptedPeer::ScriptedPeer(Script connectionScript)
    : ScriptedPeer(std::move(connectionScript), 0) {}

ScriptedPeer::ScriptedPeer(Script connectionScript, std::uint16_t wantedPort)
    : script(std::move(connectionScript)),
      stopEvent(::eventfd(0, EFD_CLOEXEC)),
      releaseEvent(::eventfd(0, EFD_CLOEXEC)) {
  if (!stopEvent || !releaseEvent) {
    ThrowErrno("scripted peer: eventfd");
  }
  // The listener and port are set before the acceptor thread starts, since that thread reads
  // `listener`.
  LoopbackSocket listening = ListenLoopbackTcp(16, wantedPort);
  listener = std::move(listening.fd);
  port = listening.port;
  acceptor = std::thread(&ScriptedPeer::AcceptLoop, this);
}

ScriptedPeer::~ScriptedPeer() {
  // Stop first: it ends the accept loop and makes every pending wait in the workers return false.
  Signal(stopEvent);
  acceptor.join();
  // The acceptor has ended, so the list of workers no longer grows.
  for (std::thread& worker : workers) {
    worker.join();
  }
}

// Releases every StaySilent, current and future, on every connection.
void ScriptedPeer::Release() {
  Signal(releaseEvent);
}

std::size_t ScriptedPeer::Connections() const {
  const std::lock_guard lock(mutex);
  // Counts every accepted connection, including those whose script has already ended.
  return received.size();
}

std::vector<std::string> ScriptedPeer::Received() const {
  const std::lock_guard lock(mutex);
  return {received.begin(), received.end()};
}

bool ScriptedPeer::WaitForScripts(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // False when fewer than `count` scripts ended within `timeout`.
  return scriptEnded.wait_for(lock, timeout, [&] { return finishedScripts >= count; });
}

void ScriptedPeer::AcceptLoop() {
  for (;;) {
    std::array<pollfd, 2> entries{{{stopEvent.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}}};
    // No timeout needed: the stop event is part of the wait.
    if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) {
      return;
    }
    if (entries[0].revents != 0) {
      return;
    }
    if (entries[1].revents == 0) {
      continue;
    }
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      continue;  // the client gave up before we accepted it
    }
    // The slot in `received` and its worker are added under one lock, so a worker's index always
    // names an existing slot.
    const std::lock_guard lock(mutex);
    received.emplace_back();
    // The index is the slot just added; for example, the third connection gets index 2.
    workers.emplace_back(&ScriptedPeer::RunScript, this, received.size() - 1,
                         std::move(connection));
  }
}

void ScriptedPeer::RunScript(std::size_t index, UniqueFd fd) {
  {
    PeerConnection connection(*this, index, std::move(fd));
    try {
      script(connection);
    } catch (const std::exception& error) {
      // Caught here, because an exception leaving a thread's function would terminate the process.
      // Only std::exception is caught.
      ADD_FAILURE() << "scripted peer: the script of connection " << index
                    << " threw: " << error.what();
    }
  }  // the connection closes here, before the script counts as ended
  const std::lock_guard lock(mutex);
  ++finishedScripts;
  // Wakes every WaitForScripts caller; each one rechecks its own count.
  scriptEnded.notify_all();
}

}  // namespace kivex::zembo::test
