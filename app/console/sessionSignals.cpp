/*
 * Turns SIGINT, SIGTERM and SIGHUP into flags plus one byte on a self-pipe, so normal code can
 * notice them and a poll on the pipe wakes up. The handler touches only lock-free atomics and
 * write. The outermost SessionSignals resets the flags, creates the pipe and swaps in the
 * handlers; when the last one goes, the previous handlers come back before the pipe closes.
 */
#include "console/sessionSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "zembo/io/uniqueFd.h"

namespace zembo::console {

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> interrupted{false};
std::atomic<int> termination{0};
// The write end as a plain atomic int, since the handler must not touch the UniqueFd; -1 means no
// pipe, and the handler then only sets flags.
std::atomic<int> wakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The handlers' state, kept by the outermost SessionSignals.
struct Installed {
  int depth = 0;
  io::UniqueFd wakeRead;
  io::UniqueFd wakeWriteEnd;
  std::array<struct sigaction, kSignals.size()> previous{};
};
Installed installed;

extern "C" void OnSessionSignal(int number) {
  const int savedErrno = errno;
  if (number == SIGINT) {
    interrupted.store(true);
  } else {
    int none = 0;
    // The swap succeeds only while the value is 0, so the first of SIGTERM or SIGHUP stays
    // recorded and later ones are dropped.
    termination.compare_exchange_strong(none, number);
  }
  // Any thread may take the signal: the byte wakes the one that polls.
  const int descriptor = wakeWrite.load();
  if (descriptor >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(descriptor, &byte, 1);
  }
  // The handler's write can change errno under whatever call the signal interrupted, so it is put
  // back.
  errno = savedErrno;
}

}  // namespace

SessionSignals::SessionSignals() {
  if (installed.depth++ > 0) {
    return;
  }
  interrupted.store(false);
  termination.store(0);
  int ends[2] = {-1, -1};
  // Non-blocking, so once the pipe is full the handler's write fails at once instead of blocking
  // inside the handler; close-on-exec keeps the ends out of child processes.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    installed.wakeRead.reset(ends[0]);
    installed.wakeWriteEnd.reset(ends[1]);
    wakeWrite.store(ends[1]);
  }
  struct sigaction action {};
  action.sa_handler = OnSessionSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // polls still wake up: they are never restarted
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &action, &installed.previous[i]);
  }
}

SessionSignals::~SessionSignals() {
  if (--installed.depth > 0) {
    return;
  }
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &installed.previous[i], nullptr);
  }
  // The handlers are already restored and the shared descriptor is cleared before the pipe closes,
  // so no handler writes to a closed or reused descriptor number.
  wakeWrite.store(-1);
  installed.wakeWriteEnd.reset();
  installed.wakeRead.reset();
}

int TerminationSignal() {
  return termination.load();
}

bool TakeInterrupt() {
  return interrupted.exchange(false);
}

bool InterruptPending() {
  return interrupted.load();
}

int SignalDescriptor() {
  return installed.wakeRead.get();
}

void DrainSignalDescriptor() {
  char bytes[64];
  // Non-blocking: ends when the pipe is empty; the bound keeps it finite whatever comes.
  for (int round = 0; round < 16 && installed.wakeRead.valid(); ++round) {
    if (::read(installed.wakeRead.get(), bytes, sizeof bytes) <= 0) {
      break;
    }
  }
}

int SignalExitStatus(int signal) {
  // As with shells on Linux, where SIGINT is 2, so the result is 130.
  return 128 + signal;
}

}  // namespace zembo::console
