// The simulator's device model without sockets: the camera's command interpreter, cropping
// ranges and frame size, the register file and the stream plan it yields, the sensor record and
// zembosim's options.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "hvl/tcr/common/types.h"
#include "kivex/zembo/wire/sensorRecord.h"
#include "kivex/zembo/wire/tsuTime.h"
#include "zembo/sim/camera.h"
#include "zembo/sim/commandLine.h"
#include "zembo/sim/registers.h"
#include "zembo/sim/sampleType.h"

namespace zembo::sim {
namespace {

// Finds "ok" in any case by lowering a copy of the text. Each char goes through unsigned char
// because std::tolower on a negative char value is undefined.
bool HoldsOk(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("ok") != std::string::npos;
}

// One table row: the commands in "before" run on a new camera, then the answer to "command" is
// checked.
struct CommandCase {
  std::vector<std::string> before;  // commands run first
  std::string command;
  bool ok;            // the answer holds "OK" (errors hold no "ok" in any case)
  std::string holds;  // text the answer must hold ("" = nothing required)
  std::string lacks;  // text the answer must not hold
};

TEST(SimCamera, AnswersEachCommandOfItsVocabulary) {
  // The rows pin these rules. "status" ignores extra words. "set fps" accepts 0.1 to 10000
  // inclusive and refuses trailing text and nan, and a refused rate leaves 100. Ranges are checked
  // against the default geometry. Commands are case-sensitive. Querying a name returns its value
  // only once "set" has stored one. "set" with any other name stores the rest of the line, spaces
  // included, while "set status" is refused. A value holding the prompt or 300 digits is refused.
  // "exec" accepts only the start and stop forms shown, and bare "exec" is refused.
  const std::vector<CommandCase> cases = {
      {{}, "status", false, "standby", "operational"},
      {{"set standby off"}, "status", false, "operational", "standby"},
      {{"set standby off"}, "status extra words", false, "status: operational", ""},
      {{"set standby off", "set standby on"}, "status", false, "standby", "operational"},
      {{}, "set standby off", true, "", ""},
      {{}, "set standby maybe", false, "", ""},
      {{}, "set standby", false, "", ""},
      {{}, "fps", false, "Frames per second: 100.000", ""},
      {{"set fps 250.5"}, "fps", false, "Frames per second: 250.500", ""},
      {{}, "set fps 0.1", true, "", ""},
      {{}, "set fps 10000", true, "", ""},
      {{}, "set fps 100.000000", true, "", ""},
      {{}, "set fps 0.05", false, "", ""},
      {{}, "set fps 10000.5", false, "", ""},
      {{}, "set fps fast", false, "", ""},
      {{}, "set fps 100x", false, "", ""},
      {{}, "set fps nan", false, "", ""},
      {{"set fps 0.05"}, "fps", false, "Frames per second: 100.000", ""},
      {{}, "set cropping on", true, "", ""},
      {{}, "set cropping off", true, "", ""},
      {{}, "set cropping columns 1-10,21-30", true, "", ""},
      {{}, "set cropping rows 1-512", true, "", ""},
      {{}, "set cropping columns 1-641", false, "", ""},
      {{}, "set cropping rows 0-4", false, "", ""},
      {{}, "set cropping rows 1-4,", false, "", ""},
      {{}, "set cropping sideways", false, "", ""},
      {{}, "set cropping columns", false, "", ""},
      {{}, "cropping", false, "cropping: off", ""},
      {{"set cropping columns 1-10,21-30", "set cropping on"},
       "cropping",
       false,
       "cropping: on\r\ncolumns: 1-10,21-30\r\nrows: 1-512",
       ""},
      {{}, "temperatures", false, "sensor: ", ""},
      {{}, "exec ptvib start", false, "ptvib", ""},
      {{}, "exec ptvib stop", false, "ptvib", ""},
      {{}, "exec redovacuum", false, "redovacuum", ""},
      {{}, "exec ptvib pause", false, "", ""},
      {{}, "exec", false, "", ""},
      {{}, "set overillumination acknowledge", true, "", ""},
      {{}, "set overillumination later", false, "", ""},
      {{}, "continue", false, "resumed", ""},
      {{}, "nloop", false, "nloop: 1", ""},
      {{}, "nbreadworeset 7", false, "nbreadworeset: 1", ""},
      {{}, "nsamplepixel", false, "nsamplepixel: 1", ""},
      {{}, "sensibility", false, "sensibility: ", ""},
      {{}, "mode", false, "mode: ", ""},
      {{"set nloop 3"}, "nloop", false, "nloop: 3", ""},
      {{}, "set nloop 3", true, "", ""},
      {{"set newname two words"}, "newname", false, "newname: two words", ""},
      {{}, "set nloop", false, "", ""},
      {{}, "set status on", false, "", ""},
      {{}, "set", false, "", ""},
      {{}, "", false, "", ""},
      {{}, "bogus", false, "", ""},
      {{}, "STATUS", false, "", ""},
      {{}, "newname", false, "", ""},
      {{}, "set nloop fli-cli>", false, "", ""},
      {{}, "set nloop " + std::string(300, '9'), false, "", ""},
  };
  // Each row starts from a camera with default geometry, 100 frames per second and false as the
  // third argument, which the next test shows begins in standby.
  for (const auto& c : cases) {
    CameraModel camera(CameraGeometry{}, 100.0, false);
    for (const auto& command : c.before) {
      camera.Execute(command);
    }
    const std::string answer = camera.Execute(c.command).answer;
    SCOPED_TRACE("command '" + c.command + "' answered '" + answer + "'");
    // An answer is never empty and never holds the prompt. The command port appends the prompt
    // itself, as the command-port tests show.
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(answer.find(kivex::zembo::kCameraPrompt), std::string::npos);
    if (c.ok) {
      EXPECT_NE(answer.find("OK"), std::string::npos);
    } else {
      // No answer in this table but a success holds "ok" in any case, so a word such as
      // "token" slipping into an error would show here.
      EXPECT_FALSE(HoldsOk(answer));
    }
    if (!c.holds.empty()) {
      EXPECT_NE(answer.find(c.holds), std::string::npos);
    }
    if (!c.lacks.empty()) {
      EXPECT_EQ(answer.find(c.lacks), std::string::npos);
    }
  }
}

TEST(SimCamera, CommandsChangeItsState) {
  CameraModel camera(CameraGeometry{}, 100.0, false);
  EXPECT_FALSE(camera.State().operational);
  // A new camera's named values equal DefaultValues(), so a query such as "mode" answers before
  // any "set".
  EXPECT_EQ(camera.State().values, CameraModel::DefaultValues());

  camera.Execute("set standby off");
  camera.Execute("set fps 50");
  camera.Execute("exec ptvib start");
  camera.Execute("set overillumination acknowledge");
  camera.Execute("continue");
  // "set mode single" stores its value in the values map, where "mode" is read back below.
  camera.Execute("set mode single");
  EXPECT_TRUE(camera.State().operational);
  EXPECT_DOUBLE_EQ(camera.State().framesPerSecond, 50.0);
  EXPECT_TRUE(camera.State().ptvibRunning);
  EXPECT_EQ(camera.State().overilluminationAcknowledgements, 1);
  EXPECT_EQ(camera.State().continues, 1);
  EXPECT_EQ(camera.State().values.at("mode"), "single");

  // A refused command leaves everything as it was.
  const CameraState before = camera.State();
  // Both commands are refused: a rate of 0 is below the range, and 5-2 runs backwards.
  camera.Execute("set fps 0");
  camera.Execute("set cropping columns 5-2");
  EXPECT_DOUBLE_EQ(camera.State().framesPerSecond, before.framesPerSecond);
  EXPECT_EQ(camera.State().columnRanges, before.columnRanges);

  // Only cropping commands that were accepted report a possible frame change.
  EXPECT_TRUE(camera.Execute("set cropping on").croppingChanged);
  EXPECT_TRUE(camera.Execute("set cropping rows 1-2").croppingChanged);
  EXPECT_FALSE(camera.Execute("set cropping rows 2-1").croppingChanged);
  EXPECT_FALSE(camera.Execute("set fps 20").croppingChanged);
}

// ParseRanges with a limit of 640 accepts only comma-joined "a-b" pairs with 1 <= a <= b <= 640.
// Spaces, signs, empty items and values that overflow are refused. Overlapping or unsorted ranges
// are kept in the order given, and every accepted text formats back to exactly itself.
TEST(SimCamera, ParsesCroppingRanges) {
  struct Case {
    std::string text;
    std::optional<std::vector<UnitRange>> ranges;
  };
  const std::vector<Case> cases = {
      {"1-10", std::vector<UnitRange>{{1, 10}}},
      {"1-10,21-30", std::vector<UnitRange>{{1, 10}, {21, 30}}},
      {"5-5", std::vector<UnitRange>{{5, 5}}},
      {"1-640", std::vector<UnitRange>{{1, 640}}},
      {"30-40,1-35", std::vector<UnitRange>{{30, 40}, {1, 35}}},
      {"", std::nullopt},
      {"0-5", std::nullopt},
      {"5-4", std::nullopt},
      {"1-641", std::nullopt},
      {"1-10,", std::nullopt},
      {",1-10", std::nullopt},
      {"1-10,,20-30", std::nullopt},
      {"1 -10", std::nullopt},
      {"1-10, 20-30", std::nullopt},
      {"a-b", std::nullopt},
      {"5", std::nullopt},
      {"-5", std::nullopt},
      {"1-5-9", std::nullopt},
      {"+1-5", std::nullopt},
      {"1-99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const auto parsed = ParseRanges(c.text, 640);
    EXPECT_EQ(parsed, c.ranges);
    if (parsed) {
      EXPECT_EQ(FormatRanges(*parsed), c.text);
    }
  }
}

TEST(SimCamera, DeliversTheSelectedColumnsAndRowsWhileCropping) {
  struct Case {
    CameraGeometry geometry;
    std::vector<std::string> commands;
    int width;
    int height;
    std::vector<int> firstColumns;  // leading entries of FrameColumns()
  };
  // With the default geometry one unit is one pixel: columns 1-10,21-30 give 20 columns starting
  // at detector column 0. Overlapping rows 1-10,5-20 are counted once, giving rows 1 to 20 and a
  // height of 20. Selections made while cropping is off do not change the frame, and turning
  // cropping off restores the full frame.
  const std::vector<Case> cases = {
      {{}, {}, 640, 512, {}},
      {{}, {"set cropping columns 1-10,21-30"}, 640, 512, {}},  // still off
      {{}, {"set cropping columns 1-10,21-30", "set cropping on"}, 20, 512, {0, 1, 2}},
      {{}, {"set cropping on", "set cropping rows 1-10,5-20"}, 640, 20, {0, 1}},
      {{},
       {"set cropping on", "set cropping columns 21-30,1-10", "set cropping off"},
       640,
       512,
       {}},
      // 20 column units of 32 pixels: units 2-3 are detector columns 32 to 95.
      {{640, 512, 20, 16},
       {"set cropping on", "set cropping columns 2-3", "set cropping rows 16-16"},
       64,
       32,
       {32, 33}},
      // 650 / 20 truncates to 32 pixels per unit: the last 10 columns are never selected.
      {{650, 512, 20, 512}, {"set cropping on", "set cropping columns 1-20"}, 640, 512, {0}},
  };
  for (const auto& c : cases) {
    CameraModel camera(c.geometry, 100.0, true);
    for (const auto& command : c.commands) {
      // Every command must be accepted, or the checks that follow would mean nothing. ASSERT here
      // ends the whole test, not just this case.
      ASSERT_NE(camera.Execute(command).answer.find("OK"), std::string::npos) << command;
    }
    SCOPED_TRACE(c.commands.empty() ? "(none)" : c.commands.back());
    EXPECT_EQ(camera.State().frameWidth, c.width);
    EXPECT_EQ(camera.State().frameHeight, c.height);
    const auto columns = camera.FrameColumns();
    // FrameColumns is empty while cropping is off. While cropping is on it lists one zero-based
    // detector column per frame column, in ascending order, including all 640 when only rows are
    // selected.
    EXPECT_EQ(columns.size(), camera.State().cropping ? static_cast<std::size_t>(c.width) : 0u);
    EXPECT_TRUE(std::is_sorted(columns.begin(), columns.end()));
    ASSERT_GE(columns.size(), c.firstColumns.size());
    EXPECT_TRUE(std::equal(c.firstColumns.begin(), c.firstColumns.end(), columns.begin()));
  }
}

TEST(SimCamera, RejectsGeometryWithoutWholeUnits) {
  // CheckGeometry returns an empty text when the geometry is accepted. A zero size, or more units
  // than pixels (641 over 640), is rejected, while an uneven split such as 650 over 20 is
  // accepted. The constructor throws for zero column units.
  EXPECT_TRUE(CheckGeometry(CameraGeometry{640, 512, 640, 512}).empty());
  EXPECT_FALSE(CheckGeometry(CameraGeometry{0, 512, 640, 512}).empty());
  EXPECT_FALSE(CheckGeometry(CameraGeometry{640, 512, 641, 512}).empty());
  EXPECT_FALSE(CheckGeometry(CameraGeometry{640, 512, 640, 0}).empty());
  EXPECT_THROW(CameraModel(CameraGeometry{640, 512, 0, 512}, 100.0, false), std::invalid_argument);
}

// The registers an adapter writes for a 10 ms period and a 4-packet frame sent to loopback.
RegisterFile ProgrammedRegisters() {
  // Streaming is disabled before the settings are written and enabled again afterwards. The file
  // keeps only the last value, so the result reads as enabled. The two period halves at
  // kPeriodFraction and the next address join into one 64-bit value.
  RegisterFile registers;
  const std::vector<kivex::zembo::RegisterWrite> writes = {
      {reg::kStreamDisable, 1},
      {reg::kDestAddress, 0x7F000001},
      {reg::kDestPort, 40000},
      {reg::kSourcePort, 40001},
      {reg::kTtl, 5},
      {reg::kTopicId, 7},
      {reg::kAppTag, 0xABCD},
      {reg::kEndianness, 1},
      {reg::kPdusPerPacket, 512},
      {reg::kPacketsPerFrame, 4},
      {reg::kStreamDisable, 0},
      {reg::kPeriodFraction, 0x96800000},
      {reg::kPeriodFraction + 1, 0x98},
      {reg::kTimingEnable, 0xFFFFFFFF},
  };
  for (const auto& write : writes) {
    registers.Write(write);
  }
  return registers;
}

TEST(SimStreamPlan, FollowsTheProgrammedRegisters) {
  // The settings supply what the registers do not carry: the source address, sample type, detector
  // size and columns. The empty third argument gives no leap dates.
  SenderSettings settings;
  settings.sourceAddress = "127.0.0.2";
  settings.sampleType = SampleType::Int32;
  settings.detectorWidth = 64;
  settings.detectorHeight = 32;
  settings.columns = {1, 2, 3};
  const StreamDecision decision = PlanFromRegisters(ProgrammedRegisters(), settings, {});
  ASSERT_TRUE(decision.plan) << decision.reason;
  const StreamPlan& plan = *decision.plan;
  EXPECT_EQ(plan.sourceAddress, "127.0.0.2");
  EXPECT_EQ(plan.sourcePort, 40001);
  // The destination comes from register value 0x7F000001 turned into dotted text. Endianness 1
  // gives big-endian pixels, and rows stay empty because the settings left them empty.
  EXPECT_EQ(plan.destAddress, "127.0.0.1");
  EXPECT_EQ(plan.destPort, 40000);
  EXPECT_EQ(plan.ttl, 5);
  EXPECT_EQ(plan.topicId, 7u);
  EXPECT_EQ(plan.appTag, 0xABCDu);
  EXPECT_TRUE(plan.bigEndianPixels);
  EXPECT_EQ(plan.sampleType, SampleType::Int32);
  EXPECT_EQ(plan.detectorWidth, 64);
  EXPECT_EQ(plan.detectorHeight, 32);
  EXPECT_EQ(plan.columns, settings.columns);
  EXPECT_TRUE(plan.rows.empty());
  EXPECT_EQ(plan.pdusPerPacket, 512u);
  EXPECT_EQ(plan.packetsPerFrame, 4u);
  EXPECT_NEAR(static_cast<double>(plan.period.count()), 10e6, 1.0);
  EXPECT_EQ(plan.start, std::chrono::system_clock::time_point{});  // zero start: now
}

TEST(SimStreamPlan, RunsOnlyWhileEveryConditionHolds) {
  struct Case {
    std::string what;
    std::vector<kivex::zembo::RegisterWrite> changes;
  };
  // Each case spoils the working register set in one way, and each refusal must say why. A port of
  // 70000 lies above 65535, and 1 000 000 seconds is about 11.6 days.
  const std::vector<Case> cases = {
      {"stream disabled", {{reg::kStreamDisable, 1}}},
      {"timing unit disabled", {{reg::kTimingEnable, 0}}},
      {"period zero", {{reg::kPeriodFraction, 0}, {reg::kPeriodFraction + 1, 0}}},
      {"period of days", {{reg::kPeriodSeconds, 1'000'000}}},
      {"no destination port", {{reg::kDestPort, 0}}},
      {"destination port too big", {{reg::kDestPort, 70000}}},
      {"no PDUs", {{reg::kPdusPerPacket, 0}}},
      {"no packets", {{reg::kPacketsPerFrame, 0}}},
  };
  for (const auto& c : cases) {
    RegisterFile registers = ProgrammedRegisters();
    for (const auto& change : c.changes) {
      registers.Write(change);
    }
    const StreamDecision decision = PlanFromRegisters(registers, {}, {});
    EXPECT_FALSE(decision.plan) << c.what;
    EXPECT_FALSE(decision.reason.empty()) << c.what;
  }
  RegisterFile registers = ProgrammedRegisters();
  // A TTL of 0 falls back to 64, and endianness 0 gives little-endian pixels. The plan is still
  // made, even with default settings.
  registers.Write({reg::kTtl, 0});
  registers.Write({reg::kEndianness, 0});
  const auto plan = PlanFromRegisters(registers, {}, {}).plan;
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->ttl, 64);
  EXPECT_FALSE(plan->bigEndianPixels);
}

TEST(SimStreamPlan, ConvertsTheTaiStartTimeToUtc) {
  // 27 leap seconds, all long before the start: TAI 1 700 000 037.25 is UTC 1 700 000 000.25.
  const std::vector<double> leapDates(27, 1.0e8);
  RegisterFile registers = ProgrammedRegisters();
  registers.Write({reg::kStartFraction, 0xB2800000});
  registers.Write({reg::kStartFraction + 1, 0x00000EE6});
  registers.Write({reg::kStartSeconds, 0x6553F125});
  registers.Write({reg::kStartSeconds + 1, 0});
  const auto plan = PlanFromRegisters(registers, {}, leapDates).plan;
  ASSERT_TRUE(plan);
  const auto utcNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(plan->start.time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(utcNs), 1'700'000'000.25e9, 1e3);
}

TEST(SimRegisters, HoldWritesAndJoinHalves) {
  RegisterFile registers;
  // Reading an address that was never written gives 0. Read64 takes the low half from the address
  // and the high half from the next one: 0x98 << 32 | 0x96800000. The log counts the repeated
  // write too, and ClearLog keeps the values.
  EXPECT_EQ(registers.Read(0x3015), 0u);
  registers.Write({0x4008, 0x96800000});
  registers.Write({0x4009, 0x98});
  registers.Write({0x4008, 0x96800000});
  EXPECT_EQ(registers.Read64(0x4008), 0x0000009896800000u);
  EXPECT_EQ(registers.Log().size(), 3u);
  registers.ClearLog();
  EXPECT_TRUE(registers.Log().empty());
  EXPECT_EQ(registers.Read(0x4009), 0x98u);

  // 0xC0A80114 is read most significant byte first: C0, A8, 01 and 14 are 192, 168, 1 and 20. Any
  // dotted address in 127/8 counts as loopback, but a host name such as "localhost" does not.
  EXPECT_EQ(AddressText(0xC0A80114), "192.168.1.20");
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.0.9"));
  EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("10.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("localhost"));
}

TEST(SimSensorRecord, HasTheLinesASensorClientParses) {
  EXPECT_EQ(kivex::zembo::FormatSensorRecord("23.46", "41.20"),
            "sht4x-i2c-1-44\nAdapter: i2c adapter\nChip Name: sht4x\n"
            "temp1:        23.46 \xC2\xB0"
            "C\nhumidity1:    41.20 %RH\n");
}

TEST(SimCommandLine, ReadsEveryOption) {
  // No arguments give the defaults.
  const CommandLine defaults = ParseCommandLine({});
  EXPECT_FALSE(defaults.help);
  EXPECT_EQ(defaults.options.commandPort, kDefaultCommandPort);
  EXPECT_EQ(defaults.options.configPort, kDefaultConfigPort);
  EXPECT_EQ(defaults.options.sensorPort, kDefaultSensorPort);

  // Options take their value either as the next argument or after "=". --drop-ack accepts hex with
  // 0x or decimal, and repeated use adds to the set. An --answer key may hold one space, as in
  // "set nloop", and the value starts after the first "=".
  const CommandLine line = ParseCommandLine({"--host",
                                             "127.0.0.3",
                                             "--command-port=0",
                                             "--config-port",
                                             "0",
                                             "--sensor-port",
                                             "7",
                                             "--width",
                                             "320",
                                             "--height",
                                             "256",
                                             "--columns",
                                             "160",
                                             "--rows",
                                             "128",
                                             "--data-type",
                                             "int32",
                                             "--fps",
                                             "25.5",
                                             "--operational",
                                             "--temperature",
                                             "20.5",
                                             "--humidity",
                                             "50",
                                             "--close-after",
                                             "3",
                                             "--silent",
                                             "--prompt-only",
                                             "--split",
                                             "4",
                                             "--byte-by-byte",
                                             "--reply-delay",
                                             "150",
                                             "--oversized-reply",
                                             "--refuse-standby-off",
                                             "--drop-all-acks",
                                             "--drop-ack",
                                             "0x3015",
                                             "--drop-ack=12",
                                             "--wrong-handshake",
                                             "--sensor-silent",
                                             "--sensor-split",
                                             "3",
                                             "--answer",
                                             "set=NOT OK",
                                             "--answer=fps=\\e[2J\\a\\r\\n\\t\\x9b\\\\=",
                                             "--answer",
                                             "set=Error: value not OK",
                                             "--answer",
                                             "set nloop=OK nloop",
                                             "--loss",
                                             "0.1",
                                             "--duplicate",
                                             "0.2",
                                             "--reorder",
                                             "0.3",
                                             "--truncate",
                                             "0.4",
                                             "--seed",
                                             "99"});
  const SimulatorOptions& o = line.options;
  EXPECT_EQ(o.host, "127.0.0.3");
  EXPECT_EQ(o.commandPort, 0);
  EXPECT_EQ(o.configPort, 0);
  EXPECT_EQ(o.sensorPort, 7);
  EXPECT_EQ(o.detectorWidth, 320);
  EXPECT_EQ(o.detectorHeight, 256);
  EXPECT_EQ(o.cameraColumns, 160);
  EXPECT_EQ(o.cameraRows, 128);
  EXPECT_EQ(o.sampleType, SampleType::Int32);
  EXPECT_DOUBLE_EQ(o.framesPerSecond, 25.5);
  EXPECT_TRUE(o.startOperational);
  EXPECT_EQ(o.temperature, "20.5");
  EXPECT_EQ(o.humidity, "50");
  EXPECT_EQ(o.faults.command.closeAfterCommands, 3);
  EXPECT_TRUE(o.faults.command.silent);
  EXPECT_TRUE(o.faults.command.promptOnly);
  EXPECT_EQ(o.faults.command.splitSegments, 4);
  EXPECT_TRUE(o.faults.command.byteByByte);
  EXPECT_EQ(o.faults.command.replyDelay, std::chrono::milliseconds(150));
  EXPECT_TRUE(o.faults.command.oversizedReply);
  EXPECT_TRUE(o.faults.command.refuseStandbyOff);
  EXPECT_TRUE(o.faults.config.dropAllAcks);
  EXPECT_EQ(o.faults.config.dropAckAddresses, (std::set<std::uint32_t>{0x3015, 12}));
  EXPECT_TRUE(o.faults.config.wrongHandshake);
  EXPECT_TRUE(o.faults.sensor.silent);
  EXPECT_EQ(o.faults.sensor.splitSegments, 3);
  // The last answer for a word counts; escapes give control characters.
  EXPECT_EQ(o.faults.command.answers,
            (std::map<std::string, std::string>{{"set", "Error: value not OK"},
                                                {"set nloop", "OK nloop"},
                                                {"fps", "\x1b[2J\a\r\n\t\x9b\\="}}));
  EXPECT_DOUBLE_EQ(o.faults.stream.lossRatio, 0.1);
  EXPECT_DOUBLE_EQ(o.faults.stream.duplicateRatio, 0.2);
  EXPECT_DOUBLE_EQ(o.faults.stream.reorderRatio, 0.3);
  EXPECT_DOUBLE_EQ(o.faults.stream.truncateRatio, 0.4);
  EXPECT_EQ(o.faults.stream.seed, 99u);

  // --help is reported even when it comes after other options.
  EXPECT_TRUE(ParseCommandLine({"--fps", "10", "--help"}).help);
}

TEST(SimCommandLine, RejectsBadOptionsWithOneLine) {
  // Rows cover a missing value, a port above 65535, a non-number, zero or too-large sizes (641
  // columns against the default 640), an out-of-range ratio, a zero split, a negative delay, a
  // host that is not a dotted address, a value given to a flag, bad hex, a positional argument, an
  // --answer without a key or "=", a key with leading, doubled or tab whitespace, and bad escapes.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--command-port"},
      {"--command-port", "70000"},
      {"--width", "wide"},
      {"--width", "0"},
      {"--columns", "641"},
      {"--fps", "0"},
      {"--data-type", "String"},
      {"--data-type", "Pixel"},
      {"--loss", "1.5"},
      {"--split", "0"},
      {"--reply-delay", "-1"},
      {"--host", "local"},
      {"--silent=yes"},
      {"--drop-ack", "0xZZ"},
      {"positional"},
      {"--sensor-split", "0"},
      {"--answer", "set"},
      {"--answer", "=OK"},
      {"--answer", " set=OK"},
      {"--answer", "set  nloop=OK"},
      {"--answer", "set\tnloop=OK"},
      {"--answer", "set=\\q"},
      {"--answer", "set=\\x4"},
      {"--answer", "set=\\xZZ"},
      {"--answer", "set=trailing\\"},
  };
  for (const auto& args : cases) {
    try {
      ParseCommandLine(args);
      // ADD_FAILURE lets the remaining cases run, and the first argument names the case that was
      // wrongly accepted.
      ADD_FAILURE() << "accepted " << args.front();
    } catch (const std::invalid_argument& error) {
      const std::string message = error.what();
      EXPECT_FALSE(message.empty());
      // Each error is a single non-empty line, so it prints as one message.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  EXPECT_NE(Usage().find("5000"), std::string::npos);
}

// Tests and tools that hold the framework's type hand it to the simulator by value, so every
// code must name the same type with the same size on both sides.
TEST(SimSampleType, MatchesTheFrameworkTypesByCodeNameAndSize) {
  namespace hc = hvl::tcr::common;
  for (const hc::DataType type : hc::AllDataTypes()) {
    // A plain cast maps each framework code to a sample type. Both sides must then give the same
    // name and size, and the name must parse back when case is ignored.
    const auto sample = static_cast<SampleType>(type);
    const std::string_view name = hc::DataTypeName(type);
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(SampleTypeName(sample), name);
    EXPECT_EQ(SampleSize(sample), hc::DataTypeSize(type));
    EXPECT_EQ(SampleTypeFromNameIgnoringCase(name), sample);
  }
  EXPECT_EQ(SampleTypeFromNameIgnoringCase("uINT16"), SampleType::UInt16);
  EXPECT_FALSE(SampleTypeFromNameIgnoringCase("UInt12"));
  EXPECT_FALSE(SampleTypeFromNameIgnoringCase(""));
  // Unknown has size 0. Code 3, which the simulator does not name, gives size 0 and an empty name
  // instead of failing.
  EXPECT_EQ(SampleSize(SampleType::Unknown), 0u);
  EXPECT_EQ(SampleSize(static_cast<SampleType>(3)), 0u);
  EXPECT_EQ(SampleTypeName(static_cast<SampleType>(3)), "");
}

}  // namespace
}  // namespace zembo::sim
