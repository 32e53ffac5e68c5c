// Connecting, starting, receiving, stopping and disconnecting, as the framework drives the
// adapter, against the simulated box.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/setup.h"
#include "hvl/tcr/common/vrexTcrReceiver.h"
#include "kivex/zembo/wire/tsuTime.h"
#include "support/boxFixture.h"
#include "support/loopbackUdp.h"
#include "zembo/sim/streamGenerator.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
using namespace std::chrono_literals;

std::string Meta(const hc::DataFrame& frame, const std::string& name) {
  const hc::Parameter* entry = frame.FindMetaData(name);
  return entry == nullptr ? "<none>" : entry->GetValue();
}

// Receives until a frame comes or `attempts` waits of `timeout` seconds pass.
bool ReceiveFrame(Probe& adapter, hc::DataFrame& frame, int attempts = 20, double timeout = 0.25) {
  // Each attempt is one ReceiveUser call with the given timeout, and only `received` decides;
  // `timedout` is ignored. With the defaults, 20 waits of 0.25 s give up after about 5 s.
  for (int i = 0; i < attempts; ++i) {
    bool received = false;
    bool timedout = false;
    adapter.ReceiveUser(frame, received, timeout, timedout);
    if (received) {
      return true;
    }
  }
  return false;
}

// SetCommandFaults swaps only the command part of the simulator's fault set and keeps the rest,
// such as configuration faults, as they are. Has reports whether the simulator's command log holds
// exactly this command.
class Lifecycle : public SimulatorTest {
 protected:
  void SetCommandFaults(const ::zembo::sim::CommandFaults& faults) {
    auto all = sim->GetFaults();
    all.command = faults;
    sim->SetFaults(all);
  }
  bool Has(const std::string& command) {
    const auto log = sim->CommandLog();
    return std::find(log.begin(), log.end(), command) != log.end();
  }
};

TEST_F(Lifecycle, ConnectProgramsTheStreamAndBringsTheCameraUp) {
  adapter->AutoConnect(5, 10.0);
  EXPECT_TRUE(adapter->IsConnected());
  EXPECT_TRUE(adapter->cmdSocket.valid());
  // Connecting programs the stream with 16 register writes, before any command is sent.
  EXPECT_EQ(sim->RegisterLog().size(), 16u);
  EXPECT_EQ(sim->Register(0x300A), 80u);  // full frame, MTU 9000
  // 0 in register 0x000C is the enabled state. The disconnect cases below expect 1 once the stream
  // unit is disabled.
  EXPECT_EQ(sim->Register(0x000C), 0u);   // stream enabled
  // The camera gets the adapter's window, here the full detector, whatever it had before.
  EXPECT_EQ(sim->CommandLog(),
            (std::vector<std::string>{"status", "set standby off", "set cropping off"}));
  // "set standby off" is what made the simulated camera operational.
  EXPECT_TRUE(sim->Camera().operational);

  adapter->DisconnectUser();
  EXPECT_FALSE(adapter->IsConnected());
  EXPECT_FALSE(adapter->cmdSocket.valid());
  // Starting from true shows that CheckConnectionUser really writes false, not just leaves the
  // flag alone.
  bool connected = true;
  adapter->CheckConnectionUser(connected);
  EXPECT_FALSE(connected);
}

// The simulator starts with its camera already operational, so a connect has no reason to send
// "set standby off".
class OperationalCamera : public Lifecycle {
 protected:
  ::zembo::sim::SimulatorOptions Options() override {
    ::zembo::sim::SimulatorOptions options;
    options.startOperational = true;
    return options;
  }
};

TEST_F(OperationalCamera, NoStandbyOffWhenAlreadyOperational) {
  adapter->ConnectUser();
  EXPECT_EQ(sim->CommandLog(), (std::vector<std::string>{"status", "set cropping off"}));
}

// The refusal raises from ConnectUser, with ":ConnectUser:" in the location, yet the command
// channel stays open.
TEST_F(Lifecycle, RefusedStandbyOffRaisesWithTheChannelOpen) {
  ::zembo::sim::CommandFaults faults;
  faults.refuseStandbyOff = true;
  SetCommandFaults(faults);
  try {
    adapter->ConnectUser();
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Failed to start acquisition by bringing camera operational");
    EXPECT_NE(e.Location().find(":ConnectUser:"), std::string::npos);
  }
  EXPECT_TRUE(adapter->cmdSocket.valid());
  // Clears the command faults by installing a default CommandFaults.
  SetCommandFaults({});
}

// A dropped acknowledgement for register 0x3018 fails the stream configuration. The command
// channel stays closed and no command is sent, since registers are programmed before commands.
TEST_F(Lifecycle, StreamConfigurationFailureKeepsTheChannelClosed) {
  auto faults = sim->GetFaults();
  faults.config.dropAckAddresses = {0x3018};
  sim->SetFaults(faults);
  try {
    adapter->ConnectUser();  // one 3 s wait for the missing acknowledgement
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Failed to configure zembo for vrex");
  }
  EXPECT_FALSE(adapter->cmdSocket.valid());
  EXPECT_TRUE(sim->CommandLog().empty());
}

TEST_F(Lifecycle, FramesArriveWithExposureAndWindowMetadata) {
  adapter->AutoConnect(5, 10.0);
  // The exposure time is set directly on the field. StartUser then enables the timing unit,
  // writing 0xFFFFFFFF to 0x400C; without an exposure it stays 0.
  adapter->exposureTime = 0.01;
  adapter->StartUser();
  EXPECT_TRUE(adapter->IsAcquiring());
  EXPECT_EQ(sim->Register(0x400C), 0xFFFFFFFFu);
  hc::DataFrame frame;
  ASSERT_TRUE(ReceiveFrame(*adapter, frame));
  EXPECT_EQ(frame.GetWidth(), 640);
  EXPECT_EQ(frame.GetHeight(), 512);
  // 16-bit pixels: 640 × 512 × 2 = 655 360 bytes.
  EXPECT_EQ(frame.Data().size(), 640u * 512u * 2u);
  // The exposure is formatted with six decimals, and the window starts are 1-based.
  EXPECT_EQ(Meta(frame, "MetaExpoTime"), "0.010000");
  EXPECT_EQ(Meta(frame, "MetaExpoWinStartX"), "1");
  EXPECT_EQ(Meta(frame, "MetaExpoWinStartY"), "1");
  const auto plan = sim->CurrentStreamPlan();
  ASSERT_TRUE(plan.has_value());
  // The pixels must match byte for byte what the generator produces for this frame counter under
  // the current stream plan.
  EXPECT_EQ(frame.Data(),
            ::zembo::sim::StreamGenerator::FrameBytes(*plan, frame.GetFrameCounter()));
  adapter->StopUser();
  EXPECT_FALSE(adapter->IsAcquiring());
  bool received = false, timedout = false;
  // Once stopped, a receive raises rather than timing out.
  EXPECT_THROW(adapter->ReceiveUser(frame, received, 0.1, timedout), hc::Exception);
}

TEST_F(Lifecycle, TimedOutReceiveStillCarriesMetadata) {
  adapter->AutoConnect(5, 10.0);
  adapter->StartUser();  // no exposure time yet: the timing unit stays disabled, no frames
  EXPECT_EQ(sim->Register(0x400C), 0u);
  hc::DataFrame frame;
  // received starts true to prove the call clears it on a timeout.
  bool received = true, timedout = false;
  adapter->ReceiveUser(frame, received, 0.2, timedout);
  EXPECT_FALSE(received);
  EXPECT_TRUE(timedout);
  // Even without a frame, the metadata is filled: the exposure as -1.000000 and the window start
  // as before.
  EXPECT_EQ(Meta(frame, "MetaExpoTime"), "-1.000000");
  EXPECT_EQ(Meta(frame, "MetaExpoWinStartX"), "1");
  EXPECT_EQ(Meta(frame, "MetaExpoWinStartY"), "1");
}

TEST_F(Lifecycle, TriggerOfTypeTwoGivesTheStartTime) {
  adapter->AutoConnect(5, 10.0);
  adapter->exposureTime = 0.5;
  // The start is the current whole second plus 0.25 s, so it lies at most a quarter second ahead,
  // or already behind.
  const double start =
      std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count()) +
      0.25;
  hc::AcqTrigger trigger;
  trigger.type = 2;
  trigger.value = start;
  adapter->SetAcqTrigger(trigger);
  adapter->StartUser();
  // The expected registers come from converting the UTC start to TAI with the system leap-second
  // table and splitting it into whole seconds (0x4006) and fraction (0x4004).
  const TsuTime tai = SplitTsuTime(UtcToTai(start, SystemLeapSecondDates()));
  EXPECT_EQ(sim->Register(0x4006), static_cast<std::uint32_t>(tai.seconds));
  EXPECT_EQ(sim->Register(0x4004), static_cast<std::uint32_t>(tai.fraction));
  adapter->StopUser();

  trigger.type = 1;  // any other type starts at once, whatever the value
  adapter->SetAcqTrigger(trigger);
  adapter->StartUser();
  EXPECT_EQ(sim->Register(0x4006), 0u);
  EXPECT_EQ(sim->Register(0x4004), 0u);
}

TEST_F(Lifecycle, ResetVrexWhileAcquiringRebuildsForTheNewWindow) {
  adapter->AutoConnect(5, 10.0);
  adapter->exposureTime = 0.01;
  adapter->StartUser();
  hc::DataFrame frame;
  ASSERT_TRUE(ReceiveFrame(*adapter, frame));
  // Both ROI lists are narrowed to 100 columns before UpdateWindow, which returns 0 and keeps
  // acquisition running with a receiver of the new width.
  adapter->roiList[0] = {1, 1, 100, 512};
  adapter->windowRoiList[0] = {1, 1, 100, 512};
  sim->ClearRegisterLog();
  EXPECT_EQ(adapter->UpdateWindow(), 0);
  EXPECT_TRUE(adapter->IsAcquiring());
  ASSERT_NE(adapter->GetReceiver(), nullptr);
  EXPECT_EQ(adapter->GetReceiver()->GetFrameWidth(), 100);
  // Stream reprogrammed (disabled first), then the timing unit for the restart.
  const auto log = sim->RegisterLog();
  ASSERT_FALSE(log.empty());
  // The first write disables the stream unit (0x000C = 1) and the last re-enables the timing unit,
  // so no frame is produced while the stream is reprogrammed.
  EXPECT_EQ(log.front(), (RegisterWrite{0x000C, 1}));
  EXPECT_EQ(log.back(), (RegisterWrite{0x400C, 0xFFFFFFFF}));
  // Frames of the old 640-column width may still be in flight. Up to 20 frames are drained until a
  // 100-column one arrives.
  for (int i = 0; i < 20 && frame.GetWidth() != 100; ++i) {
    ASSERT_TRUE(ReceiveFrame(*adapter, frame));
  }
  EXPECT_EQ(frame.GetWidth(), 100);
  EXPECT_EQ(frame.GetHeight(), 512);
}

TEST_F(Lifecycle, ScanIsRefusedAndStatusOnlyConnects) {
  std::vector<hc::Parameter> list{hc::Parameter("a", "1", "")};
  try {
    // ScanUser always raises here and leaves the given list untouched.
    adapter->ScanUser(list);
    FAIL() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Provide implementation of ComAdptZembo::ScanUser()");
  }
  EXPECT_EQ(list.size(), 1u);
  hc::HwStatus status = hc::HwStatus::Warning;
  std::string message = "as given";
  // CheckStatusUser connects the adapter but leaves both the Warning status and the message as
  // they were passed in.
  adapter->CheckStatusUser(status, message);
  EXPECT_TRUE(adapter->IsConnected());
  EXPECT_EQ(status, hc::HwStatus::Warning);
  EXPECT_EQ(message, "as given");
}

TEST_F(Lifecycle, SecondInitialisationKeepsTheLoadedMtu) {
  EXPECT_EQ(adapter->mtuSize, 9000);
  // The first initialisation loaded an MTU of 9000. A second initialisation after changing MtuSize
  // to 1500 must not reload it.
  hc::Config::Instance().SetDeviceProperty("MtuSize", "1500");
  adapter->InitialiseUser();
  EXPECT_EQ(adapter->mtuSize, 9000);
}

// The box stops sending once the program lets go of it, unless the configuration keeps the
// stream running for another receiver.
TEST_F(Lifecycle, LettingGoOfTheBoxStopsItsStreamUnlessKept) {
  struct Case {
    const char* name;
    // destroy: the adapter is reset instead of disconnected, so the destructor has to release the
    // box.
    bool destroy;      // the adapter goes instead of a disconnect
    const char* keep;  // "ZemboKeepStreaming"; nullptr = absent
    bool streaming;
  };
  const Case cases[] = {
      {"disconnect", false, nullptr, false},
      {"destruction", true, nullptr, false},
      {"disconnect, kept", false, "true", true},
      {"destruction, kept", true, "true", true},
      {"disconnect, explicitly not kept", false, "false", false},
  };
  // A case that destroyed the adapter leaves a null pointer, so the next case builds a fresh one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!adapter) {
      adapter = MakeAdapter();
    }
    if (c.keep != nullptr) {
      hc::Config::Instance().DefineDeviceProperty("ZemboKeepStreaming", c.keep);
    }
    adapter->AutoConnect(5, 10.0);
    // Writing an exposure time is what starts the stream here.
    adapter->WriteUser(hc::Parameter("dcs.expo.time", "0.01", "fps"));
    ASSERT_TRUE(sim->Streaming());
    if (c.destroy) {
      adapter.reset();
    } else {
      adapter->DisconnectUser();
    }
    EXPECT_EQ(sim->Streaming(), c.streaming);
    EXPECT_EQ(sim->Register(0x000C), c.streaming ? 0u : 1u);           // stream unit disabled
    EXPECT_EQ(sim->Register(0x400C), c.streaming ? 0xFFFFFFFFu : 0u);  // timing unit off
    // On the wire: after a settle time for datagrams already on their way, nothing more comes
    // (or the stream goes on).
    const auto udp = BindLoopbackUdp({static_cast<std::uint16_t>(box.streamPort)});
    // Drains up to 1000 datagrams until 50 ms pass with nothing. When the stream is kept, it stops
    // at the first datagram.
    for (int i = 0; i < 1000 && ReceiveDatagram(udp.fd.get(), 50ms); ++i) {
      if (c.streaming) {
        break;
      }
    }
    // Kept streams must show a datagram within 2 s; stopped ones must stay silent for 300 ms.
    EXPECT_EQ(ReceiveDatagram(udp.fd.get(), c.streaming ? 2000ms : 300ms).has_value(), c.streaming);
    hc::Config::Instance().DefineDeviceProperty("ZemboKeepStreaming", "false");
    // Disconnects whatever adapter remains, so the next case connects afresh.
    if (adapter) {
      adapter->DisconnectUser();
    }
  }
}

// A box restart (power cut) brings the camera back at its full frame and its own rate and clears
// the registers; the adapter's reconnect gives camera, stream and timing unit back the window and
// exposure time it holds, so that frames are again the window's, pixel for pixel.
TEST_F(Lifecycle, BoxRestartGetsTheWindowAndExposureBack) {
  adapter->AutoConnect(5, 10.0);
  // 0.02 s is 50 frames per second.
  adapter->WriteUser(hc::Parameter("dcs.expo.time", "0.02", "fps"));
  auto& setup = hc::Setup::Instance();
  // Staging is cleared before and after HandleSetupUser, so only the two window sizes apply and
  // none leak into later tests.
  setup.ClearStaging();
  setup.Stage("dcs.expo.win_width", "200");
  setup.Stage("dcs.expo.win_height", "150");
  adapter->HandleSetupUser();
  setup.ClearStaging();
  adapter->StartUser();
  hc::DataFrame frame;
  ASSERT_TRUE(ReceiveFrame(*adapter, frame));
  ASSERT_EQ(frame.GetWidth(), 200);

  // A restart drops cropping, stops the stream and closes the command channel. The log is cleared
  // to see only the reconnect.
  sim->Restart();
  ASSERT_FALSE(sim->Camera().cropping);
  ASSERT_FALSE(sim->Streaming());
  sim->ClearCommandLog();

  // The next exchange finds the channel closed and reconnects inside it.
  hc::Parameter status("status", "", "status");
  adapter->ReadUser("status", status);
  EXPECT_EQ(status.GetValue(), "operational");
  EXPECT_TRUE(adapter->IsConnected());
  // The rate is sent as 1 / 0.02 = 50 with six decimals, after cropping columns and rows 1-200 and
  // 1-150 taken from the held window.
  const std::vector<std::string> expected = {"status",
                                             "set standby off",
                                             "set cropping on",
                                             "set cropping columns 1-200",
                                             "set cropping rows 1-150",
                                             "set fps 50.000000"};
  auto log = sim->CommandLog();
  ASSERT_EQ(log.size(), expected.size() + 1);  // then the read itself, sent again
  log.pop_back();
  EXPECT_EQ(log, expected);
  const auto camera = sim->Camera();
  EXPECT_TRUE(camera.cropping);
  EXPECT_EQ(camera.frameWidth, 200);
  EXPECT_EQ(camera.frameHeight, 150);
  EXPECT_DOUBLE_EQ(camera.framesPerSecond, 50.0);

  // A grab after the reconnect.
  adapter->StopUser();
  adapter->StartUser();
  const auto plan = sim->CurrentStreamPlan();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->columns.size(), 200u);
  EXPECT_EQ(plan->rows.size(), 150u);
  EXPECT_EQ(plan->period, std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReceiveFrame(*adapter, frame));
    EXPECT_EQ(frame.GetWidth(), 200);
    EXPECT_EQ(frame.GetHeight(), 150);
    EXPECT_EQ(frame.Data(),
              ::zembo::sim::StreamGenerator::FrameBytes(*plan, frame.GetFrameCounter()));
    EXPECT_EQ(Meta(frame, "MetaExpoTime"), "0.020000");
  }
}

}  // namespace
}  // namespace kivex::zembo::test
