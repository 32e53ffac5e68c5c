#pragma once
// Plain clients of the simulator's services, for tests and tools: one exchange each, bounded.

#include <cstdint>
#include <string>
#include <string_view>

#include "zembo/sim/net.h"

namespace zembo::sim::client {

/// Sends `line` and a line feed, then receives up to the camera prompt (status Ok when it came).
net::Received ExchangeCommand(int fd, std::string_view line,
                              net::Milliseconds timeout = net::Milliseconds{3000});

/// Runs the configuration port's two-step handshake; true when both answers came.
bool Handshake(int fd, net::Milliseconds timeout = net::Milliseconds{3000});

/// Sends one register write frame; true when an acknowledgement arrived within `timeout`.
bool WriteRegister(int fd, std::uint32_t address, std::uint32_t value,
                   net::Milliseconds timeout = net::Milliseconds{3000});

/// A handshaken configuration connection; throws std::runtime_error when the handshake fails.
net::FileDescriptor OpenConfigChannel(const std::string& host, int port);

/// Asks the sensor server for its record: everything received until the server closes.
net::Received RequestSensorRecord(const std::string& host, int port,
                                  net::Milliseconds timeout = net::Milliseconds{3000});

}  // namespace zembo::sim::client
