// The communication adapter as an object: its starting state and how it takes the device
// address.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/exception.h"
#include "kivex/zembo/comAdptZembo.h"
#include "support/nameResolution.h"

namespace hc = hvl::tcr::common;
using kivex::zembo::ComAdptZembo;

namespace {

// Opens the adapter's state to the tests.
class Probe : public ComAdptZembo {
 public:
  using ComAdptZembo::cfgPort;
  using ComAdptZembo::cmdPort;
  using ComAdptZembo::cmdSocket;
  using ComAdptZembo::exposureTime;
  using ComAdptZembo::hostAddress;
  using ComAdptZembo::mtuSize;
  using ComAdptZembo::roiList;
  using ComAdptZembo::sensorClient;
  using ComAdptZembo::windowRoiList;
};

// Each test starts from a configuration that holds only the two device properties the adapter
// reads, port 5001 for configuration and 5002 for the sensor, and leaves it empty for whatever
// runs next.
class AdapterObject : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& config = hc::Config::Instance();
    // The configuration is a shared singleton, so properties left by another test are cleared
    // first.
    config.Clear();
    config.DefineDeviceProperty("ZemboCfgPort", "5001");
    config.DefineDeviceProperty("ZemboSensorPort", "5002");
  }
  void TearDown() override { hc::Config::Instance().Clear(); }
};

// A value of -1, an empty list or the host "UNKNOWN" marks a setting that no address has supplied
// yet.
TEST_F(AdapterObject, FreshAdapterDefaults) {
  const Probe adapter;
  EXPECT_EQ(adapter.GetClassName(), "hvl::tcr::protocols::zembo::ComAdptZembo");
  EXPECT_EQ(adapter.exposureTime, -1.0);
  EXPECT_EQ(adapter.cmdSocket.get(), -1);
  EXPECT_EQ(adapter.mtuSize, -1);
  EXPECT_TRUE(adapter.hostAddress.empty());
  EXPECT_TRUE(adapter.roiList.empty());
  EXPECT_TRUE(adapter.windowRoiList.empty());
  EXPECT_EQ(adapter.sensorClient.GetHost(), "UNKNOWN");
  EXPECT_EQ(adapter.sensorClient.GetPort(), -1);
  EXPECT_FALSE(adapter.IsConnected());
}

TEST_F(AdapterObject, AddressesThatResolve) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  };
  // Without a resolvable localhost the localhost cases are skipped, and the test is reported as
  // skipped only after the other cases have been checked.
  const bool resolves = kivex::zembo::test::LocalhostResolves();
  // The port is read from the text after the colon up to its first non-digit, so "50x" gives 50
  // and " +42" gives 42.
  const Case cases[] = {
      {"10.1.2.3:5000", "10.1.2.3", 5000},
      {"localhost:4100", "127.0.0.1", 4100},
      {"10.1.2.3:50x", "10.1.2.3", 50},
      {"256.1.1.1:7", "256.1.1.1", 7},  // the form is checked, not the range
      {"10.1.2.3: +42", "10.1.2.3", 42},
  };
  for (const auto& c : cases) {
    if (!resolves && std::string_view(c.address).starts_with("localhost")) {
      continue;
    }
    // A fresh adapter for each case keeps one case's settings out of the next.
    Probe adapter;
    adapter.SetDeviceAddressUser(c.address);
    EXPECT_EQ(adapter.hostAddress, c.host) << c.address;
    EXPECT_EQ(adapter.cmdPort, c.port) << c.address;
    // The configuration port comes from the ZemboCfgPort property, not from the address.
    EXPECT_EQ(adapter.cfgPort, 5001) << c.address;
    // The sensor client talks to the same host as the command channel.
    EXPECT_EQ(adapter.sensorClient.GetHost(), c.host) << c.address;
    EXPECT_EQ(adapter.sensorClient.GetPort(), 5002) << c.address;
  }
  if (!resolves) {
    GTEST_SKIP() << "the other addresses passed; " << kivex::zembo::test::kNoLocalhostMessage;
  }
}

// The host text is stored before it is resolved, so it remains after the failure while the command
// port and the sensor client keep their defaults.
TEST_F(AdapterObject, UnknownHostNameRaisesAndKeepsTheName) {
  Probe adapter;
  try {
    adapter.SetDeviceAddressUser("no-such-box.invalid:5000");
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Could not solve host name no-such-box.invalid");
    EXPECT_NE(e.Location().find(":SetDeviceAddressUser:"), std::string::npos) << e.Location();
  }
  EXPECT_EQ(adapter.hostAddress, "no-such-box.invalid");
  EXPECT_EQ(adapter.cmdPort, -1);
  EXPECT_EQ(adapter.sensorClient.GetHost(), "UNKNOWN");
}

TEST_F(AdapterObject, BadPortTextRaisesAfterTheHostIsStored) {
  // The three texts have an empty port, a port that starts with a letter, and a port too large to
  // read.
  const char* bad[] = {"10.1.2.3:", "10.1.2.3:x50", "10.1.2.3:99999999999"};
  for (const char* address : bad) {
    Probe adapter;
    EXPECT_THROW(adapter.SetDeviceAddressUser(address), std::logic_error) << address;
    EXPECT_EQ(adapter.hostAddress, "10.1.2.3") << address;
    EXPECT_EQ(adapter.cfgPort, -1) << address;
  }
}

TEST_F(AdapterObject, AddressWithoutColonReadsThePortFromTheWholeText) {
  Probe adapter;
  adapter.SetDeviceAddressUser("10.1.2.3");
  EXPECT_EQ(adapter.hostAddress, "10.1.2.3");
  EXPECT_EQ(adapter.cmdPort, 10);
}

TEST_F(AdapterObject, MissingSensorPortKeepsTheOldClient) {
  // Only the configuration port is defined here, so the adapter fails on the sensor port after the
  // host and both ports are already set.
  hc::Config::Instance().Clear();
  hc::Config::Instance().DefineDeviceProperty("ZemboCfgPort", "6001");
  Probe adapter;
  try {
    adapter.SetDeviceAddressUser("10.1.2.3:5000");
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Requesting undefined device property: ZemboSensorPort");
  }
  EXPECT_EQ(adapter.hostAddress, "10.1.2.3");
  EXPECT_EQ(adapter.cmdPort, 5000);
  EXPECT_EQ(adapter.cfgPort, 6001);
  EXPECT_EQ(adapter.sensorClient.GetHost(), "UNKNOWN");
}

}  // namespace
