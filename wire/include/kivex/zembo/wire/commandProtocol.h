#pragma once
// Text rules of the camera's command channel: command lines, replies up to the prompt, values
// inside replies. Pure functions, no I/O.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivex::zembo {

/// Every camera reply ends with this prompt.
inline constexpr std::string_view kCameraPrompt = "fli-cli>";
/// Receive buffer of one reply and of one handshake step; a reply is never longer.
inline constexpr std::size_t kReplyBufferSize = 1024;
/// Receive timeout of every connection to the box.
inline constexpr std::chrono::seconds kBoxReceiveTimeout{3};

// Handshake of the configuration port: what the client sends, what the box answers.
inline constexpr std::string_view kHandshakeRequest1 = "EURZFCHJ";
inline constexpr std::string_view kHandshakeAnswer1 = "QKURESD?";
inline constexpr std::string_view kHandshakeRequest2 = "MUH!";
inline constexpr std::string_view kHandshakeAnswer2 = "ZZQT";

/// The command as sent: the text and one line feed.
std::string FormCommandLine(std::string_view command);
/// True when the text holds a line feed or a carriage return, which would end the command
/// line early and start another command on the camera.
bool HasLineBreak(std::string_view text);
/// The text with line feeds and carriage returns written as \n and \r, for log lines.
std::string EscapeLineBreaks(std::string_view text);
/// True for commands that the camera confirms with "OK": those beginning with "set ".
bool IsSetCommand(std::string_view command);
/// True when the reply holds "OK" anywhere.
bool ReplyIsOk(std::string_view reply);
/// True when the reply reports an error in so many words: it holds "error", "invalid",
/// "failed", "failure", "unknown", "refused" or "denied" as a whole word, or "not" followed by
/// "ok", in any case. Words are runs of ASCII letters, so "ErrorCode" is no such word but
/// "Error:" is.
bool ReplyReportsError(std::string_view reply);
/// True when a "set" reply confirms the setting: it holds "OK" and reports no error.
bool SetReplyConfirms(std::string_view reply);
/// True when the reply is plainly the camera's refusal of a command: its first word is
/// "error" in any case ("Error: unrecognised command"). A value that merely holds such a word
/// ("mode: unknown") is not one.
bool ReplyIsRefusal(std::string_view reply);
/// True when the received text holds the prompt and its first occurrence does not start the
/// text: a reply that begins with the prompt is not taken as complete.
bool ReplyComplete(std::string_view received);
/// The reply without the first occurrence of the prompt; what stands around it stays.
std::string RemovePrompt(std::string reply);
/// The text after the first ':' with white space trimmed at both ends; a reply without ':'
/// comes back unchanged.
std::string ExtractValue(std::string reply);

/// Collects one reply as its bytes arrive, up to kReplyBufferSize.
class ReplyAssembler {
 public:
  enum class State {
    Waiting,   // more may come
    Complete,  // the prompt arrived after some text
    Full,      // the buffer is full and the reply is not complete
  };

  /// Takes at most the room left of `bytes`; the state after them.
  State Append(std::string_view bytes);
  std::string_view Text() const noexcept { return text; }
  std::size_t Room() const noexcept { return kReplyBufferSize - text.size(); }
  /// True once the prompt is among the bytes: nothing of this reply is still on its way. A
  /// reply given up without it may still be arriving and would be read as the next one's.
  bool HasPrompt() const noexcept;
  /// The text without its first prompt.
  std::string Reply() const { return RemovePrompt(text); }

 private:
  std::string text;
};

/// Exposure time in seconds, written "%f", from the camera's "fps" reply: the reciprocal of the
/// value after the first "Frames per second:". Nothing when that value is not a plain decimal
/// number, or is one ("0", "nan", "1e400") that gives no exposure of at least a microsecond
/// and finite.
std::optional<std::string> ExposureFromFrameRateReply(std::string_view reply);
/// True when `host` has the form of a dotted IPv4 address: four groups of one to three digits.
/// The form only: 256.1.1.1 passes.
bool IsDottedQuadForm(std::string_view host);
/// The first "<digits>-<digits>" of a cropping value as numbers; {0, 0} without one. Raises
/// std::out_of_range when a number is beyond the int range.
std::pair<std::int32_t, std::int32_t> ParseCroppingRange(std::string_view value);

}  // namespace kivex::zembo
