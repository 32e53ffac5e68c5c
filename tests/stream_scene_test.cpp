// The synthetic scene: the same frame every time, values inside the type's band, point sources
// above the background, and crops that agree with the full frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "zembo/sim/scene.h"

namespace {

using zembo::sim::SampleType;
using zembo::sim::Scene;

// Decodes sample `index` of a rendered frame back to a number.
double SampleAt(const std::vector<std::byte>& bytes, std::size_t index, SampleType type,
                bool bigEndian) {
  // Copies one sample into an 8-byte buffer. It reverses the bytes when the requested order
  // differs from the host's, then reads them as the type, e.g. a big-endian UInt16 on a
  // little-endian host.
  const std::size_t size = zembo::sim::SampleSize(type);
  std::array<std::byte, 8> raw{};
  std::memcpy(raw.data(), bytes.data() + index * size, size);
  if (bigEndian != (std::endian::native == std::endian::big)) {
    std::reverse(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(size));
  }
  // A templated lambda, called below with explicit template arguments through .operator()<T>().
  auto as = [&]<typename T>() {
    T value;
    std::memcpy(&value, raw.data(), sizeof(T));
    return static_cast<double>(value);
  };
  switch (type) {
    case SampleType::Char:
    case SampleType::Byte:
      // Char and Byte are both read as unsigned 8-bit values.
      return as.operator()<std::uint8_t>();
    case SampleType::Int16:
      return as.operator()<std::int16_t>();
    case SampleType::UInt16:
      return as.operator()<std::uint16_t>();
    case SampleType::Int32:
      return as.operator()<std::int32_t>();
    case SampleType::UInt32:
      return as.operator()<std::uint32_t>();
    case SampleType::Int64:
      return as.operator()<std::int64_t>();
    case SampleType::UInt64:
      return as.operator()<std::uint64_t>();
    case SampleType::Float:
      return as.operator()<float>();
    case SampleType::Double:
      return as.operator()<double>();
    default:
      // String, Unknown and any other type have no numeric reading here.
      ADD_FAILURE() << "no sample type " << static_cast<int>(type);
      return 0.0;
  }
}

// `count` consecutive integers from `first`, e.g. Range(20, 9) gives 20 to 28.
std::vector<int> Range(int first, int count) {
  std::vector<int> out(static_cast<std::size_t>(count));
  std::iota(out.begin(), out.end(), first);
  return out;
}

constexpr int kWidth = 96;
constexpr int kHeight = 64;

TEST(Scene, EveryTypeStaysInItsBandWithSpotsAboveTheBackground) {
  struct Case {
    SampleType type;
    double low;
    double high;
  };
  const Case cases[] = {
      {SampleType::Char, 0, 255},       {SampleType::Byte, 0, 255},
      {SampleType::Int16, 1000, 30000}, {SampleType::UInt16, 1000, 40000},
      {SampleType::Int32, 1000, 40000}, {SampleType::UInt32, 1000, 40000},
      {SampleType::Int64, 1000, 40000}, {SampleType::UInt64, 1000, 40000},
      {SampleType::Float, 1000, 40000}, {SampleType::Double, 1000, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const Scene scene(kWidth, kHeight, c.type);
    EXPECT_EQ(scene.Low(), c.low);
    EXPECT_EQ(scene.High(), c.high);
    for (bool bigEndian : {false, true}) {
      const auto bytes = scene.Render(3, {}, {}, bigEndian);
      ASSERT_EQ(bytes.size(), std::size_t{kWidth} * kHeight * scene.SampleSize());
      // Starting each bound at the other end of the band means any sample moves it.
      double lowest = c.high;
      double highest = c.low;
      std::vector<double> values;
      for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
        const double value = SampleAt(bytes, i, c.type, bigEndian);
        values.push_back(value);
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
      }
      EXPECT_GE(lowest, c.low);
      EXPECT_LE(highest, c.high);
      // Point sources stand well above the median background.
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      const double median = values[values.size() / 2];
      // The brightest sample must stand more than a fifth of the band above the median, e.g. 7800
      // for UInt16's 1000 to 40000.
      EXPECT_GT(highest - median, 0.2 * (c.high - c.low));
    }
  }
}

TEST(Scene, FramesAreRepeatableMoveAndCloseTheirCycle) {
  const Scene scene(kWidth, kHeight, SampleType::UInt16);
  const Scene twin(kWidth, kHeight, SampleType::UInt16);
  const auto frame5 = scene.Render(5, {}, {}, false);
  // Two scenes built with the same arguments render the same frame.
  EXPECT_EQ(twin.Render(5, {}, {}, false), frame5);
  // Frames repeat every kCycleFrames, even a thousand cycles on.
  EXPECT_EQ(scene.Render(5 + Scene::kCycleFrames, {}, {}, false), frame5);
  EXPECT_EQ(scene.Render(5 + 1000 * Scene::kCycleFrames, {}, {}, false), frame5);
  EXPECT_NE(scene.Render(6, {}, {}, false), frame5);
  // A different detector is a different scene.
  EXPECT_NE(Scene(kWidth, kHeight + 1, SampleType::UInt16).Render(5, {}, Range(0, kHeight), false),
            frame5);
}

TEST(Scene, CropsAndByteOrdersAgreeWithTheFullFrame) {
  // The columns include both edges and a run of adjacent ones, in no even spacing. Rows 20 to 28
  // are one block.
  const std::vector<int> columns{0, 1, 17, 40, 41, 42, 95};
  const std::vector<int> rows = Range(20, 9);
  for (SampleType type :
       {SampleType::Byte, SampleType::UInt16, SampleType::Float, SampleType::Double}) {
    SCOPED_TRACE(static_cast<int>(type));
    const Scene scene(kWidth, kHeight, type);
    const std::size_t size = scene.SampleSize();
    const auto full = scene.Render(7, {}, {}, false);
    const auto crop = scene.Render(7, columns, rows, false);
    const auto cropBig = scene.Render(7, columns, rows, true);
    ASSERT_EQ(crop.size(), columns.size() * rows.size() * size);
    ASSERT_EQ(scene.FrameSize(columns, rows), crop.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t c = 0; c < columns.size(); ++c) {
        // Crop samples run row-major: row r, column c is sample r × 7 + c.
        const std::size_t i = r * columns.size() + c;
        const std::size_t fullIndex =
            static_cast<std::size_t>(rows[r]) * kWidth + static_cast<std::size_t>(columns[c]);
        const auto* little = crop.data() + i * size;
        ASSERT_TRUE(std::equal(little, little + size, full.data() + fullIndex * size));
        // A big-endian sample is its little-endian bytes reversed. The reverse iterator reads
        // sample i of cropBig backwards from its end.
        ASSERT_TRUE(std::equal(little, little + size,
                               std::make_reverse_iterator(cropBig.data() + (i + 1) * size)));
        // The value decoded from the crop must equal what Sample reports for that column and row.
        ASSERT_EQ(SampleAt(crop, i, type, false), scene.Sample(7, columns[c], rows[r]));
      }
    }
    // Only columns or only rows.
    EXPECT_EQ(scene.Render(7, {}, rows, false).size(), std::size_t{kWidth} * rows.size() * size);
    EXPECT_EQ(scene.Render(7, columns, {}, false).size(),
              columns.size() * std::size_t{kHeight} * size);
  }
}

TEST(Scene, RefusesWhatItCannotRender) {
  EXPECT_THROW(Scene(kWidth, kHeight, SampleType::String), std::invalid_argument);
  EXPECT_THROW(Scene(kWidth, kHeight, SampleType::Unknown), std::invalid_argument);
  EXPECT_THROW(Scene(0, kHeight, SampleType::UInt16), std::invalid_argument);
  const Scene scene(kWidth, kHeight, SampleType::UInt16);
  const std::vector<int> outside{kWidth};
  const std::vector<int> negative{-1};
  EXPECT_THROW(scene.Render(0, outside, {}, false), std::out_of_range);
  EXPECT_THROW(scene.Render(0, {}, negative, false), std::out_of_range);
  std::vector<std::byte> small(10);
  // The buffer holds 10 bytes, far fewer than the 96 × 64 × 2 = 12,288 the full frame needs.
  EXPECT_THROW(scene.RenderInto(0, {}, {}, false, small), std::invalid_argument);
}

}  // namespace
