#include <fmt/format.h>
#include <png.h>

#include <filesystem>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/publishers.h"
#include "plugins/frameMath.h"
#include "plugins/plugins.h"

namespace hvl::tcr::common {

namespace {

// Percentiles of the quick-look stretch: a few hot pixels must not squash the picture.
constexpr double kLowPercentile = 1.0;
constexpr double kHighPercentile = 99.5;

// Writes 8-bit grey rows with libpng's simplified interface, which reports errors in the image
// record instead of jumping out of the call.
void WriteGreyPng(const std::string& path, int width, int height,
                  const std::vector<std::uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  const int written = png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr);
  const std::string message = image.message;
  png_image_free(&image);
  if (written == 0) {
    TCR_THROW("cannot write PNG file {}: {}", path, message);
  }
}

}  // namespace

void PubVizo::BeginSeries(const SeriesInfo& info) {
  series = info;
  last.reset();
}

void PubVizo::Publish(const DataFrame& frame) {
  // Only the last frame is drawn; keeping a copy costs less than converting every frame.
  last = frame;
}

std::vector<std::string> PubVizo::EndSeries() {
  if (!last) {
    return {"PNG: no frame, no quick-look"};
  }
  const DataFrame frame = std::move(*last);
  last.reset();
  const auto samples = SamplesAsDouble(frame);
  if (samples.empty()) {
    return {"PNG: empty frame, no quick-look"};
  }
  const double low = Percentile(samples, kLowPercentile);
  const double high = Percentile(samples, kHighPercentile);
  const auto path = (std::filesystem::path(series.directory) / (series.name + ".png")).string();
  WriteGreyPng(path, frame.GetWidth(), frame.GetHeight(), Stretch8(samples, low, high));
  return {
      fmt::format("PNG: {} (quick-look of frame {}, {} x {}, grey 0..255 from {:.6g} to {:.6g})",
                  path, frame.GetFrameCounter(), frame.GetWidth(), frame.GetHeight(), low, high)};
}

}  // namespace hvl::tcr::common
