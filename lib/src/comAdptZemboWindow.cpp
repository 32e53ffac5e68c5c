// The window: regions of interest, the frame size they give, the camera's cropping and the
// cropping parameters.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "kivex/zembo/comAdptZembo.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace kivex::zembo {

namespace hc = hvl::tcr::common;

namespace {

// Every region table holds exactly this many entries. Entry k of the requested table, of the
// window table and of the camera ranges all describe the same region.
constexpr std::size_t kRoiEntries = 6;

const log4cplus::Logger& Log() {
  static const log4cplus::Logger logger = hc::Logger("zembo.window");
  return logger;
}

// Detector pixels per camera unit; a unit count that gives no step is refused.
int Step(int detectorSize, int units, const char* property) {
  // The step is an integer division: a 640-pixel detector in 20 units gives 32 pixels per unit.
  // 1000 units give 0 and are refused, as are zero or negative counts.
  if (units <= 0 || detectorSize / units <= 0) {
    TCR_THROW("Device property {} = {} gives no cropping step for a detector of {} pixels",
              property, units, detectorSize);
  }
  return detectorSize / units;
}

// Region arithmetic runs in 64 bits: start rows have no upper bound, so sums of two 32-bit
// fields may not fit. Results go back into 32-bit fields saturated.
std::int32_t Saturate(std::int64_t value) {
  // Clamps to the int32 range; for example, 3000000000 becomes 2147483647.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Covered length of ranges [start, start + length) taken in the given order, each counted once.
std::int32_t CoveredLength(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  // Expects the ranges ordered by start, and each adds only the part beyond the furthest end so
  // far. For (1, 10), (5, 10), (30, 5): the first adds 10 and ends at 11, the second adds 4 and
  // ends at 15, the third adds 5, giving 19.
  std::int64_t total = 0;
  std::int64_t end = 0;
  for (const auto& [start, length] : ranges) {
    if (start >= end) {
      total += length;
      end = start + length;
    } else if (start + length > end) {
      total += start + length - end;
      end = start + length;
    }
  }
  return Saturate(total);
}

// A half-open range [first, end) of detector lines.
struct Span {
  std::int64_t first = 0;
  std::int64_t end = 0;
};

// The ranges sorted by start with overlapping and touching ones merged.
std::vector<Span> United(std::vector<Span> spans) {
  // Touching spans merge too, since the test is <=: [1, 5) and [5, 8) become [1, 8).
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<Span> united;
  for (const Span& span : spans) {
    if (!united.empty() && span.first <= united.back().end) {
      united.back().end = std::max(united.back().end, span.end);
    } else {
      united.push_back(span);
    }
  }
  return united;
}

// Lines of the united ranges that come before `line`: the lines the camera sends first.
std::int64_t CoveredBefore(const std::vector<Span>& united, std::int64_t line) {
  std::int64_t covered = 0;
  for (const Span& span : united) {
    covered += std::max<std::int64_t>(0, std::min(span.end, line) - span.first);
  }
  return covered;
}

// Region 0 of a table, for messages: "200 x 150 from column 1, row 1".
std::string DescribeWindow(const std::vector<ComAdptZembo::ROI>& windows) {
  // Only entry 0 is described; an empty table reads as "no window".
  if (windows.empty()) {
    return "no window";
  }
  const ComAdptZembo::ROI& roi = windows.front();
  return fmt::format("{} x {} from column {}, row {}", roi.width, roi.height, roi.startX,
                     roi.startY);
}

// Inclusive pairs are joined with commas: {(1, 4), (7, 9)} gives "1-4,7-9", and no pairs give an
// empty text.
std::string JoinRanges(const std::vector<std::pair<std::int32_t, std::int32_t>>& ranges) {
  std::string text;
  for (const auto& [first, last] : ranges) {
    if (!text.empty()) {
      text += ',';
    }
    text += fmt::format("{}-{}", first, last);
  }
  return text;
}

}  // namespace

// Detector columns per camera unit, taken from the CamColumsNb property; throws when that count
// yields no step.
int ComAdptZembo::ColumnStep() {
  return Step(deviceInfo.detectorWidth, GetDeviceProperty<int>("CamColumsNb"), "CamColumsNb");
}

int ComAdptZembo::RowStep() {
  return Step(deviceInfo.detectorHeight, GetDeviceProperty<int>("CamRowsNb"), "CamRowsNb");
}

// The copy is taken under stateMutex, so callers work on a snapshot that later changes to the
// tables do not touch.
std::vector<ComAdptZembo::ROI> ComAdptZembo::RequestedRois() {
  const std::lock_guard lock(stateMutex);
  return roiList;
}

std::vector<ComAdptZembo::ROI> ComAdptZembo::DeliveredRois() {
  const std::lock_guard lock(stateMutex);
  return windowRoiList;
}

// Puts both tables back to six entries, with entry 0 covering the whole detector from 1-based
// start 1, 1 and the rest set to ROI{}. It also makes this the applied state, so a later rollback
// returns to the full frame.
void ComAdptZembo::ResetRois() {
  TCR_TRACE_SCOPE(Log());
  const ROI fullFrame{1, 1, deviceInfo.detectorWidth, deviceInfo.detectorHeight};
  const std::lock_guard lock(stateMutex);
  roiList.assign(kRoiEntries, ROI{});
  windowRoiList.assign(kRoiEntries, ROI{});
  roiList[0] = fullFrame;
  windowRoiList[0] = fullFrame;
  appliedRoiList = roiList;
  appliedWindowRoiList = windowRoiList;
}

std::string ComAdptZembo::WindowText() {
  return DescribeWindow(DeliveredRois());
}

// Marks the current tables as the last window that went through completely; RestoreAppliedWindow
// returns to this copy.
void ComAdptZembo::RecordAppliedWindow() {
  const std::lock_guard lock(stateMutex);
  appliedRoiList = roiList;
  appliedWindowRoiList = windowRoiList;
}

// Rolls both tables back to the last recorded window and returns the restored window table.
std::vector<ComAdptZembo::ROI> ComAdptZembo::RestoreAppliedWindow() {
  const std::lock_guard lock(stateMutex);
  roiList = appliedRoiList;
  windowRoiList = appliedWindowRoiList;
  return windowRoiList;
}

// Coordinates are 1-based. Start and size are bounded separately, so an entry may still reach past
// the detector's right or bottom edge, and startY has no upper bound at all.
bool ComAdptZembo::IsValidROI(const ROI& roi) {
  const std::int32_t width = deviceInfo.detectorWidth;
  const std::int32_t height = deviceInfo.detectorHeight;
  return roi.height >= 1 && roi.height <= height && roi.width >= 1 && roi.width <= width &&
         roi.startX >= 1 && roi.startX <= width && roi.startY >= 1;
}

// Works out the size of the frame the camera delivers for the window table, which the packet
// sizing and ResetVrex use. Entry A at column 1, row 1, 100 x 50 and entry B at column 201, row
// 101, 100 x 50 give width 100 + 100 = 200 and height 50 + 50 = 100. When entries share a start
// row, their group mixes their heights, and the height of the group's first entry by column is
// used.
void ComAdptZembo::ComputeFrameDimensions(std::int32_t& width, std::int32_t& height) {
  TCR_TRACE_SCOPE(Log());
  const std::vector<ROI> windows = DeliveredRois();
  // A table that ResetRois has not given its six entries is refused.
  if (windows.size() != kRoiEntries) {
    TCR_THROW("The window is not initialised: no region table yet");
  }
  // Row groups: for every valid entry's start row, the column ranges of all valid entries
  // carried on that entry's rows, sorted by start column.
  std::map<std::int32_t, std::vector<ROI>> groups;
  for (std::size_t i = 0; i < kRoiEntries; ++i) {
    const ROI& own = windows[i];
    if (!IsValidROI(own)) {
      continue;
    }
    // groups[own.startY] is created on first use, and entries sharing a start row add to the same
    // group.
    auto& group = groups[own.startY];
    group.push_back(own);
    for (std::size_t j = 0; j < kRoiEntries; ++j) {
      const ROI& other = windows[j];
      if (j != i && IsValidROI(other)) {
        group.push_back(ROI{other.startX, own.startY, other.width, own.height});
      }
    }
    std::stable_sort(group.begin(), group.end(),
                     [](const ROI& a, const ROI& b) { return a.startX < b.startX; });
  }
  width = 0;
  height = 0;
  if (groups.empty()) {
    // Nothing valid to crop to: the camera then delivers its full detector.
    width = deviceInfo.detectorWidth;
    height = deviceInfo.detectorHeight;
    TCR_WARN(Log(), "No valid region of interest: frame size is the full detector {} x {}", width,
             height);
    return;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> columns;
  // The map's first group has the lowest start row. Every group holds every valid entry's column
  // range, sorted by start column, so this group alone gives the width in the order CoveredLength
  // needs.
  for (const ROI& roi : groups.begin()->second) {
    columns.emplace_back(roi.startX, roi.width);
  }
  width = CoveredLength(columns);
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  // The map iterates by ascending start row, which is the order CoveredLength needs.
  for (const auto& [startRow, group] : groups) {
    rows.emplace_back(startRow, group.front().height);
  }
  height = CoveredLength(rows);
}

// Places each valid entry in the delivered frame. Its 1-based frame column and row are the number
// of covered detector columns and rows that lie before its start, plus one. With entries A and B
// above, B's start column 201 has 100 covered columns before it and its start row 101 has 50, so B
// lands at frame column 101, row 51. The table index k is kept with each placement.
std::vector<ComAdptZembo::RegionPlacement> ComAdptZembo::PlaceRegions(
    const std::vector<ROI>& windows) {
  std::vector<RegionPlacement> placements;
  std::vector<Span> columns;
  std::vector<Span> rows;
  for (std::size_t k = 0; k < windows.size(); ++k) {
    const ROI& roi = windows[k];
    if (IsValidROI(roi)) {
      placements.push_back(RegionPlacement{k, roi, 0, 0});
      columns.push_back(Span{roi.startX, std::int64_t{roi.startX} + roi.width});
      rows.push_back(Span{roi.startY, std::int64_t{roi.startY} + roi.height});
    }
  }
  columns = United(std::move(columns));
  rows = United(std::move(rows));
  for (RegionPlacement& placement : placements) {
    placement.frameX = Saturate(CoveredBefore(columns, placement.detector.startX) + 1);
    placement.frameY = Saturate(CoveredBefore(rows, placement.detector.startY) + 1);
  }
  return placements;
}

// Converts each valid requested entry to 1-based inclusive camera unit ranges: the unit of its
// first pixel and the unit of its last. With 32 columns per unit, column 40 of width 50 covers
// pixels 40 to 89, giving 39 / 32 + 1 = 2 to 88 / 32 + 1 = 3. Invalid entries stay KivexROI{}.
std::vector<ComAdptZembo::KivexROI> ComAdptZembo::ComputeKivexROIs() {
  TCR_TRACE_SCOPE(Log());
  const int columnStep = ColumnStep();
  const int rowStep = RowStep();
  std::vector<KivexROI> ranges(kRoiEntries);
  const std::vector<ROI> requested = RequestedRois();
  for (std::size_t k = 0; k < std::min(kRoiEntries, requested.size()); ++k) {
    const ROI& roi = requested[k];
    if (!IsValidROI(roi)) {
      continue;
    }
    const std::int64_t x = roi.startX;
    const std::int64_t y = roi.startY;
    ranges[k] = KivexROI{
        Saturate((y - 1) / rowStep + 1), Saturate((y + roi.height - 2) / rowStep + 1),
        Saturate((x - 1) / columnStep + 1), Saturate((x + roi.width - 2) / columnStep + 1)};
  }
  return ranges;
}

int ComAdptZembo::DoCropping() {
  bool cameraChanged = false;
  return CropCamera(cameraChanged);
}

// Snaps the window table to whole camera units and sends the cropping to the camera. The table
// changes under stateMutex, and the three commands go out only after the lock is released. Columns
// 2 to 3 from the example above, at 32 per unit, put the entry at start column 33 with width 64.
// cameraChanged turns true once any command either succeeds or gets no reply. The first command
// answering -1 ends the sequence with -1.
int ComAdptZembo::CropCamera(bool& cameraChanged) {
  TCR_TRACE_SCOPE(Log());
  const std::vector<KivexROI> ranges = ComputeKivexROIs();
  const int columnStep = ColumnStep();
  const int rowStep = RowStep();
  std::vector<std::pair<std::int32_t, std::int32_t>> columns;
  std::vector<std::pair<std::int32_t, std::int32_t>> rows;
  std::unique_lock lock(stateMutex);
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const KivexROI& r = ranges[k];
    // Entries with no unit range keep their window values and add nothing to the commands.
    if (r == KivexROI{}) {
      continue;
    }
    // The camera delivers whole units: move the window entry onto them (its start row stays).
    ROI& window = windowRoiList[k];
    window.width = Saturate((std::int64_t{r.colLast} - r.colFirst + 1) * columnStep);
    window.height = Saturate((std::int64_t{r.rowLast} - r.rowFirst + 1) * rowStep);
    window.startX = Saturate((std::int64_t{r.colFirst} - 1) * columnStep + 1);
    // Only entries whose four bounds are all nonzero are sent to the camera; the others have their
    // window entry snapped but send no range.
    if (r.rowFirst != 0 && r.rowLast != 0 && r.colFirst != 0 && r.colLast != 0) {
      columns.emplace_back(r.colFirst, r.colLast);
      rows.emplace_back(r.rowFirst, r.rowLast);
    }
  }
  lock.unlock();
  // Cropping is switched on before the column and row ranges are set.
  const std::pair<std::string, const char*> steps[] = {
      {"set cropping on", "Failed to enable windowing on the camera"},
      {"set cropping columns " + JoinRanges(columns), "Failed to set window"},
      {"set cropping rows " + JoinRanges(rows), "Failed to set window"},
  };
  for (const auto& [command, failure] : steps) {
    std::string reply;
    const int result = SendCmd(command, reply);
    // A command without an answer may still have reached the camera.
    cameraChanged = cameraChanged || result == 0 || reply.empty();
    if (result == -1) {
      TCR_ERROR(Log(), "{}: {}", failure, reply.empty() ? "no answer" : reply);
      return -1;
    }
  }
  return 0;
}

// Crops to the requested entries when at least one is valid and none equals the full detector.
// Otherwise it turns cropping off, so a full-frame entry anywhere in the table wins over any
// smaller regions.
int ComAdptZembo::SendWindowToCamera(bool& cameraChanged) {
  const ROI fullFrame{1, 1, deviceInfo.detectorWidth, deviceInfo.detectorHeight};
  const std::vector<ROI> requested = RequestedRois();
  const bool hasFullFrame =
      std::find(requested.begin(), requested.end(), fullFrame) != requested.end();
  const bool hasValid = std::any_of(requested.begin(), requested.end(),
                                    [this](const ROI& roi) { return IsValidROI(roi); });
  if (!hasFullFrame && hasValid) {
    if (CropCamera(cameraChanged) == -1) {
      TCR_ERROR(Log(), "Failed to perform cropping");
      return -1;
    }
    return 0;
  }
  std::string reply;
  const int result = SendCmd("set cropping off", reply);
  cameraChanged = cameraChanged || result == 0 || reply.empty();
  if (result == -1) {
    TCR_ERROR(Log(), "Failed to disable windowing on the camera");
    return -1;
  }
  return 0;
}

int ComAdptZembo::UpdateWindow() {
  TCR_TRACE_SCOPE(Log());
  return ChangeWindow(false);
}

// Applies the window tables to the camera and the stream as one change, and a success records them
// as applied. A failure puts the tables back to the last applied window. If the camera may have
// been touched, that window is then sent again, and if the stream was already being reprogrammed,
// the stream is reset too. An exception only restores the tables before it propagates.
int ComAdptZembo::ChangeWindow(bool cameraChanged) {
  bool streamChanged = false;
  try {
    if (SendWindowToCamera(cameraChanged) == 0) {
      // This is set before ResetVrex because a failed reset may have reprogrammed the stream
      // partway.
      streamChanged = true;
      if (ResetVrex() == 0) {
        RecordAppliedWindow();
        return 0;
      }
      TCR_ERROR(Log(), "Failed to reset vrex and Acq");
    }
  } catch (...) {
    RestoreAppliedWindow();
    throw;
  }
  const std::vector<ROI> previous = RestoreAppliedWindow();
  TCR_ERROR(Log(), "Window change failed: the window stays {}", DescribeWindow(previous));
  if (cameraChanged) {
    // Part of the change went through: the camera, and the stream when it was reprogrammed,
    // go back to the window the tables hold again.
    bool ignored = false;
    // If sending the window back fails, the stream reset is not attempted; the result stays -1
    // either way.
    if (SendWindowToCamera(ignored) == -1 || (streamChanged && ResetVrex() == -1)) {
      TCR_ERROR(Log(), "Failed to put camera and stream back to the window {}",
                DescribeWindow(previous));
    }
  }
  return -1;
}

// Handles one cropping parameter that the camera has already applied: a column or row range in
// camera units for the entry GetParamIndex picks, or cropping off. Units become 1-based detector
// pixels. Range 2-3 at 32 columns per unit gives start column 33 and width 64, the same entry
// CropCamera would deliver, and both tables take it. Other keys leave the tables unchanged but
// still go through ChangeWindow.
int ComAdptZembo::UpdateWindow(std::string key, std::string value) {
  TCR_TRACE_SCOPE(Log());
  // A number beyond the int range raises the standard out_of_range error here.
  const auto [first, last] = ParseCroppingRange(value);
  const bool columns = key.find("dcs.cred.croppingcolumns") != std::string::npos;
  const bool rows = !columns && key.find("dcs.cred.croppingrows") != std::string::npos;
  // A negative index converts to a very large size_t and is refused by the bound check below, like
  // any index past the six entries.
  const std::size_t index = static_cast<std::size_t>(GetParamIndex(key));
  std::unique_lock lock(stateMutex);
  if (key == "dcs.cred.cropping" && value == "off") {
    std::fill(roiList.begin(), roiList.end(), ROI{});
    std::fill(windowRoiList.begin(), windowRoiList.end(), ROI{});
    if (!roiList.empty() && !windowRoiList.empty()) {
      roiList[0] = ROI{1, 1, deviceInfo.detectorWidth, deviceInfo.detectorHeight};
      windowRoiList[0] = roiList[0];
    }
  } else if ((columns || rows) && (index >= roiList.size() || index >= windowRoiList.size())) {
    TCR_WARN(Log(), "Cropping parameter {} addresses no region: ignored", key);
  } else if (columns) {
    // The step lookups run under stateMutex; if they throw, the unique_lock releases the mutex.
    const int step = ColumnStep();
    roiList[index].startX = Saturate((std::int64_t{first} - 1) * step + 1);
    roiList[index].width = Saturate((std::int64_t{last} - first + 1) * step);
    windowRoiList[index].startX = roiList[index].startX;
    windowRoiList[index].width = roiList[index].width;
  } else if (rows) {
    const int step = RowStep();
    roiList[index].startY = Saturate((std::int64_t{first} - 1) * step + 1);
    roiList[index].height = Saturate((std::int64_t{last} - first + 1) * step);
    windowRoiList[index].startY = roiList[index].startY;
    windowRoiList[index].height = roiList[index].height;
  }
  lock.unlock();
  // The camera took the cropping write itself already.
  return ChangeWindow(true);
}

}  // namespace kivex::zembo
