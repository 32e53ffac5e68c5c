#pragma once
// A TCP server on 127.0.0.1 that runs a test's script on every connection it accepts: the
// stand-in for one of the box's servers when a test needs exact bytes, pieces, pauses, silence
// or an early close. Everything a connection receives through the helpers is recorded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zembo/io/uniqueFd.h"

namespace kivex::zembo::test {

using ::zembo::io::UniqueFd;

class ScriptedPeer;

/// One accepted connection as the script sees it. Every wait ends early, with a failure
/// result, once the peer is being destroyed.
class PeerConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  /// Reads until `text` is among the bytes received so far; false when it has not arrived
  /// before `timeout` or the client closed first.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = kDefaultWait);
  /// The bytes that arrive within `duration` (less when the client closes first).
  std::string ReadFor(std::chrono::milliseconds duration);
  /// Reads until at least `count` bytes have arrived on this connection in all; false when they
  /// have not before `timeout` or the client closed first.
  bool ReadAtLeast(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait);
  /// The next command line the client sent, without its line feed; nothing when no whole line
  /// arrives before `timeout` or the client closed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kDefaultWait);
  /// Reads until the client closes or resets the connection; false when it is still open
  /// after `timeout`.
  bool WaitForClose(std::chrono::milliseconds timeout = kDefaultWait);

  /// Sends all of `bytes`; false when the connection is gone or the send stalls for
  /// `kDefaultWait`.
  bool Send(std::string_view bytes);
  /// Sends each piece with its own send call, waiting `gap` between them, so that they leave
  /// as separate segments.
  bool SendPieces(std::initializer_list<std::string_view> pieces, std::chrono::milliseconds gap);

  /// Closes the connection now; later reads and sends fail at once.
  void Close();
  /// Aborts the connection: the client sees a reset instead of an orderly close.
  void Reset();
  /// Neither reads nor sends until the test calls ScriptedPeer::Release(), the peer is
  /// destroyed, or `limit` passes.
  void StaySilent(std::chrono::milliseconds limit = std::chrono::seconds(60));

  /// Everything received on this connection so far.
  std::string Received() const;

 private:
  friend class ScriptedPeer;
  enum class ReadResult { Data, Closed, TimedOut };

  PeerConnection(ScriptedPeer& owner, std::size_t connectionIndex, UniqueFd connection);
  ReadResult ReadOnce(std::chrono::steady_clock::time_point deadline);
  // Waits for `events` on the connection (or, with fd -1, only for the stop or release
  // events); false on timeout or stop.
  bool Wait(int fd, short events, std::chrono::steady_clock::time_point deadline,
            bool untilRelease = false);
  bool Stopping() const;

  ScriptedPeer& peer;
  std::size_t index;
  UniqueFd fd;
  std::size_t linesConsumed = 0;  // bytes of Received() that ReadLine has handed out
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConnection&)>;

  /// Listens on 127.0.0.1 with an ephemeral port and runs `connectionScript` on a thread of its
  /// own for each connection. Throws std::system_error when it cannot listen.
  explicit ScriptedPeer(Script connectionScript);
  /// The same on a given port (address reuse on), e.g. to stand in for a box that restarted.
  ScriptedPeer(Script connectionScript, std::uint16_t wantedPort);
  /// Wakes every waiting script, then joins all threads.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t Port() const noexcept { return port; }

  /// Ends every StaySilent, present and future.
  void Release();

  /// Connections accepted so far.
  std::size_t Connections() const;
  /// The bytes each connection received, in order of acceptance.
  std::vector<std::string> Received() const;
  /// Waits until `count` connections have been accepted and their scripts have returned.
  bool WaitForScripts(std::size_t count, std::chrono::milliseconds timeout);

 private:
  friend class PeerConnection;

  void AcceptLoop();
  void RunScript(std::size_t index, UniqueFd fd);

  Script script;
  UniqueFd listener;
  // Both are eventfds that are written once and never read, so they stay readable.
  UniqueFd stopEvent;
  UniqueFd releaseEvent;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable scriptEnded;
  std::deque<std::string> received;  // one entry per accepted connection
  std::size_t finishedScripts = 0;
  std::vector<std::thread> workers;
  std::thread acceptor;
};

}  // namespace kivex::zembo::test
