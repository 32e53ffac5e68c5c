/*
 * Computes a flux-weighted centroid for each frame and summarises the series. Process turns the
 * frame's samples into doubles and passes them to ComputeCentroid. It appends the result to
 * `results` and then rewrites the frame's centroid metadata. EndSeries reads back only what
 * Process stored since the last BeginSeries, which empties the list. Its statistics use valid
 * centroids alone, so frames with nothing above the background do not drag the means.
 */
#include <fmt/format.h>

#include <cmath>

#include "hvl/tcr/common/recipes.h"
#include "plugins/frameMath.h"
#include "plugins/plugins.h"

namespace hvl::tcr::common {

namespace {

struct Spread {
  double mean = 0.0;
  double deviation = 0.0;
};

// Mean and population deviation (divided by count, not count - 1) of one field over the valid
// centroids only; both stay 0 when none is valid. For x values 10 and 12 the mean is 11 and the
// deviation is sqrt((1 + 1) / 2) = 1.
template <typename Field>
Spread SpreadOf(const std::vector<Centroid>& results, Field field) {
  Spread spread;
  std::size_t count = 0;
  for (const auto& result : results) {
    if (result.valid) {
      spread.mean += field(result);
      ++count;
    }
  }
  if (count == 0) {
    return spread;
  }
  spread.mean /= static_cast<double>(count);
  for (const auto& result : results) {
    if (result.valid) {
      spread.deviation += std::pow(field(result) - spread.mean, 2);
    }
  }
  spread.deviation = std::sqrt(spread.deviation / static_cast<double>(count));
  return spread;
}

}  // namespace

void RecipeCentroid::BeginSeries(const SeriesInfo& info) {
  (void)info;
  results.clear();
}

void RecipeCentroid::Process(DataFrame& frame) {
  const auto samples = SamplesAsDouble(frame);
  const Centroid result = ComputeCentroid(samples, frame.GetWidth(), frame.GetHeight());
  results.push_back(result);
  // Every frame carries its own results only, whatever a frame before it carried.
  frame.AddMetaData("MetaBackground", result.background);
  // A centroid from an earlier recipe or frame must not outlive an invalid result, so the three
  // entries are removed rather than left alone.
  if (result.valid) {
    frame.AddMetaData("MetaCentroidX", result.x);
    frame.AddMetaData("MetaCentroidY", result.y);
    frame.AddMetaData("MetaFlux", result.flux);
  } else {
    frame.RemoveMetaData("MetaCentroidX");
    frame.RemoveMetaData("MetaCentroidY");
    frame.RemoveMetaData("MetaFlux");
  }
}

std::vector<std::string> RecipeCentroid::EndSeries() {
  std::size_t valid = 0;
  for (const auto& result : results) {
    valid += result.valid ? 1 : 0;
  }
  // Returning here keeps SpreadOf from ever reporting a mean of 0 as though it were measured.
  if (valid == 0) {
    return {fmt::format("centroid: nothing above the background in {} frame{}", results.size(),
                        results.size() == 1 ? "" : "s")};
  }
  const Spread x = SpreadOf(results, [](const Centroid& c) { return c.x; });
  const Spread y = SpreadOf(results, [](const Centroid& c) { return c.y; });
  const Spread flux = SpreadOf(results, [](const Centroid& c) { return c.flux; });
  // This background mean also covers valid frames only, because SpreadOf skips the rest even
  // though every frame has a background.
  const Spread background = SpreadOf(results, [](const Centroid& c) { return c.background; });
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "centroid over {} frame{}: x {:.2f} ± {:.2f}, y {:.2f} ± {:.2f}, flux {:.6g} ± {:.3g}, "
      "background {:.6g}",
      valid, valid == 1 ? "" : "s", x.mean, x.deviation, y.mean, y.deviation, flux.mean,
      flux.deviation, background.mean));
  // back() cannot see an empty list here: valid > 0 means at least one result. The last frame may
  // still be invalid, which the test below handles.
  const Centroid& last = results.back();
  if (last.valid) {
    lines.push_back(fmt::format("centroid of the last frame: x {:.2f}, y {:.2f}, flux {:.6g}",
                                last.x, last.y, last.flux));
  }
  return lines;
}

}  // namespace hvl::tcr::common
