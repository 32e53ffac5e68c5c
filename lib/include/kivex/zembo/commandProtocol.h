#pragma once
// Text rules of the camera's command channel: command lines, replies up to the prompt, values
// inside replies. Pure functions, no I/O.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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
/// True when the received text holds the prompt and its first occurrence does not start the
/// text: a reply that begins with the prompt is not taken as complete.
bool ReplyComplete(std::string_view received);
/// The reply without the first occurrence of the prompt; what stands around it stays.
std::string RemovePrompt(std::string reply);
/// The text after the first ':' with white space trimmed at both ends; a reply without ':'
/// comes back unchanged.
std::string ExtractValue(std::string reply);

}  // namespace kivex::zembo
