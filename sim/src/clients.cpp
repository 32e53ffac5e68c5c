/*
 * Client-side helpers for the simulator's ports: a command line answered up to the prompt, the
 * four-token configuration handshake, a register write that waits for its acknowledgement, and a
 * one-shot sensor record request. The first three work on a socket the caller already holds.
 * OpenConfigChannel and RequestSensorRecord each connect a new socket per call.
 */
#include "zembo/sim/clients.h"

#include <stdexcept>

#include "kivex/zembo/registerFrame.h"
#include "zembo/sim/camera.h"
#include "zembo/sim/sensorRecord.h"
#include "zembo/sim/simulator.h"

namespace zembo::sim::client {

net::Received ExchangeCommand(int fd, std::string_view line, net::Milliseconds timeout) {
  // The newline ends the command. The reply is read up to the prompt token, and a failed send
  // returns its status with no data.
  const std::string request = std::string(line) + '\n';
  if (const auto status = net::SendAll(fd, request, nullptr, timeout);
      status != net::IoStatus::Ok) {
    return net::Received{status, {}};
  }
  return net::ReceiveUntil(fd, kPrompt, timeout);
}

bool Handshake(int fd, net::Milliseconds timeout) {
  // The && chain stops at the first send or receive that is not Ok, so no later token goes out
  // after a failure.
  return net::SendAll(fd, kHandshakeHello, nullptr, timeout) == net::IoStatus::Ok &&
         net::ReceiveUntil(fd, kHandshakeHelloAnswer, timeout).status == net::IoStatus::Ok &&
         net::SendAll(fd, kHandshakeConfirm, nullptr, timeout) == net::IoStatus::Ok &&
         net::ReceiveUntil(fd, kHandshakeConfirmAnswer, timeout).status == net::IoStatus::Ok;
}

bool WriteRegister(int fd, std::uint32_t address, std::uint32_t value, net::Milliseconds timeout) {
  const auto frame = kivex::zembo::EncodeRegisterWrite(address, value);
  const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  return net::SendAll(fd, bytes, nullptr, timeout) == net::IoStatus::Ok &&
         net::ReceiveUntil(fd, kRegisterAck, timeout).status == net::IoStatus::Ok;
}

net::FileDescriptor OpenConfigChannel(const std::string& host, int port) {
  net::FileDescriptor fd = net::ConnectTcp(host, port);
  if (!Handshake(fd.get())) {
    throw std::runtime_error("configuration handshake failed");
  }
  return fd;
}

net::Received RequestSensorRecord(const std::string& host, int port, net::Milliseconds timeout) {
  const net::FileDescriptor fd = net::ConnectTcp(host, port, timeout);
  if (const auto status = net::SendAll(fd.get(), kSensorRequest, nullptr, timeout);
      status != net::IoStatus::Ok) {
    return net::Received{status, {}};
  }
  // The empty token leaves the peer's close to end the read. Closed is reported as Ok because the
  // record ends there.
  net::Received received = net::ReceiveUntil(fd.get(), {}, timeout);
  if (received.status == net::IoStatus::Closed) {
    received.status = net::IoStatus::Ok;
  }
  return received;
}

}  // namespace zembo::sim::client
