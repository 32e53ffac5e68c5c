#pragma once
// Arithmetic on frame pixels shared by the recipes and publishers: samples as numbers,
// percentiles, the flux-weighted centroid and the 8-bit stretch of a quick-look. Pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hvl/tcr/common/dataFrame.h"

namespace hvl::tcr::common {

/// The samples of `frame`, row by row, as doubles. Raises the framework exception for a sample
/// type without a size or pixel bytes that do not match width x height x sample size.
std::vector<double> SamplesAsDouble(const DataFrame& frame);

/// The `percent` (0 to 100) percentile of `values` by linear interpolation between the closest
/// ranks; NaN for no values. Takes a copy on purpose: it is reordered.
double Percentile(std::vector<double> values, double percent);

/// Flux-weighted centroid of the pixels above the background.
struct Centroid {
  double x = 0.0;           // frame column, 1 = first column, pixel centres on whole numbers
  double y = 0.0;           // frame row, likewise
  double flux = 0.0;        // sum of (sample - background) over the pixels counted
  double background = 0.0;  // median of the frame
  double noise = 0.0;       // robust standard deviation of the frame
  std::size_t pixels = 0;   // pixels counted
  bool valid = false;       // false when no pixel stands above the threshold
};

/// Background = median, noise = 1.4826 x median absolute deviation, both from at most 65536
/// evenly spaced pixels; a pixel counts when it exceeds background + `sigmas` x noise (with no
/// noise at all: when it exceeds the background), weighted by its excess.
Centroid ComputeCentroid(std::span<const double> samples, int width, int height,
                         double sigmas = 3.0);

/// Samples mapped linearly from [low, high] onto 0..255, clamped; all 0 when high <= low.
std::vector<std::uint8_t> Stretch8(std::span<const double> samples, double low, double high);

}  // namespace hvl::tcr::common
