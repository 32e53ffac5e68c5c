#pragma once
// Plain clients of the simulator's services, for tests and tools: one exchange each, bounded.

#include <cstdint>
#include <string>
#include <string_view>

#include "zembo/io/socket.h"

namespace zembo::client {

/// Sends `line` and a line feed, then receives up to the camera prompt (status Ok when it came).
io::Received ExchangeCommand(int fd, std::string_view line,
                             io::Milliseconds timeout = io::Milliseconds{3000});

/// Runs the configuration port's two-step handshake; true when both answers came.
bool Handshake(int fd, io::Milliseconds timeout = io::Milliseconds{3000});

/// Sends one register write frame; true when an acknowledgement arrived within `timeout`.
bool WriteRegister(int fd, std::uint32_t address, std::uint32_t value,
                   io::Milliseconds timeout = io::Milliseconds{3000});

/// A handshaken configuration connection; throws std::runtime_error when the handshake fails.
io::UniqueFd OpenConfigChannel(const std::string& host, int port);

/// Asks the sensor server for its record: everything received until the server closes.
io::Received RequestSensorRecord(const std::string& host, int port,
                                 io::Milliseconds timeout = io::Milliseconds{3000});

}  // namespace zembo::client
