// The console's commands other than grab: each reaches the device through the adapter hooks
// the framework would call for it.

#include <fmt/format.h>

#include <ostream>
#include <stdexcept>

#include "console/console.h"
#include "hvl/tcr/common/comAdptVrex.h"
#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/setup.h"
#include "zembo/receiver/senderFilter.h"

namespace zembo::console {

namespace {

// The framework's connection policy: five attempts within ten seconds.
constexpr unsigned char kConnectAttempts = 5;
constexpr double kConnectSeconds = 10.0;

// "ok (connected)", but "warning: sensor unavailable: ..." when something is wrong.
std::string HealthText(HwStatus status, const std::string& message) {
  // Any status other than the three named ones reads "unknown".
  const char* word = status == HwStatus::Ok        ? "ok"
                     : status == HwStatus::Warning ? "warning"
                     : status == HwStatus::Error   ? "error"
                                                   : "unknown";
  if (message.empty()) {
    return word;
  }
  // Warnings and errors put the message after a colon, other statuses in parentheses: Error with
  // "no sensor" gives "error: no sensor", Ok with "connected" gives "ok (connected)".
  if (status == HwStatus::Warning || status == HwStatus::Error) {
    return fmt::format("{}: {}", word, OneLine(message));
  }
  return fmt::format("{} ({})", word, OneLine(message));
}

// The value of one status entry, or why there is none: a failed read leaves the rest standing.
std::string StatusValue(ComAdptBase& adapter, const std::string& name) {
  // The parameter starts with an empty value; the text reported comes from GetValue after ReadUser
  // has run.
  Parameter parameter(name, "", name);
  try {
    adapter.ReadUser(name, parameter);
  } catch (const Exception& e) {
    // Both kinds of exception become this row's text instead of escaping, so Status still prints
    // every other row.
    return UnavailableText(e.Message());
  } catch (const std::exception& e) {
    return UnavailableText(e.what());
  }
  return OneLine(parameter.GetValue());
}

// Labels are padded to the longest label plus its colon so that values line up: with "connection"
// the longest, width is 10, so "health:" is padded to 11 characters and followed by two spaces.
void PrintRows(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) {
    width = std::max(width, row.first.size());
  }
  for (const auto& [label, value] : rows) {
    out << fmt::format("{:<{}}  {}\n", label + ":", width + 1, value);
  }
}

// Stages a setup for one HandleSetupUser call and forgets it afterwards, however that ends.
class StagedSetup {
 public:
  // Staging is cleared first, so keys left by an earlier setup are not applied along with these.
  explicit StagedSetup(const std::vector<std::pair<std::string, std::string>>& pairs) {
    Setup::Instance().ClearStaging();
    for (const auto& [key, value] : pairs) {
      Setup::Instance().Stage(key, value);
    }
  }
  // The destructor also runs when HandleSetupUser throws, so a failed setup leaves nothing staged
  // for the next one.
  ~StagedSetup() { Setup::Instance().ClearStaging(); }
  StagedSetup(const StagedSetup&) = delete;
  StagedSetup& operator=(const StagedSetup&) = delete;
};

}  // namespace

// The result is false unless CheckConnectionUser sets its out parameter to true.
bool Console::Connected() {
  bool connected = false;
  adapter.CheckConnectionUser(connected);
  return connected;
}

// With a word, prints that command's usage, summary and each line of its details indented by two
// spaces; with none, lists every command.
void Console::Help(const Command& command) {
  if (!command.words.empty()) {
    const CommandSpec* entry = FindCommand(command.words.front());
    io.out << fmt::format("{}\n  {}\n", entry->usage, entry->summary);
    std::string_view details = entry->details;
    while (!details.empty()) {
      // A last line without a newline gives npos: substr takes the rest and remove_prefix empties
      // the view, ending the loop, so "a\nb" prints "  a" then "  b".
      const auto end = details.find('\n');
      io.out << "  " << details.substr(0, end) << "\n";
      details.remove_prefix(end == std::string_view::npos ? details.size() : end + 1);
    }
    return;
  }
  io.out << "Commands (one per line; ';' separates commands given with -c; '#' starts a "
            "comment):\n";
  for (const auto& entry : Commands()) {
    // Usage is left-aligned in 22 columns so that the summaries line up.
    io.out << fmt::format("  {:<22} {}\n", entry.usage, entry.summary);
  }
}

void Console::Connect() {
  // An existing connection only produces a note and the command still succeeds.
  if (Connected()) {
    io.out << "already connected\n";
    return;
  }
  // The address is printed only if AutoConnect returns normally.
  adapter.AutoConnect(kConnectAttempts, kConnectSeconds);
  io.out << fmt::format("connected to {}\n", Config::Instance().GetDeviceAddress());
}

void Console::Disconnect() {
  // Disconnecting while not connected only produces a note and the command still succeeds.
  if (!Connected()) {
    io.out << "not connected\n";
    return;
  }
  adapter.DisconnectUser();
  io.out << "disconnected\n";
}

// Health and the statusReads rows are read only while connected; StreamStatus adds the stream rows
// for a streaming adapter either way.
void Console::Status() {
  std::vector<std::pair<std::string, std::string>> rows;
  const bool connected = Connected();
  rows.emplace_back("connection",
                    fmt::format("{} {} ({})", connected ? "connected to" : "not connected to",
                                Config::Instance().GetDeviceAddress(), adapter.GetClassName()));
  if (connected) {
    HwStatus health = HwStatus::Ok;  // the adapter reports what it finds wrong
    std::string message;
    adapter.CheckStatusUser(health, message);
    rows.emplace_back("health", HealthText(health, message));
    // Each statusReads pair gives the row label and the entry name read through StatusValue.
    for (const auto& [label, name] : settings.statusReads) {
      rows.emplace_back(label, StatusValue(adapter, name));
    }
  }
  StreamStatus(rows);
  PrintRows(io.out, rows);
}

// Adds nothing for an adapter that is not streaming; the frame row needs a receiver, and the
// window row needs a grabbed frame that carried both window metadata entries.
void Console::StreamStatus(std::vector<std::pair<std::string, std::string>>& rows) {
  const ComAdptVrex* stream = Streaming();
  if (stream == nullptr) {
    return;
  }
  if (const VrexTcrReceiver* receiver = stream->GetReceiver()) {
    rows.emplace_back(
        "frame",
        fmt::format("{} x {} {} ({} packets of {} bytes a frame)", receiver->GetFrameWidth(),
                    receiver->GetFrameHeight(), DataTypeName(receiver->GetSampleType()),
                    receiver->GetPacketsPerFrame(), receiver->GetPacketSize()));
  }
  if (lastWindowStart) {
    rows.emplace_back("window start", fmt::format("column {}, row {} (last frame grabbed)",
                                                  lastWindowStart->first, lastWindowStart->second));
  }
  rows.emplace_back("acquisition", stream->IsAcquiring() ? "running" : "stopped");
  const ReceiverStatistics s = stream->GetReceiverStatistics();
  // The dropped count adds framesDropped and framesDroppedAtQueue: 3 and 2 give "5 dropped", with
  // the 2 shown again as "for a slow reader".
  rows.emplace_back(
      "stream",
      fmt::format("{} frames delivered, {} dropped ({} timed out, {} for a slow reader); "
                  "{} packets received, {} lost, {} discarded",
                  s.framesDelivered, s.framesDropped + s.framesDroppedAtQueue, s.framesTimedOut,
                  s.framesDroppedAtQueue, s.packetsReceived, s.packetsLost, s.Discarded()));
  // Datagrams that reached the stream port from another sender than the box, or with another
  // application tag: a second box or simulator aimed at this computer.
  rows.emplace_back(
      "foreign", s.foreignDatagrams == 0
                     ? std::string("0 datagrams")
                     : fmt::format("{} datagrams, {} bytes, first from {} (not the box's stream)",
                                   s.foreignDatagrams, s.foreignBytes,
                                   zembo::receiver::EndpointText(s.FirstForeignSender())));
}

void Console::Read(const Command& command) {
  const std::string& name = command.words.front();
  const std::string argument = command.words.size() > 1 ? command.words[1] : "";
  // An optional second word is passed as the parameter's argument; the third argument is the
  // configured low-level name, or the name itself when the config has none.
  Parameter parameter(name, argument, Config::Instance().GetLowLevelName(name).value_or(name));
  adapter.ReadUser(name, parameter);
  io.out << FormatValue(name, parameter.GetValue());
}

void Console::Write(const Command& command) {
  const std::string& name = command.words.front();
  const std::string value = command.Rest(1);
  // The value is everything Rest(1) returns after the name; the confirmation is printed only after
  // WriteUser returns.
  adapter.WriteUser(
      Parameter(name, value, Config::Instance().GetLowLevelName(name).value_or(name)));
  io.out << fmt::format("{} = {} written\n", name, value);
}

void Console::ApplySetup(const Command& command) {
  std::vector<std::string> parameterNames;
  for (const auto& entry : Config::Instance().GetParameterMap()) {
    parameterNames.push_back(entry.first);
  }
  // Keys are judged against the names of the config's parameter map.
  const std::vector<std::string> known = KnownSetupKeys(parameterNames);
  std::vector<std::string> warnings;
  // Every key is checked before anything is staged: a refused one leaves the camera untouched.
  for (const auto& [key, value] : command.assignments) {
    const SetupKeyVerdict verdict = CheckSetupKey(key, known);
    if (verdict.kind == SetupKeyVerdict::Kind::Refused) {
      // Throwing here, before StagedSetup exists, means nothing was staged or sent.
      throw std::runtime_error(verdict.message + " (nothing was sent)");
    }
    if (verdict.kind == SetupKeyVerdict::Kind::Unknown) {
      // Unknown keys only warn; they are still staged and sent with the rest.
      warnings.push_back(verdict.message);
    }
  }
  // Warnings are written and flushed before the setup runs, so they come out ahead of anything the
  // setup produces.
  for (const auto& warning : warnings) {
    io.err << "warning: " << warning << "\n";
  }
  io.err.flush();
  {
    // The block ends staging right after HandleSetupUser, before the summary is printed, and also
    // when the call throws.
    const StagedSetup staged(command.assignments);
    adapter.HandleSetupUser();
  }
  // One assignment prints "setup of 1 parameter applied", three print "setup of 3 parameters
  // applied"; the frame size follows only for a streaming adapter that has a receiver.
  io.out << fmt::format("setup of {} parameter{} applied", command.assignments.size(),
                        command.assignments.size() == 1 ? "" : "s");
  const ComAdptVrex* stream = Streaming();
  const VrexTcrReceiver* receiver = stream == nullptr ? nullptr : stream->GetReceiver();
  if (receiver != nullptr) {
    io.out << fmt::format("; frames are {} x {}", receiver->GetFrameWidth(),
                          receiver->GetFrameHeight());
  }
  io.out << "\n";
}

void Console::Start() {
  const ComAdptVrex* stream = Streaming();
  // Only a streaming adapter can report acquisition already running; for any other adapter
  // StartUser is always called.
  if (stream != nullptr && stream->IsAcquiring()) {
    io.out << "acquisition already running\n";
    return;
  }
  adapter.StartUser();
  io.out << "acquisition started\n";
}

void Console::Stop() {
  const ComAdptVrex* stream = Streaming();
  // Only a streaming adapter can report that nothing is running; for any other adapter StopUser is
  // always called.
  if (stream != nullptr && !stream->IsAcquiring()) {
    io.out << "no acquisition running\n";
    return;
  }
  adapter.StopUser();
  io.out << "acquisition stopped\n";
}

void Console::Exec(const Command& command) {
  // Without an execution adapter the command fails through Run like any other error.
  if (exec == nullptr) {
    throw std::runtime_error("no execution adapter is registered");
  }
  // The first word goes to Logic as its command and the rest of the words as its argument; a "KO"
  // reply becomes a failure.
  const std::string reply = exec->Logic(command.words.front(), command.Rest(1));
  if (reply == "KO") {
    throw std::runtime_error(
        "the execution adapter answered KO (a command it does not know, or no device)");
  }
  io.out << FormatValue("reply", reply);
}

}  // namespace zembo::console
