#include "kivex/zembo/comAdptZemboSensor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "fmt/format.h"
#include "hvl/tcr/common/logger.h"
#include "kivex/zembo/wire/sensorRecord.h"
#include "zembo/io/uniqueFd.h"

namespace kivex::zembo {

using ::zembo::io::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

const log4cplus::Logger& SensorLogger() {
  static const log4cplus::Logger logger = hvl::tcr::common::Logger("sensor");
  return logger;
}

/// True when `fd` became ready for `events` (or reports an error or hang-up, which the next
/// call on it returns) before `timeout` ran out; signals do not extend the wait.
bool WaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// The seconds of a wait, for messages.
long long Seconds(std::chrono::milliseconds wait) {
  return std::chrono::duration_cast<std::chrono::seconds>(wait).count();
}

// What errno says, as a phrase that fits after a colon: "connection refused".
std::string ErrorPhrase(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) {
    text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
  }
  return text;
}

void Connect(const UniqueFd& socket, const std::string& address, std::int32_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // Ports outside 0..65535 wrap: the conversion keeps the low 16 bits.
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  // An IPv6 text (or none at all) cannot be reached over this IPv4 socket.
  if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    throw std::runtime_error(fmt::format("no IPv4 address ({})", address));
  }
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    return;
  }
  if (errno != EINPROGRESS) {
    throw std::runtime_error(ErrorPhrase(errno));
  }
  if (!WaitReady(socket.get(), POLLOUT, ComAdptZemboSensor::kExchangeTimeout)) {
    throw std::runtime_error(
        fmt::format("no connection within {} s", Seconds(ComAdptZemboSensor::kExchangeTimeout)));
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    throw std::runtime_error(ErrorPhrase(errno));
  }
  if (error != 0) {
    throw std::runtime_error(ErrorPhrase(error));
  }
}

// True once `record` holds both values: their units end them, so nothing of them is still on
// its way and the server's close need not be awaited.
bool HoldsBothValues(const std::string& record) {
  return ParseSensorRecord(record).size() == 2;
}

// The record as the server sends it, until it closes, within one wait and kMaxSensorRecordSize.
std::string ReceiveRecord(int fd) {
  const auto deadline = Clock::now() + ComAdptZemboSensor::kExchangeTimeout;
  std::string record;
  std::array<char, 1024> buffer;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitReady(fd, POLLIN, left)) {
      throw std::runtime_error(fmt::format("no {} within {} s",
                                           record.empty() ? "answer" : "complete record",
                                           Seconds(ComAdptZemboSensor::kExchangeTimeout)));
    }
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received == 0) {
      return record;
    }
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        continue;
      }
      throw std::runtime_error(ErrorPhrase(errno));
    }
    record.append(buffer.data(), static_cast<std::size_t>(received));
    if (record.size() > kMaxSensorRecordSize) {
      throw std::runtime_error(fmt::format("record longer than {} bytes", kMaxSensorRecordSize));
    }
    if (HoldsBothValues(record)) {
      return record;
    }
  }
}

// The values of a fresh record, or why there is none.
struct RecordValues {
  std::map<std::string, std::string> values;
  std::string problem;
};

// Not checked by the undefined-behaviour sanitizer's vptr rule: with every descriptor in use
// (the "could not create a socket" case) that check cannot open the pipe it probes memory with,
// and reports the caught exception as an object of no type.
[[gnu::no_sanitize("vptr")]] RecordValues FetchRecord(const std::string& host, std::int32_t port) {
  std::string record;
  try {
    record = ComAdptZemboSensor::RequestDataFromServer(host, port);
  } catch (const std::runtime_error& e) {
    return {{}, e.what()};
  }
  if (record.empty()) {
    return {{}, "empty record"};
  }
  return {ParseSensorRecord(record), {}};
}

// "main_board_temperature" as the user knows it.
std::string ValueName(const std::string& key) {
  return key == kSensorTemperatureKey ? "temperature" : key;
}

}  // namespace

ComAdptZemboSensor::ComAdptZemboSensor(std::string serverHost, std::int32_t serverPort)
    : host(std::move(serverHost)), port(serverPort) {}

std::string ComAdptZemboSensor::GetMainBoardTemperature() const {
  TCR_TRACE_SCOPE(SensorLogger());
  return ReadRecord(kSensorTemperatureKey);
}

std::string ComAdptZemboSensor::GetHumidity() const {
  TCR_TRACE_SCOPE(SensorLogger());
  return ReadRecord(kSensorHumidityKey);
}

std::string ComAdptZemboSensor::ReadRecord(std::string key) const {
  TCR_TRACE_SCOPE(SensorLogger());
  // Any failure of the exchange or the parse is reported as the value "-1", never raised.
  SensorReading reading = Read(key);
  return reading.Available() ? std::move(reading.value) : std::string("-1");
}

SensorReading ComAdptZemboSensor::Read(const std::string& key) const {
  TCR_TRACE_SCOPE(SensorLogger());
  RecordValues record = FetchRecord(host, port);
  if (!record.problem.empty()) {
    return {{}, std::move(record.problem)};
  }
  if (const auto found = record.values.find(key); found != record.values.end()) {
    return {found->second, {}};
  }
  return {{}, fmt::format("malformed record, no {}", ValueName(key))};
}

std::string ComAdptZemboSensor::CheckRecord() const {
  TCR_TRACE_SCOPE(SensorLogger());
  RecordValues record = FetchRecord(host, port);
  if (!record.problem.empty()) {
    return std::move(record.problem);
  }
  for (const std::string key : {kSensorTemperatureKey, kSensorHumidityKey}) {
    if (!record.values.contains(key)) {
      return fmt::format("malformed record, no {}", ValueName(key));
    }
  }
  return {};
}

std::string ComAdptZemboSensor::RequestDataFromServer(const std::string& host, std::int32_t port) {
  TCR_TRACE_SCOPE(SensorLogger());
  const std::string address = ResolveServerName(host);

  // Non-blocking, so that connect, send and receive each wait at most kExchangeTimeout. The
  // descriptor is closed on every way out of this function.
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    throw std::runtime_error("could not create a socket: " + ErrorPhrase(errno));
  }
  Connect(socket, address, port);

  if (!WaitReady(socket.get(), POLLOUT, kExchangeTimeout)) {
    throw std::runtime_error("Sending the request timed out");
  }
  // A failed send shows as an empty reply below; MSG_NOSIGNAL keeps a reset peer from
  // raising SIGPIPE.
  static_cast<void>(
      ::send(socket.get(), kSensorRequest.data(), kSensorRequest.size(), MSG_NOSIGNAL));

  std::string reply = ReceiveRecord(socket.get());
  TCR_DEBUG(SensorLogger(), "Sensor server {}:{} replied with {} bytes", address,
            static_cast<std::uint16_t>(port), reply.size());
  return reply;
}

std::string ComAdptZemboSensor::ResolveServerName(const std::string& host) {
  TCR_TRACE_SCOPE(SensorLogger());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = 0;
  addrinfo* first = nullptr;
  if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &first); status != 0) {
    throw std::runtime_error(std::string("getaddrinfo: ") + ::gai_strerror(status));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(first, &::freeaddrinfo);
  if (first == nullptr || first->ai_addr == nullptr) {
    return {};
  }

  std::array<char, INET6_ADDRSTRLEN> text{};
  const char* written = nullptr;
  if (first->ai_family == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(first->ai_addr);
    written = ::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size());
  } else if (first->ai_family == AF_INET6) {
    const auto* address = reinterpret_cast<const sockaddr_in6*>(first->ai_addr);
    written = ::inet_ntop(AF_INET6, &address->sin6_addr, text.data(), text.size());
  }
  return written != nullptr ? std::string(written) : std::string();
}

std::map<std::string, std::string> ComAdptZemboSensor::ExtractData(const std::string& reply) {
  return ParseSensorRecord(reply);
}

}  // namespace kivex::zembo
