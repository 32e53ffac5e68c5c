#pragma once
// What recipes and publishers learn about a series of frames (one grab) before its first frame.

#include <cstddef>
#include <string>

#include "hvl/tcr/common/types.h"

namespace hvl::tcr::common {

struct SeriesInfo {
  std::string name;        // names the series' files, e.g. "grab-001"
  std::string directory;   // folder the series' files go into; exists when the series begins
  std::size_t frames = 0;  // frames asked for (fewer may come)
  std::string deviceName;  // the configuration's device name
  int detectorWidth = 0;   // pixels of the whole detector
  int detectorHeight = 0;
};

}  // namespace hvl::tcr::common
