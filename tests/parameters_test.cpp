// Parameter reads and writes through the adapter's hooks, checked against the simulator's
// command log and register file.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <thread>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logCapture.h"
#include "support/boxFixture.h"
#include "zembo/io/socket.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;

// A value is typed Int32 when it fits 32-bit signed, so "2147483648" overflows to Double. It is
// Double for fractions or exponents, and String for empty text, words, or a leading space.
TEST(ValueType, FollowsLexicalConversion) {
  ComAdptZembo adapter;
  struct Case {
    const char* text;
    hc::DataType type;
  };
  const Case cases[] = {
      {"42", hc::DataType::Int32},          {"+42", hc::DataType::Int32},
      {"-2147483648", hc::DataType::Int32}, {"2147483648", hc::DataType::Double},
      {"1.5", hc::DataType::Double},        {"1e3", hc::DataType::Double},
      {"", hc::DataType::String},           {"OK", hc::DataType::String},
      {" 42", hc::DataType::String},        {"0.010000", hc::DataType::Double},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapter.GetCameraValType(c.text), c.type) << "'" << c.text << "'";
  }
}

// Only the final character counts as the index: "key12" gives 2, and a name without a trailing
// digit gives 0.
TEST(ParamIndex, IsTheLastDigit) {
  ComAdptZembo adapter;
  EXPECT_EQ(adapter.GetParamIndex("dcs.expo.win_width3"), 3);
  EXPECT_EQ(adapter.GetParamIndex("dcs.expo.win_width"), 0);
  EXPECT_EQ(adapter.GetParamIndex("key12"), 2);
  EXPECT_EQ(adapter.GetParamIndex("key9"), 9);
}

// Each test starts connected with empty command and register logs, so it sees only its own
// traffic.
class Parameters : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    adapter->AutoConnect(5, 10.0);
    sim->ClearCommandLog();
    sim->ClearRegisterLog();
  }
  // The parameter's own low-level name is "as before"; the name passed to ReadUser is the one that
  // is read.
  hc::Parameter Read(const std::string& name, const std::string& value = "") {
    hc::Parameter param("framework.name", value, "as before");
    adapter->ReadUser(name, param);
    return param;
  }
};

TEST_F(Parameters, ReadRules) {
  struct Case {
    const char* name;
    const char* value;
    const char* sent;  // nullptr: nothing sent
    std::string expected;
    hc::DataType type;
  };
  // Exposure names send "fps". Other names send the name, a space and the given value, so an empty
  // value leaves "nloop ".
  const Case cases[] = {
      {"dcs.expo.time", "", "fps", "0.010000", hc::DataType::Double},
      {"cam.expo.time.dcs.cred.zembo", "", "fps", "0.010000", hc::DataType::Double},
      {"nloop", "", "nloop ", "1", hc::DataType::Int32},
      {"sensibility", "x", "sensibility x", "low", hc::DataType::String},
      {"temperatures", "", "temperatures ", "", hc::DataType::String},  // whole reply, below
      {"cropping", "", "cropping ", "cropping: off", hc::DataType::String},
  };
  for (const auto& c : cases) {
    sim->ClearCommandLog();
    const hc::Parameter p = Read(c.name, c.value);
    EXPECT_EQ(sim->CommandLog(), std::vector<std::string>{c.sent}) << c.name;
    if (!c.expected.empty()) {
      // The expected text is compared as a prefix only. A row with an empty expected value skips
      // the comparison.
      EXPECT_EQ(p.GetValue().substr(0, c.expected.size()), c.expected) << c.name;
    }
    EXPECT_EQ(p.GetDataType(), c.type) << c.name;
    // A command read sets the low-level name to the name read; sensor reads below keep "as
    // before".
    EXPECT_EQ(p.GetLowLevelName(), c.name);
  }
  // Raw replies keep every line and colon; other names keep only the trimmed field.
  const hc::Parameter temperatures = Read("temperatures");
  EXPECT_NE(temperatures.GetValue().find("motherboard: "), std::string::npos);
  EXPECT_NE(temperatures.GetValue().find("\r\nfrontend: "), std::string::npos);
  EXPECT_EQ(Read("nbreadworeset").GetValue(), "1");
}

TEST_F(Parameters, FailedReadsRaiseAndLeaveTheValue) {
  // Dropping the socket makes every exchange fail. Each read raises "Failed to read <name>" and
  // keeps the given value.
  adapter->cmdSocket.reset();  // every exchange fails
  for (const char* name : {"dcs.expo.time", "nloop"}) {
    SCOPED_TRACE(name);
    hc::Parameter p("framework.name", "as given", "as before");
    try {
      adapter->ReadUser(name, p);
      ADD_FAILURE() << "no exception";
    } catch (const hc::Exception& e) {
      EXPECT_EQ(e.Message(), std::string("Failed to read ") + name);
    }
    EXPECT_EQ(p.GetValue(), "as given");
  }
}

TEST_F(Parameters, RefusalsAndUnknownExposuresRaise) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;  // what the camera answers instead
    std::string failure;                         // "" = the read succeeds
    std::string value;
  };
  // Line breaks in a refusal appear escaped as \r\n in the message. Replies merely containing
  // "unknown" or "error" are values, not refusals.
  const Case cases[] = {
      {"frobnicate", {}, "The camera refused to read frobnicate: Error: unrecognised command", ""},
      {"nloop",
       {{"nloop", "ERROR 17\r\nbusy"}},
       "The camera refused to read nloop: ERROR 17\\r\\nbusy",
       ""},
      {"mode", {{"mode", "mode: unknown"}}, "", "unknown"},  // a value, not a refusal
      {"mode", {{"mode", "mode: error-free"}}, "", "error-free"},
      {"dcs.expo.time",
       {{"fps", "Frames per second: 0.000"}},
       "Exposure time unknown: the camera's frame rate reply is 'Frames per second: 0.000'",
       ""},
      {"dcs.expo.time",
       {{"fps", "Frames per second: nan"}},
       "Exposure time unknown: the camera's frame rate reply is 'Frames per second: nan'",
       ""},
      {"dcs.expo.time",
       {{"fps", "Frames per second: inf"}},
       "Exposure time unknown: the camera's frame rate reply is 'Frames per second: inf'",
       ""},
      {"dcs.expo.time",
       {{"fps", "Frames per second: 1e400"}},
       "Exposure time unknown: the camera's frame rate reply is 'Frames per second: 1e400'",
       ""},
      {"dcs.expo.time",
       {{"fps", "Error: busy"}},
       "The camera refused to read dcs.expo.time: Error: busy",
       ""},
      {"dcs.expo.time", {{"fps", "Frames per second: 50.000"}}, "", "0.020000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.answers.empty() ? "" : " " + c.answers.begin()->second));
    auto faults = sim->GetFaults();
    faults.command.answers = c.answers;
    sim->SetFaults(faults);
    hc::Parameter p("framework.name", "as given", "as before");
    try {
      adapter->ReadUser(c.name, p);
      // Reaching here means no exception, which is right only for cases with an empty failure.
      EXPECT_EQ(c.failure, "") << "no exception";
      EXPECT_EQ(p.GetValue(), c.value);
    } catch (const hc::Exception& e) {
      EXPECT_EQ(e.Message(), c.failure);
      EXPECT_EQ(p.GetValue(), "as given");
    }
  }
}

TEST_F(Parameters, EmptyNameSendsNothingButConnects) {
  adapter->DisconnectUser();
  sim->ClearCommandLog();
  hc::Parameter p("n", "v", "l");
  // An empty name reconnects the adapter but sends no read and leaves the value alone.
  adapter->ReadUser("", p);
  EXPECT_TRUE(adapter->IsConnected());
  EXPECT_EQ(p.GetValue(), "v");
  // Only the reconnect's own commands: the camera is already operational and gets its window
  // back.
  EXPECT_EQ(sim->CommandLog(), (std::vector<std::string>{"status", "set cropping off"}));
}

// Sensor keys are served by the box sensor, not the command channel, so the command log stays
// empty. An unknown dcs.cred.zembo key keeps its given value.
TEST_F(Parameters, SensorKeysReadTheBoxSensor) {
  sim->SetSensorValues("19.75", "38.10");
  hc::Parameter humidity = Read("dcs.cred.zembo.humidity");
  EXPECT_EQ(humidity.GetValue(), "38.10");
  EXPECT_EQ(humidity.GetDataType(), hc::DataType::Double);
  EXPECT_EQ(humidity.GetLowLevelName(), "as before");
  EXPECT_EQ(Read("dcs.cred.zembo.main.board.temperature").GetValue(), "19.75");
  hc::Parameter other = Read("dcs.cred.zembo.other", "kept");
  EXPECT_EQ(other.GetValue(), "kept");
  EXPECT_TRUE(sim->CommandLog().empty());
  sim->SetSensorValues("-5.00", "38.10");
  // A negative temperature reads as it stands.
  EXPECT_EQ(Read("dcs.cred.zembo.main.board.temperature").GetValue(), "-5.00");
}

TEST_F(Parameters, UnavailableSensorRaisesAndStatusWarns) {
  struct Case {
    std::string temperature;
    std::string humidity;
    std::string temperatureFailure;  // "" = the value reads
    std::string humidityFailure;
    std::string health;  // the status message; "" = untouched
  };
  // A leading plus sign reads fine. A non-numeric temperature or an empty humidity makes that
  // key's read raise, and CheckStatusUser turns the same reason into a Warning.
  const Case cases[] = {
      {"+23.46", "41.20", "", "", ""},
      {"warm", "41.20", "sensor unavailable: malformed record, no temperature", "",
       "sensor unavailable: malformed record, no temperature"},
      {"23.46", "", "", "sensor unavailable: malformed record, no humidity",
       "sensor unavailable: malformed record, no humidity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temperature + " " + c.humidity);
    sim->SetSensorValues(c.temperature, c.humidity);
    const std::pair<const char*, std::string> reads[] = {
        {"dcs.cred.zembo.main.board.temperature", c.temperatureFailure},
        {"dcs.cred.zembo.humidity", c.humidityFailure},
    };
    for (const auto& [name, failure] : reads) {
      hc::Parameter p("framework.name", "as given", "as before");
      try {
        adapter->ReadUser(name, p);
        EXPECT_EQ(failure, "") << name << " read " << p.GetValue();
      } catch (const hc::Exception& e) {
        EXPECT_EQ(e.Message(), failure) << name;
        EXPECT_EQ(p.GetValue(), "as given");
      }
    }
    hc::HwStatus status = hc::HwStatus::Ok;
    std::string message;
    adapter->CheckStatusUser(status, message);
    EXPECT_EQ(status, c.health.empty() ? hc::HwStatus::Ok : hc::HwStatus::Warning);
    EXPECT_EQ(message, c.health);
  }
  // A port bound but not listening: the reason is the refused connection.
  const ::zembo::io::UniqueFd closed(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  hc::Config::Instance().SetDeviceProperty("ZemboSensorPort",
                                           std::to_string(::zembo::io::LocalPort(closed.get())));
  // Re-applies the device address so the adapter takes up the new sensor port.
  adapter->SetDeviceAddressUser("127.0.0.1:" + std::to_string(sim->CommandPort()));
  hc::HwStatus status = hc::HwStatus::Ok;
  std::string message;
  adapter->CheckStatusUser(status, message);
  EXPECT_EQ(status, hc::HwStatus::Warning);
  EXPECT_EQ(message, "sensor unavailable: connection refused");
}

TEST_F(Parameters, ReadWithALineBreakSendsNothing) {
  hc::LogCapture log("hvl.tcr");
  // A name holding a line break raises and logs an error before anything reaches the camera.
  EXPECT_THROW(Read("nloop\nset standby on"), hc::Exception);
  EXPECT_TRUE(sim->CommandLog().empty());
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Refusing command holding a line break"));
}

TEST_F(Parameters, WriteRules) {
  const std::string tooLong = "set nloop " + std::string(300, '9');  // the camera refuses it
  struct Case {
    const char* name;
    const char* lowLevel;
    std::string value;
    std::vector<std::string> sent;
    std::size_t registers;  // register writes that follow
  };
  // Window keys send nothing. Exposure writes send the frame rate 1 / value, so 0.01 gives 100 and
  // 0.5 gives 2. An nloop write reprograms the stream with 16 register writes, but an unconfirmed
  // one reprograms nothing.
  const Case cases[] = {
      {"dcs.expo.win_width", "w", "100", {}, 0},
      {"dcs.expo.win_start_x", "x", "5", {}, 0},
      {"dcs.expo.bin_x", "b", "2", {}, 0},
      {"dcs.expo.time", "ignored", "0.01", {"set fps 100.000000"}, 18},  // two timing passes
      {"cam.integration.time", "tint", "0.5", {"set fps 2.000000"}, 18},
      {"dcs.cred.sensibility", "sensibility", "high", {"set sensibility high"}, 0},
      {"dcs.cred.nloop", "nloop", "4", {"set nloop 4"}, 16},  // the stream is reprogrammed
      {"dcs.cred.nloop", "nloop", std::string(300, '9'), {tooLong}, 0},  // unconfirmed: not
  };
  for (const auto& c : cases) {
    sim->ClearCommandLog();
    sim->ClearRegisterLog();
    adapter->WriteUser(hc::Parameter(c.name, c.value, c.lowLevel));
    EXPECT_EQ(sim->CommandLog(), c.sent) << c.name;
    EXPECT_EQ(sim->RegisterLog().size(), c.registers) << c.name;
  }
  // The last exposure write, cam.integration.time = 0.5, is what the adapter holds.
  EXPECT_EQ(adapter->exposureTime, 0.5);
  EXPECT_EQ(sim->Camera().values.at("sensibility"), "high");
}

// With the adapter disconnected, a window write neither reconnects nor opens a command connection.
TEST_F(Parameters, WindowKeysTouchNothingNotEvenTheConnection) {
  adapter->DisconnectUser();
  const auto connections = sim->CommandConnections();
  adapter->WriteUser(hc::Parameter("dcs.expo.win_height", "64", "h"));
  EXPECT_FALSE(adapter->IsConnected());
  EXPECT_EQ(sim->CommandConnections(), connections);
}

// 1e-320 is positive, but its reciprocal 1e320 exceeds the largest double, so it is refused like
// zero and negatives. Infinities, nan and words fail as not decimal. After every refusal the
// exposure stays 0.25 and nothing is sent.
TEST_F(Parameters, ExposureTimesWithoutFrameRateAreRefused) {
  adapter->exposureTime = 0.25;
  const std::pair<const char*, const char*> cases[] = {
      {"0", "Refusing exposure time 0: it must be a positive finite number of seconds"},
      {"-0.5", "Refusing exposure time -0.5: it must be a positive finite number of seconds"},
      {"1e-320", "Refusing exposure time 1e-320: it must be a positive finite number of seconds"},
      {"-inf", "Refusing dcs.expo.time = -inf: not a decimal number"},
      {"inf", "Refusing dcs.expo.time = inf: not a decimal number"},
      {"nan", "Refusing dcs.expo.time = nan: not a decimal number"},
      {"fast", "Refusing dcs.expo.time = fast: not a decimal number"},
  };
  for (const auto& [value, message] : cases) {
    try {
      adapter->WriteUser(hc::Parameter("dcs.expo.time", value, "fps"));
      ADD_FAILURE() << value;
    } catch (const hc::Exception& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }
  EXPECT_EQ(adapter->exposureTime, 0.25);
  EXPECT_TRUE(sim->CommandLog().empty());
  EXPECT_TRUE(sim->RegisterLog().empty());
}

TEST_F(Parameters, WriteWithALineBreakSendsNothing) {
  hc::LogCapture log("hvl.tcr");
  // The write is refused after the command text "set nloop 100..." is built, so the error log
  // names it, but nothing is sent.
  adapter->WriteUser(hc::Parameter("dcs.cred.nloop", "100\nset standby on", "nloop"));
  EXPECT_TRUE(sim->CommandLog().empty());
  EXPECT_TRUE(sim->RegisterLog().empty());
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Error when sending command set nloop 100"));
}

TEST_F(Parameters, ExposureWriteSetsTheFrameRateOnTheWire) {
  // 0.01 s sets 100 frames per second. About 100 frames must go out in one second, with 51 to 149
  // accepted.
  adapter->WriteUser(hc::Parameter("dcs.expo.time", "0.01", "fps"));
  EXPECT_EQ(sim->Camera().framesPerSecond, 100.0);
  ASSERT_TRUE(sim->Streaming());
  const auto before = sim->StreamStats().framesSent;
  std::this_thread::sleep_for(1s);
  const auto sent = sim->StreamStats().framesSent - before;
  EXPECT_GT(sent, 50u);  // about 100 a second; a loaded machine may lose some
  EXPECT_LT(sent, 150u);
}

}  // namespace
}  // namespace kivex::zembo::test
