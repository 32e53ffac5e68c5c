#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGHUP while a session runs: recorded, never fatal, so that a grab
// ends with its files closed on their true frame count, the camera is stopped and disconnected
// and the history and the output are saved before the program ends. A second signal during
// that wind-down is recorded like the first.

namespace zembo::console {

/// Records the signals while it lives. Instances nest: the outermost one installs the
/// handlers and puts the previous ones back when it goes.
class SessionSignals {
 public:
  SessionSignals();
  ~SessionSignals();
  SessionSignals(const SessionSignals&) = delete;
  SessionSignals& operator=(const SessionSignals&) = delete;
};

/// SIGTERM or SIGHUP, whichever came first; 0 while neither did.
int TerminationSignal();
/// True once for each run of Ctrl-C since the last call.
bool TakeInterrupt();
/// True when Ctrl-C came since TakeInterrupt last took it.
bool InterruptPending();
/// Readable after any of the signals came, for a poll that must wake up; -1 when none is
/// installed.
int SignalDescriptor();
/// Reads what SignalDescriptor holds, so that it waits again.
void DrainSignalDescriptor();
/// The exit status of a program ended by `signal`, as a shell reports it: 128 + its number.
int SignalExitStatus(int signal);

}  // namespace zembo::console
