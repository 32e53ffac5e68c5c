// Setups, cropping parameters and the window update, end to end: the adapter's hooks, the
// simulated camera's cropping and the frames that then arrive.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/logCapture.h"
#include "hvl/tcr/common/setup.h"
#include "hvl/tcr/common/vrexTcrReceiver.h"
#include "support/boxFixture.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
using ROI = ComAdptZembo::ROI;

class Window : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    // The staging area is a single instance shared by every test, so it is emptied here and in
    // TearDown to keep one test's staged keys out of the next.
    hc::Setup::Instance().ClearStaging();
    adapter->AutoConnect(5, 10.0);
    adapter->WriteUser(hc::Parameter("dcs.expo.time", "0.01", "fps"));
    adapter->StartUser();
    // Only the commands a test body causes stay in the log, which is what each expected command
    // list assumes.
    sim->ClearCommandLog();
  }
  void TearDown() override {
    hc::Setup::Instance().ClearStaging();
    SimulatorTest::TearDown();
  }
  // Replaces whatever was staged with `staged` and runs the adapter's setup hook once; an empty
  // list still runs the hook with nothing staged.
  void Setup(const std::vector<std::pair<std::string, std::string>>& staged) {
    auto& setup = hc::Setup::Instance();
    setup.ClearStaging();
    for (const auto& [key, value] : staged) {
      setup.Stage(key, value);
    }
    adapter->HandleSetupUser();
  }
  // The next frame of the given width, if one comes within a few seconds.
  std::optional<hc::DataFrame> FrameOfWidth(int width) {
    hc::DataFrame frame;
    // Forty receives of 0.1 s each bound the wait at about four seconds; frames of another width,
    // such as ones still sent before a window change, are skipped.
    for (int i = 0; i < 40; ++i) {
      bool received = false, timedout = false;
      adapter->ReceiveUser(frame, received, 0.1, timedout);
      if (received && frame.GetWidth() == width) {
        return frame;
      }
    }
    return std::nullopt;
  }
  // Counts the exact matches of `command` among the simulator's logged commands.
  std::size_t Count(const std::string& command) {
    const auto log = sim->CommandLog();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), command));
  }
};

TEST_F(Window, TwoRegionSetupCropsTheCameraAndTheStream) {
  Setup({{"dcs.expo.win_width", "100"},
         {"dcs.expo.win_height", "50"},
         {"dcs.expo.win_start_x1", "201"},
         {"dcs.expo.win_start_y1", "1"},
         {"dcs.expo.win_width1", "100"},
         {"dcs.expo.win_height1", "50"},
         {"dcs.cred.sensibility", "high"}});
  // Region 0 stages only its size, so its start is 1,1.
  EXPECT_EQ(adapter->roiList[0], (ROI{1, 1, 100, 50}));
  EXPECT_EQ(adapter->roiList[1], (ROI{201, 1, 100, 50}));
  EXPECT_EQ(adapter->windowRoiList[1], (ROI{201, 1, 100, 50}));
  const std::vector<std::string> expected = {
      "set cropping on", "set cropping columns 1-100,201-300", "set cropping rows 1-50,1-50",
      "set dcs.cred.sensibility high"};  // then the framework's own setup handling
  EXPECT_EQ(sim->CommandLog(), expected);
  const auto camera = sim->Camera();
  EXPECT_TRUE(camera.cropping);
  // The two 100-column regions sit side by side, so the frame is 100 + 100 = 200 wide, while both
  // cover rows 1-50, so it is 50 high.
  EXPECT_EQ(camera.frameWidth, 200);
  EXPECT_EQ(camera.frameHeight, 50);
  EXPECT_EQ(sim->Register(0x300A), 4u);  // 200 x 50 samples in packets of 2 500
  const auto frame = FrameOfWidth(200);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->GetHeight(), 50);
  EXPECT_EQ(frame->FindMetaData("MetaExpoWinStartX")->GetValue(), "1");
  EXPECT_EQ(frame->FindMetaData("MetaExpoWinStartY")->GetValue(), "1");
  // Both regions, side by side in the frame.
  const std::pair<const char*, const char*> regions[] = {
      {"MetaRegionCount", "2"},    {"MetaRegion0DetX", "1"},    {"MetaRegion0DetY", "1"},
      {"MetaRegion0Width", "100"}, {"MetaRegion0Height", "50"}, {"MetaRegion0FrameX", "1"},
      {"MetaRegion0FrameY", "1"},  {"MetaRegion1DetX", "201"},  {"MetaRegion1DetY", "1"},
      {"MetaRegion1Width", "100"}, {"MetaRegion1Height", "50"}, {"MetaRegion1FrameX", "101"},
      {"MetaRegion1FrameY", "1"}};
  // Region 1 starts at frame column 101 because it follows the 100 columns of region 0.
  for (const auto& [name, value] : regions) {
    const hc::Parameter* entry = frame->FindMetaData(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->GetValue(), value) << name;
  }
  EXPECT_EQ(frame->FindMetaData("MetaRegion2DetX"), nullptr);

  // "off" brings back the full frame.
  sim->ClearCommandLog();
  adapter->WriteUser(hc::Parameter("dcs.cred.cropping", "off", "cropping"));
  // The expected log holds the command twice, and region 1 goes back to an empty ROI.
  EXPECT_EQ(sim->CommandLog(), (std::vector<std::string>{"set cropping off", "set cropping off"}));
  EXPECT_EQ(adapter->roiList[1], ROI{});
  EXPECT_FALSE(sim->Camera().cropping);
  ASSERT_TRUE(FrameOfWidth(640).has_value());
}

TEST_F(Window, SetupWithoutWindowKeysOnlyWritesParameters) {
  Setup({{"dcs.cred.nloop", "2"}});
  EXPECT_EQ(sim->CommandLog(), std::vector<std::string>{"set dcs.cred.nloop 2"});
  // Setup does not clear the command log, so an empty setup that adds no command leaves exactly
  // one entry.
  Setup({});
  EXPECT_EQ(sim->CommandLog().size(), 1u);
}

TEST_F(Window, KeysOutsideTheTableAreIgnoredWithAWarning) {
  hc::LogCapture log("hvl.tcr");
  Setup({{"dcs.expo.win_width7", "10"}});
  EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, "dcs.expo.win_width7"));
  EXPECT_TRUE(sim->CommandLog().empty());
  // Index 7 is past the table's six regions, so the key only draws a warning: no command is sent
  // and the table keeps its size.
  EXPECT_EQ(adapter->roiList.size(), 6u);
}

TEST_F(Window, WindowNumbersAreTakenWholeOrRefused) {
  // Each value fails the whole-number rule in its own way: a word, a unit, a fraction,
  // hexadecimal, an exponent, a leading blank and nothing at all.
  for (const char* value : {"tall", "64px", "63.9", "0x40", "1e2", " 64", ""}) {
    SCOPED_TRACE(value);
    try {
      Setup({{"dcs.expo.win_width", "100"}, {"dcs.expo.win_height", value}});
      ADD_FAILURE() << "no exception";
    } catch (const hc::Exception& e) {
      EXPECT_EQ(
          e.Message(),
          fmt::format("Refusing dcs.expo.win_height = {}: not a whole number of pixels", value));
    }
    // Nothing of the setup is taken, the good key before the bad one included.
    EXPECT_EQ(adapter->roiList[0], (ROI{1, 1, 640, 512}));
    EXPECT_EQ(adapter->windowRoiList[0], (ROI{1, 1, 640, 512}));
    EXPECT_TRUE(sim->CommandLog().empty());
  }
}

// A window change that fails part way: the tables, the camera and the frames stay at the window
// in force before it, and the change is reported.
TEST_F(Window, FailedWindowChangeKeepsTheWindowDelivered) {
  using Staged = std::vector<std::pair<std::string, std::string>>;
  const Staged fullFrame = {{"dcs.expo.win_start_x", "1"},
                            {"dcs.expo.win_start_y", "1"},
                            {"dcs.expo.win_width", "640"},
                            {"dcs.expo.win_height", "512"}};
  const Staged small = {{"dcs.expo.win_start_x", "1"},
                        {"dcs.expo.win_start_y", "1"},
                        {"dcs.expo.win_width", "200"},
                        {"dcs.expo.win_height", "150"}};
  // One failing window change: `before` is the window in force, `unacknowledged` the register
  // addresses whose acknowledgements the simulator drops, `message` the expected exception text,
  // `kept` the window that must survive and `cropping` the camera's expected cropping state.
  struct Case {
    const char* name;
    Staged before;
    std::function<void(Probe&)> change;  // expected to throw
    std::set<std::uint32_t> unacknowledged;
    const char* message;
    ROI kept;
    bool cropping;
  };
  // Builds a change that stages `staged` and runs the setup hook on the given adapter; the list is
  // captured by value, so each closure owns its keys.
  const auto setup = [](Staged staged) {
    return [staged](Probe& target) {
      auto& pending = hc::Setup::Instance();
      pending.ClearStaging();
      for (const auto& [key, value] : staged) {
        pending.Stage(key, value);
      }
      target.HandleSetupUser();
    };
  };
  // Column 600 plus width 200 runs past the 640 detector columns, and row 400 plus height 200 past
  // the 512 rows; the third case drops the acknowledgement of 0x300A, the streaming unit's
  // packets-per-frame register.
  const Case cases[] = {
      {"columns off the detector refused after cropping went on",
       fullFrame,
       setup({{"dcs.expo.win_start_x", "600"}, {"dcs.expo.win_width", "200"}}),
       {},
       "The camera or the box refused the window of this setup; it stays 640 x 512 from column 1, row 1",
       ROI{1, 1, 640, 512},
       false},
      {"rows refused after the columns were taken",
       small,
       setup({{"dcs.expo.win_start_y", "400"}, {"dcs.expo.win_height", "200"}}),
       {},
       "The camera or the box refused the window of this setup; it stays 200 x 150 from column 1, row 1",
       ROI{1, 1, 200, 150},
       true},
      {"streaming unit loses an acknowledgement after a cropping write",
       fullFrame,
       [](Probe& target) {
         target.WriteUser(hc::Parameter("dcs.cred.croppingcolumns", "1-100", "cropping columns"));
       },
       {0x300A},
       "Failed to change the window after set cropping columns 1-100; it stays 640 x 512 from "
       "column 1, row 1",
       ROI{1, 1, 640, 512},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier window is set before the faults go on, so it is taken normally.
    Setup(c.before);
    auto faults = sim->GetFaults();
    faults.config.dropAckAddresses = c.unacknowledged;
    sim->SetFaults(faults);
    hc::LogCapture log("hvl.tcr");
    try {
      c.change(*adapter);
      ADD_FAILURE() << "no exception";
    } catch (const hc::Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // Faults are cleared before the checks so that frames flow again for FrameOfWidth.
    sim->SetFaults({});
    EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Window change failed: the window stays"));
    EXPECT_EQ(adapter->roiList[0], c.kept);
    EXPECT_EQ(adapter->windowRoiList[0], c.kept);
    const auto camera = sim->Camera();
    EXPECT_EQ(camera.cropping, c.cropping);
    EXPECT_EQ(camera.frameWidth, c.kept.width);
    EXPECT_EQ(camera.frameHeight, c.kept.height);
    const auto frame = FrameOfWidth(c.kept.width);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->GetHeight(), c.kept.height);
    EXPECT_EQ(frame->FindMetaData("MetaExpoWinStartX")->GetValue(), "1");
    EXPECT_EQ(frame->FindMetaData("MetaRegionCount")->GetValue(), "1");
  }
}

// Simulates a camera whose cropping counts coarser units than the 640 x 512 detector: 160 x 4 =
// 640 columns and 256 x 2 = 512 rows.
class CoarseWindow : public Window {
 protected:
  ::zembo::sim::SimulatorOptions Options() override {
    ::zembo::sim::SimulatorOptions options;
    options.cameraColumns = 160;  // 4 detector columns per unit
    options.cameraRows = 256;     // 2 rows per unit
    return options;
  }
};

TEST_F(CoarseWindow, CroppingRangeInCameraUnits) {
  // Units 3-10 cover detector columns (3 - 1) x 4 + 1 = 9 through 10 x 4 = 40, so 32 columns; the
  // rows stay whole at 1-256, which is 512 detector rows.
  adapter->WriteUser(hc::Parameter("dcs.cred.croppingcolumns", "3-10", "cropping columns"));
  EXPECT_EQ(adapter->roiList[0], (ROI{9, 1, 32, 512}));
  EXPECT_EQ(adapter->windowRoiList[0], (ROI{9, 1, 32, 512}));
  const std::vector<std::string> expected = {"set cropping columns 3-10", "set cropping on",
                                             "set cropping columns 3-10",
                                             "set cropping rows 1-256"};
  EXPECT_EQ(sim->CommandLog(), expected);
  EXPECT_EQ(sim->Camera().frameWidth, 32);
  const auto frame = FrameOfWidth(32);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->GetHeight(), 512);
  EXPECT_EQ(frame->FindMetaData("MetaExpoWinStartX")->GetValue(), "9");
}

TEST_F(CoarseWindow, OffGridRegionIsMovedOntoWholeUnits) {
  // Detector columns 2-5 touch units 1-2, so detector columns 1-8; rows 3-7 touch units 2-4, so
  // rows 3-8.
  Setup({{"dcs.expo.win_start_x", "2"},
         {"dcs.expo.win_start_y", "3"},
         {"dcs.expo.win_width", "4"},
         {"dcs.expo.win_height", "5"}});
  EXPECT_EQ(sim->CommandLog(),
            (std::vector<std::string>{"set cropping on", "set cropping columns 1-2",
                                      "set cropping rows 2-4"}));
  // The camera-aligned window is the widened 8 x 6 from 1,3, while roiList keeps the region as
  // staged.
  EXPECT_EQ(adapter->windowRoiList[0], (ROI{1, 3, 8, 6}));
  EXPECT_EQ(adapter->roiList[0], (ROI{2, 3, 4, 5}));
}

TEST_F(Window, CroppingRowsWithoutARangeSwitchCroppingOff) {
  adapter->roiList[0] = ROI{1, 1, 100, 100};
  adapter->windowRoiList[0] = ROI{1, 1, 100, 100};
  adapter->WriteUser(hc::Parameter("dcs.cred.croppingrows", "none", "cropping rows"));
  // The camera refuses "set cropping rows none", so nothing follows.
  EXPECT_EQ(sim->CommandLog(), std::vector<std::string>{"set cropping rows none"});
  // Called directly with the rangeless value, the update returns 0, leaves region 0 invalid and
  // sends "set cropping off".
  EXPECT_EQ(adapter->UpdateWindow("dcs.cred.croppingrows", "none"), 0);
  EXPECT_FALSE(adapter->IsValidROI(adapter->roiList[0]));
  EXPECT_EQ(sim->CommandLog().back(), "set cropping off");
}

TEST_F(Window, FailedCameraCommandLeavesTheStreamAlone) {
  adapter->roiList[0] = ROI{1, 1, 100, 512};
  adapter->windowRoiList[0] = ROI{1, 1, 100, 512};
  adapter->cmdSocket.reset();  // the channel is closed: every command fails
  hc::LogCapture log("hvl.tcr");
  sim->ClearRegisterLog();
  EXPECT_EQ(adapter->UpdateWindow(), -1);
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Failed to enable windowing on the camera"));
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Failed to perform cropping"));
  // No register write happens, so the stream keeps its earlier packet layout.
  EXPECT_TRUE(sim->RegisterLog().empty());
  // The tables go back to what the stream delivers.
  EXPECT_EQ(adapter->roiList[0], (ROI{1, 1, 640, 512}));
  EXPECT_EQ(adapter->windowRoiList[0], (ROI{1, 1, 640, 512}));
  EXPECT_EQ(adapter->GetReceiver()->GetFrameWidth(), 640);
}

TEST_F(Window, DestroyingTheAdapterReturnsToTheFullFrame) {
  Setup({{"dcs.expo.win_width", "64"}, {"dcs.expo.win_height", "64"}});
  ASSERT_TRUE(sim->Camera().cropping);
  adapter.reset();
  EXPECT_FALSE(sim->Camera().cropping);
  // 640 x 512 = 327 680 samples in 80 packets is 4 096 samples per packet.
  EXPECT_EQ(sim->Register(0x300A), 80u);  // the stream is back at 640 x 512
  EXPECT_EQ(sim->CommandLog().back(), "set cropping off");
}

}  // namespace
}  // namespace kivex::zembo::test
