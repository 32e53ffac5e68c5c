// The FITS publisher, the PNG quick-look and the centroid recipe on frames made here, read back
// with cfitsio and libpng.

#include <fitsio.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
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

// TempDir makes a fresh directory under /tmp with mkdtemp, which replaces the six X characters
// with a unique suffix. On destruction it removes the directory and everything in it, and the
// error_code overload of remove_all keeps the destructor from throwing.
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
  // Every later call that passes &status does nothing once status is nonzero, as cfitsio routines
  // do. So a failed open or move carries through to Ok(), which then reports the first failure of
  // the whole sequence.
  explicit FitsReader(const fs::path& path) {
    fits_open_file(&handle, path.c_str(), READONLY, &status);
  }
  // The close gets its own zeroed status so that it runs even after an earlier failure left status
  // nonzero.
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
  // A private status lets a missing keyword come back as an empty string without spoiling status,
  // and the tests use that to assert a keyword is absent.
  std::string Card(const char* key) {
    char card[FLEN_CARD] = {};
    int local = 0;
    fits_read_card(handle, key, card, &local);
    return local == 0 ? std::string(card) : std::string();
  }
  // Reads any numeric keyword as a double, so BITPIX and integer keywords compare with ints. An
  // absent key adds a test failure naming it and returns 0, while status is left alone.
  double Number(const char* key) {
    double value = 0;
    int local = 0;
    fits_read_key(handle, TDOUBLE, key, &value, nullptr, &local);
    EXPECT_EQ(local, 0) << key;
    return value;
  }
  // Returns the string value of a keyword, with the FITS quotes removed by cfitsio. An absent key
  // is a test failure naming it.
  std::string Text(const char* key) {
    char value[FLEN_VALUE] = {};
    int local = 0;
    fits_read_key(handle, TSTRING, key, value, nullptr, &local);
    EXPECT_EQ(local, 0) << key;
    return value;
  }
  // NAXIS1 comes first and then NAXIS2, which is width then height for the frames built here.
  std::pair<long, long> Size() {
    long axes[2] = {0, 0};
    fits_get_img_size(handle, 2, axes, &status);
    return {axes[0], axes[1]};
  }
  // Reads the first count pixels of the current HDU, starting at cfitsio's 1-based first element.
  // cfitsio applies BZERO, so unsigned samples come back with their stored values.
  std::vector<double> Pixels(std::size_t count) {
    std::vector<double> out(count);
    int anyNull = 0;
    fits_read_img(handle, TDOUBLE, 1, static_cast<LONGLONG>(count), nullptr, out.data(), &anyNull,
                  &status);
    return out;
  }

  // Public so that failed assertions can print the cfitsio error code.
  int status = 0;

 private:
  fitsfile* handle = nullptr;
};

// The sample bytes are copied in host order, so values.size() should equal width * height. The
// timestamp is fixed at 1.7e9 + 0.25 s so that DATE-OBS and TSTAMP have known values.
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

// PubFits writes <directory>/<name>.fits. NFRAMES in the written file counts the frames actually
// published, not frames, as the full-disk test shows with fewer than two.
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

// Checks one primary HDU plus one image extension per published frame, with the header keywords
// taken from the series, the frame and its metadata.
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
  // Two frames give the primary HDU plus two extensions.
  EXPECT_EQ(reader.Hdus(), 3);
  EXPECT_EQ(reader.Number("NFRAMES"), 2);
  // DETSIZE is built from detectorWidth and detectorHeight in 1-based FITS section notation.
  EXPECT_EQ(reader.Text("DETSIZE"), "[1:640,1:512]");
  EXPECT_EQ(reader.Text("INSTRUME"), "zembo");

  reader.Go(2);
  EXPECT_EQ(reader.Size(), (std::pair<long, long>{3, 2}));
  EXPECT_EQ(reader.Number("BITPIX"), 16);
  // UInt16 is stored as signed 16-bit with BZERO 32768: 0 becomes -32768 on disk and 65535 becomes
  // 32767, and reading back restores them exactly.
  EXPECT_EQ(reader.Number("BZERO"), 32768);
  EXPECT_DOUBLE_EQ(reader.Number("EXPTIME"), 0.01);
  EXPECT_EQ(reader.Number("WINSTRTX"), 97);
  EXPECT_EQ(reader.Number("WINSTRTY"), 5);
  EXPECT_EQ(reader.Number("FRAMENUM"), 41);
  EXPECT_DOUBLE_EQ(reader.Number("CENTX"), 2.5);
  EXPECT_EQ(reader.Text("DATATYPE"), "UInt16");
  EXPECT_EQ(reader.Text("TIMESYS"), "TAI");
  // The frame timestamp 1.7e9 + 0.25 s written as calendar time with microseconds.
  EXPECT_EQ(reader.Text("DATE-OBS"), "2023-11-14T22:13:20.250000");
  EXPECT_NEAR(reader.Number("TSTAMP"), 1.7e9 + 0.25, 1e-6);
  // A metadata name longer than eight characters is written as a HIERARCH keyword, which cfitsio
  // finds by its long name.
  EXPECT_EQ(reader.Text("MetaSomethingElse"), "hello");  // a HIERARCH keyword
  EXPECT_EQ(reader.Pixels(6), (std::vector<double>{0, 1, 32767, 32768, 65534, 65535}));
  reader.Go(3);
  EXPECT_EQ(reader.Number("FRAMENUM"), 42);
  EXPECT_EQ(reader.Pixels(6), (std::vector<double>{6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(reader.Ok()) << reader.status;
}

// Converts value to T and writes its bytes at out, so one table can fill frames of any sample
// type.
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
  // Each unsigned type wider than 8 bits gets BZERO = 2^(bits-1). Char shares Byte's unsigned
  // 8-bit storage, so 200 round-trips unchanged. The 64-bit values stay within ±2^40 so that they
  // are exact as doubles.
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
    // Each case is named after its type, which gives each file its own name in the shared
    // directory and makes a failure name the type.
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
    // A zero in the table means the card must be absent, and Card returns "" for a missing
    // keyword.
    if (c.zero != 0) {
      EXPECT_EQ(reader.Number("BZERO"), c.zero);
    } else {
      EXPECT_EQ(reader.Card("BZERO"), "");
    }
    EXPECT_EQ(reader.Pixels(2), c.values);
  }
}

// EndSeries without any frame writes no file. With a file of that name already there, the first
// Publish throws an Exception naming the file instead of replacing it.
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
  // Eight bytes is the length of "precious", the untouched old content.
  EXPECT_EQ(fs::file_size(dir.path / "grab-007.fits"), 8u);
}

// Each MetaRegion<i> field becomes an R<i> keyword whose number follows i, not the position in the
// table, and NREGIONS comes from MetaRegionCount.
TEST(PubFits, EveryRegionOfTheFrameIsInItsHeader) {
  struct Region {
    int index;  // in the adapter's table
    int detX, detY, width, height, frameX, frameY;
  };
  // Indices 0, 1 and 5 leave gaps so that a keyword numbered by its position would show up as
  // wrong.
  const Region regions[] = {
      {0, 97, 97, 128, 128, 1, 1},
      {1, 353, 97, 128, 128, 129, 1},
      {5, 1, 400, 640, 16, 1, 129},
  };
  const TempDir dir;
  hc::PubFits fits;
  fits.BeginSeries(Series(dir.path));
  auto frame = MakeFrame<std::uint8_t>(hc::DataType::Byte, 2, 1, 0, {1, 2});
  frame.AddMetaData("MetaRegionCount", static_cast<std::int32_t>(std::size(regions)));
  for (const auto& r : regions) {
    const std::string prefix = "MetaRegion" + std::to_string(r.index);
    frame.AddMetaData(prefix + "DetX", r.detX);
    frame.AddMetaData(prefix + "DetY", r.detY);
    frame.AddMetaData(prefix + "Width", r.width);
    frame.AddMetaData(prefix + "Height", r.height);
    frame.AddMetaData(prefix + "FrameX", r.frameX);
    frame.AddMetaData(prefix + "FrameY", r.frameY);
  }
  fits.Publish(frame);
  fits.EndSeries();

  FitsReader reader(dir.path / "grab-007.fits");
  reader.Go(2);
  ASSERT_TRUE(reader.Ok()) << reader.status;
  EXPECT_EQ(reader.Number("NREGIONS"), 3);
  for (const auto& r : regions) {
    SCOPED_TRACE(r.index);
    const std::string k = "R" + std::to_string(r.index);
    EXPECT_EQ(reader.Number((k + "DETX").c_str()), r.detX);
    EXPECT_EQ(reader.Number((k + "DETY").c_str()), r.detY);
    EXPECT_EQ(reader.Number((k + "WIDTH").c_str()), r.width);
    EXPECT_EQ(reader.Number((k + "HEIGH").c_str()), r.height);
    EXPECT_EQ(reader.Number((k + "FRMX").c_str()), r.frameX);
    EXPECT_EQ(reader.Number((k + "FRMY").c_str()), r.frameY);
    // The HEIGH card's comment names the region and its rows.
    EXPECT_NE(
        reader.Card((k + "HEIGH").c_str()).find("region " + std::to_string(r.index) + ": rows"),
        std::string::npos);
  }
  // No keyword for an index that is absent, and the region metadata is not also written raw as
  // HIERARCH keywords.
  EXPECT_EQ(reader.Card("R2DETX"), "");  // no region 2 in this frame
  EXPECT_EQ(reader.Card("HIERARCH MetaRegion0DetX"), "");
}

// Writes beyond `bytes` in any file fail with EFBIG while it lives, as on a full disk.
class FileSizeLimit {
 public:
  // Only the soft limit is lowered and the hard limit is kept, so the destructor can raise it
  // again without privilege. SIGXFSZ is ignored because a write past the limit would otherwise
  // kill the process. With the signal ignored, the write fails with EFBIG.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
  }
  // Not copyable, so the saved limit and handler are restored exactly once.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved{};
  void (*previousHandler)(int) = SIG_DFL;
};

TEST(PubFits, AFullDiskLeavesTheWholeFramesAndATrueCount) {
  constexpr int kFrames = 4;
  // Frame n is 64 x 64 UInt16 with pixel i = n * 1000 + i, so its last pixel, n * 1000 + 4095,
  // tells which frame it is.
  auto frameNumber = [](int n) {
    std::vector<std::uint16_t> values(64 * 64);
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<std::uint16_t>(n * 1000 + i);
    }
    return MakeFrame<std::uint16_t>(hc::DataType::UInt16, 64, 64, static_cast<std::uint64_t>(n),
                                    values);
  };
  const TempDir dir;
  // Where each HDU of the whole series ends, from a file written without a limit.
  std::vector<long long> hduEnds;
  {
    hc::PubFits fits;
    auto info = Series(dir.path);
    info.name = "reference";
    fits.BeginSeries(info);
    for (int n = 0; n < kFrames; ++n) {
      fits.Publish(frameNumber(n));
    }
    fits.EndSeries();
    fitsfile* file = nullptr;
    int status = 0;
    fits_open_file(&file, (dir.path / "reference.fits").c_str(), READONLY, &status);
    for (int hdu = 1; hdu <= kFrames + 1; ++hdu) {
      LONGLONG head = 0, data = 0, end = 0;
      fits_movabs_hdu(file, hdu, nullptr, &status);
      // Gives the header start, data start and end offsets of the current HDU, and only the end is
      // kept.
      fits_get_hduaddrll(file, &head, &data, &end, &status);
      hduEnds.push_back(end);
    }
    fits_close_file(file, &status);
    ASSERT_EQ(status, 0);
  }
  struct Case {
    const char* where;
    long long limit;
    int wholeFrames;  // -1: no file
  };
  // 1000 bytes is less than one 2880-byte header block. hduEnds[0] + 4000 falls inside frame 1,
  // which leaves no whole frame and so no file. hduEnds[2] + 100 is past frame 2 and inside frame
  // 3's header. hduEnds[3] - 100 is in frame 3's pixels. hduEnds[3] fits exactly three frames, so
  // the fourth frame fails.
  const Case cases[] = {
      {"inside the primary header", 1000, -1},
      {"inside the first frame", hduEnds[0] + 4000, -1},
      {"inside the third frame's header", hduEnds[2] + 100, 2},
      {"inside the third frame's pixels", hduEnds[3] - 100, 2},
      {"just after the third frame", hduEnds[3], 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    hc::PubFits fits;
    auto info = Series(dir.path);
    // A name per limit keeps each case from finding an earlier case's file and refusing to
    // overwrite it.
    info.name = std::string("limit-") + std::to_string(c.limit);
    fits.BeginSeries(info);
    const fs::path path = dir.path / (info.name + ".fits");
    std::string failure;
    int published = 0;
    {
      const FileSizeLimit limit(static_cast<rlim_t>(c.limit));
      try {
        // published counts only the Publish calls that returned, because the loop leaves at the
        // first throw.
        for (; published < kFrames; ++published) {
          fits.Publish(frameNumber(published));
        }
      } catch (const hc::Exception& e) {
        failure = e.Message();
      }
    }
    // max turns the -1 of the no-file cases into zero frames published.
    EXPECT_EQ(published, std::max(c.wholeFrames, 0));
    EXPECT_NE(failure.find("the disk is full (File too large)"), std::string::npos) << failure;
    // The series is over for this publisher: no half file grows later.
    EXPECT_THROW(fits.Publish(frameNumber(9)), hc::Exception);
    const auto lines = fits.EndSeries();
    if (c.wholeFrames < 0) {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(lines, std::vector<std::string>{"FITS: no frame, no file"});
      continue;
    }
    EXPECT_NE(failure.find(fmt::format("keeps the {} whole frames", c.wholeFrames)),
              std::string::npos)
        << failure;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(fmt::format("({} frames", c.wholeFrames)), std::string::npos)
        << lines[0];
    // The file is cut back to the end of the last whole frame, which is a whole number of
    // 2880-byte FITS blocks.
    EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(hduEnds[c.wholeFrames]));
    EXPECT_EQ(fs::file_size(path) % 2880, 0u);
    FitsReader reader(path);
    EXPECT_EQ(reader.Hdus(), c.wholeFrames + 1);
    // NFRAMES holds the number of frames kept, not info.frames.
    EXPECT_EQ(reader.Number("NFRAMES"), c.wholeFrames);
    for (int n = 0; n < c.wholeFrames; ++n) {
      reader.Go(n + 2);
      EXPECT_EQ(reader.Number("FRAMENUM"), n);
      const auto pixels = reader.Pixels(64 * 64);
      EXPECT_EQ(pixels.back(), n * 1000 + 64 * 64 - 1);
    }
    EXPECT_TRUE(reader.Ok()) << reader.status;
  }
}

// PubVizo writes <name>.png from the last frame published in the series.
TEST(PubVizo, QuickLookOfTheLastFrameStretchedToPercentiles) {
  const TempDir dir;
  hc::PubVizo vizo;
  vizo.BeginSeries(Series(dir.path));
  // This 2 x 1 frame is replaced by the next one, which the summary line names as frame 2.
  vizo.Publish(MakeFrame<std::uint16_t>(hc::DataType::UInt16, 2, 1, 1, {9, 9}));
  // A ramp 0..999 over 100 x 100 pixels with ten hot ones: the stretch from the 1st to the
  // 99.5th percentile keeps them from dimming the rest.
  std::vector<std::uint16_t> ramp(10000);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    // i / 10 puts each value 0..999 on ten consecutive pixels.
    ramp[i] = static_cast<std::uint16_t>(i / 10);
  }
  for (std::size_t i = 0; i < 10; ++i) {
    // The hot pixels are at indices 0, 997, …, 8973, so index 0 is one of them.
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
  // Pixel 5000 holds 500, about halfway between the two percentile bounds.
  EXPECT_NEAR(pixels[5000], 127, 3);  // the middle of the ramp stays mid-grey

  // A new series on the same publisher starts with no frame: the earlier one is not carried over,
  // and no PNG is written.
  vizo.BeginSeries(Series(dir.path));
  EXPECT_EQ(vizo.EndSeries(), std::vector<std::string>{"PNG: no frame, no quick-look"});
}

// The 30 x 20 frame of 1000 has one pixel of 5000 at index 5 * 30 + 10, which is column 11, row 6
// in 1-based coordinates. Its flux is 5000 - 1000 = 4000, and values are formatted with six
// decimals.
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

  // The same frame buffer again, now flat: the last detection must not stay with it.
  auto& flat = frame;
  std::vector<std::uint16_t> flatValues(600, 1200);
  std::memcpy(flat.Data().data(), flatValues.data(), flat.Data().size());
  recipe.Process(flat);
  for (const char* name : {"MetaCentroidX", "MetaCentroidY", "MetaFlux"}) {
    EXPECT_EQ(flat.FindMetaData(name), nullptr) << name;
  }
  ASSERT_NE(flat.FindMetaData("MetaBackground"), nullptr);
  EXPECT_EQ(flat.FindMetaData("MetaBackground")->GetValue(), "1200.000000");
  const auto lines = recipe.EndSeries();
  // The summary averages only frames with a detection, one here, while Results keeps an entry for
  // each of the two processed frames.
  ASSERT_EQ(lines.size(), 1u);  // the last frame had nothing to report
  EXPECT_NE(lines[0].find("centroid over 1 frame: x 11.00"), std::string::npos) << lines[0];
  EXPECT_EQ(recipe.Results().size(), 2u);
}

// The base publisher, PubVrex and the base recipe leave the frame's metadata empty and return no
// summary lines.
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
