// The sensor client against a scripted sensor server on loopback.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivex/zembo/comAdptZemboSensor.h"
#include "support/loopbackUdp.h"
#include "support/nameResolution.h"
#include "support/scriptedPeer.h"
#include "zembo/io/uniqueFd.h"

namespace kivex::zembo {

using ::zembo::io::UniqueFd;
namespace {

using namespace std::chrono_literals;
using test::PeerConnection;
using test::ScriptedPeer;

// The degree sign as two UTF-8 bytes. A temperature written with the single byte 0xB0 instead
// reads as "-1".
const std::string kDegree = "\xC2\xB0";
// The chip header. Without it both readings fail, even though the value lines are well formed.
const std::string kHeader = "Chip Name: sht4x-i2c-1-44\nAdapter: 21a0000.i2c\n";
const std::string kTemperaturePart = kHeader + "temp1:        23.46 " + kDegree + "C\n";
const std::string kHumidityPart = "humidity1:    41.20 %RH\n";
const std::string kRecord = kTemperaturePart + kHumidityPart;

// Both readings; each getter makes a connection of its own.
struct Readings {
  std::string temperature;
  std::string humidity;
};

// Both getters run on one sensor object, and each opens its own connection. A scripted peer
// therefore sees two connections per call, which the tests wait for with WaitForScripts(2, ...).
Readings ReadBoth(const std::string& host, std::int32_t port) {
  const ComAdptZemboSensor sensor(host, port);
  return {sensor.GetMainBoardTemperature(), sensor.GetHumidity()};
}

// The script sends the reply only after the client's "data\n" request has arrived, and sends
// nothing if it never does. The reply is captured by value so the script can outlive the argument.
ScriptedPeer::Script Answer(std::string reply) {
  return [reply](PeerConnection& connection) {
    if (connection.ReadUntil("data\n")) {
      connection.Send(reply);
    }
  };
}

// Counts the entries of /proc/self/fd. The directory being listed holds a descriptor of its own
// while counting, but it does so in every count, so comparing two counts is unaffected.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Each reading falls back to "-1" on its own. A one-byte degree sign loses only the temperature,
// while a missing header loses both.
TEST(SensorClient, ReadingsFollowWhatTheServerSends) {
  const struct {
    const char* name;
    ScriptedPeer::Script script;
    Readings expected;
    bool readsRequest;
  } cases[] = {
      {"a full record", Answer(kRecord), {"23.46", "41.20"}, true},
      {"values written against their units",
       Answer(kHeader + "temp1:23.46" + kDegree + "C\nhumidity1:41.20%RH\n"),
       {"23.46", "41.20"},
       true},
      {"a signed temperature",
       Answer(kHeader + "temp1: -3.10 " + kDegree + "C\n" + kHumidityPart),
       {"-3.10", "41.20"},
       true},
      {"a temperature with a plus sign",
       Answer(kHeader + "temp1: +23.46 " + kDegree + "C\n" + kHumidityPart),
       {"+23.46", "41.20"},
       true},
      {"no sensor header",
       Answer("temp1: 23.46 " + kDegree + "C\n" + kHumidityPart),
       {"-1", "-1"},
       true},
      {"a one-byte degree sign",
       Answer(kHeader + "temp1: 23.46 \xB0" + "C\n" + kHumidityPart),
       {"-1", "41.20"},
       true},
      {"a server that closes after the request",
       [](PeerConnection& connection) { connection.ReadUntil("data\n"); },
       {"-1", "-1"},
       true},
      {"a server that closes at once", [](PeerConnection&) {}, {"-1", "-1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    const Readings readings = ReadBoth("127.0.0.1", peer.Port());
    EXPECT_EQ(readings.temperature, c.expected.temperature);
    EXPECT_EQ(readings.humidity, c.expected.humidity);
    // Both scripts must finish before Received is checked; otherwise the second request could
    // still be on its way. ASSERT stops the loop at the first peer that hangs.
    ASSERT_TRUE(peer.WaitForScripts(2, 10s));
    EXPECT_EQ(peer.Connections(), 2u);
    // A peer that closes at once may drop the connection before the request arrives, so its
    // received data is not compared.
    if (c.readsRequest) {
      EXPECT_EQ(peer.Received(), (std::vector<std::string>{"data\n", "data\n"}));
    }
  }
}

TEST(SensorClient, TheRecordIsReadUntilTheServerCloses) {
  // The 5000 filler bytes push the record past 4096 bytes.
  const std::string longRecord = kTemperaturePart + std::string(5000, '#') + "\n" + kHumidityPart;
  const struct {
    const char* name;
    ScriptedPeer::Script script;
    Readings expected;
  } cases[] = {
      {"a record in two segments",
       [](PeerConnection& connection) {
         if (connection.ReadUntil("data\n")) {
           // The pause between the two segments means the client only gets both values if it keeps
           // reading until the server closes, rather than stopping after the first read.
           connection.SendPieces({kTemperaturePart, kHumidityPart}, 50ms);
         }
       },
       {"23.46", "41.20"}},
      {"a record cut inside its values",
       [](PeerConnection& connection) {
         if (connection.ReadUntil("data\n")) {
           // The pieces split the number 23.46, the two bytes of the degree sign and the "%RH"
           // unit. The values parse only once all the pieces are joined.
           connection.SendPieces({kHeader + "temp1: 2", "3.46 \xC2",
                                  "\xB0"
                                  "C\nhumidity1: 4",
                                  "1.20 %R", "H\n"},
                                 20ms);
         }
       },
       {"23.46", "41.20"}},
      {"a record without its last line feed",
       [](PeerConnection& connection) {
         if (connection.ReadUntil("data\n")) {
           // The humidity line has no line feed, so it ends only when the connection closes.
           connection.SendPieces({kTemperaturePart, "humidity1: 41.20 %RH"}, 20ms);
         }
       },
       {"23.46", "41.20"}},
      // Beyond the cap the record is refused, even the part that came before it.
      {"a record longer than 4096 bytes", Answer(longRecord), {"-1", "-1"}},
      {"the same in pieces",
       [&longRecord](PeerConnection& connection) {
         if (connection.ReadUntil("data\n")) {
           // Neither piece alone passes 4096 bytes, so the limit applies to the whole record and
           // not to each read.
           connection.SendPieces({longRecord.substr(0, 3000), longRecord.substr(3000)}, 20ms);
         }
       },
       {"-1", "-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    const Readings readings = ReadBoth("127.0.0.1", peer.Port());
    EXPECT_EQ(readings.temperature, c.expected.temperature);
    EXPECT_EQ(readings.humidity, c.expected.humidity);
    EXPECT_TRUE(peer.WaitForScripts(2, 10s));
  }
}

TEST(SensorClient, UnavailableReadingsSayWhy) {
  // A port bound but not listening refuses connections.
  const UniqueFd unlistened(::socket(AF_INET, SOCK_STREAM, 0));
  // Binding port 0 lets the kernel choose a free port, and getsockname reads it back. Because
  // listen is never called, a loopback connect to that port is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(unlistened.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(unlistened.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::int32_t refusing = ntohs(address.sin_port);

  const struct {
    const char* name;
    std::optional<ScriptedPeer::Script> script;  // nullopt: the refusing port
    std::string temperatureProblem;
    std::string humidityProblem;
    // The problem texts are empty when a reading is whole. CheckRecord gives the record-level
    // problem, which is the first failing reading's problem.
    std::string recordProblem;  // CheckRecord
  } cases[] = {
      {"nothing listens", std::nullopt, "connection refused", "connection refused",
       "connection refused"},
      {"closed without a record", Answer(""), "empty record", "empty record", "empty record"},
      {"no humidity", Answer(kTemperaturePart), "", "malformed record, no humidity",
       "malformed record, no humidity"},
      {"no temperature", Answer(kHeader + kHumidityPart), "malformed record, no temperature", "",
       "malformed record, no temperature"},
      {"too long", Answer(kTemperaturePart + std::string(4096, ' ') + kHumidityPart),
       "record longer than 4096 bytes", "record longer than 4096 bytes",
       "record longer than 4096 bytes"},
      {"whole", Answer(kRecord), "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No peer is created for the refusing case; the sensor is pointed at the bound but unlistened
    // port instead.
    std::optional<ScriptedPeer> peer;
    if (c.script) {
      peer.emplace(*c.script);
    }
    const ComAdptZemboSensor sensor("127.0.0.1", peer ? peer->Port() : refusing);
    const SensorReading temperature = sensor.Read("main_board_temperature");
    const SensorReading humidity = sensor.Read("humidity");
    EXPECT_EQ(temperature.problem, c.temperatureProblem);
    EXPECT_EQ(humidity.problem, c.humidityProblem);
    // Available() is true exactly when the problem text is empty, and the value is empty whenever
    // a problem is set.
    EXPECT_EQ(temperature.Available(), c.temperatureProblem.empty());
    EXPECT_EQ(temperature.value, c.temperatureProblem.empty() ? "23.46" : "");
    EXPECT_EQ(humidity.value, c.humidityProblem.empty() ? "41.20" : "");
    EXPECT_EQ(sensor.CheckRecord(), c.recordProblem);
  }
}

// Reads the request and then holds the connection open without answering or closing. Only the
// peer's own teardown ends this script.
void StaySilentAfterRequest(PeerConnection& connection) {
  connection.ReadUntil("data\n");
  connection.StaySilent();
}

TEST(SensorClient, SilentServerGivesFailureValueAfterBoundedWait) {
  ScriptedPeer peer(StaySilentAfterRequest);
  const auto start = std::chrono::steady_clock::now();
  // The read gives up after kExchangeTimeout with "no answer within 3 s" instead of waiting for
  // the peer to close.
  EXPECT_EQ(ComAdptZemboSensor("127.0.0.1", peer.Port()).Read("humidity").problem,
            "no answer within 3 s");
  // Loose on purpose: it only tells a bounded wait from one that lasts until the peer stops.
  EXPECT_LT(std::chrono::steady_clock::now() - start, ComAdptZemboSensor::kExchangeTimeout + 20s);
  // Read makes one connection, so the silent peer records exactly one request.
  EXPECT_EQ(peer.Received(), std::vector<std::string>{"data\n"});
}  // the peer's destructor ends the silent script

TEST(SensorClient, ConnectThatHangsFailsAfterBoundedWait) {
  // A listener with a full accept queue drops further connection requests, so the client's
  // connect neither succeeds nor fails on its own.
  const test::LoopbackSocket listener = test::ListenLoopbackTcp(0);
  // The filler connection takes the listener's only queue place. POLLIN on a listening socket
  // means a connection is waiting, so poll returning 1 confirms the queue is full before the
  // client tries to connect.
  const UniqueFd filler = test::ConnectLoopbackTcp(listener.port);
  pollfd queued{listener.fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 10000), 1) << "the filler connection never reached the queue";

  const std::int32_t port = listener.port;
  try {
    // RequestDataFromServer reports the hanging connect as a runtime_error, while the getter below
    // turns the same failure into "-1".
    ComAdptZemboSensor::RequestDataFromServer("127.0.0.1", port);
    ADD_FAILURE() << "the request succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no connection within 3 s");
  }
  EXPECT_EQ(ComAdptZemboSensor("127.0.0.1", port).GetMainBoardTemperature(), "-1");
}

TEST(SensorClient, PortIsUsedModulo65536) {
  ScriptedPeer peer(Answer(kRecord));
  const std::int32_t port = peer.Port();
  // The port is reduced modulo 65536: port + 65536 and port - 65536 both reach the peer, and -1
  // becomes 65535.
  EXPECT_EQ(ComAdptZemboSensor("127.0.0.1", port + 65536).GetMainBoardTemperature(), "23.46");
  EXPECT_EQ(ComAdptZemboSensor("127.0.0.1", port - 65536).GetHumidity(), "41.20");
  // -1 is port 65535, where nothing listens.
  EXPECT_EQ(ComAdptZemboSensor("127.0.0.1", -1).GetHumidity(), "-1");
  try {
    ComAdptZemboSensor::RequestDataFromServer("127.0.0.1", -1);
    ADD_FAILURE() << "port 65535 answered";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "connection refused");
  }
}

TEST(SensorClient, HostsThatDoNotResolveGiveFailureValue) {
  // "UNKNOWN" is a bare name, and .invalid is a reserved domain that is never resolved.
  for (const char* host : {"UNKNOWN", "no-such-host.invalid"}) {
    SCOPED_TRACE(host);
    // Each lookup of a missing name may wait for the name server: keep them few.
    EXPECT_EQ(ComAdptZemboSensor(host, 1).GetMainBoardTemperature(), "-1");
    try {
      ComAdptZemboSensor::ResolveServerName(host);
      ADD_FAILURE() << "the name resolved";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      // rfind(prefix, 0) == 0 tests that the message starts with "getaddrinfo: ", and the next
      // check requires some error text after the prefix.
      EXPECT_EQ(message.rfind("getaddrinfo: ", 0), 0u) << message;
      EXPECT_GT(message.size(), std::string("getaddrinfo: ").size()) << message;
    }
  }
}

TEST(SensorClient, NamesResolveToTheirFirstAddress) {
  if (!test::LocalhostResolves()) {
    GTEST_SKIP() << test::kNoLocalhostMessage;
  }
  // Numeric literals come back unchanged, and localhost resolves to whichever loopback address
  // comes first.
  EXPECT_EQ(ComAdptZemboSensor::ResolveServerName("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ComAdptZemboSensor::ResolveServerName("::1"), "::1");
  const std::string localhost = ComAdptZemboSensor::ResolveServerName("localhost");
  EXPECT_TRUE(localhost == "127.0.0.1" || localhost == "::1") << localhost;

  // Only IPv4 is reached: a name whose first address is IPv6 reads "-1" even though a server
  // listens on the IPv4 loopback at that port.
  ScriptedPeer peer(Answer(kRecord));
  // "::1" resolves, but the client only connects over IPv4, so the read fails even though a server
  // listens on the same port on 127.0.0.1.
  EXPECT_EQ(ComAdptZemboSensor("::1", peer.Port()).GetMainBoardTemperature(), "-1");
  EXPECT_EQ(ComAdptZemboSensor("localhost", peer.Port()).GetMainBoardTemperature(),
            localhost == "127.0.0.1" ? "23.46" : "-1");
}

TEST(SensorClient, EveryRequestClosesItsSocket) {
  if (!test::LocalhostResolves()) {
    GTEST_SKIP() << test::kNoLocalhostMessage;
  }
  // The first lookup may load resolver modules that stay open; they are not ours to count.
  ComAdptZemboSensor::ResolveServerName("localhost");

  const std::size_t before = OpenDescriptors();
  // These two calls cover failing paths, a refused port 65535 and an IPv6 address that is never
  // reached; they must close their sockets too.
  ReadBoth("127.0.0.1", -1);
  ReadBoth("::1", 1);
  {
    ScriptedPeer answering(Answer(kRecord));
    EXPECT_EQ(ReadBoth("127.0.0.1", answering.Port()).humidity, "41.20");
    ScriptedPeer closing([](PeerConnection& connection) { connection.ReadUntil("data\n"); });
    ReadBoth("127.0.0.1", closing.Port());
    ScriptedPeer silent(StaySilentAfterRequest);
    // The silent peer makes the getter wait out its timeout, and the socket must still be closed
    // afterwards.
    ComAdptZemboSensor("127.0.0.1", silent.Port()).GetHumidity();
  }  // the peers' own descriptors close here
  // The count matches only after the peers are destroyed, so any leftover descriptor belongs to
  // the client.
  EXPECT_EQ(OpenDescriptors(), before);
}

// The peer's own helpers, seen from a plain client: half-closing and reading to the end keep
// this free of timing.
TEST(ScriptedPeer, HelpersDoWhatTheySay) {
  std::string readFor;
  bool sendAfterClose = true;
  ScriptedPeer peer([&](PeerConnection& connection) {
    // ReadFor returns early because the client half-closes after sending "hello".
    readFor = connection.ReadFor(10s);  // ends early when the client half-closes
    connection.StaySilent();
    connection.SendPieces({"one ", "two"}, 20ms);
    // After Close, Send reports failure by returning false, and the test checks this.
    connection.Close();
    sendAfterClose = connection.Send("three");
  });

  const UniqueFd client = test::ConnectLoopbackTcp(peer.Port(), 5s);
  ASSERT_EQ(::send(client.get(), "hello", 5, MSG_NOSIGNAL), 5);
  ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
  // Release lets the script go past StaySilent; the client receives "one two" only after this
  // call.
  peer.Release();

  std::string answer;
  std::array<char, 64> buffer;
  // Reading stops when recv returns 0 after the peer's Close, or on an error; the 100-read cap
  // keeps the loop bounded.
  for (int reads = 0; reads < 100; ++reads) {
    const ssize_t count = ::recv(client.get(), buffer.data(), buffer.size(), 0);
    if (count <= 0) {
      break;
    }
    answer.append(buffer.data(), static_cast<std::size_t>(count));
  }
  EXPECT_EQ(answer, "one two");
  ASSERT_TRUE(peer.WaitForScripts(1, 10s));
  EXPECT_EQ(readFor, "hello");
  EXPECT_FALSE(sendAfterClose);
  EXPECT_EQ(peer.Received(), std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace kivex::zembo
