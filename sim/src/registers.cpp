/*
 * Holds the box's register values and turns them into a stream plan. RegisterFile keeps the latest
 * value for each address, plus a bounded log of writes in arrival order. PlanFromRegisters reads
 * the stream registers and refuses, with a reason, at the first unusable setting. Otherwise it
 * fills a StreamPlan from the registers and the fixed sender settings, and converts the start time
 * from TAI to UTC with the given leap dates.
 */
#include "zembo/sim/registers.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cmath>

#include "kivex/zembo/wire/tsuTime.h"

namespace zembo::sim {

namespace {

// Bounds that keep the conversions to the clock's 64-bit nanoseconds in range.
constexpr double kMaxStreamPeriodSeconds = 86400.0;
// 7e9 POSIX seconds lies inside the roughly 9.2e9 seconds that signed 64-bit nanoseconds can reach
// from 1970; a day of period is far inside too.
constexpr double kLatestStartSeconds = 7.0e9;  // about the year 2191

}  // namespace

void RegisterFile::Write(const kivex::zembo::RegisterWrite& write) {
  values[write.address] = write.value;
  // Once the log holds kMaxLogEntries writes, the oldest is dropped, so it keeps only the most
  // recent writes, while values keeps one entry for each address ever written.
  if (log.size() >= kMaxLogEntries) {
    log.pop_front();
  }
  log.push_back(write);
}

std::uint32_t RegisterFile::Read(std::uint32_t address) const {
  const auto it = values.find(address);
  // An address never written reads as 0, which the plan treats as unset: stream not disabled,
  // timing unit off, destination port unusable.
  return it == values.end() ? 0 : it->second;
}

std::uint64_t RegisterFile::Read64(std::uint32_t lowAddress) const {
  // The high word sits at the next address: low 5 and high 1 give 2^32 + 5.
  return (std::uint64_t{Read(lowAddress + 1)} << 32) | Read(lowAddress);
}

std::vector<kivex::zembo::RegisterWrite> RegisterFile::Log() const {
  return {log.begin(), log.end()};
}

std::string AddressText(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return false;
  }
  return (ntohl(parsed.s_addr) >> 24) == 127;
}

StreamDecision PlanFromRegisters(const RegisterFile& registers, const SenderSettings& settings,
                                 std::span<const double> leapDates) {
  using kivex::zembo::JoinTsuTime;
  using kivex::zembo::TsuTime;
  const auto refuse = [](std::string reason) { return StreamDecision{std::nullopt, reason}; };

  if (registers.Read(reg::kStreamDisable) != 0) {
    return refuse("stream disabled");
  }
  if (registers.Read(reg::kTimingEnable) == 0) {
    return refuse("timing unit disabled");
  }
  const double period = JoinTsuTime(
      TsuTime{registers.Read64(reg::kPeriodSeconds), registers.Read64(reg::kPeriodFraction)});
  // Written as a negated comparison so that a NaN period is refused too.
  if (!(period > 0.0)) {
    return refuse("timing unit period is zero");
  }
  if (period > kMaxStreamPeriodSeconds) {
    return refuse(fmt::format("timing unit period {} s too long", period));
  }
  const std::uint32_t destPort = registers.Read(reg::kDestPort);
  // The destination port must be non-zero and fit in 16 bits; a source port of 0 is let through.
  if (destPort == 0 || destPort > 0xFFFF) {
    return refuse(fmt::format("destination port {} unusable", destPort));
  }
  const std::uint32_t sourcePort = registers.Read(reg::kSourcePort);
  if (sourcePort > 0xFFFF) {
    return refuse(fmt::format("source port {} unusable", sourcePort));
  }
  const std::uint32_t pdus = registers.Read(reg::kPdusPerPacket);
  const std::uint32_t packets = registers.Read(reg::kPacketsPerFrame);
  if (pdus == 0 || packets == 0) {
    return refuse(fmt::format("{} PDUs per packet, {} packets per frame", pdus, packets));
  }

  StreamPlan plan;
  plan.sourceAddress = settings.sourceAddress;
  plan.sourcePort = static_cast<std::uint16_t>(sourcePort);
  plan.destAddress = AddressText(registers.Read(reg::kDestAddress));
  plan.destPort = static_cast<std::uint16_t>(destPort);
  // TTL 0 (never programmed) takes the usual default; the IP header has one byte for it.
  const std::uint32_t ttl = registers.Read(reg::kTtl);
  // A TTL of 300, for example, becomes 255.
  plan.ttl = ttl == 0 ? 64 : static_cast<int>(std::min<std::uint32_t>(ttl, 255));
  plan.topicId = registers.Read(reg::kTopicId);
  plan.appTag = registers.Read(reg::kAppTag);
  plan.bigEndianPixels = registers.Read(reg::kEndianness) != 0;
  plan.sampleType = settings.sampleType;
  plan.detectorWidth = settings.detectorWidth;
  plan.detectorHeight = settings.detectorHeight;
  plan.columns = settings.columns;
  plan.rows = settings.rows;
  plan.pdusPerPacket = pdus;
  plan.packetsPerFrame = packets;
  // Rounded to whole nanoseconds and raised to kMinStreamPeriod, so a tiny but positive period
  // still gives a bounded pacing.
  plan.period =
      std::max(kMinStreamPeriod,
               std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(period * 1e9))));
  const double tai = JoinTsuTime(
      TsuTime{registers.Read64(reg::kStartSeconds), registers.Read64(reg::kStartFraction)});
  // A start of zero, never programmed, leaves plan.start at its default; any positive start is
  // checked against the latest allowed start after conversion.
  if (tai > 0.0) {
    const double utc = kivex::zembo::TaiToUtc(tai, leapDates);
    if (utc > kLatestStartSeconds) {
      return refuse(fmt::format("start time {} s too far ahead", utc));
    }
    plan.start = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(utc)));
  }
  return StreamDecision{std::move(plan), {}};
}

}  // namespace zembo::sim
