#include <fitsio.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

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
    {"MetaRegionCount", "NREGIONS", "regions of the window in this frame"},
};

// Region k's entries, "MetaRegion<k><field>", become "R<k><suffix>".
struct RegionField {
  const char* field;
  const char* suffix;
  const char* comment;
};
constexpr RegionField kRegionFields[] = {
    {"DetX", "DETX", "first detector column, from 1"},
    {"DetY", "DETY", "first detector row, from 1"},
    {"Width", "WIDTH", "columns"},
    {"Height", "HEIGH", "rows"},
    {"FrameX", "FRMX", "frame column of its first pixel, from 1"},
    {"FrameY", "FRMY", "frame row of its first pixel, from 1"},
};

struct Keyword {
  std::string name;
  std::string comment;
};

// "MetaRegion3Width" -> R3WIDTH; nullopt for any other name. Region numbers have one or two
// digits so that every keyword fits in eight characters.
std::optional<Keyword> RegionKeyword(std::string_view meta) {
  constexpr std::string_view prefix = "MetaRegion";
  if (!meta.starts_with(prefix)) {
    return std::nullopt;
  }
  meta.remove_prefix(prefix.size());
  const auto digits = meta.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos || digits > 2) {
    return std::nullopt;
  }
  const std::string_view region = meta.substr(0, digits);
  const std::string_view field = meta.substr(digits);
  for (const auto& known : kRegionFields) {
    if (field == known.field) {
      return Keyword{fmt::format("R{}{}", region, known.suffix),
                     fmt::format("region {}: {}", region, known.comment)};
    }
  }
  return std::nullopt;
}

// The keyword a metadata entry is written under: its own, a region's, or HIERARCH and its name.
Keyword KeywordOf(const std::string& meta) {
  const auto known = std::find_if(std::begin(kMetaKeywords), std::end(kMetaKeywords),
                                  [&meta](const MetaKeyword& k) { return meta == k.meta; });
  if (known != std::end(kMetaKeywords)) {
    return {known->keyword, known->comment};
  }
  if (auto region = RegionKeyword(meta)) {
    return *region;
  }
  return {"HIERARCH " + meta, "frame metadata"};
}

// A write refused for want of room: a full disk or quota, or a file size limit.
bool IsOutOfSpace(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Why the system refuses to write at `offset` of the file: one byte tried there (the file is
// cut back afterwards); EIO when it was taken after all.
int WriteErrorAt(const std::string& path, std::uintmax_t offset) {
  const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "r+b"));
  if (!file) {
    return errno;
  }
  errno = 0;
  if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0 ||
      std::fputc(0, file.get()) == EOF || std::fflush(file.get()) != 0) {
    return errno != 0 ? errno : EIO;
  }
  return EIO;
}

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

// One open FITS file; closed (and so flushed) when it goes. It knows where its last whole HDU
// ends on disk, so that a file cut short by a failed write can be brought back to it.
class PubFits::File {
 public:
  explicit File(std::string filePath) : path(std::move(filePath)) {
    Call("cannot create", [&](int& status) { fits_create_file(&handle, path.c_str(), &status); });
    try {
      Call("cannot write the primary header of", [&](int& status) {
        fits_create_img(handle, BYTE_IMG, 0, nullptr, &status);
        fits_write_date(handle, &status);  // when the file was written, UTC
      });
    } catch (...) {
      Discard();
      throw;
    }
  }
  ~File() {
    if (handle != nullptr) {
      int status = 0;
      fits_close_file(handle, &status);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Runs cfitsio calls that report through `status`; a failure raises the framework exception
  // with cfitsio's text and, when a write was refused, the system's reason.
  template <typename Calls>
  void Call(const char* what, Calls&& calls) {
    errno = 0;
    int status = 0;
    calls(status);
    if (status == 0) {
      return;
    }
    const int error = errno;
    lastError = error;
    if (IsOutOfSpace(error)) {
      TCR_THROW("the disk is full ({}): {} FITS file {}", std::strerror(error), what, path);
    }
    if (error != 0) {
      TCR_THROW("{} FITS file {}: {} ({})", what, path, ErrorText(status), std::strerror(error));
    }
    TCR_THROW("{} FITS file {}: {}", what, path, ErrorText(status));
  }

  // Closes and removes the file: it holds no whole frame.
  void Discard() {
    if (handle != nullptr) {
      int ignored = 0;
      fits_close_file(handle, &ignored);
      handle = nullptr;
      fits_clear_errmsg();
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }

  void Text(const char* key, const std::string& value, const char* comment) {
    Call("cannot write a keyword to",
         [&](int& status) { fits_update_key_str(handle, key, value.c_str(), comment, &status); });
  }
  void Integer(const char* key, long long value, const char* comment) {
    Call("cannot write a keyword to",
         [&](int& status) { fits_update_key_lng(handle, key, value, comment, &status); });
  }
  void Real(const char* key, double value, const char* comment) {
    Call("cannot write a keyword to",
         [&](int& status) { fits_update_key_dbl(handle, key, value, -15, comment, &status); });
  }
  // Fixed point with microseconds: a time since 1970 needs 16 digits.
  void Seconds(const char* key, double value, const char* comment) {
    Call("cannot write a keyword to",
         [&](int& status) { fits_update_key_fixdbl(handle, key, value, 6, comment, &status); });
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
    Call("cannot add an image to",
         [&](int& status) { fits_create_img(handle, type.imageType, 2, axes, &status); });
    const auto samples = static_cast<LONGLONG>(axes[0]) * axes[1];
    if (samples > 0) {
      // cfitsio converts into buffers of its own; it does not write to the array.
      Call("cannot write pixels to", [&](int& status) {
        fits_write_img(handle, type.arrayType, 1, samples,
                       const_cast<std::byte*>(frame.Data().data()), &status);
      });
    }
  }

  // Writes out everything so far, the current HDU closed with its fill to a whole block, and
  // remembers where it ends: from here on the file holds it whole.
  void Commit() {
    LONGLONG headStart = 0;
    LONGLONG dataStart = 0;
    LONGLONG dataEnd = 0;
    Call("cannot write to", [&](int& status) {
      fits_flush_file(handle, &status);
      fits_get_hduaddrll(handle, &headStart, &dataStart, &dataEnd, &status);
    });
    // cfitsio can leave a refused write unreported: the file's size tells.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
      lastError = error.value();
      TCR_THROW("cannot write to FITS file {}: {}", path, error.message());
    }
    if (size < static_cast<std::uintmax_t>(dataEnd)) {
      lastError = WriteErrorAt(path, size);
      if (IsOutOfSpace(lastError)) {
        TCR_THROW("the disk is full ({}): cannot write to FITS file {}", std::strerror(lastError),
                  path);
      }
      TCR_THROW("cannot write to FITS file {}: it ends at byte {} of {}", path, size, dataEnd);
    }
    wholeEnd = dataEnd;
  }

  void ToPrimary() {
    Call("cannot go back to the primary header of",
         [&](int& status) { fits_movabs_hdu(handle, 1, nullptr, &status); });
  }

  void Close() {
    Call("cannot close", [&](int& status) {
      fits_close_file(handle, &status);
      handle = nullptr;
    });
  }

  // After a failed write: drops whatever follows the last whole HDU and gives the primary
  // header the number of frames the file then holds. Rewriting the primary header needs no
  // new room on the disk. False when the file could not be brought back.
  bool CutBackTo(std::size_t frames) {
    if (handle != nullptr) {
      int ignored = 0;
      fits_close_file(handle, &ignored);  // its last buffers cannot be written either
      handle = nullptr;
      fits_clear_errmsg();
    }
    if (wholeEnd <= 0 || ::truncate(path.c_str(), static_cast<off_t>(wholeEnd)) != 0) {
      return false;
    }
    int status = 0;
    fits_open_file(&handle, path.c_str(), READWRITE, &status);
    fits_update_key_lng(handle, "NFRAMES", static_cast<long long>(frames),
                        "frames in the file: one IMAGE extension each", &status);
    int closing = 0;
    fits_close_file(handle, &closing);
    handle = nullptr;
    fits_clear_errmsg();
    return status == 0 && closing == 0;
  }

  const std::string path;
  int lastError = 0;  // errno of the last failed call, 0 when the system gave none

 private:
  fitsfile* handle = nullptr;
  LONGLONG wholeEnd = 0;  // byte offset where the last whole HDU ends
};

PubFits::PubFits() {
  SetClassName("hvl::tcr::common::PubFits");
}

PubFits::~PubFits() = default;

void PubFits::BeginSeries(const SeriesInfo& info) {
  series = info;
  file.reset();
  frames = 0;
  givenUp = false;
  keptFile.clear();
}

void PubFits::Publish(const DataFrame& frame) {
  if (frame.Data().size() != DataTypeSize(frame.GetDataType()) *
                                 static_cast<std::size_t>(frame.GetWidth()) *
                                 static_cast<std::size_t>(frame.GetHeight())) {
    TCR_THROW("FITS: frame {} of {} x {} holds {} bytes", frame.GetFrameCounter(), frame.GetWidth(),
              frame.GetHeight(), frame.Data().size());
  }
  if (givenUp) {
    TCR_THROW("FITS: the series' file was given up after a failed write");
  }
  const auto path = std::filesystem::path(series.directory) / (series.name + ".fits");
  try {
    if (!file) {
      file = std::make_unique<File>(path.string());
      WritePrimaryKeywords();
      file->Commit();
    }
    WriteFrame(frame);
    file->Commit();
  } catch (const Exception& e) {
    throw GiveUp(path.string(), e);
  }
  ++frames;
}

std::vector<std::string> PubFits::EndSeries() {
  if (!file) {
    if (!keptFile.empty()) {
      return {Summary(keptFile)};
    }
    return {"FITS: no frame, no file"};
  }
  const std::unique_ptr<File> done = std::move(file);
  done->ToPrimary();
  done->Integer("NFRAMES", static_cast<long long>(frames),
                "frames in the file: one IMAGE extension each");
  done->Close();
  return {Summary(done->path)};
}

std::string PubFits::Summary(const std::string& path) const {
  return fmt::format("FITS: {} ({} frame{}, one image extension each)", path, frames,
                     frames == 1 ? "" : "s");
}

void PubFits::WritePrimaryKeywords() {
  file->Text("ORIGIN", "zemboctl", "program that wrote the file");
  file->Text("INSTRUME", series.deviceName, "device");
  file->Text("DETSIZE", fmt::format("[1:{},1:{}]", series.detectorWidth, series.detectorHeight),
             "detector size in pixels");
  file->Integer("NFRAMES", 0, "frames in the file: one IMAGE extension each");
}

void PubFits::WriteFrame(const DataFrame& frame) {
  file->AddImage(frame);
  file->Text("EXTNAME", "FRAME", "one frame of the series");
  file->Integer("EXTVER", static_cast<long long>(frames + 1), "frame number in the series, from 1");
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
    const Keyword keyword = KeywordOf(name);
    file->Value(keyword.name, parameter.GetValue(), keyword.comment.c_str());
  }
}

// After a failed write the file is brought back to its whole frames, or removed when it holds
// none, and no more is written to it; the failure says which.
Exception PubFits::GiveUp(const std::string& path, const Exception& cause) {
  givenUp = true;
  if (!file) {
    return cause;  // no file of this series was made: nothing to mend
  }
  const int error = file->lastError;
  const bool kept = frames > 0 && file->CutBackTo(frames);
  if (!kept) {
    file->Discard();
    frames = 0;
  }
  file.reset();
  keptFile = kept ? path : std::string();
  const std::string holds = kept ? fmt::format("{} keeps the {} whole frame{} written before", path,
                                               frames, frames == 1 ? "" : "s")
                                 : fmt::format("{} removed", path);
  if (IsOutOfSpace(error)) {
    return Exception(TCR_LOCATION(), fmt::format("the disk is full ({}): FITS file {}",
                                                 std::strerror(error), holds));
  }
  return Exception(TCR_LOCATION(), fmt::format("{}; FITS file {}", cause.Message(), holds));
}

}  // namespace hvl::tcr::common
