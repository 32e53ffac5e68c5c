#pragma once
// One listening TCP port of the front end: an acceptor thread and a thread per connection, all
// ended by one stop signal.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "zembo/io/socket.h"
#include "zembo/io/uniqueFd.h"

namespace zembo::sim {

// What every connection of the front end keeps to.
// Each idle wait wakes at least this often, although the stop signal ends it at once.
inline constexpr io::Milliseconds kIdleWait{1000};
// A peer that takes no bytes for this long is dropped.
inline constexpr io::Milliseconds kSendTimeout{5000};
// How long a closing connection waits for its peer to close first.
inline constexpr io::Milliseconds kCloseLinger{1000};

/// At most this many connections of one port are served at once; more are closed at once.
inline constexpr std::size_t kMaxConnectionsPerService = 64;

class Service {
 public:
  /// Serves one connection until it ends or `stop` is raised.
  using Handler = std::function<void(io::UniqueFd, const io::StopSignal&)>;

  /// Starts accepting on `listener` at once; `accepted` counts the connections taken.
  Service(std::string serviceName, io::UniqueFd listenerFd, const io::StopSignal& stopSignal,
          std::atomic<std::size_t>& acceptedCount, Handler connectionHandler);
  /// The stop signal must be raised first; joins the acceptor, closes the listener, then joins
  /// every connection.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int Port() const { return port; }

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void AcceptLoop();
  void Launch(io::UniqueFd connection);
  void ReapFinished();

  std::string name;
  io::UniqueFd listener;
  int port;
  const io::StopSignal& stop;
  std::atomic<std::size_t>& accepted;
  Handler handler;
  std::list<Worker> workers;  // touched by the acceptor only, until it has been joined
  std::jthread acceptor;      // last, so that it goes first
};

}  // namespace zembo::sim
