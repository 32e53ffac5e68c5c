// The framework stand-in: exception location text, logging, configuration, setup staging,
// registries, adapter base behaviour.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>

#include "hvl/tcr/common/application.h"
#include "hvl/tcr/common/comAdptBase.h"
#include "hvl/tcr/common/comAdptSim.h"
#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logCapture.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/publishers.h"
#include "hvl/tcr/common/recipes.h"
#include "hvl/tcr/common/setup.h"
#include "plugins/plugins.h"

namespace hc = hvl::tcr::common;

namespace {

// Tests for the framework layer itself. They cover how exception text is assembled, logger scopes
// and formatting, how DataFrame metadata and data types are formatted, and how Config loads YAML,
// refuses bad values and warns on unknown keys. They also cover ComAdptBase connect retries and
// setup staging, the plug-in registries, how Application owns its adapters, and the command-line
// Execute path. Config, Setup, Application and the registries are process-wide singletons. The
// tests that fill them clear them again, or the ConfigTest fixture does, so the next test starts
// without leftovers.
void ThrowFromHere() {
  // The location that TCR_THROW records names this function, which the next two tests look for in
  // the exception text.
  TCR_THROW("value {} is out of range", 42);
}

TEST(Exception, MessageIsLocationThenText) {
  std::string what;
  std::thread worker([&] {
    // Linux thread names hold at most 15 characters; "worker-7" fits, and it must appear unchanged
    // in the location part of the message.
    pthread_setname_np(pthread_self(), "worker-7");
    try {
      ThrowFromHere();
    } catch (const std::runtime_error& e) {  // the framework exception is a standard one
      what = e.what();
    }
  });
  worker.join();
  // The pattern expects a timestamp with microseconds, then the source path, line, function and
  // thread name, separated by colons, then the formatted text. The ".*" allows any directory in
  // front of the file name.
  static const std::regex pattern(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}:.*framework_test\.cpp:\d+:ThrowFromHere:worker-7: value 42 is out of range$)");
  EXPECT_TRUE(std::regex_match(what, pattern)) << what;
}

TEST(Exception, KeepsLocationAndMessageApart) {
  try {
    ThrowFromHere();
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "value 42 is out of range");
    // what() is built as Location() + ": " + Message(), so callers can get the bare text without
    // parsing.
    EXPECT_EQ(std::string(e.what()), e.Location() + ": " + e.Message());
  }
}

// TCR_TRACE_SCOPE logs ENTER when the braces open and EXIT when they close, both at TRACE level,
// so exactly two records result.
TEST(Logger, TraceScopeLogsEnterAndExitWithSignature) {
  hc::LogCapture capture("hvl.tcr");
  { TCR_TRACE_SCOPE(hc::Logger()); }
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log4cplus::TRACE_LOG_LEVEL);
  EXPECT_EQ(records[0].message.rfind("ENTER: ", 0), 0u);
  EXPECT_NE(records[0].message.find("TestBody"), std::string::npos);
  EXPECT_EQ(records[1].message.rfind("EXIT:  ", 0), 0u);
  // "EXIT:  " carries two spaces so it is as long as "ENTER: " (7 characters); comparing from
  // index 7 checks that both records name the same signature.
  EXPECT_EQ(records[1].message.substr(7), records[0].message.substr(7));
}

TEST(Logger, FormatsWithPlaceholders) {
  hc::LogCapture capture("hvl.tcr");
  TCR_INFO(hc::Logger("zembo.cmd"), "Sending cmd {} to {}", "status", 5000);
  EXPECT_TRUE(capture.Contains(log4cplus::INFO_LOG_LEVEL, "Sending cmd status to 5000"));
  // Logger("zembo.cmd") becomes a child of hvl.tcr, which is why a capture on "hvl.tcr" receives
  // the record.
  EXPECT_EQ(capture.Records().at(0).logger, "hvl.tcr.zembo.cmd");
}

TEST(DataFrame, AddMetaDataFormatsByType) {
  struct Case {
    const char* name;
    std::function<void(hc::DataFrame&)> add;
    const char* expected;
  };
  // Integers are printed as they are and doubles with six decimals. For example, 2.0/3.0 rounds to
  // "0.666667" and 1e7 becomes "10000000.000000"; strings are stored unchanged.
  const Case cases[] = {
      {"int", [](hc::DataFrame& f) { f.AddMetaData("k", 1); }, "1"},
      {"negative int", [](hc::DataFrame& f) { f.AddMetaData("k", -640); }, "-640"},
      {"double", [](hc::DataFrame& f) { f.AddMetaData("k", 0.01); }, "0.010000"},
      {"minus one", [](hc::DataFrame& f) { f.AddMetaData("k", -1.0); }, "-1.000000"},
      {"rounded", [](hc::DataFrame& f) { f.AddMetaData("k", 2.0 / 3.0); }, "0.666667"},
      {"large", [](hc::DataFrame& f) { f.AddMetaData("k", 1e7); }, "10000000.000000"},
      {"text", [](hc::DataFrame& f) { f.AddMetaData("k", std::string("abc")); }, "abc"},
  };
  for (const auto& c : cases) {
    hc::DataFrame frame;
    c.add(frame);
    const hc::Parameter* entry = frame.FindMetaData("k");
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->GetValue(), c.expected) << c.name;
    EXPECT_EQ(entry->GetName(), "k") << c.name;
    // Metadata added this way has no low-level name, only the key.
    EXPECT_EQ(entry->GetLowLevelName(), "") << c.name;
  }
}

TEST(DataFrame, AddMetaDataReplacesAnEntry) {
  hc::DataFrame frame;
  frame.AddMetaData("MetaExpoWinStartX", 1);
  frame.AddMetaData("MetaExpoWinStartX", 9);
  // A second AddMetaData under the same key replaces the value, so one entry remains and it holds
  // the later value.
  EXPECT_EQ(frame.GetMetaData().size(), 1u);
  EXPECT_EQ(frame.FindMetaData("MetaExpoWinStartX")->GetValue(), "9");
}

TEST(DataType, NamesCodesAndSizes) {
  struct Case {
    const char* name;
    int code;
    std::size_t size;
  };
  // The codes are distinct powers of two, except that String (33) shares Char's bit 32. String
  // reports size 0; every other type reports its width in bytes.
  const Case cases[] = {{"Char", 32, 1},       {"Byte", 64, 1},    {"Int16", 256, 2},
                        {"UInt16", 512, 2},    {"Int32", 1024, 4}, {"UInt32", 2048, 4},
                        {"Float", 65536, 4},   {"Int64", 4096, 8}, {"UInt64", 8192, 8},
                        {"Double", 131072, 8}, {"String", 33, 0}};
  for (const auto& c : cases) {
    const auto type = hc::DataTypeFromName(c.name);
    ASSERT_TRUE(type.has_value()) << c.name;
    EXPECT_EQ(static_cast<int>(*type), c.code) << c.name;
    EXPECT_EQ(hc::DataTypeSize(*type), c.size) << c.name;
    EXPECT_EQ(hc::DataTypeName(*type), c.name);
  }
  // DataTypeFromName matches case exactly, while the IgnoringCase variant accepts any case; names
  // not in the table give an empty optional in both.
  EXPECT_FALSE(hc::DataTypeFromName("uint16").has_value());
  EXPECT_EQ(hc::DataTypeFromNameIgnoringCase("uint16"), hc::DataType::UInt16);
  EXPECT_EQ(hc::DataTypeFromNameIgnoringCase("UINT16"), hc::DataType::UInt16);
  EXPECT_FALSE(hc::DataTypeFromNameIgnoringCase("UInt12").has_value());
}

// The parameters section maps a framework parameter name to the camera's low-level name.
// Properties may be written as YAML numbers, strings or dotted addresses.
constexpr const char* kConfig = R"(
device:
  name: cam
  address: "10.1.2.3:5000"
  detector: {width: 640, height: 512}
  properties:
    ZemboCfgPort: 5001
    MtuSize: "9000"
    ZemboVrexDestIP: 192.168.1.20
stream:
  address: 127.0.0.1
  port: 20000
  topicId: 3
  extendedInfo: header
parameters:
  dcs.cred.nloop: nloop
)";

class ConfigTest : public ::testing::Test {
 protected:
  // The fixture reloads the configuration before each test and clears it afterwards, so a property
  // set or defined in one test never reaches another.
  void SetUp() override { hc::Config::Instance().LoadFromString(kConfig, "test.yaml"); }
  void TearDown() override { hc::Config::Instance().Clear(); }
};

TEST_F(ConfigTest, LoadsDeviceStreamAndParameters) {
  auto& config = hc::Config::Instance();
  const auto info = config.GetDeviceInfo("");
  EXPECT_EQ(info.name, "cam");
  EXPECT_EQ(info.detectorWidth, 640);
  EXPECT_EQ(info.detectorHeight, 512);
  EXPECT_EQ(config.GetDeviceAddress(), "10.1.2.3:5000");
  std::string value;
  ASSERT_TRUE(config.HasDeviceProperty("ZemboVrexDestIP", value));
  EXPECT_EQ(value, "192.168.1.20");
  const auto stream = config.GetStreamSettings();
  EXPECT_EQ(stream.port, 20000);
  EXPECT_EQ(stream.topicId, 3);
  EXPECT_EQ(stream.extendedInfo, hc::ExtendedInfoMode::Header);
  // A name with no entry in the parameters section gives an empty optional, not an empty string.
  EXPECT_EQ(config.GetLowLevelName("dcs.cred.nloop"), "nloop");
  EXPECT_FALSE(config.GetLowLevelName("dcs.cred.other").has_value());
}

TEST_F(ConfigTest, SetDevicePropertyOnlyReplacesExistingOnes) {
  auto& config = hc::Config::Instance();
  config.SetDeviceProperty("MtuSize", "8270");
  std::string value;
  ASSERT_TRUE(config.HasDeviceProperty("MtuSize", value));
  EXPECT_EQ(value, "8270");
  try {
    config.SetDeviceProperty("NoSuchProperty", "1");
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    // SetDeviceProperty refuses names that the loaded file did not define, and the failed call
    // must not create the entry.
    EXPECT_EQ(e.Message().rfind("Trying to set non existing property", 0), 0u) << e.Message();
  }
  EXPECT_FALSE(config.HasDeviceProperty("NoSuchProperty", value));
}

// Each bad file must raise an exception whose message names both the file and the key or reason.
// The cases show that ports must lie in 1 to 65535, that numbers may not carry spaces, fractions
// or trailing text, and that addresses need four dotted parts of at most 255. Flags must be true
// or false.
TEST(ConfigErrors, NameTheFileOrKeyAtFault) {
  struct Case {
    const char* yaml;
    const char* expected;
  };
  const Case cases[] = {
      {"device: [1, 2", "bad.yaml"},
      {"- just\n- a list\n", "top level must be a map"},
      {"device: 3\n", "'device' must be a map"},
      {"device:\n  detector: {width: wide}\n", "device.detector.width"},
      {"device:\n  detector: {width: 70000}\n", "device.detector.width"},
      {"device:\n  properties: [a, b]\n", "device.properties"},
      {"device:\n  properties:\n    MtuSize: [1, 2]\n", "device.properties.MtuSize"},
      {"stream:\n  port: x\n", "stream.port"},
      {"stream:\n  port: 70000\n", "stream.port"},
      {"stream:\n  extendedInfo: sometimes\n", "stream.extendedInfo"},
      {"device:\n  address: 127.0.0.1:99999\n", "'device.address' (127.0.0.1:99999)"},
      {"device:\n  address: 127.0.0.1:0\n", "'device.address' (127.0.0.1:0)"},
      {"device:\n  address: 127.0.0.1\n", "'device.address' (127.0.0.1)"},
      {"device:\n  address: \":5000\"\n", "'device.address' (:5000)"},
      {"device:\n  properties: {ZemboCfgPort: 99999}\n", "'device.properties.ZemboCfgPort'"},
      {"device:\n  properties: {ZemboCfgPort: 0}\n", "'device.properties.ZemboCfgPort'"},
      {"device:\n  properties: {ZemboSensorPort: 50x2}\n", "'device.properties.ZemboSensorPort'"},
      {"device:\n  properties: {ZemboVrexDestPort: -1}\n", "'device.properties.ZemboVrexDestPort'"},
      {"device:\n  properties: {ZemboVrexPort: 65536}\n", "'device.properties.ZemboVrexPort'"},
      {"device:\n  properties: {MtuSize: \"9000abc\"}\n", "'device.properties.MtuSize'"},
      {"device:\n  properties: {ZemboKeepStreaming: ture}\n",
       "'device.properties.ZemboKeepStreaming' (ture) must be true or false"},
      {"device:\n  properties: {MtuSize: \" 9000\"}\n", "'device.properties.MtuSize'"},
      {"device:\n  properties: {MtuSize: 9000.5}\n", "'device.properties.MtuSize'"},
      {"device:\n  properties: {DataType: UInt12}\n", "'device.properties.DataType'"},
      {"device:\n  properties: {ZemboVrexDestIP: 10.0.0.256}\n",
       "'device.properties.ZemboVrexDestIP'"},
      {"device:\n  properties: {ZemboVrexLocalIP: 10.0.0}\n",
       "'device.properties.ZemboVrexLocalIP'"},
      {"device:\n  properties: {ZemboVrexGateway: 10.0.0.1.1}\n",
       "'device.properties.ZemboVrexGateway'"},
      {"device:\n  properties: {ZemboVrexNetMask: camera.local}\n",
       "'device.properties.ZemboVrexNetMask'"},
      {"device:\n  properties: {ZemboVrexTTL: 256}\n", "'device.properties.ZemboVrexTTL'"},
      {"device:\n  properties: {ZemboQuipaAppTag: 3000000000}\n",
       "'device.properties.ZemboQuipaAppTag'"},
      {"device:\n  properties: {ZemboVrexLeadingPadding: -4}\n",
       "'device.properties.ZemboVrexLeadingPadding'"},
      {"device:\n  properties: {ZemboVrexEndianness: 2}\n",
       "'device.properties.ZemboVrexEndianness'"},
      {"device:\n  properties: {CamColumsNb: 0}\n", "'device.properties.CamColumsNb'"},
      {"device:\n  properties: {CamRowsNb: many}\n", "'device.properties.CamRowsNb'"},
  };
  for (const auto& c : cases) {
    try {
      hc::Config::Instance().LoadFromString(c.yaml, "bad.yaml");
      ADD_FAILURE() << "no exception for " << c.yaml;
    } catch (const hc::Exception& e) {
      EXPECT_NE(e.Message().find(c.expected), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find("bad.yaml"), std::string::npos) << e.Message();
    }
  }
  // Files that are not regular would hang the load or grow without end.
  for (const char* path : {"/nonexistent/config.yaml", "/dev/zero", "/tmp"}) {
    EXPECT_THROW(hc::Config::Instance().Load(path), hc::Exception) << path;
  }
  // The failed loads leave the shared configuration in whatever state they reached, so it is
  // cleared for the tests that follow.
  hc::Config::Instance().Clear();
}

// An unknown key is warned about and skipped while loading goes on. A close spelling gets a "did
// you mean" hint, as with hieght and height, while a distant one such as Frobnicate gets none. A
// non-scalar key is printed in YAML flow form.
TEST(ConfigWarnings, UnknownKeysAreIgnoredWithTheNearestName) {
  const char* yaml = R"(
device:
  adress: "127.0.0.1:5000"
  detector: {width: 640, hieght: 512}
  properties: {MtuSize: 9000, MtuSzie: 1500, Frobnicate: 1}
  ? [odd, key]
  : 1
stream:
  prot: 20000
  topicId: 2
mystery: 1
)";
  // Only records at WARN level or above are kept, so any informational loading messages do not
  // enter the comparison.
  hc::LogCapture capture("hvl.tcr", log4cplus::WARN_LOG_LEVEL);
  hc::Config::Instance().LoadFromString(yaml, "typo.yaml");
  std::vector<std::string> warnings;
  for (const auto& record : capture.Records()) {
    warnings.push_back(record.message);
  }
  // Sections the framework does not read belong to the program: it says nothing of them.
  const std::vector<std::string> expected = {
      "Configuration typo.yaml: unknown key 'device.detector.hieght' ignored; did you mean "
      "'device.detector.height'?",
      "Configuration typo.yaml: unknown key 'device.adress' ignored; did you mean "
      "'device.address'?",
      "Configuration typo.yaml: unknown key 'device.[odd, key]' ignored",
      "Configuration typo.yaml: unknown device property 'Frobnicate' ignored",
      "Configuration typo.yaml: unknown device property 'MtuSzie' ignored; did you mean "
      "'MtuSize'?",
      "Configuration typo.yaml: unknown key 'stream.prot' ignored; did you mean 'stream.port'?",
  };
  // The whole vector is compared, so both the number of warnings and their order matter; the
  // top-level "mystery" key must produce none.
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(hc::Config::Instance().GetStreamSettings().topicId, 2);
  // The misspelt "prot" is ignored, so the port keeps its default of 0 while the correctly spelt
  // topicId of 2 is read.
  EXPECT_EQ(hc::Config::Instance().GetStreamSettings().port, 0);
  hc::Config::Instance().Clear();
}

// The receiver allocates its whole pool at its first start: a pool past the memory budget is
// refused when the file is loaded, naming the key, rather than taking the machine's memory.
TEST(ConfigErrors, StreamBuffersStayWithinTheirBudget) {
  // 640 x 512 UInt16 frames take 0.625 MiB each.
  const std::string device = "device:\n  dataType: UInt16\n  detector: {width: 640, height: 512}\n";
  struct Case {
    std::string yaml;
    std::string refusal;  // "" = loaded
  };
  // Each frame takes 640 x 512 x 2 = 655360 bytes. Against the default 1024 MiB budget, 1638
  // frames use 1023.75 MiB and pass, while 1639 use 1024.375 MiB and are refused. With a Double
  // property a frame is 2621440 bytes, so 410 frames need 1025 MiB. At 19 MiB, 32 frames need 20
  // MiB.
  const Case cases[] = {
      {device + "stream:\n  bufferFrames: 100000\n",
       "key 'stream.bufferFrames' asks for 100000 frames of 655360 bytes (62500 MiB), more than "
       "the 1024 MiB of 'stream.bufferMiB'"},
      {device + "stream:\n  bufferFrames: 1638\n", ""},  // 1023.75 MiB
      {device + "stream:\n  bufferFrames: 1639\n", "'stream.bufferFrames' asks for 1639 frames"},
      {device + "stream:\n  bufferFrames: 3000\n  bufferMiB: 2048\n", ""},
      {device + "stream:\n  bufferFrames: 32\n  bufferMiB: 19\n",
       "(20 MiB), more than the 19 MiB of 'stream.bufferMiB'"},
      // The stream's sample type is the device property's when there is one.
      {device + "  properties: {DataType: Double}\nstream:\n  bufferFrames: 410\n",
       "410 frames of 2621440 bytes"},
      {device + "stream:\n  bufferFrames: 1\n", "'stream.bufferFrames' must be at least 2, not 1"},
      {device + "stream:\n  bufferFrames: -5\n", "'stream.bufferFrames' must be at least 2"},
      {device + "stream:\n  bufferMiB: 0\n", "'stream.bufferMiB' must be between 1 and the"},
      {device + "stream:\n  bufferMiB: 2000000000\n", "MiB of this computer's memory, not"},
      {device + "stream:\n  bufferMiB: lots\n", "'stream.bufferMiB' has an invalid value"},
      // Without a detector size the frame is unknown until the receiver is built.
      {"stream:\n  bufferFrames: 100000\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string error;
    try {
      hc::Config::Instance().LoadFromString(c.yaml, "buffers.yaml");
    } catch (const hc::Exception& e) {
      error = e.Message();
    }
    // An empty refusal means the load must succeed without throwing.
    if (c.refusal.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      // Every refusal starts with the file name and the stream.buffer key, whichever limit was
      // broken.
      EXPECT_EQ(error.rfind("Configuration buffers.yaml: key 'stream.buffer", 0), 0u) << error;
    }
  }
  hc::Config::Instance().Clear();
}

// A minimal adapter whose connect step can be made to fail.
class CountingAdapter : public hc::ComAdptBase {
 public:
  using hc::ComAdptBase::WriteUser;
  // Every ConnectUser call is counted, including the ones that fail.
  int connects = 0;
  // While this is positive, each connect attempt decrements it and throws, so setting it to n
  // makes the first n attempts fail.
  int failuresLeft = 0;
  std::vector<hc::Parameter> written;

  void ConnectUser() override {
    ++connects;
    if (failuresLeft > 0) {
      --failuresLeft;
      throw std::runtime_error("box unreachable");
    }
  }
  void WriteUser(const hc::Parameter& parameter) override { written.push_back(parameter); }
};

// The int lookup behaves like std::stoi here. Leading blanks are skipped and the number stops at
// the first non-digit, so " 50x" gives 50, while "x12" has no leading digits and throws
// std::invalid_argument. An undefined name throws hc::Exception naming it.
TEST_F(ConfigTest, DevicePropertyLookUp) {
  CountingAdapter adapter;
  EXPECT_EQ(adapter.GetDeviceProperty<int>("ZemboCfgPort"), 5001);
  EXPECT_EQ(adapter.GetDeviceProperty<std::string>("ZemboVrexDestIP"), "192.168.1.20");
  try {
    adapter.GetDeviceProperty<int>("ZemboSensorPort");
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Requesting undefined device property: ZemboSensorPort");
  }
  hc::Config::Instance().DefineDeviceProperty("Bad", "x12");
  EXPECT_THROW(adapter.GetDeviceProperty<int>("Bad"), std::invalid_argument);
  hc::Config::Instance().DefineDeviceProperty("Partial", " 50x");
  EXPECT_EQ(adapter.GetDeviceProperty<int>("Partial"), 50);
}

TEST(ComAdptBase, AutoConnectRetriesThenConnects) {
  CountingAdapter adapter;
  adapter.failuresLeft = 2;
  // Two failures followed by a success take 3 attempts, which is within the limit of 5.
  adapter.AutoConnect(5, 10.0);
  EXPECT_TRUE(adapter.IsConnected());
  EXPECT_EQ(adapter.connects, 3);
  // IsConnected is already true, so AutoConnect returns without calling ConnectUser again.
  adapter.AutoConnect(5, 10.0);  // already connected: no further attempt
  EXPECT_EQ(adapter.connects, 3);
}

TEST(ComAdptBase, AutoConnectRaisesWhenEveryAttemptFails) {
  CountingAdapter adapter;
  adapter.failuresLeft = 100;
  try {
    adapter.AutoConnect(3, 10.0);
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    // The failure is raised as hc::Exception, and it still carries the text of the connect error.
    EXPECT_NE(e.Message().find("box unreachable"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(adapter.connects, 3);
  EXPECT_FALSE(adapter.IsConnected());
}

TEST(ComAdptBase, AutoConnectStopsAtItsDeadline) {
  CountingAdapter adapter;
  adapter.failuresLeft = 100;
  // A 0.0-second limit ends the retries after the first attempt, even though 200 attempts are
  // allowed.
  EXPECT_THROW(adapter.AutoConnect(200, 0.0), hc::Exception);
  EXPECT_EQ(adapter.connects, 1);
}

TEST_F(ConfigTest, BaseSetupHandlingWritesStagedNonWindowParameters) {
  auto& setup = hc::Setup::Instance();
  setup.ClearStaging();
  setup.Stage("dcs.expo.win_width", "100");
  setup.Stage("dcs.cred.nloop", "4");
  setup.Stage("dcs.cred.gain", "high");
  CountingAdapter adapter;
  // The window parameter dcs.expo.win_width is skipped, and the other two are written in the order
  // they were staged.
  adapter.HandleSetupUser();
  ASSERT_EQ(adapter.written.size(), 2u);
  EXPECT_EQ(adapter.written[0].GetName(), "dcs.cred.nloop");
  EXPECT_EQ(adapter.written[0].GetLowLevelName(), "nloop");
  EXPECT_EQ(adapter.written[0].GetValue(), "4");
  // dcs.cred.gain has no entry in the parameters section, so its low-level name falls back to the
  // framework name itself.
  EXPECT_EQ(adapter.written[1].GetLowLevelName(), "dcs.cred.gain");
  setup.ClearStaging();
}

TEST(Setup, StagingKeepsOrderAndConvertsValues) {
  auto& setup = hc::Setup::Instance();
  setup.ClearStaging();
  setup.Stage("b", "12abc");
  setup.Stage("a", "x");
  setup.Stage("b", "7");
  // Staging "b" again updates its value but keeps its first position in the order.
  EXPECT_EQ(setup.GetSetupCmdStagingPars(), (std::vector<std::string>{"b", "a"}));
  int number = 0;
  EXPECT_TRUE(setup.HasStagingParKey("b", number));
  // The lookup converts the staged text to the out parameter's type; "12abc" was replaced by "7",
  // so the clean value is converted.
  EXPECT_EQ(number, 7);
  std::string text = "untouched";
  EXPECT_FALSE(setup.HasStagingParKey("missing", text));
  // A missing key returns false and leaves the out parameter as it was.
  EXPECT_EQ(text, "untouched");
  setup.ClearStaging();
  EXPECT_TRUE(setup.GetSetupCmdStagingPars().empty());
}

class NamelessRecipe : public hc::RecipeBase {
 public:
  // An empty class name is exactly what the recipe registry must refuse.
  NamelessRecipe() { SetClassName(""); }
};
class NamelessPub : public hc::PubBase {
 public:
  // An empty class name is exactly what the publisher registry must refuse.
  NamelessPub() { SetClassName(""); }
};

TEST(Registries, RefuseNamelessAndDuplicateClassNames) {
  hc::RecipeBase::Registry().Clear();
  hc::PubBase::Registry().Clear();
  try {
    hc::RecipeBase::AddRecipeFactoryObj(NamelessRecipe{});
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Must define a classname for a Processing Recipe Plug-In");
    // The location names the registering function, because the throw happens inside it.
    EXPECT_NE(e.Location().find(":AddRecipeFactoryObj:"), std::string::npos) << e.Location();
  }
  try {
    hc::PubBase::AddPubFactoryObj(NamelessPub{});
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Must define a classname for a Data Publisher Plug-In");
    EXPECT_NE(e.Location().find(":AddPubFactoryObj:"), std::string::npos) << e.Location();
  }

  hc::LogCapture capture("hvl.tcr");
  hc::PubBase::AddPubFactoryObj(hc::PubFits{});
  EXPECT_TRUE(capture.Contains(log4cplus::INFO_LOG_LEVEL,
                               "Registering Data Pub factory object. Classname: "
                               "hvl::tcr::common::PubFits"));
  // The stored object is kept so the next check can prove that a duplicate leaves the first
  // registration in place.
  const auto first = hc::PubBase::Registry().Find("hvl::tcr::common::PubFits");
  ASSERT_NE(first, nullptr);
  try {
    hc::PubBase::AddPubFactoryObj(hc::PubFits{});
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(),
              "Factory object with classname: hvl::tcr::common::PubFits already exists");
  }
  EXPECT_EQ(hc::PubBase::Registry().Find("hvl::tcr::common::PubFits"), first);

  hc::RecipeBase::AddRecipeFactoryObj(hc::RecipeCentroid{});
  hc::RecipeBase::AddRecipeFactoryObj(hc::RecipeBase{});
  // RecipeBase comes first even though it was registered after RecipeCentroid, so Names does not
  // follow registration order.
  EXPECT_EQ(hc::RecipeBase::Registry().Names(),
            (std::vector<std::string>{"hvl::tcr::common::RecipeBase",
                                      "hvl::tcr::common::RecipeCentroid"}));
  hc::RecipeBase::Registry().Clear();
  hc::PubBase::Registry().Clear();
}

// Counts the instances the application creates (default-constructed) and deletes.
class TrackedAdapter : public hc::ComAdptSim {
 public:
  // Only default construction counts, because that is how the application makes its own copies of
  // a registered adapter.
  TrackedAdapter() : counted(true) { ++instances; }
  // The prototype built with false is not counted, so instances reflects only the application's
  // copies.
  explicit TrackedAdapter(bool tracked) : counted(tracked) {}
  ~TrackedAdapter() override {
    if (counted)
      --instances;
  }
  static inline int instances = 0;

 private:
  bool counted;
};

TEST(Application, RegistrationOwnsAndReplacesAdapters) {
  auto& app = hc::Application::Instance();
  TrackedAdapter::instances = 0;
  {
    const TrackedAdapter names(false);
    app.RegisterComAdapters(names, hc::ComAdptSim{});
    // Registering created one counted copy from the prototype.
    EXPECT_EQ(TrackedAdapter::instances, 1);
    app.RegisterComAdapters(names, hc::ComAdptSim{});
    EXPECT_EQ(TrackedAdapter::instances, 1);  // the earlier one was deleted
  }
  // The prototype is gone by this point, yet the application's copy remains, which shows the
  // application owns its own instance.
  EXPECT_NE(dynamic_cast<TrackedAdapter*>(app.GetComAdapter()), nullptr);
  EXPECT_NE(dynamic_cast<hc::ComAdptSim*>(app.GetSimComAdapter()), nullptr);
  app.ReleaseAdapters();
  EXPECT_EQ(TrackedAdapter::instances, 0);
  // ReleaseAdapters deletes the owned instances, bringing the count back to 0, and empties the
  // device slot.
  EXPECT_EQ(app.GetComAdapter(), nullptr);
}

TEST(Application, AssertPtrNamesTheLabel) {
  try {
    hc::Application::AssertPtr(nullptr, "Execution Adapter", TCR_LOCATION());
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_NE(e.Message().find("Execution Adapter"), std::string::npos);
  }
  int x = 0;
  EXPECT_NO_THROW(hc::Application::AssertPtr(&x, "Execution Adapter", TCR_LOCATION()));
}

TEST(ComAdptSim, AnswersReadsFromWhatWasWritten) {
  hc::ComAdptSim sim;
  sim.WriteUser(hc::Parameter("dcs.cred.nloop", "4", "nloop"));
  hc::Parameter read("dcs.cred.nloop", "", "");
  // The read is answered from the value stored by the earlier write under the same framework name.
  sim.ReadUser("dcs.cred.nloop", read);
  EXPECT_EQ(read.GetValue(), "4");
  hc::Parameter unknown("x", "keep", "");
  sim.ReadUser("x", unknown);
  // For a name that was never written, the parameter passed in keeps its value.
  EXPECT_EQ(unknown.GetValue(), "keep");
  hc::DataFrame frame;
  bool received = true, timedout = false;
  // The simulation adapter produces no frames, so after the 0.1-second wait it reports nothing
  // received and a timeout.
  sim.ReceiveUser(frame, received, 0.1, timedout);
  EXPECT_FALSE(received);
  EXPECT_TRUE(timedout);
}

}  // namespace

namespace {

// A temporary file that is removed again.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemp replaces the XXXXXX with unique characters in place and creates the file, so the
    // path must be copied from the buffer after the call.
    char name[] = "/tmp/zembo-config-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    const auto written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
  }
  // The file is removed when the object goes out of scope, so every temporary configuration
  // disappears after its test.
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

struct ExecuteResult {
  int status;
  std::string out;
  std::string err;
};

ExecuteResult RunExecute(std::vector<std::string> args) {
  // A program name is added as argv[0], as a shell would supply it, so the test arguments start at
  // index 1.
  args.insert(args.begin(), "/usr/bin/zemboctl");
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay unchanged until Execute returns.
  for (auto& a : args)
    argv.push_back(a.data());
  // The list ends with a null pointer, following the convention for main's argv.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status =
      hc::Application::Instance().Execute(static_cast<int>(args.size()), argv.data());
  ExecuteResult result{status, testing::internal::GetCapturedStdout(),
                       testing::internal::GetCapturedStderr()};
  return result;
}

// Reads the two ports the way a device adapter does.
class PortReadingAdapter : public hc::ComAdptSim {
 public:
  void SetDeviceAddressUser(const std::string& address) override {
    // When there is no colon, find returns npos and npos + 1 wraps to 0, so the whole address
    // reaches stoi. A non-numeric port throws during Execute, which the badPort case relies on.
    std::stoi(address.substr(address.find(':') + 1));
    // Reading ZemboCfgPort here makes a configuration without that property fail during Execute.
    GetDeviceProperty<int>("ZemboCfgPort");
  }
};

TEST(Execute, CommandLineAndConfigurationErrors) {
  auto& app = hc::Application::Instance();
  app.RegisterComAdapters(PortReadingAdapter{}, hc::ComAdptSim{});
  const TempFile good("device:\n  address: 127.0.0.1:5000\n  properties: {ZemboCfgPort: 5001}\n");
  const TempFile noProperty("device:\n  address: 127.0.0.1:5000\n");
  const TempFile noAddress("device:\n  name: cam\n");
  const TempFile badPort("device:\n  address: 127.0.0.1:x\n  properties: {ZemboCfgPort: 1}\n");
  const TempFile broken("device: [\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expected;  // in standard error, or standard output for status 0
  };
  // Usage and configuration errors end with status 2. Only --help and a successful command list
  // end with status 0, and both print to standard output.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: zemboctl --config FILE"},
      {{}, 2, "missing --config FILE"},
      {{"--config"}, 2, "option --config needs a value"},
      {{"--frobnicate"}, 2, "unknown argument '--frobnicate'"},
      {{"--config", "/nonexistent.yaml"}, 2, "Cannot read configuration file /nonexistent.yaml"},
      {{"--config", broken.path}, 2, broken.path},
      {{"--config", noAddress.path}, 2, "'device.address' is missing"},
      {{"--config", noProperty.path}, 2, "Requesting undefined device property: ZemboCfgPort"},
      {{"--config", badPort.path}, 2, "'device.address' (127.0.0.1:x) has no valid port"},
      // A command list keeps the run from waiting for a console at the terminal.
      {{"--config", good.path, "-c", "status"}, 0, "device at 127.0.0.1:5000"},
  };
  for (const auto& c : cases) {
    const auto result = RunExecute(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    const std::string& text = c.status == 0 ? result.out : result.err;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    if (c.status != 0) {
      // Each failure must be reported on exactly one line of standard error.
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
  }
  // The adapters registered here and the configuration loaded by Execute are released, so later
  // tests start without them.
  app.ReleaseAdapters();
  hc::Config::Instance().Clear();
}

}  // namespace
