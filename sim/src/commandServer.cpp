/*
 * Serves one camera command connection. Received bytes gather in a pending buffer, whole lines are
 * taken out, and each line goes to the shared box's Command. The faults returned with each outcome
 * then shape the reply: its bytes, a delay, and sending it whole, in segments or byte by byte. The
 * connection counts the replies it sends so that it can close after the configured number. It ends
 * on an over-long or non-text line, a failed send or receive, or a stop.
 */
#include "commandServer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "kivex/zembo/wire/commandProtocol.h"
#include "log.h"
#include "service.h"

namespace zembo::sim {

namespace {

using namespace std::chrono_literals;

constexpr auto kSegmentPause = 20ms;  // between the segments of a split reply
constexpr auto kBytePause = 1ms;      // between the bytes of a byte-by-byte reply
constexpr std::size_t kOversizedReplyBytes = 1500;

bool IsPrintableLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    // The cast keeps bytes of 0x80 and above from becoming negative chars; they still fail the
    // range test.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
  });
}

// The bytes of one reply as the faults shape them.
std::string ReplyBytes(const std::string& answer, const CommandFaults& faults) {
  // Oversized takes precedence over prompt-only. The reply is padded with '.' to at least 1500
  // bytes and carries no prompt; a longer answer is left as it is.
  if (faults.oversizedReply) {
    std::string out = answer + std::string(kReplyLineEnd);
    out.resize(std::max(out.size(), kOversizedReplyBytes), '.');
    return out;
  }
  if (faults.promptOnly) {
    return std::string(kivex::zembo::kCameraPrompt);
  }
  return answer + std::string(kReplyLineEnd) + std::string(kivex::zembo::kCameraPrompt);
}

std::size_t ReplyPieces(std::size_t bytes, const CommandFaults& faults) {
  std::size_t pieces = 1;
  if (faults.byteByByte) {
    // Byte by byte takes precedence over splitting. Capping at the byte count means no piece is
    // ever empty.
    pieces = bytes;
  } else if (faults.splitSegments > 1) {
    pieces = std::min(bytes, static_cast<std::size_t>(faults.splitSegments));
  }
  // An empty reply still counts as one piece, so the division in SendReply never divides by zero.
  return std::max<std::size_t>(pieces, 1);
}

// Sends a reply whole, in segments or byte by byte, after the configured delay.
bool SendReply(int fd, std::string_view bytes, const CommandFaults& faults,
               const io::StopSignal& stop) {
  // A false Pause ends the reply before any byte is sent.
  if (faults.replyDelay > 0ms && !io::Pause(&stop, faults.replyDelay)) {
    return false;
  }
  const std::size_t pieces = ReplyPieces(bytes.size(), faults);
  const auto pause = faults.byteByByte ? std::chrono::microseconds(kBytePause)
                                       : std::chrono::microseconds(kSegmentPause);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    // Piece ends are spread evenly and the last one always equals the size. For example, 10 bytes
    // in 3 pieces end at 3, 6 and 10, giving pieces of 3, 3 and 4.
    const std::size_t end = bytes.size() * (i + 1) / pieces;
    if (i > 0 && !io::Pause(&stop, pause)) {
      return false;
    }
    if (io::SendAll(fd, bytes.substr(sent, end - sent), &stop, kSendTimeout) != io::IoStatus::Ok) {
      return false;
    }
    sent = end;
  }
  return true;
}

// Takes the next whole line out of `pending`, without its line end.
std::optional<std::string> TakeLine(std::string& pending) {
  const std::size_t end = pending.find('\n');
  if (end == std::string::npos) {
    return std::nullopt;
  }
  std::string line = pending.substr(0, end);
  pending.erase(0, end + 1);
  // Only one trailing '\r' is removed, so lines ending in CRLF or in LF alone both work.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// One connection: how many commands it has answered, and whether it is to go on.
class CommandConnection {
 public:
  CommandConnection(io::UniqueFd connection, const io::StopSignal& stopSignal, SharedBox& shared)
      : fd(std::move(connection)), stop(stopSignal), box(shared) {}

  void Serve() {
    LogDebug(Log().command, "command connection opened");
    // The fault is read once here: 0 closes the connection before any command is read.
    if (box.GetFaults().command.closeAfterCommands == 0) {
      io::CloseGracefully(fd, &stop, kCloseLinger);
      return;
    }
    std::string pending;
    // Buffered lines are answered before the next receive, so commands that arrive together in one
    // read are all served.
    while (AnswerWholeLines(pending) && Receive(pending)) {
    }
  }

 private:
  // False when the connection is to end.
  bool AnswerWholeLines(std::string& pending) {
    while (const std::optional<std::string> line = TakeLine(pending)) {
      if (!Answer(*line)) {
        return false;
      }
    }
    // The text left after the whole lines is a partial line. Past the limit it can never become a
    // valid command.
    if (pending.size() > kMaxCommandLine) {
      LogWarn(Log().command, "closing a command connection: line longer than {} bytes",
              kMaxCommandLine);
      return false;
    }
    return true;
  }

  bool Answer(const std::string& line) {
    if (line.size() > kMaxCommandLine || !IsPrintableLine(line)) {
      LogWarn(Log().command, "closing a command connection: {}-byte line {}", line.size(),
              line.size() > kMaxCommandLine ? "too long" : "not text");
      return false;
    }
    const CommandOutcome outcome = box.Command(line);
    // No answer means nothing is sent and nothing is counted, but the connection goes on.
    if (!outcome.answer) {
      return true;
    }
    // The faults come with each outcome, so every reply uses the faults in force for that command.
    if (!SendReply(fd.get(), ReplyBytes(*outcome.answer, outcome.faults), outcome.faults, stop)) {
      return false;
    }
    ++answered;
    const int closeAfter = outcome.faults.closeAfterCommands;
    // A negative limit never closes. answered counts only replies that were fully sent.
    if (closeAfter >= 0 && answered >= closeAfter) {
      LogInfo(Log().command, "closing a command connection after {} commands", answered);
      io::CloseGracefully(fd, &stop, kCloseLinger);
      return false;
    }
    return true;
  }

  bool Receive(std::string& pending) {
    const io::IoStatus status =
        io::ReceiveSome(fd.get(), pending, kMaxCommandLine, &stop, kIdleWait);
    // TimedOut is not an end; the loop goes around and tries again.
    if (status != io::IoStatus::Ok && status != io::IoStatus::TimedOut) {
      LogDebug(Log().command, "command connection {}", io::IoStatusName(status));
      return false;
    }
    return true;
  }

  io::UniqueFd fd;
  // stop and box are references, so both must outlive the connection.
  const io::StopSignal& stop;
  SharedBox& box;
  int answered = 0;
};

}  // namespace

void ServeCommandConnection(io::UniqueFd fd, const io::StopSignal& stop, SharedBox& box) {
  CommandConnection(std::move(fd), stop, box).Serve();
}

}  // namespace zembo::sim
