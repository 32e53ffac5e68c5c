#pragma once
// A synthetic infrared scene for the simulated camera: a sloped background, a few slowly moving
// point sources and a little noise, rendered as samples of one of the numeric sample types.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zembo/sim/sampleType.h"

namespace zembo::sim {

class Scene {
 public:
  /// The scene repeats with this period: frame n shows the picture of frame n % kCycleFrames, so
  /// a sender can render one cycle ahead and send every later frame from those buffers.
  static constexpr std::uint64_t kCycleFrames = 16;

  /// Throws std::invalid_argument for a type without a sample size or an empty detector.
  Scene(int detectorWidth, int detectorHeight, SampleType type);

  int DetectorWidth() const { return width; }
  int DetectorHeight() const { return height; }
  SampleType Type() const { return type; }
  std::size_t SampleSize() const { return sampleSize; }

  /// Lowest and highest value a sample can take: 0..255 for the one-byte types, 1000..30000 for
  /// Int16, 1000..40000 for every other type.
  double Low() const { return low; }
  double High() const { return high; }

  /// Value of detector pixel (x, y), 0-based, in frame n: the number that Render stores
  /// (rounded for integer types).
  double Sample(std::uint64_t frame, int x, int y) const;

  /// Frame n cropped to the given detector columns and rows (empty = all), row by row, each
  /// sample in the requested byte order. Throws std::out_of_range for a column or row outside
  /// the detector.
  std::vector<std::byte> Render(std::uint64_t frame, std::span<const int> columns,
                                std::span<const int> rows, bool bigEndian) const;
  /// The same into `out`, which must hold exactly columns x rows x SampleSize() bytes.
  void RenderInto(std::uint64_t frame, std::span<const int> columns, std::span<const int> rows,
                  bool bigEndian, std::span<std::byte> out) const;

  /// Bytes of a frame of that many columns and rows (empty = all).
  std::size_t FrameSize(std::span<const int> columns, std::span<const int> rows) const;

 private:
  struct Spot {
    double x = 0.0;
    double y = 0.0;
    double amplitude = 0.0;
    double sigma = 0.0;
  };

  // Each term is a function of one coordinate so that rendering can tabulate it per column and
  // per row; Sample and Render add the same doubles in the same order and agree to the bit.
  double ColumnTerm(int x) const;
  double RowTerm(int y) const;
  Spot SpotAt(std::size_t index, std::uint64_t frame) const;
  static double Profile(double distance, double sigma);
  static double Noise(std::uint64_t frame, int x, int y);
  double ToBand(double level) const;

  int width;
  int height;
  SampleType type;
  std::size_t sampleSize;
  double low;
  double high;
  std::vector<Spot> spots;  // positions at phase 0
};

}  // namespace zembo::sim
