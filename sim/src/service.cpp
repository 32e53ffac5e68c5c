#include "service.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "log.h"

namespace zembo::sim {

namespace {

using namespace std::chrono_literals;

// An acceptor out of descriptors tries again after this long, so that it does not spin while
// some connections end.
constexpr auto kAcceptRetryPause = 100ms;

bool IsTransientAcceptError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

Service::Service(std::string serviceName, io::UniqueFd listenerFd, const io::StopSignal& stopSignal,
                 std::atomic<std::size_t>& acceptedCount, Handler connectionHandler)
    : name(std::move(serviceName)),
      listener(std::move(listenerFd)),
      port(io::LocalPort(listener.get())),
      stop(stopSignal),
      accepted(acceptedCount),
      handler(std::move(connectionHandler)),
      acceptor([this] { AcceptLoop(); }) {}

Service::~Service() {
  // The listener goes before the connections are waited for: a client that sees its connection
  // close and connects again must not land in the backlog of a port that is going away.
  acceptor = std::jthread();
  listener.reset();
}

void Service::AcceptLoop() {
  pthread_setname_np(pthread_self(), "simAccept");
  while (!stop.Raised()) {
    ReapFinished();
    const io::IoStatus status = io::WaitReadable(listener.get(), &stop, kIdleWait);
    if (status == io::IoStatus::Stopped) {
      return;
    }
    if (status != io::IoStatus::Ok) {
      continue;
    }
    io::UniqueFd connection = io::AcceptConnection(listener.get());
    if (!connection) {
      if (!IsTransientAcceptError(errno)) {
        LogWarn(Log().sim, "{}: accept failed: {}", name, std::strerror(errno));
        io::Pause(&stop, kAcceptRetryPause);
      }
      continue;
    }
    ++accepted;
    ReapFinished();
    if (workers.size() >= kMaxConnectionsPerService) {
      LogWarn(Log().sim, "{}: {} connections open, refusing another", name, workers.size());
      continue;
    }
    Launch(std::move(connection));
  }
}

void Service::Launch(io::UniqueFd connection) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([this, done, fd = std::move(connection)]() mutable {
      pthread_setname_np(pthread_self(), "simConnection");
      try {
        handler(std::move(fd), stop);
      } catch (const std::exception& error) {
        LogError(Log().sim, "{}: connection ended by an error: {}", name, error.what());
      } catch (...) {
        LogError(Log().sim, "{}: connection ended by an unknown error", name);
      }
      done->store(true);
    });
    workers.push_back(Worker{std::move(done), std::move(thread)});
  } catch (const std::system_error& error) {
    LogError(Log().sim, "{}: cannot start a connection thread: {}", name, error.what());
  }
}

void Service::ReapFinished() {
  workers.remove_if([](const Worker& worker) { return worker.done->load(); });
}

}  // namespace zembo::sim
