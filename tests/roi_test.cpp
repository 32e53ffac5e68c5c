// Regions of interest: validity, frame dimensions, camera cropping units. No device involved.

#include <gtest/gtest.h>

#include <limits>

#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/exception.h"
#include "support/boxFixture.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;
using ROI = ComAdptZembo::ROI;
using KivexROI = ComAdptZembo::KivexROI;

// An initialised adapter on a 640 x 512 detector that never talks to a box.
class RoiModel : public ::testing::Test {
 protected:
  // SetUp uses a detector whose camera grid matches its pixels, so every test starts with steps of
  // 1 in both directions unless it calls Reset again with other camera counts.
  void SetUp() override { Reset(640, 512, 640, 512); }
  // Config::Instance() is shared by all tests; clearing it here keeps a property that one test
  // overrides or erases from reaching the next test.
  void TearDown() override { hc::Config::Instance().Clear(); }
  // Reset writes the geometry through ConfigureBox and only then runs InitialiseUser, so the
  // adapter's tables are built for the detector passed here; tests call it again midway to change
  // the camera grid.
  void Reset(int width, int height, int columns, int rows) {
    BoxSettings box;
    box.detectorWidth = width;
    box.detectorHeight = height;
    box.cameraColumns = columns;
    box.cameraRows = rows;
    ConfigureBox(box);
    adapter.InitialiseUser();
  }
  // Returns the frame size ComputeFrameDimensions reports for a window table holding the given
  // regions, with ROI{} in every slot they leave free; the -1 starting values make any output the
  // call leaves unset fail the comparison.
  std::pair<int, int> Dimensions(const std::vector<ROI>& rois) {
    // std::copy writes over existing elements without growing the vector, so the table is sized to
    // six first, and callers pass at most six regions.
    adapter.windowRoiList.assign(6, ROI{});
    std::copy(rois.begin(), rois.end(), adapter.windowRoiList.begin());
    std::int32_t w = -1, h = -1;
    adapter.ComputeFrameDimensions(w, h);
    return {w, h};
  }
  Probe adapter;
};

// After initialisation only entry 0 is set, covering the whole 640 x 512 detector from pixel (1,
// 1); its camera range lists rows 1 to 512 before columns 1 to 640.
TEST_F(RoiModel, ResetGivesSixEntriesWithTheFullDetectorFirst) {
  ASSERT_EQ(adapter.roiList.size(), 6u);
  ASSERT_EQ(adapter.windowRoiList.size(), 6u);
  EXPECT_EQ(adapter.roiList[0], (ROI{1, 1, 640, 512}));
  EXPECT_EQ(adapter.windowRoiList[0], (ROI{1, 1, 640, 512}));
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(adapter.roiList[i], ROI{});
  }
  const auto ranges = adapter.ComputeKivexROIs();
  ASSERT_EQ(ranges.size(), 6u);
  EXPECT_EQ(ranges[0], (KivexROI{1, 512, 1, 640}));
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(ranges[i], KivexROI{});
  }
}

// Starts are 1-based and must be at least 1. Width and height must lie between 1 and the
// detector's 640 and 512. startX may not pass 640, but startY has no upper bound, and a region may
// run past the edge. ROI{} is invalid.
TEST_F(RoiModel, Validity) {
  struct Case {
    ROI roi;
    bool valid;
  };
  const Case cases[] = {
      {{1, 1, 640, 512}, true},  {{600, 1, 100, 10}, true},  // may run past the edge
      {{1, 9000, 10, 10}, true},                             // no upper bound on the start row
      {{0, 1, 10, 10}, false},   {{1, 0, 10, 10}, false},
      {{1, 1, 0, 10}, false},    {{1, 1, 10, 0}, false},
      {{641, 1, 10, 10}, false}, {{1, 1, 641, 10}, false},
      {{1, 1, 10, 513}, false},  {{}, false},
  };
  for (const auto& c : cases) {
    // The region's fields are streamed so that a failing case shows which one it is.
    EXPECT_EQ(adapter.IsValidROI(c.roi), c.valid)
        << c.roi.startX << "," << c.roi.startY << "," << c.roi.width << "," << c.roi.height;
  }
}

// Width counts the union of the valid regions' column spans and height the union of their row
// spans. For "two bands", columns 1-100 and 51-150 join to 150, while rows 1-50 and 101-150 leave
// a gap and count 100. With no valid entry the full detector is returned.
TEST_F(RoiModel, FrameDimensions) {
  struct Case {
    const char* name;
    std::vector<ROI> rois;
    int width, height;
  };
  const Case cases[] = {
      {"full detector", {{1, 1, 640, 512}}, 640, 512},
      {"side by side", {{1, 1, 100, 50}, {201, 1, 100, 50}}, 200, 50},
      {"two bands", {{1, 1, 100, 50}, {51, 101, 100, 50}}, 150, 100},
      {"overlapping rows count once", {{1, 1, 10, 50}, {1, 41, 10, 50}}, 10, 90},
      {"adjacent columns count in full", {{1, 1, 10, 10}, {11, 1, 10, 10}}, 20, 10},
      {"inside another adds nothing", {{1, 1, 100, 100}, {10, 10, 5, 5}}, 100, 100},
      {"past the right edge", {{600, 1, 100, 10}}, 100, 10},
      {"below the detector", {{1, 600, 10, 20}}, 10, 20},
      {"invalid entries play no part", {{1, 1, 10, 10}, {0, 1, 99, 99}, {5, 5, 0, 3}}, 10, 10},
      {"invalid entry 0, valid 1 and 3", {{}, {1, 1, 32, 4}, {}, {101, 1, 32, 4}}, 64, 4},
      {"no valid entry: full detector", {{}, {0, 0, 5, 5}}, 640, 512},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dimensions(c.rois), std::make_pair(c.width, c.height)) << c.name;
  }
}

// With 320 x 256 units over 640 x 512 pixels, each unit spans 2 pixels. ROI{2, 3, 4, 5} covers
// pixel rows 3-7, which gives units 2-4, and columns 2-5, which gives units 1-3. Entry 0 is empty
// and entry 4 is invalid, so both give a zero range.
TEST_F(RoiModel, CameraUnits) {
  Reset(640, 512, 320, 256);  // steps of 2
  // assign also clears entry 0, the full-detector region left by Reset, which is why ranges[0] is
  // expected to be zero.
  adapter.roiList.assign(6, ROI{});
  adapter.roiList[1] = ROI{2, 3, 4, 5};
  adapter.roiList[4] = ROI{1, 1, 0, 5};  // invalid
  const auto ranges = adapter.ComputeKivexROIs();
  EXPECT_EQ(ranges[1], (KivexROI{2, 4, 1, 3}));
  EXPECT_EQ(ranges[0], KivexROI{});
  EXPECT_EQ(ranges[4], KivexROI{});

  // With steps of 1, ROI{17, 33, 20, 7} gives rows 33 to 33+7-1 = 39 and columns 17 to 17+20-1 =
  // 36.
  Reset(640, 512, 640, 512);  // steps of 1: ranges are the pixels themselves
  adapter.roiList[2] = ROI{17, 33, 20, 7};
  EXPECT_EQ(adapter.ComputeKivexROIs()[2], (KivexROI{33, 39, 17, 36}));
}

// Each case sets one camera count that is zero, negative or larger than the 640 columns.
// ComputeKivexROIs must then throw, and the message must contain "property = value".
TEST_F(RoiModel, StepsThatDoNotExistAreRefused) {
  struct Case {
    const char* property;
    const char* value;
  };
  const Case cases[] = {
      {"CamColumsNb", "0"}, {"CamColumsNb", "-4"}, {"CamColumsNb", "641"}, {"CamRowsNb", "0"}};
  for (const auto& c : cases) {
    // Resetting before each case puts the valid counts back, so only one property is wrong at a
    // time.
    Reset(640, 512, 640, 512);
    hc::Config::Instance().DefineDeviceProperty(c.property, c.value);
    try {
      adapter.ComputeKivexROIs();
      ADD_FAILURE() << c.property << "=" << c.value;
    } catch (const hc::Exception& e) {
      EXPECT_NE(e.Message().find(std::string(c.property) + " = " + c.value), std::string::npos)
          << e.Message();
    }
  }
  Reset(640, 512, 640, 512);
  // The device info is read, CamRowsNb is dropped and the info is stored back, so the property is
  // undefined rather than badly valued.
  hc::DeviceInfo info = hc::Config::Instance().GetDeviceInfo("");
  info.properties.erase("CamRowsNb");
  hc::Config::Instance().SetDeviceInfo(info);
  try {
    adapter.ComputeKivexROIs();
    ADD_FAILURE() << "no exception";
  } catch (const hc::Exception& e) {
    EXPECT_EQ(e.Message(), "Requesting undefined device property: CamRowsNb");
  }
}

// 2147483600 + 500 - 1 = 2147484099, which is past INT32_MAX (2147483647). The frame height stays
// 500, and the last row is held at INT32_MAX instead of wrapping.
TEST_F(RoiModel, ExtremeStartRowsDoNotOverflow) {
  EXPECT_EQ(Dimensions({{1, 2147483600, 10, 500}}), std::make_pair(10, 500));
  // Dimensions only filled the window table; ComputeKivexROIs reads roiList, so the region is set
  // there as well.
  adapter.roiList[0] = ROI{1, 2147483600, 10, 500};
  EXPECT_EQ(adapter.ComputeKivexROIs()[0].rowLast, std::numeric_limits<std::int32_t>::max());
}

// Where each region's first pixel lands in the frame the camera composes: column ranges united
// and ordered by start, row ranges likewise. The frame size of the same table bounds them.
TEST_F(RoiModel, RegionPlacesInTheFrame) {
  using Placement = ComAdptZembo::RegionPlacement;
  // A placement holds the table index, the region, and the frame column and row where its first
  // pixel lands.
  struct Case {
    const char* name;
    std::vector<ROI> table;
    std::vector<Placement> placed;
    std::pair<int, int> frame;
  };
  // For "right one first in the table", columns 1-100 and 301-400 are ordered by start, so column
  // 301 lands at frame column 101. Rows 1-50 and 201-250 likewise put row 201 at frame row 51.
  // With overlapping columns 1-100 and 51-150, column 51 stays at 51.
  const Case cases[] = {
      {"full detector", {{1, 1, 640, 512}}, {{0, {1, 1, 640, 512}, 1, 1}}, {640, 512}},
      {"one region inside", {{101, 51, 200, 150}}, {{0, {101, 51, 200, 150}, 1, 1}}, {200, 150}},
      {"side by side",
       {{1, 1, 100, 50}, {201, 1, 100, 50}},
       {{0, {1, 1, 100, 50}, 1, 1}, {1, {201, 1, 100, 50}, 101, 1}},
       {200, 50}},
      {"stacked",
       {{1, 1, 100, 50}, {1, 101, 100, 50}},
       {{0, {1, 1, 100, 50}, 1, 1}, {1, {1, 101, 100, 50}, 1, 51}},
       {100, 100}},
      {"right one first in the table",
       {{301, 201, 100, 50}, {1, 1, 100, 50}},
       {{0, {301, 201, 100, 50}, 101, 51}, {1, {1, 1, 100, 50}, 1, 1}},
       {200, 100}},
      {"overlapping columns counted once",
       {{1, 1, 100, 50}, {51, 1, 100, 50}},
       {{0, {1, 1, 100, 50}, 1, 1}, {1, {51, 1, 100, 50}, 51, 1}},
       {150, 50}},
      {"empty and invalid entries skipped, indexes kept",
       {{1, 1, 100, 50}, {}, {0, 1, 10, 10}, {401, 301, 60, 40}},
       {{0, {1, 1, 100, 50}, 1, 1}, {3, {401, 301, 60, 40}, 101, 51}},
       {160, 90}},
      {"nothing valid", {{}, {0, 0, 5, 5}}, {}, {640, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's regions are copied into a six-slot table whose remaining slots stay ROI{},
    // matching what Dimensions builds.
    std::vector<ROI> table(6);
    std::copy(c.table.begin(), c.table.end(), table.begin());
    EXPECT_EQ(adapter.PlaceRegions(table), c.placed);
    EXPECT_EQ(Dimensions(c.table), c.frame);
  }
}

// A Probe that was never initialised throws hc::Exception from ComputeFrameDimensions instead of
// reporting sizes.
TEST(RoiModelBeforeInitialisation, FrameDimensionsRaise) {
  Probe adapter;
  std::int32_t w = 0, h = 0;
  EXPECT_THROW(adapter.ComputeFrameDimensions(w, h), hc::Exception);
}

}  // namespace
}  // namespace kivex::zembo::test
