/*
 * Small clients that each perform one bounded exchange with a simulated box over TCP, built on the
 * io layer's SendAll and ReceiveUntil. ExchangeCommand, Handshake and WriteRegister work on a
 * descriptor the caller already holds. OpenConfigChannel connects and runs Handshake before
 * handing the descriptor out. RequestSensorRecord opens a new connection on every call. Failures
 * come back as an io status or false; only OpenConfigChannel throws, when its handshake fails.
 */
#include "support/boxClients.h"

#include <stdexcept>

#include "kivex/zembo/wire/commandProtocol.h"
#include "kivex/zembo/wire/registerFrame.h"
#include "kivex/zembo/wire/sensorRecord.h"
#include "zembo/sim/camera.h"
#include "zembo/sim/simulator.h"

namespace zembo::client {

io::Received ExchangeCommand(int fd, std::string_view line, io::Milliseconds timeout) {
  // The line feed ends the command. A failed send returns its status with an empty payload, and no
  // receive is attempted.
  const std::string request = std::string(line) + '\n';
  if (const auto status = io::SendAll(fd, request, nullptr, timeout); status != io::IoStatus::Ok) {
    return io::Received{status, {}};
  }
  return io::ReceiveUntil(fd, kivex::zembo::kCameraPrompt, timeout);
}

bool Handshake(int fd, io::Milliseconds timeout) {
  // The && chain stops at the first step that is not Ok, so a request is sent only after the
  // previous answer arrived. Each of the four steps is given `timeout` on its own rather than
  // sharing one deadline.
  return io::SendAll(fd, kivex::zembo::kHandshakeRequest1, nullptr, timeout) == io::IoStatus::Ok &&
         io::ReceiveUntil(fd, kivex::zembo::kHandshakeAnswer1, timeout).status ==
             io::IoStatus::Ok &&
         io::SendAll(fd, kivex::zembo::kHandshakeRequest2, nullptr, timeout) == io::IoStatus::Ok &&
         io::ReceiveUntil(fd, kivex::zembo::kHandshakeAnswer2, timeout).status == io::IoStatus::Ok;
}

bool WriteRegister(int fd, std::uint32_t address, std::uint32_t value, io::Milliseconds timeout) {
  const auto frame = kivex::zembo::EncodeRegisterWrite(address, value);
  // The frame's bytes viewed as chars for SendAll; `frame` stays alive for the whole send.
  const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  return io::SendAll(fd, bytes, nullptr, timeout) == io::IoStatus::Ok &&
         io::ReceiveUntil(fd, kivex::zembo::kRegisterAck, timeout).status == io::IoStatus::Ok;
}

io::UniqueFd OpenConfigChannel(const std::string& host, int port) {
  io::UniqueFd fd = io::ConnectTcp(host, port);
  // Handshake runs with its default 3000 ms timeout, and ConnectTcp is called without one.
  if (!Handshake(fd.get())) {
    throw std::runtime_error("configuration handshake failed");
  }
  return fd;
}

io::Received RequestSensorRecord(const std::string& host, int port, io::Milliseconds timeout) {
  const io::UniqueFd fd = io::ConnectTcp(host, port, timeout);
  if (const auto status = io::SendAll(fd.get(), kivex::zembo::kSensorRequest, nullptr, timeout);
      status != io::IoStatus::Ok) {
    return io::Received{status, {}};
  }
  // The server marks the end of the record by closing, so Closed is the expected finish and
  // becomes Ok. A timeout keeps its own status, along with whatever bytes arrived.
  io::Received received = io::ReceiveUntil(fd.get(), {}, timeout);
  if (received.status == io::IoStatus::Closed) {
    received.status = io::IoStatus::Ok;
  }
  return received;
}

}  // namespace zembo::client
