/*
 * Renders synthetic detector frames from three parts: a background gradient, four Gaussian spots
 * that circle their homes over kCycleFrames frames, and hash-based noise. The sum is mapped into a
 * band suited to the sample type and written in the requested byte order. Sample computes one
 * pixel directly. RenderInto produces the same values for chosen columns and rows by tabulating
 * the terms for each column and each row first. Both depend only on the frame number modulo
 * kCycleFrames and the pixel, so the frames repeat exactly every cycle.
 */
#include "zembo/sim/scene.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

namespace zembo::sim {

namespace {

// Levels are fractions of the type's band; background plus the brightest spot plus noise stays
// below 1 so that nothing saturates.
constexpr double kBackgroundBase = 0.08;
// Near the far corner the background approaches 0.08 + 0.25 + 0.12 = 0.45; adding the brightest
// amplitude of 0.50 and noise of 0.006 gives about 0.96.
constexpr double kBackgroundSlopeX = 0.25;
constexpr double kBackgroundSlopeY = 0.12;
// Noise spans plus or minus 0.006 of the band.
constexpr double kNoiseAmplitude = 0.006;
// A Gaussian spot is zero beyond this many sigmas, exactly, so that rendering can skip it.
constexpr double kProfileCutoff = 6.0;

struct SpotSeed {
  double fx;  // position as a fraction of the detector
  double fy;
  double amplitude;
  double sigma;  // pixels
};

// Sigmas are in pixels, so the same spots look relatively wider on a small detector.
constexpr std::array<SpotSeed, 4> kSpots{{
    {0.23, 0.31, 0.50, 1.5},
    {0.64, 0.22, 0.35, 3.0},
    {0.41, 0.72, 0.45, 2.2},
    {0.80, 0.63, 0.25, 5.0},
}};

// A fixed mixing of a 64-bit key; the noise relies only on equal keys giving equal values and on
// nearby keys giving unrelated ones.
std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The value a sample of type T holds for a band value, which is never negative.
template <typename T>
T Quantize(double value) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(value);
  } else {
    // Adding 0.5 before truncating rounds to the nearest value; the band values are never
    // negative, so truncation never runs toward zero from below.
    return static_cast<T>(static_cast<std::uint64_t>(value + 0.5));
  }
}

template <typename T>
void Store(T sample, std::byte* out, bool swap) {
  // bit_cast gives the bytes in native order; swap writes them reversed.
  const auto bytes = std::bit_cast<std::array<std::byte, sizeof(T)>>(sample);
  if (swap) {
    std::reverse_copy(bytes.begin(), bytes.end(), out);
  } else {
    std::memcpy(out, bytes.data(), sizeof(T));
  }
}

// Calls visit.template operator()<T>() with the C++ type of the samples.
template <typename Visit>
decltype(auto) WithSampleType(SampleType type, Visit&& visit) {
  switch (type) {
    case SampleType::Char:  // stored as the unsigned byte 0..255, like Byte
    case SampleType::Byte:
      return visit.template operator()<std::uint8_t>();
    case SampleType::Int16:
      return visit.template operator()<std::int16_t>();
    case SampleType::UInt16:
      return visit.template operator()<std::uint16_t>();
    case SampleType::Int32:
      return visit.template operator()<std::int32_t>();
    case SampleType::UInt32:
      return visit.template operator()<std::uint32_t>();
    case SampleType::Int64:
      return visit.template operator()<std::int64_t>();
    case SampleType::UInt64:
      return visit.template operator()<std::uint64_t>();
    case SampleType::Float:
      return visit.template operator()<float>();
    case SampleType::Double:
      return visit.template operator()<double>();
    // Only String or a value outside the listed types lands here, and the constructor already
    // rejects both because their size is 0.
    default:
      throw std::invalid_argument("scene cannot render sample type code " +
                                  std::to_string(static_cast<int>(type)));
  }
}

std::vector<int> AllIndices(int count) {
  std::vector<int> out(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    out[static_cast<std::size_t>(i)] = i;
  }
  return out;
}

// Throws on the first index outside [0, limit): column 640 with width 640 reports "outside
// 0..639".
void CheckRange(std::span<const int> indices, int limit, const char* what) {
  for (int i : indices) {
    if (i < 0 || i >= limit) {
      throw std::out_of_range(std::string("scene ") + what + " " + std::to_string(i) +
                              " outside 0.." + std::to_string(limit - 1));
    }
  }
}

}  // namespace

Scene::Scene(int detectorWidth, int detectorHeight, SampleType sampleType)
    : width(detectorWidth),
      height(detectorHeight),
      type(sampleType),
      sampleSize(sim::SampleSize(sampleType)) {
  // Catches String and any type that is not in the table.
  if (sampleSize == 0) {
    throw std::invalid_argument("scene needs a numeric sample type, not code " +
                                std::to_string(static_cast<int>(sampleType)));
  }
  if (width <= 0 || height <= 0) {
    throw std::invalid_argument("scene needs a non-empty detector, not " + std::to_string(width) +
                                " x " + std::to_string(height));
  }
  if (sampleType == SampleType::Char || sampleType == SampleType::Byte) {
    low = 0.0;
    high = 255.0;
  } else if (sampleType == SampleType::Int16) {
    low = 1000.0;
    high = 30000.0;
  } else {
    low = 1000.0;
    high = 40000.0;
  }
  for (const auto& seed : kSpots) {
    // Homes scale to pixels: on 640 x 480 the first spot sits at 147.2, 148.8.
    spots.push_back({seed.fx * width, seed.fy * height, seed.amplitude, seed.sigma});
  }
}

double Scene::ColumnTerm(int x) const {
  return kBackgroundSlopeX * static_cast<double>(x) / width;
}

double Scene::RowTerm(int y) const {
  return kBackgroundBase + kBackgroundSlopeY * static_cast<double>(y) / height;
}

Scene::Spot Scene::SpotAt(std::size_t index, std::uint64_t frame) const {
  // Each spot circles its home once per cycle, a pixel or a few away, so the cycle closes
  // without a jump.
  const double radius = 1.0 + 0.01 * std::min(width, height);
  // On 640 x 480 the radius is 1 + 0.01 * 480 = 5.8 pixels.
  const double angle =
      2.0 * std::numbers::pi * static_cast<double>(frame % kCycleFrames) / kCycleFrames +
      static_cast<double>(index) * std::numbers::pi / 2.0;
  Spot spot = spots[index];
  spot.x += radius * std::cos(angle);
  spot.y += radius * std::sin(angle);
  return spot;
}

double Scene::Profile(double distance, double sigma) {
  // Beyond 6 sigma the Gaussian is about 1.5e-8 of its peak; returning exactly 0 lets RenderInto
  // drop the spot for that row without changing any value.
  if (std::abs(distance) > kProfileCutoff * sigma) {
    return 0.0;
  }
  return std::exp(-distance * distance / (2.0 * sigma * sigma));
}

double Scene::Noise(std::uint64_t frame, int x, int y) {
  // The frame phase goes from bit 48 up, y from bit 24 and x into the low bits, so pixels of one
  // frame get distinct keys while x and y stay below 2^24.
  const std::uint64_t key = ((frame % kCycleFrames) << 48) ^
                            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) << 24) ^
                            static_cast<std::uint32_t>(x);
  // The top 53 bits times 2^-53 fill a double's mantissa exactly; the line below maps [0, 1) onto
  // [-0.006, 0.006).
  const double unit = static_cast<double>(SplitMix64(key) >> 11) * 0x1.0p-53;  // [0, 1)
  return (2.0 * unit - 1.0) * kNoiseAmplitude;
}

double Scene::ToBand(double level) const {
  // Clamping saturates out-of-range levels at the band edges; for Int16, a level of 0.5 maps to
  // 1000 + 0.5 * 29000 = 15500.
  return low + std::clamp(level, 0.0, 1.0) * (high - low);
}

double Scene::Sample(std::uint64_t frame, int x, int y) const {
  double level = ColumnTerm(x) + RowTerm(y);
  for (std::size_t s = 0; s < spots.size(); ++s) {
    const Spot spot = SpotAt(s, frame);
    level += Profile(x - spot.x, spot.sigma) * (spot.amplitude * Profile(y - spot.y, spot.sigma));
  }
  level += Noise(frame, x, y);
  const double value = ToBand(level);
  // Returns the quantized value, so it equals what RenderInto stores for the same pixel.
  return WithSampleType(type,
                        [&]<typename T>() { return static_cast<double>(Quantize<T>(value)); });
}

std::size_t Scene::FrameSize(std::span<const int> columns, std::span<const int> rows) const {
  // An empty selection means every index: 640 columns by 2 rows of UInt16 take 640 * 2 * 2 = 2560
  // bytes.
  const std::size_t w = columns.empty() ? static_cast<std::size_t>(width) : columns.size();
  const std::size_t h = rows.empty() ? static_cast<std::size_t>(height) : rows.size();
  return w * h * sampleSize;
}

std::vector<std::byte> Scene::Render(std::uint64_t frame, std::span<const int> columns,
                                     std::span<const int> rows, bool bigEndian) const {
  std::vector<std::byte> out(FrameSize(columns, rows));
  RenderInto(frame, columns, rows, bigEndian, out);
  return out;
}

void Scene::RenderInto(std::uint64_t frame, std::span<const int> columns, std::span<const int> rows,
                       bool bigEndian, std::span<std::byte> out) const {
  CheckRange(columns, width, "column");
  CheckRange(rows, height, "row");
  // The caller's buffer must match exactly, since rendering writes it front to back without
  // further bounds checks.
  if (out.size() != FrameSize(columns, rows)) {
    throw std::invalid_argument("scene frame buffer of " + std::to_string(out.size()) +
                                " bytes, needs " + std::to_string(FrameSize(columns, rows)));
  }
  std::vector<int> allColumns;
  std::vector<int> allRows;
  if (columns.empty()) {
    allColumns = AllIndices(width);
    // The span now views the local vector, which lives until the end of the function.
    columns = allColumns;
  }
  if (rows.empty()) {
    allRows = AllIndices(height);
    rows = allRows;
  }

  // Tabulate every one-coordinate term once; a pixel then costs a few additions.
  const std::size_t nc = columns.size();
  const std::size_t nr = rows.size();
  const std::size_t ns = spots.size();
  std::vector<double> columnTerm(nc);
  std::vector<double> rowTerm(nr);
  std::vector<double> spotX(ns * nc);  // [spot][column]
  std::vector<double> spotY(ns * nr);  // [spot][row], amplitude included
  for (std::size_t c = 0; c < nc; ++c) {
    // columnTerm and rowTerm split Sample's background, so their sum equals ColumnTerm(x) +
    // RowTerm(y).
    columnTerm[c] = ColumnTerm(columns[c]);
  }
  for (std::size_t r = 0; r < nr; ++r) {
    rowTerm[r] = RowTerm(rows[r]);
  }
  for (std::size_t s = 0; s < ns; ++s) {
    const Spot spot = SpotAt(s, frame);
    for (std::size_t c = 0; c < nc; ++c) {
      spotX[s * nc + c] = Profile(columns[c] - spot.x, spot.sigma);
    }
    for (std::size_t r = 0; r < nr; ++r) {
      spotY[s * nr + r] = spot.amplitude * Profile(rows[r] - spot.y, spot.sigma);
    }
  }

  // Swaps only when the requested order differs from the machine's, for example big-endian output
  // on a little-endian host.
  const bool swap = bigEndian != (std::endian::native == std::endian::big);
  auto renderAs = [&]<typename T>() {
    std::byte* cursor = out.data();
    std::vector<std::size_t> active;
    for (std::size_t r = 0; r < nr; ++r) {
      // Spots whose row profile is zero add exactly +0.0 in Sample: skipping them changes
      // nothing.
      active.clear();
      for (std::size_t s = 0; s < ns; ++s) {
        if (spotY[s * nr + r] != 0.0) {
          active.push_back(s);
        }
      }
      for (std::size_t c = 0; c < nc; ++c) {
        double level = columnTerm[c] + rowTerm[r];
        for (std::size_t s : active) {
          // The factors multiply in the same order as in Sample, so each sum matches Sample's
          // result.
          level += spotX[s * nc + c] * spotY[s * nr + r];
        }
        // Noise takes the real pixel coordinates, not positions within the selection, so a cropped
        // frame matches the full frame pixel for pixel.
        level += Noise(frame, columns[c], rows[r]);
        Store<T>(Quantize<T>(ToBand(level)), cursor, swap);
        cursor += sizeof(T);
      }
    }
  };
  // Dispatches once per frame rather than per pixel, so the inner loop runs with a fixed T.
  WithSampleType(type, renderAs);
}

}  // namespace zembo::sim
