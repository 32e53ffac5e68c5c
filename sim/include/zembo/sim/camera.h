#pragma once
// The simulated camera behind the box's command port: its state and its command interpreter.
// No sockets here; the network front end hands each received line to CameraModel::Execute.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivex/zembo/wire/commandProtocol.h"

namespace zembo::sim {

/// Separates the answer text from the prompt.
inline constexpr std::string_view kReplyLineEnd = "\r\n";

/// Frame rates the camera accepts with "set fps".
inline constexpr double kMinFramesPerSecond = 0.1;
inline constexpr double kMaxFramesPerSecond = 10000.0;

/// One cropping range in camera units, 1-based, both ends inclusive.
struct UnitRange {
  int first = 0;
  int last = 0;
  friend bool operator==(const UnitRange&, const UnitRange&) = default;
};

/// Ranges "a-b" joined by "," (no blanks, no leading or trailing separator), each with
/// 1 <= a <= b <= units. nullopt when the text breaks any of these rules.
std::optional<std::vector<UnitRange>> ParseRanges(std::string_view text, int units);
/// The inverse of ParseRanges: "1-10,21-30".
std::string FormatRanges(const std::vector<UnitRange>& ranges);
/// Detector lines (0-based, ascending, each once) covered by `ranges` with `step` detector
/// lines per camera unit.
std::vector<int> SelectedLines(const std::vector<UnitRange>& ranges, int step);

/// Detector size and the camera's cropping units across it.
struct CameraGeometry {
  int detectorWidth = 640;
  int detectorHeight = 512;
  int cameraColumns = 640;
  int cameraRows = 512;
  /// Detector pixels per camera unit, truncating.
  int ColumnStep() const { return cameraColumns > 0 ? detectorWidth / cameraColumns : 0; }
  int RowStep() const { return cameraRows > 0 ? detectorHeight / cameraRows : 0; }
};

/// "" when the geometry is usable (positive sizes, at least one detector line per unit),
/// otherwise what is wrong with it.
std::string CheckGeometry(const CameraGeometry& geometry);

/// A snapshot of what the camera is doing.
struct CameraState {
  bool operational = false;  // false: standby
  double framesPerSecond = 100.0;
  bool cropping = false;
  std::vector<UnitRange> columnRanges;        // as last set; the full width until then
  std::vector<UnitRange> rowRanges;           // as last set; the full height until then
  int frameWidth = 0;                         // pixels the camera delivers across
  int frameHeight = 0;                        // and down
  std::map<std::string, std::string> values;  // named camera parameters
  bool ptvibRunning = false;
  int overilluminationAcknowledgements = 0;
  int continues = 0;
};

/// The answer to one command line, without the line end and prompt the front end adds.
struct CommandResult {
  std::string answer;
  bool croppingChanged = false;  // the delivered frame may have changed
};

/// Splits a command line into words at blanks and tabs; runs of them count once.
std::vector<std::string> CommandWords(std::string_view line);

/// The camera's state machine and command vocabulary. Not thread-safe: the front end locks.
class CameraModel {
 public:
  /// `geometry` must pass CheckGeometry (std::invalid_argument otherwise).
  CameraModel(const CameraGeometry& cameraGeometry, double framesPerSecond, bool operational);

  /// Interprets one command line (no line feed) and answers it.
  CommandResult Execute(std::string_view line);

  const CameraState& State() const { return state; }
  const CameraGeometry& Geometry() const { return geometry; }
  /// Detector columns and rows of the delivered frame, 0-based; empty while not cropping.
  std::vector<int> FrameColumns() const;
  std::vector<int> FrameRows() const;

  /// The initial table of named camera parameters.
  static const std::map<std::string, std::string>& DefaultValues();

 private:
  CommandResult ExecuteSet(const std::vector<std::string>& words);
  CommandResult SetCropping(const std::vector<std::string>& words);
  std::string CroppingAnswer() const;
  void UpdateFrameSize();

  CameraGeometry geometry;
  CameraState state;
};

}  // namespace zembo::sim
