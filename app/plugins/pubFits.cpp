#include <fitsio.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/publishers.h"
#include "plugins/plugins.h"

namespace hvl::tcr::common {

namespace {

// cfitsio's image type (BITPIX, or an unsigned variant it writes with BZERO) and array type.
struct FitsType {
  int imageType;
  int arrayType;
};

FitsType FitsTypeOf(DataType type) {
  switch (type) {
    case DataType::Char:  // the stream carries characters as the bytes 0..255
    case DataType::Byte:
      return {BYTE_IMG, TBYTE};
    case DataType::Int16:
      return {SHORT_IMG, TSHORT};
    case DataType::UInt16:
      return {USHORT_IMG, TUSHORT};  // BITPIX 16, BZERO 32768
    case DataType::Int32:
      return {LONG_IMG, TINT};
    case DataType::UInt32:
      return {ULONG_IMG, TUINT};  // BITPIX 32, BZERO 2147483648
    case DataType::Int64:
      return {LONGLONG_IMG, TLONGLONG};
    case DataType::UInt64:
      return {ULONGLONG_IMG, TULONGLONG};  // BITPIX 64, BZERO 9223372036854775808
    case DataType::Float:
      return {FLOAT_IMG, TFLOAT};
    case DataType::Double:
      return {DOUBLE_IMG, TDOUBLE};
    default:
      TCR_THROW("FITS cannot hold samples of type {}", static_cast<int>(type));
  }
}

// Keywords for the frame metadata the framework and its recipes add; other entries are written
// under their own name with the HIERARCH convention.
struct MetaKeyword {
  const char* meta;
  const char* keyword;
  const char* comment;
};
constexpr MetaKeyword kMetaKeywords[] = {
    {"MetaExpoTime", "EXPTIME", "[s] exposure time"},
    {"MetaExpoWinStartX", "WINSTRTX", "first detector column of the window, from 1"},
    {"MetaExpoWinStartY", "WINSTRTY", "first detector row of the window, from 1"},
    {"MetaCentroidX", "CENTX", "flux-weighted centroid, frame column from 1"},
    {"MetaCentroidY", "CENTY", "flux-weighted centroid, frame row from 1"},
    {"MetaFlux", "FLUX", "sum of the samples above the background"},
    {"MetaBackground", "BACKGND", "background: median of the frame"},
    {"MetaFrameCounter", "WIRECNT", "frame counter as the stream header carries it"},
    {"MetaTimestamp", "TAINS", "[ns] frame time, TAI since 1970-01-01"},
};

std::string ErrorText(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  char detail[FLEN_ERRMSG] = {};
  std::string message = text;
  // The stack holds cfitsio's own explanation, most specific first.
  if (fits_read_errmsg(detail) != 0) {
    message += fmt::format(" ({})", detail);
  }
  fits_clear_errmsg();
  return message;
}

// "2024-05-01T12:00:00.123456" for seconds since 1970, in the same time scale.
std::string IsoTime(double seconds) {
  const double whole = std::floor(seconds);
  const auto time = static_cast<std::time_t>(whole);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  const auto micro = std::min(999999L, std::lround((seconds - whole) * 1e6));
  return fmt::format("{}.{:06d}", text, micro);
}

}  // namespace

// One open FITS file; closed (and so flushed) when it goes.
class PubFits::File {
 public:
  explicit File(std::string filePath) : path(std::move(filePath)) {
    int status = 0;
    fits_create_file(&handle, path.c_str(), &status);
    Check(status, "cannot create");
    fits_create_img(handle, BYTE_IMG, 0, nullptr, &status);
    fits_write_date(handle, &status);  // when the file was written, UTC
    Check(status, "cannot write the primary header of");
  }
  ~File() {
    if (handle != nullptr) {
      int status = 0;
      fits_close_file(handle, &status);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  void Check(int status, const char* what) const {
    if (status != 0) {
      TCR_THROW("{} FITS file {}: {}", what, path, ErrorText(status));
    }
  }

  void Text(const char* key, const std::string& value, const char* comment) {
    int status = 0;
    fits_update_key_str(handle, key, value.c_str(), comment, &status);
    Check(status, "cannot write a keyword to");
  }
  void Integer(const char* key, long long value, const char* comment) {
    int status = 0;
    fits_update_key_lng(handle, key, value, comment, &status);
    Check(status, "cannot write a keyword to");
  }
  void Real(const char* key, double value, const char* comment) {
    int status = 0;
    fits_update_key_dbl(handle, key, value, -15, comment, &status);
    Check(status, "cannot write a keyword to");
  }
  // Fixed point with microseconds: a time since 1970 needs 16 digits.
  void Seconds(const char* key, double value, const char* comment) {
    int status = 0;
    fits_update_key_fixdbl(handle, key, value, 6, comment, &status);
    Check(status, "cannot write a keyword to");
  }
  // A metadata text as the most specific keyword type it reads as.
  void Value(const std::string& key, const std::string& text, const char* comment) {
    long long integer = 0;
    const char* end = text.data() + text.size();
    if (auto [stop, error] = std::from_chars(text.data(), end, integer);
        error == std::errc{} && stop == end && !text.empty()) {
      Integer(key.c_str(), integer, comment);
      return;
    }
    double real = 0.0;
    if (auto [stop, error] = std::from_chars(text.data(), end, real);
        error == std::errc{} && stop == end && !text.empty()) {
      Real(key.c_str(), real, comment);
      return;
    }
    Text(key.c_str(), text, comment);
  }

  void AddImage(const DataFrame& frame) {
    const FitsType type = FitsTypeOf(frame.GetDataType());
    long axes[2] = {frame.GetWidth(), frame.GetHeight()};
    int status = 0;
    fits_create_img(handle, type.imageType, 2, axes, &status);
    Check(status, "cannot add an image to");
    const auto samples = static_cast<LONGLONG>(axes[0]) * axes[1];
    if (samples > 0) {
      // cfitsio converts into buffers of its own; it does not write to the array.
      fits_write_img(handle, type.arrayType, 1, samples,
                     const_cast<std::byte*>(frame.Data().data()), &status);
      Check(status, "cannot write pixels to");
    }
  }

  void ToPrimary() {
    int status = 0;
    fits_movabs_hdu(handle, 1, nullptr, &status);
    Check(status, "cannot go back to the primary header of");
  }

  void Close() {
    int status = 0;
    fits_close_file(handle, &status);
    handle = nullptr;
    Check(status, "cannot close");
  }

  const std::string path;

 private:
  fitsfile* handle = nullptr;
};

PubFits::PubFits() {
  SetClassName("hvl::tcr::common::PubFits");
}

PubFits::~PubFits() = default;

void PubFits::BeginSeries(const SeriesInfo& info) {
  series = info;
  file.reset();
  frames = 0;
}

void PubFits::Publish(const DataFrame& frame) {
  if (frame.Data().size() != DataTypeSize(frame.GetDataType()) *
                                 static_cast<std::size_t>(frame.GetWidth()) *
                                 static_cast<std::size_t>(frame.GetHeight())) {
    TCR_THROW("FITS: frame {} of {} x {} holds {} bytes", frame.GetFrameCounter(), frame.GetWidth(),
              frame.GetHeight(), frame.Data().size());
  }
  if (!file) {
    const auto path = std::filesystem::path(series.directory) / (series.name + ".fits");
    file = std::make_unique<File>(path.string());
    file->Text("ORIGIN", "zemboctl", "program that wrote the file");
    file->Text("INSTRUME", series.deviceName, "device");
    file->Text("DETSIZE", fmt::format("[1:{},1:{}]", series.detectorWidth, series.detectorHeight),
               "detector size in pixels");
    file->Integer("NFRAMES", 0, "frames in the file: one IMAGE extension each");
  }
  file->AddImage(frame);
  ++frames;
  file->Text("EXTNAME", "FRAME", "one frame of the series");
  file->Integer("EXTVER", static_cast<long long>(frames), "frame number in the series, from 1");
  file->Integer("FRAMENUM", static_cast<long long>(frame.GetFrameCounter()),
                "frame counter of the stream");
  file->Text("DATATYPE", std::string(DataTypeName(frame.GetDataType())), "sample type");
  file->Text("DETSIZE", fmt::format("[1:{},1:{}]", series.detectorWidth, series.detectorHeight),
             "detector size in pixels");
  if (frame.GetTimestamp() > 0.0) {
    file->Seconds("TSTAMP", frame.GetTimestamp(), "[s] frame time, TAI since 1970-01-01");
    file->Text("TIMESYS", "TAI", "time scale of DATE-OBS and TSTAMP");
    file->Text("DATE-OBS", IsoTime(frame.GetTimestamp()), "frame time");
  }
  for (const auto& [name, parameter] : frame.GetMetaData()) {
    const auto known =
        std::find_if(std::begin(kMetaKeywords), std::end(kMetaKeywords),
                     [&name = name](const MetaKeyword& k) { return name == k.meta; });
    if (known != std::end(kMetaKeywords)) {
      file->Value(known->keyword, parameter.GetValue(), known->comment);
    } else {
      file->Value("HIERARCH " + name, parameter.GetValue(), "frame metadata");
    }
  }
}

std::vector<std::string> PubFits::EndSeries() {
  if (!file) {
    return {"FITS: no frame, no file"};
  }
  const std::unique_ptr<File> done = std::move(file);
  done->ToPrimary();
  done->Integer("NFRAMES", static_cast<long long>(frames),
                "frames in the file: one IMAGE extension each");
  done->Close();
  return {fmt::format("FITS: {} ({} frame{}, one image extension each)", done->path, frames,
                      frames == 1 ? "" : "s")};
}

}  // namespace hvl::tcr::common
