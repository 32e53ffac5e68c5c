// The box without sockets: command lines and register writes in, the stream it asks for out.
// Until the box had a class of its own, these were reached only through the simulator's ports.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivex/zembo/wire/registerMap.h"
#include "kivex/zembo/wire/tsuTime.h"
#include "zembo/sim/box.h"

namespace zembo::sim {
namespace {

using kivex::zembo::RegisterWrite;

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint32_t kOffLoopback = 0x0A000001;  // 10.0.0.1

// 64 x 32 detector pixels in 32 x 16 camera units: each unit is 2 x 2 pixels.
BoxSettings SmallBox() {
  BoxSettings settings;
  settings.geometry = CameraGeometry{64, 32, 32, 16};
  settings.sourceAddress = "127.0.0.5";
  settings.sampleType = SampleType::Int32;
  return settings;
}

// The adapter's configuration: the stream pass (disable first, enable last), then the timing
// unit's disabling pass and its setting of a 10 ms period.
std::vector<RegisterWrite> ConfigurationPass(std::uint32_t dest,
                                             std::span<const double> leapDates = {},
                                             double startUtc = 0.0) {
  std::vector<RegisterWrite> writes = {
      {reg::kStreamDisable, 1}, {reg::kDestAddress, dest},   {reg::kSourcePort, 0},
      {reg::kDestPort, 40000},  {reg::kTopicId, 7},          {reg::kAppTag, 0xABCD},
      {reg::kEndianness, 0},    {reg::kPdusPerPacket, 1024}, {reg::kPacketsPerFrame, 8},
      {reg::kStreamDisable, 0},
  };
  for (const auto& pass : {kivex::zembo::TsuRegisterWrites(0.0, 0.0, {}),
                           kivex::zembo::TsuRegisterWrites(startUtc, 0.01, leapDates)}) {
    writes.insert(writes.end(), pass.begin(), pass.end());
  }
  return writes;
}

// The verdict after the last of `writes`.
StreamVerdict WriteAll(Box& box, const std::vector<RegisterWrite>& writes) {
  StreamVerdict verdict;
  for (const RegisterWrite& write : writes) {
    verdict = box.Write(write);
  }
  return verdict;
}

Box ConfiguredBox() {
  Box box(SmallBox(), nullptr);
  const StreamVerdict verdict = WriteAll(box, ConfigurationPass(kLoopback));
  EXPECT_TRUE(verdict.plan) << verdict.reason;
  return box;
}

TEST(SimBox, AsksForAStreamOnlyOnceAConfigurationPassIsComplete) {
  Box box(SmallBox(), nullptr);
  const std::vector<RegisterWrite> pass = ConfigurationPass(kLoopback);
  std::optional<StreamPlan> plan;
  for (std::size_t i = 0; i < pass.size(); ++i) {
    const StreamVerdict verdict = box.Write(pass[i]);
    plan = verdict.plan;
    SCOPED_TRACE("write " + std::to_string(i) + " of " + std::to_string(pass.size()));
    // The timing unit's enable is the pass's last write; nothing runs before it.
    EXPECT_EQ(verdict.plan.has_value(), i + 1 == pass.size()) << verdict.reason;
    EXPECT_EQ(verdict.reason.empty(), verdict.plan.has_value());
    EXPECT_FALSE(verdict.newlyRefused);
  }

  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->sourceAddress, "127.0.0.5");
  EXPECT_EQ(plan->sampleType, SampleType::Int32);
  EXPECT_EQ(plan->detectorWidth, 64);
  EXPECT_EQ(plan->detectorHeight, 32);
  EXPECT_TRUE(plan->columns.empty());
  EXPECT_TRUE(plan->rows.empty());
  EXPECT_EQ(plan->destAddress, "127.0.0.1");
  EXPECT_EQ(plan->destPort, 40000);
  EXPECT_EQ(plan->packetsPerFrame, 8u);

  // The next pass stops the stream with its first write and asks for it again with its last.
  const StreamVerdict disabled = box.Write({reg::kStreamDisable, 1});
  EXPECT_FALSE(disabled.plan);
  EXPECT_EQ(disabled.reason, "stream disabled");
  EXPECT_EQ(box.Write({reg::kStreamDisable, 0}).plan, plan);
}

TEST(SimBox, AcceptedCroppingCommandsReshapeThePlannedFrame) {
  struct Case {
    std::vector<std::string> before;
    std::string line;
    bool streamChanges;
    std::vector<int> columns;  // of the plan, when the stream changes
    std::vector<int> rows;
  };
  const std::vector<Case> cases = {
      {{}, "status", false, {}, {}},
      {{}, "set fps 50", false, {}, {}},
      {{}, "set cropping columns 2-3", true, {}, {}},  // ranges only, cropping still off
      {{"set cropping columns 2-3"}, "set cropping on", true, {2, 3, 4, 5}, {}},
      {{"set cropping on"}, "set cropping rows 1-1,16-16", true, {}, {0, 1, 30, 31}},
      // Every unit selected is the uncropped frame: the same plan, not a new one.
      {{}, "set cropping on", true, {}, {}},
      {{"set cropping on"}, "set cropping columns 1-32", true, {}, {}},
      {{"set cropping on", "set cropping rows 1-2"}, "set cropping off", true, {}, {}},
      {{"set cropping on"}, "set cropping rows 0-4", false, {}, {}},
      {{"set cropping on"}, "set cropping columns 1-33", false, {}, {}},
  };
  Box plain(SmallBox(), nullptr);
  const std::optional<StreamPlan> uncropped = WriteAll(plain, ConfigurationPass(kLoopback)).plan;
  ASSERT_TRUE(uncropped);
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.line + "'");
    Box box = ConfiguredBox();
    for (const std::string& line : c.before) {
      box.Execute(line);
    }
    const BoxReply reply = box.Execute(c.line);
    ASSERT_EQ(reply.stream.has_value(), c.streamChanges) << reply.answer;
    if (!reply.stream) {
      continue;
    }
    ASSERT_TRUE(reply.stream->plan) << reply.stream->reason;
    StreamPlan expected = *uncropped;
    expected.columns = c.columns;
    expected.rows = c.rows;
    EXPECT_EQ(*reply.stream->plan, expected);
  }
}

TEST(SimBox, RefusesToLeaveLoopbackAndReportsEachRefusedPlanOnce) {
  struct Step {
    RegisterWrite write;
    bool plan;
    bool newlyRefused;
  };
  const std::vector<Step> steps = {
      {{reg::kTopicId, 7}, false, false},  // the plan refused at the end of the pass
      {{reg::kTopicId, 8}, false, true},   // another plan, also off loopback
      {{reg::kDestAddress, kLoopback}, true, false},
      {{reg::kDestAddress, kOffLoopback}, false, false},  // the plan refused last, again
      {{reg::kDestAddress, 0x7F102030}, true, false},     // anywhere in 127.0.0.0/8
  };
  Box box(SmallBox(), nullptr);
  const StreamVerdict first = WriteAll(box, ConfigurationPass(kOffLoopback));
  EXPECT_FALSE(first.plan);
  EXPECT_EQ(first.reason, "destination not on loopback");
  ASSERT_TRUE(first.newlyRefused);
  EXPECT_EQ(first.newlyRefused->destAddress, "10.0.0.1");
  EXPECT_EQ(first.newlyRefused->destPort, 40000);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const StreamVerdict verdict = box.Write(steps[i].write);
    EXPECT_EQ(verdict.plan.has_value(), steps[i].plan) << verdict.reason;
    EXPECT_EQ(verdict.newlyRefused.has_value(), steps[i].newlyRefused);
  }
}

TEST(SimBox, ReadsLeapSecondsOnlyForAProgrammedStartTime) {
  // 27 leap seconds, all long before the start: TAI - UTC = 37 s.
  const std::vector<double> leapDates(27, 1.0e8);
  int asked = 0;
  Box box(SmallBox(), [&]() -> std::span<const double> {
    ++asked;
    return leapDates;
  });
  const std::optional<StreamPlan> now = WriteAll(box, ConfigurationPass(kLoopback)).plan;
  ASSERT_TRUE(now);
  EXPECT_EQ(now->start, std::chrono::system_clock::time_point{});
  EXPECT_EQ(asked, 0);

  const double startUtc = 1'700'000'000.25;
  const std::optional<StreamPlan> later =
      WriteAll(box, ConfigurationPass(kLoopback, leapDates, startUtc)).plan;
  ASSERT_TRUE(later);
  EXPECT_GT(asked, 0);
  const auto startNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(later->start.time_since_epoch());
  EXPECT_NEAR(static_cast<double>(startNs.count()), startUtc * 1e9, 1e3);
}

}  // namespace
}  // namespace zembo::sim
