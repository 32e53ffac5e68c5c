#pragma once
// Client of the box's sensor server (SHT4x main-board temperature and humidity). Every reading
// is one short TCP exchange: connect, send "data\n", receive the record until the server closes,
// close.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "kivex/zembo/export.h"

namespace kivex::zembo {

/// One value of a sensor record, or why there is none.
struct SensorReading {
  std::string value;    // as the server wrote it; empty when unavailable
  std::string problem;  // "" when the value is there, else e.g. "connection refused"
  bool Available() const noexcept { return problem.empty(); }
};

class KIVEX_ADAPTER_EXPORT ComAdptZemboSensor final {
 public:
  /// Upper bound of each of the connect, the send and the receive of the whole record.
  static constexpr std::chrono::milliseconds kExchangeTimeout{3000};

  /// Stores the server's address; nothing is contacted. Only the low 16 bits of `serverPort`
  /// are used, so -1 means port 65535.
  ComAdptZemboSensor(std::string serverHost, std::int32_t serverPort);

  /// Main-board temperature in degrees Celsius, as the server wrote it, or "-1".
  virtual std::string GetMainBoardTemperature() const;
  /// Relative humidity in percent, as the server wrote it, or "-1".
  virtual std::string GetHumidity() const;

  /// The value filed under `key` in a freshly requested record, or "-1" when the request
  /// fails or the record does not hold the key.
  std::string ReadRecord(std::string key) const;

  /// The value filed under `key` in a freshly requested record, or why there is none: the
  /// request failed ("connection refused", "no answer within 3 s", ...) or the record is
  /// malformed.
  SensorReading Read(const std::string& key) const;
  /// "" when a freshly requested record holds both values, otherwise why it does not.
  std::string CheckRecord() const;

  /// One request/reply exchange with the server; the record as received, read until the
  /// server closes or the record holds both values (maybe empty, at most kMaxSensorRecordSize
  /// bytes). Throws std::runtime_error saying what went wrong when the host does not resolve,
  /// the connection fails, a wait expires or the record is longer.
  static std::string RequestDataFromServer(const std::string& host, std::int32_t port);

  /// Numeric text of the first address the resolver gives for `host` (dotted quad for IPv4,
  /// IPv6 text otherwise); empty when there is none. Throws std::runtime_error
  /// ("getaddrinfo: ...") when the lookup fails.
  static std::string ResolveServerName(const std::string& host);

  /// The values of a sensor record under "main_board_temperature" and "humidity"; a key whose
  /// value the record does not hold is left out. Safe for text of any length: the matching
  /// does not recurse.
  static std::map<std::string, std::string> ExtractData(const std::string& reply);

  const std::string& GetHost() const noexcept { return host; }
  std::int32_t GetPort() const noexcept { return port; }

 private:
  std::string host;
  std::int32_t port;
};

}  // namespace kivex::zembo
