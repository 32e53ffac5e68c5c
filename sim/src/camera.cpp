/*
 * Interprets the simulated camera's command lines against a CameraState and supplies the range and
 * geometry helpers that interpretation uses. Execute splits a line into words and sends "set" to
 * ExecuteSet, which passes cropping settings on to SetCropping. It answers the fixed reads from
 * the state and finally looks the first word up in the table of named values, so any name stored
 * by "set" becomes a readable command. Cropping ranges are kept in camera units; FrameColumns and
 * FrameRows expand them into detector lines with the geometry's step. UpdateFrameSize runs after
 * every change to cropping or ranges to keep the frame size in step.
 */
#include "zembo/sim/camera.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>

namespace zembo::sim {

namespace {

// Answer texts. Errors never hold "OK" (in any case): the adapter takes "OK" as success.
constexpr std::string_view kOk = "OK";
constexpr std::string_view kUnknownCommand = "Error: unrecognised command";
constexpr std::string_view kEmptyCommand = "Error: empty command";
constexpr std::string_view kBadStandby = "Error: standby expects on or off";
constexpr std::string_view kBadFps = "Error: frame rate must be a number from 0.1 to 10000";
constexpr std::string_view kBadCropping = "Error: cropping expects on, off, columns or rows";
constexpr std::string_view kBadColumns = "Error: bad column range";
constexpr std::string_view kBadRows = "Error: bad row range";
constexpr std::string_view kBadOverillumination = "Error: overillumination expects acknowledge";
constexpr std::string_view kBadExec = "Error: exec expects ptvib start, ptvib stop or redovacuum";
constexpr std::string_view kMissingValue = "Error: set needs a name and a value";
constexpr std::string_view kReservedName = "Error: this name cannot be set";
constexpr std::string_view kBadValue = "Error: value too long or holding the prompt";

// Longest value "set NAME VALUE" stores: its read answer must stay well inside the 1024 bytes
// the adapter reads per reply.
constexpr std::size_t kMaxValueLength = 256;

// Names whose "set" has a meaning of its own (or none) and never reaches the value table.
const std::set<std::string, std::less<>> kReservedNames = {
    "status",           "fps",  "cropping", "temperatures", "standby",
    "overillumination", "exec", "continue", "set"};

// Accepts only 1 to 9 decimal digits, so signs, blanks and empty text fail and the value always
// fits in an int; from_chars must then consume the whole text.
bool ParseInt(std::string_view text, int& out) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// Rejects trailing text, NaN and infinity as well as values outside 0.1 to 10000. from_chars uses
// the general format here, so "1e2" is accepted as 100.
std::optional<double> ParseFramesPerSecond(std::string_view text) {
  double value = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || result.ec != std::errc{} || result.ptr != text.data() + text.size() ||
      !std::isfinite(value) || value < kMinFramesPerSecond || value > kMaxFramesPerSecond) {
    return std::nullopt;
  }
  return value;
}

CommandResult Answer(std::string_view text) {
  return CommandResult{std::string(text), false};
}

std::string Join(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) {
      out += ' ';
    }
    out += words[i];
  }
  return out;
}

}  // namespace

// Each comma-separated part must hold a dash with digits on both sides. Example: "1-10,21-30" with
// 30 units gives {1,10},{21,30}. "1-10," fails because its empty last part has no dash, and "5-3"
// or "0-2" fail the order and lower-bound checks. Overlapping or unordered ranges are accepted.
std::optional<std::vector<UnitRange>> ParseRanges(std::string_view text, int units) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::vector<UnitRange> ranges;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view part = text.substr(
        begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      return std::nullopt;
    }
    UnitRange range;
    if (!ParseInt(part.substr(0, dash), range.first) ||
        !ParseInt(part.substr(dash + 1), range.last) || range.first < 1 ||
        range.first > range.last || range.last > units) {
      return std::nullopt;
    }
    ranges.push_back(range);
    if (comma == std::string_view::npos) {
      return ranges;
    }
    begin = comma + 1;
  }
}

std::string FormatRanges(const std::vector<UnitRange>& ranges) {
  std::string out;
  for (const auto& range : ranges) {
    if (!out.empty()) {
      out += ',';
    }
    out += fmt::format("{}-{}", range.first, range.last);
  }
  return out;
}

std::vector<int> SelectedLines(const std::vector<UnitRange>& ranges, int step) {
  std::vector<int> lines;
  for (const auto& range : ranges) {
    for (int line = (range.first - 1) * step; line < range.last * step; ++line) {
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

std::string CheckGeometry(const CameraGeometry& geometry) {
  if (geometry.detectorWidth < 1 || geometry.detectorHeight < 1) {
    return fmt::format("detector size {}x{} is not positive", geometry.detectorWidth,
                       geometry.detectorHeight);
  }
  // Keeping the camera units at most the detector size makes ColumnStep and RowStep at least 1, so
  // SelectedLines never gets a zero step.
  if (geometry.cameraColumns < 1 || geometry.cameraColumns > geometry.detectorWidth) {
    return fmt::format("camera columns {} must be from 1 to the detector width {}",
                       geometry.cameraColumns, geometry.detectorWidth);
  }
  if (geometry.cameraRows < 1 || geometry.cameraRows > geometry.detectorHeight) {
    return fmt::format("camera rows {} must be from 1 to the detector height {}",
                       geometry.cameraRows, geometry.detectorHeight);
  }
  return {};
}

// An empty or all-blank line gives no words; characters other than blank and tab stay inside
// words.
std::vector<std::string> CommandWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      ++i;
    }
    if (i > start) {
      words.emplace_back(line.substr(start, i - start));
    }
  }
  return words;
}

const std::map<std::string, std::string>& CameraModel::DefaultValues() {
  static const std::map<std::string, std::string> values = {
      {"nbreadworeset", "1"}, {"nsamplepixel", "1"},      {"nloop", "1"},
      {"sensibility", "low"}, {"mode", "globalresetcds"}, {"gain", "1"},
  };
  return values;
}

// The geometry is checked before any state is set. The ranges start as one range over all units,
// so turning cropping on before any ranges are set selects every unit.
CameraModel::CameraModel(const CameraGeometry& cameraGeometry, double framesPerSecond,
                         bool operational)
    : geometry(cameraGeometry) {
  if (const std::string problem = CheckGeometry(geometry); !problem.empty()) {
    throw std::invalid_argument(problem);
  }
  state.operational = operational;
  state.framesPerSecond = framesPerSecond;
  state.columnRanges = {UnitRange{1, geometry.cameraColumns}};
  state.rowRanges = {UnitRange{1, geometry.cameraRows}};
  state.values = DefaultValues();
  UpdateFrameSize();
}

std::vector<int> CameraModel::FrameColumns() const {
  return state.cropping ? SelectedLines(state.columnRanges, geometry.ColumnStep())
                        : std::vector<int>{};
}

std::vector<int> CameraModel::FrameRows() const {
  return state.cropping ? SelectedLines(state.rowRanges, geometry.RowStep()) : std::vector<int>{};
}

// While not cropping, the frame is the detector size even if ranges were set. Example: 640 columns
// in 320 units gives step 2, and columns 1-10 yield detector columns 0 to 19, a width of 20.
void CameraModel::UpdateFrameSize() {
  if (state.cropping) {
    state.frameWidth = static_cast<int>(FrameColumns().size());
    state.frameHeight = static_cast<int>(FrameRows().size());
  } else {
    state.frameWidth = geometry.detectorWidth;
    state.frameHeight = geometry.detectorHeight;
  }
}

// The lines are joined with \r\n, the same separator as kReplyLineEnd.
std::string CameraModel::CroppingAnswer() const {
  return fmt::format("cropping: {}\r\ncolumns: {}\r\nrows: {}", state.cropping ? "on" : "off",
                     FormatRanges(state.columnRanges), FormatRanges(state.rowRanges));
}

// Fixed verbs are tested before the value table, and a verb found in neither gets kUnknownCommand.
CommandResult CameraModel::Execute(std::string_view line) {
  const std::vector<std::string> words = CommandWords(line);
  if (words.empty()) {
    return Answer(kEmptyCommand);
  }
  const std::string& verb = words[0];
  // Reads take an argument (the adapter sends the parameter's current value) and ignore it.
  if (verb == "set") {
    return ExecuteSet(words);
  }
  if (verb == "status") {
    return Answer(state.operational ? "status: operational" : "status: standby");
  }
  if (verb == "fps") {
    return Answer(fmt::format("Frames per second: {:.3f}", state.framesPerSecond));
  }
  if (verb == "cropping") {
    return Answer(CroppingAnswer());
  }
  if (verb == "temperatures") {
    // The sensor is cooled only while the camera is operational.
    return Answer(
        fmt::format("motherboard: 40.12\r\nfrontend: 35.48\r\npowerboard: 38.02\r\nsensor: {}\r\n"
                    "peltier: 21.60\r\nheatsink: 27.35",
                    state.operational ? "-40.03" : "19.87"));
  }
  if (verb == "exec") {
    if (words.size() == 3 && words[1] == "ptvib" && words[2] == "start") {
      state.ptvibRunning = true;
      return Answer("ptvib started");
    }
    if (words.size() == 3 && words[1] == "ptvib" && words[2] == "stop") {
      state.ptvibRunning = false;
      return Answer("ptvib stopped");
    }
    if (words.size() == 2 && words[1] == "redovacuum") {
      return Answer("redovacuum done");
    }
    return Answer(kBadExec);
  }
  // With extra words, continue falls through to the value table, where it can never be stored, so
  // it is answered as unknown.
  if (verb == "continue" && words.size() == 1) {
    ++state.continues;
    return Answer("resumed");
  }
  // Any name stored with set or taken from DefaultValues is read back as "name: value", whatever
  // words follow it.
  if (const auto it = state.values.find(verb); it != state.values.end()) {
    return Answer(fmt::format("{}: {}", it->first, it->second));
  }
  return Answer(kUnknownCommand);
}

CommandResult CameraModel::ExecuteSet(const std::vector<std::string>& words) {
  // Requiring three words here also guarantees that words[2] exists in SetCropping.
  if (words.size() < 3) {
    return Answer(kMissingValue);
  }
  const std::string& name = words[1];
  if (name == "standby") {
    if (words.size() != 3 || (words[2] != "on" && words[2] != "off")) {
      return Answer(kBadStandby);
    }
    state.operational = words[2] == "off";
    return Answer(kOk);
  }
  if (name == "fps") {
    const auto fps = words.size() == 3 ? ParseFramesPerSecond(words[2]) : std::nullopt;
    if (!fps) {
      return Answer(kBadFps);
    }
    state.framesPerSecond = *fps;
    return Answer(kOk);
  }
  if (name == "cropping") {
    return SetCropping(words);
  }
  if (name == "overillumination") {
    if (words.size() != 3 || words[2] != "acknowledge") {
      return Answer(kBadOverillumination);
    }
    ++state.overilluminationAcknowledgements;
    return Answer(kOk);
  }
  // This check comes after the names handled above, so of the reserved names only status,
  // temperatures, exec, continue and set reach it.
  if (kReservedNames.contains(name)) {
    return Answer(kReservedName);
  }
  // Words are rejoined with single blanks, so "set mode a   b" stores "a b". A value holding the
  // prompt would make a later read answer look finished at that point, so it is refused.
  std::string value = Join(words, 2);
  if (value.size() > kMaxValueLength ||
      value.find(kivex::zembo::kCameraPrompt) != std::string::npos) {
    return Answer(kBadValue);
  }
  state.values[name] = std::move(value);
  return Answer(kOk);
}

// croppingChanged is reported for every accepted setting, including off when already off and new
// ranges while cropping is off; Box then plans again and compares the result.
CommandResult CameraModel::SetCropping(const std::vector<std::string>& words) {
  const std::string& what = words[2];
  if (words.size() == 3 && (what == "on" || what == "off")) {
    state.cropping = what == "on";
    UpdateFrameSize();
    return CommandResult{std::string(kOk), true};
  }
  if (words.size() == 4 && (what == "columns" || what == "rows")) {
    const bool columns = what == "columns";
    auto ranges = ParseRanges(words[3], columns ? geometry.cameraColumns : geometry.cameraRows);
    if (!ranges) {
      return Answer(columns ? kBadColumns : kBadRows);
    }
    (columns ? state.columnRanges : state.rowRanges) = std::move(*ranges);
    UpdateFrameSize();
    return CommandResult{std::string(kOk), true};
  }
  return Answer(kBadCropping);
}

}  // namespace zembo::sim
