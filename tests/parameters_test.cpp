// Parameter reads and writes through the adapter's hooks, checked against the simulator's
// command log and register file.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logCapture.h"
#include "support/boxFixture.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;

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

TEST(ParamIndex, IsTheLastDigit) {
  ComAdptZembo adapter;
  EXPECT_EQ(adapter.GetParamIndex("dcs.expo.win_width3"), 3);
  EXPECT_EQ(adapter.GetParamIndex("dcs.expo.win_width"), 0);
  EXPECT_EQ(adapter.GetParamIndex("key12"), 2);
  EXPECT_EQ(adapter.GetParamIndex("key9"), 9);
}

class Parameters : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    adapter->AutoConnect(5, 10.0);
    sim->ClearCommandLog();
    sim->ClearRegisterLog();
  }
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
      EXPECT_EQ(p.GetValue().substr(0, c.expected.size()), c.expected) << c.name;
    }
    EXPECT_EQ(p.GetDataType(), c.type) << c.name;
    EXPECT_EQ(p.GetLowLevelName(), c.name);
  }
  // Raw replies keep every line and colon; other names keep only the trimmed field.
  const hc::Parameter temperatures = Read("temperatures");
  EXPECT_NE(temperatures.GetValue().find("motherboard: "), std::string::npos);
  EXPECT_NE(temperatures.GetValue().find("\r\nfrontend: "), std::string::npos);
  EXPECT_EQ(Read("nbreadworeset").GetValue(), "1");
}

TEST_F(Parameters, FailedFrameRateReadStillGivesAValue) {
  hc::LogCapture log("hvl.tcr");
  adapter->cmdSocket.reset();  // every exchange fails: the reply stays empty
  const hc::Parameter p = Read("dcs.expo.time");
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Failed to read dcs.expo.time: "));
  EXPECT_EQ(p.GetValue(), "0.000000");
  EXPECT_EQ(p.GetDataType(), hc::DataType::Double);
  const hc::Parameter q = Read("nloop");
  EXPECT_EQ(q.GetValue(), "");
  EXPECT_EQ(q.GetDataType(), hc::DataType::String);
}

TEST_F(Parameters, EmptyNameSendsNothingButConnects) {
  adapter->DisconnectUser();
  sim->ClearCommandLog();
  hc::Parameter p("n", "v", "l");
  adapter->ReadUser("", p);
  EXPECT_TRUE(adapter->IsConnected());
  EXPECT_EQ(p.GetValue(), "v");
  // Only the reconnect's own commands: the camera is already operational and gets its window
  // back.
  EXPECT_EQ(sim->CommandLog(), (std::vector<std::string>{"status", "set cropping off"}));
}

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
}

TEST_F(Parameters, ReadWithALineBreakSendsNothing) {
  hc::LogCapture log("hvl.tcr");
  const hc::Parameter p = Read("nloop\nset standby on");
  EXPECT_TRUE(sim->CommandLog().empty());
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Failed to read nloop"));
  EXPECT_EQ(p.GetValue(), "");
  EXPECT_EQ(p.GetDataType(), hc::DataType::String);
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
  EXPECT_EQ(adapter->exposureTime, 0.5);
  EXPECT_EQ(sim->Camera().values.at("sensibility"), "high");
}

TEST_F(Parameters, WindowKeysTouchNothingNotEvenTheConnection) {
  adapter->DisconnectUser();
  const auto connections = sim->CommandConnections();
  adapter->WriteUser(hc::Parameter("dcs.expo.win_height", "64", "h"));
  EXPECT_FALSE(adapter->IsConnected());
  EXPECT_EQ(sim->CommandConnections(), connections);
}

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
  adapter->WriteUser(hc::Parameter("dcs.cred.nloop", "100\nset standby on", "nloop"));
  EXPECT_TRUE(sim->CommandLog().empty());
  EXPECT_TRUE(sim->RegisterLog().empty());
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Error when sending command set nloop 100"));
}

TEST_F(Parameters, ExposureWriteSetsTheFrameRateOnTheWire) {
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
