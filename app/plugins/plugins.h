#pragma once
// zemboctl's recipes and publishers: the centroid of every frame, a FITS file per grab and a PNG
// quick-look. They keep the framework's class names, under which configurations list them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/publishers.h"
#include "hvl/tcr/common/recipes.h"
#include "hvl/tcr/common/series.h"
#include "plugins/frameMath.h"

namespace hvl::tcr::common {

/// Flux-weighted centroid and flux above the background (the frame's median) of every frame.
/// Sets the frame's "MetaBackground" and, when something stands above it, "MetaCentroidX",
/// "MetaCentroidY" (frame pixels, the first pixel is 1) and "MetaFlux"; a frame with nothing
/// above the background has no centroid entries, whatever it carried before.
class RecipeCentroid : public RecipeBase {
 public:
  RecipeCentroid() { SetClassName("hvl::tcr::common::RecipeCentroid"); }

  void BeginSeries(const SeriesInfo& info) override;
  void Process(DataFrame& frame) override;
  /// Mean and spread over the series, and the last frame's values.
  std::vector<std::string> EndSeries() override;

  /// The centroids of the current series, one per frame processed.
  const std::vector<Centroid>& Results() const { return results; }

 private:
  std::vector<Centroid> results;
};

/// Writes each series to one FITS file, "<directory>/<series name>.fits": an empty primary HDU
/// with the series' keywords, then one IMAGE extension per frame with that frame's metadata as
/// keywords (the regions of the window as NREGIONS and R<k>DETX ... R<k>FRMY). Samples keep
/// their type (UInt16 as BITPIX 16 with BZERO 32768, and so on); the first FITS row is the
/// frame's first row. The file is created with the first frame and written out after each one.
/// A write that fails (a full disk) leaves the file with its whole frames only and NFRAMES
/// saying so, or no file when none was whole; the series writes nothing more.
class PubFits : public PubBase {
 public:
  PubFits();
  ~PubFits() override;

  void BeginSeries(const SeriesInfo& info) override;
  void Publish(const DataFrame& frame) override;
  std::vector<std::string> EndSeries() override;

 private:
  class File;
  void WritePrimaryKeywords();
  void WriteFrame(const DataFrame& frame);
  Exception GiveUp(const std::string& path, const Exception& cause);
  std::string Summary(const std::string& path) const;

  SeriesInfo series;
  std::unique_ptr<File> file;
  std::size_t frames = 0;  // whole frames in the file
  bool givenUp = false;    // a write failed: the series writes no more
  std::string keptFile;    // the file a failed write left with its whole frames
};

/// Writes a quick-look of the series' last frame to "<directory>/<series name>.png": 8-bit
/// grey, rows top to bottom as received, stretched linearly from the 1st to the 99.5th
/// percentile of the frame.
class PubVizo : public PubBase {
 public:
  PubVizo() { SetClassName("hvl::tcr::common::PubVizo"); }

  void BeginSeries(const SeriesInfo& info) override;
  void Publish(const DataFrame& frame) override;
  std::vector<std::string> EndSeries() override;

 private:
  SeriesInfo series;
  std::optional<DataFrame> last;
};

}  // namespace hvl::tcr::common
