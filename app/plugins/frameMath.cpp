/*
 * Converts a frame's raw bytes into doubles and derives statistics from them: an interpolated
 * percentile, a thresholded centroid with a median background and a median-absolute-deviation
 * noise estimate, and an 8-bit stretch. SamplesAsDouble checks the sample type and the byte count
 * against width times height before widening; the other functions take the resulting samples and
 * need no frame.
 */
#include "plugins/frameMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "hvl/tcr/common/exception.h"

namespace hvl::tcr::common {

namespace {

// Upper bound on the pixels used for the background and noise estimate; larger frames are strided
// so at most this many are taken.
constexpr std::size_t kEstimateSamples = 65536;

template <typename T>
void Widen(const std::vector<std::byte>& bytes, std::vector<double>& out) {
  const std::size_t count = bytes.size() / sizeof(T);
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    T sample;
    // memcpy instead of a pointer cast, since the byte buffer gives no alignment for T.
    std::memcpy(&sample, bytes.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(sample);
  }
}

// The median of `values`, which it reorders.
double MedianInPlace(std::vector<double>& values) {
  // For {4, 1, 3, 2}, middle is index 2, holding 3 after nth_element; everything before it is at
  // most 3, so its maximum 2 is the lower middle and the result is 2.5. Needs at least one value;
  // ComputeCentroid always passes one.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  const double upper = *middle;
  if (values.size() % 2 == 1) {
    return upper;
  }
  return (*std::max_element(values.begin(), middle) + upper) / 2.0;
}

}  // namespace

std::vector<double> SamplesAsDouble(const DataFrame& frame) {
  const std::size_t size = DataTypeSize(frame.GetDataType());
  if (size == 0) {
    TCR_THROW("Frame sample type {} has no size", static_cast<int>(frame.GetDataType()));
  }
  // A negative width or height counts as zero, so such a frame passes only when it has no data and
  // then yields an empty vector.
  const auto pixels = static_cast<std::size_t>(std::max(frame.GetWidth(), 0)) *
                      static_cast<std::size_t>(std::max(frame.GetHeight(), 0));
  if (frame.Data().size() != pixels * size) {
    TCR_THROW("Frame of {} x {} {} holds {} bytes, not {}", frame.GetWidth(), frame.GetHeight(),
              DataTypeName(frame.GetDataType()), frame.Data().size(), pixels * size);
  }
  std::vector<double> out;
  const auto& bytes = frame.Data();
  switch (frame.GetDataType()) {
    case DataType::Char:  // the stream carries characters as the bytes 0..255
    case DataType::Byte:
      Widen<std::uint8_t>(bytes, out);
      break;
    case DataType::Int16:
      Widen<std::int16_t>(bytes, out);
      break;
    case DataType::UInt16:
      Widen<std::uint16_t>(bytes, out);
      break;
    case DataType::Int32:
      Widen<std::int32_t>(bytes, out);
      break;
    case DataType::UInt32:
      Widen<std::uint32_t>(bytes, out);
      break;
    case DataType::Int64:
      Widen<std::int64_t>(bytes, out);
      break;
    case DataType::UInt64:
      Widen<std::uint64_t>(bytes, out);
      break;
    case DataType::Float:
      Widen<float>(bytes, out);
      break;
    case DataType::Double:
      Widen<double>(bytes, out);
      break;
    default:
      TCR_THROW("Frame sample type {} is not numeric", DataTypeName(frame.GetDataType()));
  }
  return out;
}

double Percentile(std::vector<double> values, double percent) {
  if (values.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Linear interpolation between order statistics: with five values and 30 percent, rank is 1.2,
  // so the result is sorted[1] + 0.2 × (sorted[2] − sorted[1]). Percents outside 0..100 clamp to
  // the minimum or the maximum.
  const double rank =
      std::clamp(percent, 0.0, 100.0) / 100.0 * static_cast<double>(values.size() - 1);
  const auto lower = static_cast<std::size_t>(std::floor(rank));
  const auto lowerIt = values.begin() + static_cast<std::ptrdiff_t>(lower);
  std::nth_element(values.begin(), lowerIt, values.end());
  const double low = *lowerIt;
  // Reached when rank is the last index, at 100 percent or with a single value.
  if (lower + 1 >= values.size()) {
    return low;
  }
  // After nth_element everything past `lower` is at least `low`: the next rank is their minimum.
  const double high = *std::min_element(lowerIt + 1, values.end());
  return low + (high - low) * (rank - static_cast<double>(lower));
}

Centroid ComputeCentroid(std::span<const double> samples, int width, int height, double sigmas) {
  Centroid result;
  if (width <= 0 || height <= 0 ||
      samples.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return result;
  }
  // Background and noise are estimated from evenly spaced pixels: a median of a few ten
  // thousand samples is as good as one of a full frame and keeps up with the frame rate.
  const std::size_t stride = (samples.size() + kEstimateSamples - 1) / kEstimateSamples;
  std::vector<double> work;
  work.reserve(samples.size() / stride + 1);
  for (std::size_t i = 0; i < samples.size(); i += stride) {
    work.push_back(samples[i]);
  }
  result.background = MedianInPlace(work);
  for (auto& value : work) {
    value = std::fabs(value - result.background);
  }
  // 1.4826 scales the median absolute deviation to the standard deviation of normally distributed
  // noise.
  result.noise = 1.4826 * MedianInPlace(work);
  // With background 100, noise 5 and sigmas 3, only pixels above 115 count, each weighted by its
  // excess over 100, not over the threshold.
  const double threshold = result.background + sigmas * result.noise;
  double sumX = 0.0;
  double sumY = 0.0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const double value = samples[static_cast<std::size_t>(row) * width + column];
      if (value > threshold) {
        const double excess = value - result.background;
        result.flux += excess;
        // Coordinates are one-based: a single bright pixel at column 0, row 0 gives x = y = 1.
        sumX += excess * (column + 1);
        sumY += excess * (row + 1);
        ++result.pixels;
      }
    }
  }
  // When no pixel passes the threshold, the result keeps its default position and valid stays
  // false.
  if (result.pixels > 0 && result.flux > 0.0) {
    result.x = sumX / result.flux;
    result.y = sumY / result.flux;
    result.valid = true;
  }
  return result;
}

std::vector<std::uint8_t> Stretch8(std::span<const double> samples, double low, double high) {
  std::vector<std::uint8_t> out(samples.size(), 0);
  // The negated comparison also catches a NaN limit, which gives all zeros, as an equal or
  // inverted range does.
  if (!(high > low)) {
    return out;
  }
  const double scale = 255.0 / (high - low);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // NaN samples stay 0. Otherwise, with low 100 and high 200, a sample of 150 maps to 127.5,
    // which lround rounds away from zero to 128.
    if (std::isnan(samples[i])) {
      continue;
    }
    const double level = std::clamp((samples[i] - low) * scale, 0.0, 255.0);
    out[i] = static_cast<std::uint8_t>(std::lround(level));
  }
  return out;
}

}  // namespace hvl::tcr::common
