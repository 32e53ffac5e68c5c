/*
 * Serves one configuration connection in two phases. First comes a handshake of two request
 * tokens, each answered with its token, or with a wrong one under the handshake fault. Then comes
 * a stream of fixed-size register frames, each decoded and applied to the shared box. The same
 * pending buffer carries across both phases, so frame bytes that arrive with the last handshake
 * token are kept. A write is acknowledged only when the box's WriteRegister returns true.
 */
#include "configServer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivex/zembo/wire/commandProtocol.h"
#include "kivex/zembo/wire/registerFrame.h"
#include "log.h"
#include "service.h"

namespace zembo::sim {

namespace {

constexpr std::size_t kMaxHandshakeBytes = 1024;  // bytes searched for one handshake token
constexpr std::size_t kReceiveChunk = 4096;

struct HandshakeStep {
  std::string_view request;
  std::string_view answer;
  std::string_view wrongAnswer;  // sent instead under the handshake fault
};

// The steps run in array order; each request must arrive before its answer is sent.
constexpr std::array<HandshakeStep, 2> kHandshake{{
    {kivex::zembo::kHandshakeRequest1, kivex::zembo::kHandshakeAnswer1, "QQQQQQQQ"},
    {kivex::zembo::kHandshakeRequest2, kivex::zembo::kHandshakeAnswer2, "QQQQ"},
}};

bool Receiving(io::IoStatus status) {
  return status == io::IoStatus::Ok || status == io::IoStatus::TimedOut;
}

// Reads until `token` has arrived and drops the bytes up to its end; false when the connection
// ends or too many bytes come without it.
bool AwaitToken(int fd, std::string& pending, std::string_view token, const io::StopSignal& stop) {
  while (true) {
    // The buffer is searched before any read, so a token already received is found at once. The
    // bytes before the token are dropped with it.
    if (const std::size_t at = pending.find(token); at != std::string::npos) {
      pending.erase(0, at + token.size());
      return true;
    }
    // More than 1024 bytes without the token close the connection rather than growing the buffer.
    if (pending.size() > kMaxHandshakeBytes) {
      LogWarn(Log().config, "closing a config connection: no '{}' in {} bytes", token,
              pending.size());
      return false;
    }
    const io::IoStatus status = io::ReceiveSome(fd, pending, kMaxHandshakeBytes, &stop, kIdleWait);
    if (!Receiving(status)) {
      LogDebug(Log().config, "config connection {} during the handshake", io::IoStatusName(status));
      return false;
    }
  }
}

bool Handshake(int fd, std::string& pending, const io::StopSignal& stop, const SharedBox& box) {
  for (const HandshakeStep& step : kHandshake) {
    if (!AwaitToken(fd, pending, step.request, stop)) {
      return false;
    }
    // The fault is read at each step, and a wrong answer still lets the handshake go on.
    const bool wrong = box.GetFaults().config.wrongHandshake;
    if (io::SendAll(fd, wrong ? step.wrongAnswer : step.answer, &stop, kSendTimeout) !=
        io::IoStatus::Ok) {
      return false;
    }
  }
  LogDebug(Log().config, "config handshake done");
  return true;
}

// Applies every whole frame in `pending`; false when the connection is to end.
bool ApplyWholeFrames(int fd, std::string& pending, const io::StopSignal& stop, SharedBox& box) {
  while (pending.size() >= kivex::zembo::kRegisterFrameSize) {
    std::array<std::uint8_t, kivex::zembo::kRegisterFrameSize> frame{};
    std::copy_n(pending.begin(), frame.size(), frame.begin());
    // The frame leaves the buffer before it is decoded, so a malformed frame is never looked at
    // twice.
    pending.erase(0, frame.size());
    const auto write = kivex::zembo::DecodeRegisterWrite(frame);
    if (!write) {
      LogWarn(Log().config, "closing a config connection: malformed register frame");
      return false;
    }
    // When WriteRegister returns false the write is not acknowledged and the connection stays
    // open; only a failed send of the acknowledgement ends it.
    if (box.WriteRegister(*write) &&
        io::SendAll(fd, kivex::zembo::kRegisterAck, &stop, kSendTimeout) != io::IoStatus::Ok) {
      return false;
    }
  }
  return true;
}

void ServeRegisterWrites(int fd, std::string& pending, const io::StopSignal& stop, SharedBox& box) {
  while (ApplyWholeFrames(fd, pending, stop, box)) {
    const io::IoStatus status = io::ReceiveSome(fd, pending, kReceiveChunk, &stop, kIdleWait);
    if (!Receiving(status)) {
      // Bytes still pending at close are a partial frame; they are logged and never applied.
      if (!pending.empty() && status == io::IoStatus::Closed) {
        LogWarn(Log().config, "config connection closed inside a frame ({} bytes)", pending.size());
      }
      return;
    }
  }
}

}  // namespace

void ServeConfigConnection(io::UniqueFd fd, const io::StopSignal& stop, SharedBox& box) {
  LogDebug(Log().config, "config connection opened");
  std::string pending;
  if (Handshake(fd.get(), pending, stop, box)) {
    ServeRegisterWrites(fd.get(), pending, stop, box);
  }
}

}  // namespace zembo::sim
