#pragma once
// The box's register file and what its contents say the streaming unit should send.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivex/zembo/wire/registerFrame.h"
#include "kivex/zembo/wire/registerMap.h"
#include "zembo/sim/sampleType.h"
#include "zembo/sim/streamGenerator.h"

namespace zembo::sim {

// Registers the simulator honours (unit base + index).
namespace reg = kivex::zembo::reg;

/// The box's registers: every address holds 0 until written.
class RegisterFile {
 public:
  /// Keeps at most this many writes in the log, dropping the oldest.
  static constexpr std::size_t kMaxLogEntries = 1 << 16;

  void Write(const kivex::zembo::RegisterWrite& write);
  std::uint32_t Read(std::uint32_t address) const;
  /// The 64-bit value whose low half is at `lowAddress` and high half at the next address.
  std::uint64_t Read64(std::uint32_t lowAddress) const;
  std::vector<kivex::zembo::RegisterWrite> Log() const;
  void ClearLog() { log.clear(); }

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> values;
  std::deque<kivex::zembo::RegisterWrite> log;
};

/// What the stream needs besides the registers.
struct SenderSettings {
  std::string sourceAddress = "127.0.0.1";
  SampleType sampleType = SampleType::UInt16;
  int detectorWidth = 640;
  int detectorHeight = 512;
  std::vector<int> columns;  // the camera's delivered frame: 0-based, empty = all
  std::vector<int> rows;
};

/// Either the plan to send or why nothing is sent.
struct StreamDecision {
  std::optional<StreamPlan> plan;
  std::string reason;  // set when there is no plan
};

/// Shortest frame period the simulator sends at; a shorter programmed period is raised to it.
inline constexpr std::chrono::nanoseconds kMinStreamPeriod{1000};

/// The stream the registers ask for. It runs while the stream is enabled (0x000C == 0), the
/// timing unit is enabled and its period is positive (at most a day), and the programmed
/// destination port, PDUs per packet and packets per frame are usable. The start time registers
/// hold TAI; `leapDates` (POSIX seconds, ascending) converts them to UTC; zero means "now" (the
/// epoch); a start beyond the clock's range is refused.
StreamDecision PlanFromRegisters(const RegisterFile& registers, const SenderSettings& settings,
                                 std::span<const double> leapDates);

/// Dotted IPv4 text of a register value whose most significant byte comes first.
std::string AddressText(std::uint32_t address);
/// True for a dotted IPv4 address inside 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& address);

}  // namespace zembo::sim
