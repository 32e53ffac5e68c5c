// The FITS publisher, the PNG quick-look and the centroid recipe on frames made here, read back
// with cfitsio and libpng.

#include <fitsio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/publishers.h"
#include "hvl/tcr/common/recipes.h"
#include "plugins/plugins.h"

namespace hc = hvl::tcr::common;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/zembo-publish-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// An open FITS file for reading, closed on destruction.
class FitsReader {
 public:
  explicit FitsReader(const fs::path& path) {
    fits_open_file(&handle, path.c_str(), READONLY, &status);
  }
  ~FitsReader() {
    int ignored = 0;
    if (handle != nullptr) {
      fits_close_file(handle, &ignored);
    }
  }
  bool Ok() const { return status == 0; }
  int Hdus() {
    int count = 0;
    fits_get_num_hdus(handle, &count, &status);
    return count;
  }
  void Go(int hdu) { fits_movabs_hdu(handle, hdu, nullptr, &status); }
  std::string Card(const char* key) {
    char card[FLEN_CARD] = {};
    int local = 0;
    fits_read_card(handle, key, card, &local);
    return local == 0 ? std::string(card) : std::string();
  }
  double Number(const char* key) {
    double value = 0;
    int local = 0;
    fits_read_key(handle, TDOUBLE, key, &value, nullptr, &local);
    EXPECT_EQ(local, 0) << key;
    return value;
  }
  std::string Text(const char* key) {
    char value[FLEN_VALUE] = {};
    int local = 0;
    fits_read_key(handle, TSTRING, key, value, nullptr, &local);
    EXPECT_EQ(local, 0) << key;
    return value;
  }
  std::pair<long, long> Size() {
    long axes[2] = {0, 0};
    fits_get_img_size(handle, 2, axes, &status);
    return {axes[0], axes[1]};
  }
  std::vector<double> Pixels(std::size_t count) {
    std::vector<double> out(count);
    int anyNull = 0;
    fits_read_img(handle, TDOUBLE, 1, static_cast<LONGLONG>(count), nullptr, out.data(), &anyNull,
                  &status);
    return out;
  }

  int status = 0;

 private:
  fitsfile* handle = nullptr;
};

template <typename T>
hc::DataFrame MakeFrame(hc::DataType type, int width, int height, std::uint64_t counter,
                        const std::vector<T>& values) {
  hc::DataFrame frame;
  frame.SetGeometry(width, height, type);
  frame.SetFrameCounter(counter);
  frame.SetTimestamp(1.7e9 + 0.25);
  frame.Data().resize(values.size() * sizeof(T));
  std::memcpy(frame.Data().data(), values.data(), frame.Data().size());
  return frame;
}

hc::SeriesInfo Series(const fs::path& directory) {
  hc::SeriesInfo info;
  info.name = "grab-007";
  info.directory = directory.string();
  info.frames = 2;
  info.deviceName = "zembo";
  info.detectorWidth = 640;
  info.detectorHeight = 512;
  return info;
}

TEST(PubFits, OneImageExtensionPerFrameWithMetadataAndExactSamples) {
  const TempDir dir;
  hc::PubFits fits;
  fits.BeginSeries(Series(dir.path));
  // The whole UInt16 range: BZERO must shift it exactly.
  auto first =
      MakeFrame<std::uint16_t>(hc::DataType::UInt16, 3, 2, 41, {0, 1, 32767, 32768, 65534, 65535});
  first.AddMetaData("MetaExpoTime", 0.01);
  first.AddMetaData("MetaExpoWinStartX", 97);
  first.AddMetaData("MetaExpoWinStartY", 5);
  first.AddMetaData("MetaCentroidX", 2.5);
  first.AddMetaData("MetaSomethingElse", std::string("hello"));
  fits.Publish(first);
  fits.Publish(MakeFrame<std::uint16_t>(hc::DataType::UInt16, 3, 2, 42, {6, 5, 4, 3, 2, 1}));
  const auto lines = fits.EndSeries();
  ASSERT_EQ(lines.size(), 1u);
  const fs::path path = dir.path / "grab-007.fits";
  EXPECT_NE(lines[0].find(path.string()), std::string::npos) << lines[0];

  FitsReader reader(path);
  ASSERT_TRUE(reader.Ok()) << reader.status;
  EXPECT_EQ(reader.Hdus(), 3);
  EXPECT_EQ(reader.Number("NFRAMES"), 2);
  EXPECT_EQ(reader.Text("DETSIZE"), "[1:640,1:512]");
  EXPECT_EQ(reader.Text("INSTRUME"), "zembo");

  reader.Go(2);
  EXPECT_EQ(reader.Size(), (std::pair<long, long>{3, 2}));
  EXPECT_EQ(reader.Number("BITPIX"), 16);
  EXPECT_EQ(reader.Number("BZERO"), 32768);
  EXPECT_DOUBLE_EQ(reader.Number("EXPTIME"), 0.01);
  EXPECT_EQ(reader.Number("WINSTRTX"), 97);
  EXPECT_EQ(reader.Number("WINSTRTY"), 5);
  EXPECT_EQ(reader.Number("FRAMENUM"), 41);
  EXPECT_DOUBLE_EQ(reader.Number("CENTX"), 2.5);
  EXPECT_EQ(reader.Text("DATATYPE"), "UInt16");
  EXPECT_EQ(reader.Text("TIMESYS"), "TAI");
  EXPECT_EQ(reader.Text("DATE-OBS"), "2023-11-14T22:13:20.250000");
  EXPECT_NEAR(reader.Number("TSTAMP"), 1.7e9 + 0.25, 1e-6);
  EXPECT_EQ(reader.Text("MetaSomethingElse"), "hello");  // a HIERARCH keyword
  EXPECT_EQ(reader.Pixels(6), (std::vector<double>{0, 1, 32767, 32768, 65534, 65535}));
  reader.Go(3);
  EXPECT_EQ(reader.Number("FRAMENUM"), 42);
  EXPECT_EQ(reader.Pixels(6), (std::vector<double>{6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(reader.Ok()) << reader.status;
}

template <typename T>
void Store(double value, std::byte* out) {
  const T sample = static_cast<T>(value);
  std::memcpy(out, &sample, sizeof sample);
}

TEST(PubFits, SampleTypesMapToBitpixAndZero) {
  struct Case {
    hc::DataType type;
    int bitpix;
    double zero;  // 0 = no BZERO keyword
    std::vector<double> values;
    void (*store)(double, std::byte*);
  };
  const Case cases[] = {
      {hc::DataType::Byte, 8, 0, {0, 255}, Store<std::uint8_t>},
      {hc::DataType::Char, 8, 0, {0, 200}, Store<std::uint8_t>},
      {hc::DataType::Int16, 16, 0, {-32768, 32767}, Store<std::int16_t>},
      {hc::DataType::UInt16, 16, 32768, {0, 65535}, Store<std::uint16_t>},
      {hc::DataType::Int32, 32, 0, {-2147483648.0, 2147483647.0}, Store<std::int32_t>},
      {hc::DataType::UInt32, 32, 2147483648.0, {0, 4294967295.0}, Store<std::uint32_t>},
      {hc::DataType::Int64, 64, 0, {-1099511627776.0, 1099511627776.0}, Store<std::int64_t>},
      {hc::DataType::UInt64, 64, 9223372036854775808.0, {0, 1099511627776.0}, Store<std::uint64_t>},
      {hc::DataType::Float, -32, 0, {-1.5, 3.25}, Store<float>},
      {hc::DataType::Double, -64, 0, {-1e-300, 1e300}, Store<double>},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(hc::DataTypeName(c.type)));
    hc::PubFits fits;
    auto info = Series(dir.path);
    info.name = std::string(hc::DataTypeName(c.type));
    fits.BeginSeries(info);
    hc::DataFrame frame;
    frame.SetGeometry(2, 1, c.type);
    const std::size_t size = hc::DataTypeSize(c.type);
    frame.Data().resize(2 * size);
    for (std::size_t i = 0; i < 2; ++i) {
      c.store(c.values[i], frame.Data().data() + i * size);
    }
    fits.Publish(frame);
    fits.EndSeries();
    FitsReader reader(dir.path / (info.name + ".fits"));
    reader.Go(2);
    ASSERT_TRUE(reader.Ok()) << reader.status;
    EXPECT_EQ(reader.Number("BITPIX"), c.bitpix);
    if (c.zero != 0) {
      EXPECT_EQ(reader.Number("BZERO"), c.zero);
    } else {
      EXPECT_EQ(reader.Card("BZERO"), "");
    }
    EXPECT_EQ(reader.Pixels(2), c.values);
  }
}

TEST(PubFits, NoFrameNoFileAndAnExistingFileIsNotOverwritten) {
  const TempDir dir;
  hc::PubFits fits;
  fits.BeginSeries(Series(dir.path));
  EXPECT_EQ(fits.EndSeries(), std::vector<std::string>{"FITS: no frame, no file"});
  EXPECT_FALSE(fs::exists(dir.path / "grab-007.fits"));

  { std::ofstream(dir.path / "grab-007.fits") << "precious"; }
  fits.BeginSeries(Series(dir.path));
  try {
    fits.Publish(MakeFrame<std::uint8_t>(hc::DataType::Byte, 1, 1, 0, {1}));
    FAIL() << "overwrote";
  } catch (const hc::Exception& e) {
    EXPECT_NE(e.Message().find("grab-007.fits"), std::string::npos) << e.Message();
  }
  fits.EndSeries();
  EXPECT_EQ(fs::file_size(dir.path / "grab-007.fits"), 8u);
}

TEST(PubVizo, QuickLookOfTheLastFrameStretchedToPercentiles) {
  const TempDir dir;
  hc::PubVizo vizo;
  vizo.BeginSeries(Series(dir.path));
  vizo.Publish(MakeFrame<std::uint16_t>(hc::DataType::UInt16, 2, 1, 1, {9, 9}));
  // A ramp 0..999 over 100 x 100 pixels with ten hot ones: the stretch from the 1st to the
  // 99.5th percentile keeps them from dimming the rest.
  std::vector<std::uint16_t> ramp(10000);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<std::uint16_t>(i / 10);
  }
  for (std::size_t i = 0; i < 10; ++i) {
    ramp[i * 997] = 60000;
  }
  vizo.Publish(MakeFrame<std::uint16_t>(hc::DataType::UInt16, 100, 100, 2, ramp));
  const auto lines = vizo.EndSeries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("frame 2"), std::string::npos) << lines[0];

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string path = (dir.path / "grab-007.png").string();
  ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
  EXPECT_EQ(image.width, 100u);
  EXPECT_EQ(image.height, 100u);
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
  EXPECT_EQ(pixels[1], 0);            // below the 1st percentile
  EXPECT_EQ(pixels[997], 255);        // a hot pixel, clamped
  EXPECT_EQ(pixels[9999], 255);       // above the 99.5th percentile
  EXPECT_NEAR(pixels[5000], 127, 3);  // the middle of the ramp stays mid-grey

  vizo.BeginSeries(Series(dir.path));
  EXPECT_EQ(vizo.EndSeries(), std::vector<std::string>{"PNG: no frame, no quick-look"});
}

TEST(RecipeCentroid, AddsMetadataAndSummarises) {
  hc::RecipeCentroid recipe;
  recipe.BeginSeries(Series("/tmp"));
  std::vector<std::uint16_t> values(30 * 20, 1000);
  values[5 * 30 + 10] = 5000;  // frame pixel (11, 6)
  auto frame = MakeFrame<std::uint16_t>(hc::DataType::UInt16, 30, 20, 3, values);
  recipe.Process(frame);
  ASSERT_NE(frame.FindMetaData("MetaCentroidX"), nullptr);
  EXPECT_EQ(frame.FindMetaData("MetaCentroidX")->GetValue(), "11.000000");
  EXPECT_EQ(frame.FindMetaData("MetaCentroidY")->GetValue(), "6.000000");
  EXPECT_EQ(frame.FindMetaData("MetaFlux")->GetValue(), "4000.000000");
  EXPECT_EQ(frame.FindMetaData("MetaBackground")->GetValue(), "1000.000000");

  auto flat = MakeFrame<std::uint16_t>(hc::DataType::UInt16, 30, 20, 4,
                                       std::vector<std::uint16_t>(600, 1000));
  recipe.Process(flat);
  EXPECT_EQ(flat.FindMetaData("MetaCentroidX"), nullptr);
  const auto lines = recipe.EndSeries();
  ASSERT_EQ(lines.size(), 1u);  // the last frame had nothing to report
  EXPECT_NE(lines[0].find("centroid over 1 frame: x 11.00"), std::string::npos) << lines[0];
  EXPECT_EQ(recipe.Results().size(), 2u);
}

TEST(PluginBases, DoNothingWithFrames) {
  hc::PubBase pub;
  hc::PubVrex vrex;
  hc::RecipeBase recipe;
  auto frame = MakeFrame<std::uint8_t>(hc::DataType::Byte, 1, 1, 0, {1});
  pub.Publish(frame);
  vrex.Publish(frame);
  recipe.Process(frame);
  EXPECT_TRUE(frame.GetMetaData().empty());
  EXPECT_TRUE(pub.EndSeries().empty());
  EXPECT_TRUE(vrex.EndSeries().empty());
  EXPECT_TRUE(recipe.EndSeries().empty());
}

}  // namespace
