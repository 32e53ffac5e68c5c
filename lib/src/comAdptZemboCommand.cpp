// The command channel to the camera and the connection and handshake of the configuration port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "kivex/zembo/comAdptZembo.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace kivex::zembo {

namespace hc = hvl::tcr::common;

using ::zembo::io::UniqueFd;

namespace {

const log4cplus::Logger& Log() {
  static const log4cplus::Logger logger = hc::Logger("zembo.cmd");
  return logger;
}

// Clears a flag when the scope ends, whatever way it ends.
class FlagScope {
 public:
  explicit FlagScope(bool& target) : flag(target) { flag = true; }
  ~FlagScope() { flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag;
};

}  // namespace

int ComAdptZembo::Connect(int port) {
  TCR_TRACE_SCOPE(Log());
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  if (!socket) {
    TCR_THROW("Could not create socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool parsed = inet_pton(AF_INET, hostAddress.c_str(), &address.sin_addr) == 1;

  timeval timeout{};
  timeout.tv_sec = kBoxReceiveTimeout.count();
  if (setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    TCR_THROW("Failed to set read timeout for zembo socket");
  }
  if (!parsed ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    TCR_THROW("Connection to zembo {} on port: {} failed", hostAddress, port);
  }
  TCR_INFO(Log(), "Connected to zembo {} on port: {}", hostAddress, port);
  return socket.release();
}

void ComAdptZembo::StartProtocol(int socket) {
  TCR_TRACE_SCOPE(Log());
  TCR_INFO(Log(), "Starting connection protocol to zembo");
  const std::pair<std::string_view, std::string_view> steps[] = {
      {kHandshakeRequest1, kHandshakeAnswer1},
      {kHandshakeRequest2, kHandshakeAnswer2},
  };
  for (const auto& [request, answer] : steps) {
    TCR_INFO(Log(), "Sending {} to zembo", request);
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      TCR_ERROR(Log(), "Broken pipe: connection closed by peer.");
    }
    char buffer[kReplyBufferSize];
    std::size_t received = 0;
    while (std::string_view(buffer, received).find(answer) == std::string_view::npos) {
      // A full buffer without the answer is as much a failed handshake as silence.
      const ssize_t n = received < sizeof buffer
                            ? ::recv(socket, buffer + received, sizeof buffer - received, 0)
                            : 0;
      if (n <= 0) {
        TCR_THROW("Failed to established communication with zembo");
      }
      received += static_cast<std::size_t>(n);
    }
    TCR_INFO(Log(), "Reply from zembo is {}", std::string_view(buffer, received));
  }
}

bool ComAdptZembo::SendLine(const std::string& line) {
  if (!cmdSocket) {
    // Report the closed channel itself rather than whatever an unrelated call left in errno,
    // which could be EPIPE and start a reconnect nobody asked for.
    errno = ENOTCONN;
    return false;
  }
  return ::send(cmdSocket.get(), line.data(), line.size(), MSG_NOSIGNAL) >= 0;
}

int ComAdptZembo::ReconnectAndResend(const std::string& line) {
  if (reconnecting) {
    // A reconnect that itself needs a reconnect would recurse for as long as the box accepts
    // connections without answering: give up this exchange instead.
    TCR_ERROR(Log(), "Not reconnecting again from inside a reconnect");
    return -1;
  }
  if (ResetConnection() == -1) {
    return -1;  // ResetConnection said why
  }
  if (!SendLine(line)) {
    TCR_ERROR(Log(), "Failed to send data after reconnecting: {}", std::strerror(errno));
    return -1;
  }
  return 0;
}

void ComAdptZembo::DiscardUnclaimedBytes() {
  // Bytes waiting before a command is sent answer no command of ours (the tail of a reply that
  // held the prompt in its data, or a late one); read with the next reply they would shift every
  // later reply by one.
  constexpr std::size_t kDiscardLimit = 64 * 1024;
  std::size_t discarded = 0;
  char buffer[kReplyBufferSize];
  while (cmdSocket && discarded < kDiscardLimit) {
    const ssize_t n = ::recv(cmdSocket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      break;  // nothing more now; a close or an error shows in the exchange itself
    }
    discarded += static_cast<std::size_t>(n);
  }
  if (discarded == 0) {
    return;
  }
  TCR_WARN(Log(), "Discarding {} bytes that arrived after the last reply", discarded);
  if (discarded >= kDiscardLimit) {
    cmdOutOfStep = true;  // still coming: start afresh rather than read on
  }
}

bool ComAdptZembo::Resynchronise() {
  if (reconnecting) {
    TCR_ERROR(Log(), "Not reconnecting again from inside a reconnect");
    return false;
  }
  return ResetConnection() == 0;
}

int ComAdptZembo::SendCmd(std::string cmd, std::string& reply) {
  TCR_TRACE_SCOPE(Log());
  if (HasLineBreak(cmd)) {
    TCR_ERROR(Log(), "Refusing command holding a line break: {}", EscapeLineBreaks(cmd));
    return -1;
  }
  TCR_INFO(Log(), "Sending cmd {}", cmd);
  const std::lock_guard lock(cmdMutex);
  DiscardUnclaimedBytes();
  if (cmdOutOfStep && cmdSocket && !Resynchronise()) {
    return -1;
  }
  const std::string line = FormCommandLine(cmd);

  // A closed channel that a reconnect and a resend mend is worth a warning only: the command
  // still gets its reply. What cannot be mended is an error.
  if (!SendLine(line)) {
    const int error = errno;
    if (error != EPIPE) {
      TCR_ERROR(Log(), "Failed to send data: {}", std::strerror(error));
      return -1;
    }
    TCR_WARN(Log(), "Failed to send data: {}", std::strerror(error));
    if (ReconnectAndResend(line) == -1) {
      return -1;
    }
  }
  reply = ReadReply();
  if (reply.empty()) {
    TCR_WARN(Log(), "Zembo may have closed connection, retry to send message");
    if (ReconnectAndResend(line) == -1) {
      return -1;
    }
    reply = ReadReply();
    if (reply.empty()) {
      TCR_ERROR(Log(), "No reply to cmd {} after reconnecting", cmd);
      return -1;
    }
  }
  if (IsSetCommand(cmd) && !SetReplyConfirms(reply)) {
    TCR_WARN(Log(), "Reply to cmd {} not OK: {}.", cmd, reply);
    return -1;
  }
  return 0;
}

std::string ComAdptZembo::ReadReply() {
  TCR_TRACE_SCOPE(Log());
  ReplyAssembler assembler;
  char buffer[kReplyBufferSize];
  while (cmdSocket) {
    const ssize_t n = ::recv(cmdSocket.get(), buffer, assembler.Room(), 0);
    if (n <= 0) {
      break;
    }
    const auto state = assembler.Append(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (state == ReplyAssembler::State::Complete) {
      break;
    }
    if (state == ReplyAssembler::State::Full) {
      TCR_WARN(Log(), "Response too long, will be truncated");
      break;
    }
  }
  // Without the prompt the rest of this reply may still be on its way; read on this connection,
  // it would answer the next command, and every later reply would be one command late.
  cmdOutOfStep = !assembler.HasPrompt();
  if (assembler.Text().empty()) {
    TCR_DEBUG(Log(), "Failed to receive data");
    return {};
  }
  if (cmdOutOfStep) {
    TCR_WARN(Log(), "Reply ended without the prompt: reconnecting before the next command");
  }
  TCR_DEBUG(Log(), "Reply is {}", assembler.Text());
  return assembler.Reply();
}

int ComAdptZembo::ResetConnection() {
  TCR_TRACE_SCOPE(Log());
  TCR_WARN(Log(), "Trying to reconnect");
  const FlagScope inReconnect(reconnecting);
  DisconnectUser();
  try {
    ConnectUser();
  } catch (const std::exception& e) {
    TCR_ERROR(Log(), "Failed to connect: {}", e.what());
    return -1;
  }
  SetConnected(true);
  return 0;
}

std::string ComAdptZembo::ExtractValueFromReply(std::string reply) {
  TCR_TRACE_SCOPE(Log());
  return ExtractValue(std::move(reply));
}

}  // namespace kivex::zembo
