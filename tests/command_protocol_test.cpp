// Text rules of the command channel and the time arithmetic of the timing unit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivex/zembo/wire/commandProtocol.h"
#include "kivex/zembo/wire/numberText.h"
#include "kivex/zembo/wire/packetGeometry.h"
#include "kivex/zembo/wire/registerFrame.h"
#include "kivex/zembo/wire/tsuTime.h"

namespace kivex::zembo {
namespace {

// The cases show the value is everything after the first colon, trimmed of spaces, tabs, vertical
// tabs, form feeds, carriage returns and newlines at both ends; "a:b:c" keeps "b:c", and a reply
// with no colon comes back as it is.
TEST(CommandProtocol, ExtractValue) {
  struct Case {
    std::string reply;
    std::string value;
  };
  const Case cases[] = {
      {"fps: 100.000\r\n", "100.000"}, {"a:b:c", "b:c"}, {":", ""},
      {"ready \n", "ready \n"},  // no colon: unchanged, not trimmed
      {"  temp :  25.5  ", "25.5"},    {"", ""},         {"x:\t\v\f\r\n y \r\n", "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractValue(c.reply), c.value) << c.reply;
  }
}

// A reply is complete only when the first "fli-cli>" starts after the first byte; a prompt at the
// start means nothing came before it, so "fli-cli>" alone and "fli-cli>more text fli-cli>" stay
// incomplete.
TEST(CommandProtocol, ReplyCompleteOnlyWithPromptAfterTheFirstByte) {
  EXPECT_TRUE(ReplyComplete("OK\r\nfli-cli>"));
  EXPECT_TRUE(ReplyComplete("xfli-cli>fli-cli>"));
  EXPECT_FALSE(ReplyComplete("fli-cli>"));
  EXPECT_FALSE(ReplyComplete("fli-cli>more text fli-cli>"));  // the first occurrence decides
  EXPECT_FALSE(ReplyComplete("OK\r\nfli-cli"));
  EXPECT_FALSE(ReplyComplete(""));
}

// Only the first prompt's eight characters go, and the text on both sides is kept, so "a fli-cli>
// b" leaves two spaces and a second prompt survives.
TEST(CommandProtocol, RemovePromptTakesOnlyItsEightCharacters) {
  EXPECT_EQ(RemovePrompt("OK\r\nfli-cli>"), "OK\r\n");
  EXPECT_EQ(RemovePrompt("a fli-cli> b"), "a  b");
  EXPECT_EQ(RemovePrompt("fli-cli>fli-cli>"), "fli-cli>");
  EXPECT_EQ(RemovePrompt("no prompt"), "no prompt");
}

// "set " needs its space and lower case, so "setup" and "Set fps 1" are not set commands; "OK" is
// looked for case-sensitively anywhere in the reply, and a command line is the text plus one "\n".
TEST(CommandProtocol, CommandClassification) {
  EXPECT_TRUE(IsSetCommand("set standby off"));
  EXPECT_FALSE(IsSetCommand("setup"));
  EXPECT_FALSE(IsSetCommand("status"));
  EXPECT_FALSE(IsSetCommand("Set fps 1"));
  EXPECT_TRUE(ReplyIsOk("xxOKxx"));
  EXPECT_FALSE(ReplyIsOk("ok"));
  EXPECT_TRUE(HasLineBreak("100\nset standby on"));
  EXPECT_TRUE(HasLineBreak("a\rb"));
  EXPECT_FALSE(HasLineBreak("set fps 100.000000"));
  EXPECT_EQ(EscapeLineBreaks("a\nb\rc"), "a\\nb\\rc");
  EXPECT_EQ(FormCommandLine("status"), "status\n");
}

// Going by the table, error words match case-insensitively and only as whole words ("ErrorCode",
// "failedx" and "Errors" do not count, while '_' ends a word); a set is confirmed by a
// case-sensitive "OK" with no error reported; a refusal is a reply whose first word, after leading
// spaces, is "error".
TEST(CommandProtocol, RepliesThatReportAnError) {
  const struct {
    const char* reply;
    bool reportsError;  // ReplyReportsError
    bool confirmsSet;   // SetReplyConfirms
    bool refusal;       // ReplyIsRefusal
  } cases[] = {
      {"OK\r\n", false, true, false},
      {"OK: fps set to 100", false, true, false},
      {"NOT OK", true, false, false},
      {"not   ok", true, false, false},
      {"Not\r\nOK", true, false, false},
      {"Error: value not OK", true, false, true},
      {"error", true, false, true},
      {"  ERROR 12", true, false, true},
      {"Error: unrecognised command", true, false, true},
      {"OK (invalid range ignored)", true, false, false},
      {"FAILED OK", true, false, false},
      {"OK, unknown mode", true, false, false},
      {"refused: OK is not enough", true, false, false},
      {"OK_failure", true, false, false},  // '_' ends a word
      {"OK ErrorCode=0", false, true, false},
      {"OK nothing failedx", false, true, false},
      {"OKAY", false, true, false},  // holds "OK": the old rule stands
      {"ok", false, false, false},
      {"mode: unknown", true, false, false},
      {"-5 error", true, false, false},
      {"Errors: 0", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(ReplyReportsError(c.reply), c.reportsError);
    EXPECT_EQ(SetReplyConfirms(c.reply), c.confirmsSet);
    EXPECT_EQ(ReplyIsRefusal(c.reply), c.refusal);
  }
}

// The frame is twenty bytes, five big-endian 32-bit words: 1, the address, 1, 1, then the value;
// here 0x4004 lands in bytes 6 and 7 and 0xB2800000 in the last four.
TEST(RegisterFrame, EncodesFiveBigEndianWords) {
  const RegisterFrame frame = EncodeRegisterWrite(0x4004, 0xB2800000);
  const RegisterFrame expected = {0, 0, 0, 1, 0, 0, 0x40, 0x04, 0, 0,
                                  0, 1, 0, 0, 0, 1, 0xB2, 0x80, 0, 0};
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(DecodeRegisterWrite(frame), (RegisterWrite{0x4004, 0xB2800000}));
  RegisterFrame broken = frame;
  // Changing the first word from 1 to 2 makes decoding give nothing.
  broken[3] = 2;
  EXPECT_FALSE(DecodeRegisterWrite(broken).has_value());
}

// The fraction counts 65536e9 units per second: 0.5 gives 32768000000000 and 0.01 gives
// 655360000000; negative and NaN times give zero.
TEST(TsuTime, SplitsSecondsAndFraction) {
  struct Case {
    double time;
    std::uint64_t seconds;
    std::uint64_t fraction;
  };
  const Case cases[] = {
      {0.0, 0, 0},
      {2.0, 2, 0},
      {0.5, 0, 32768000000000},
      {0.01, 0, 655360000000},
      {1700000037.25, 1700000037, 16384000000000},
      {-3.0, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
  };
  for (const auto& c : cases) {
    const TsuTime t = SplitTsuTime(c.time);
    EXPECT_EQ(t.seconds, c.seconds) << c.time;
    EXPECT_EQ(t.fraction, c.fraction) << c.time;
  }
  // A time past the 64-bit range stops at 18446744073709549568, the largest double below 2^64,
  // rather than wrapping.
  EXPECT_EQ(SplitTsuTime(1e30).seconds, 18446744073709549568ull);
}

std::vector<double> LeapList(int entries) {
  // Entries one day apart, all long before the worked example's start time.
  std::vector<double> dates;
  for (int i = 0; i < entries; ++i) {
    dates.push_back(78796800.0 + i * 86400.0);
  }
  return dates;
}

TEST(TsuTime, WorkedExampleRegisters) {
  const auto leaps = LeapList(27);
  const auto writes = TsuRegisterWrites(1700000000.25, 0.01, leaps);
  const std::array<RegisterWrite, 9> expected{{
      {0x4004, 0xB2800000},
      {0x4005, 0x00000EE6},
      {0x4006, 0x6553F125},
      {0x4007, 0},
      {0x4008, 0x96800000},
      {0x4009, 0x00000098},
      {0x400A, 0},
      {0x400B, 0},
      {0x400C, 0xFFFFFFFF},
  }};
  EXPECT_EQ(writes, expected);
}

TEST(TsuTime, LeapSecondOnItsDateCounts) {
  // A leap date counts from that date on, so 200.0 counts two; TAI is UTC plus 10 plus the count,
  // so 200.0 becomes 212.0.
  const std::vector<double> leaps = {100.0, 200.0, 300.0};
  EXPECT_EQ(CountLeapSeconds(99.9, leaps), 0);
  EXPECT_EQ(CountLeapSeconds(200.0, leaps), 2);
  EXPECT_EQ(CountLeapSeconds(1e9, leaps), 3);
  EXPECT_DOUBLE_EQ(UtcToTai(200.0, leaps), 212.0);
  EXPECT_DOUBLE_EQ(TaiToUtc(UtcToTai(250.0, leaps), leaps), 250.0);
}

TEST(TsuTime, DisabledUnitWritesZeros) {
  for (const auto& w : TsuRegisterWrites(0.0, 0.0, {})) {
    EXPECT_EQ(w.value, 0u) << std::hex << w.address;
  }
  // A period of -1.0 also clears the last register, while the others may hold the start time.
  EXPECT_EQ(TsuRegisterWrites(1700000000.0, -1.0, {}).back().value, 0u);
}

TEST(TsuTime, SystemDatabaseGivesThirtySevenSecondsIn2026) {
  const double june2026 = 1781049600.0;  // 2026-06-10T00:00:00Z
  EXPECT_EQ(UtcToTai(june2026, SystemLeapSecondDates()) - june2026, 37.0);
}

// The fallback for a machine without the database must give the same times as the database.
TEST(TsuTime, BuiltInLeapSecondsAgreeWithTheSystemDatabase) {
  // The built-in list must be a prefix of the system list and give the same TAI at each sample
  // time, including one second before the first date and the first date itself.
  const std::span<const double> builtIn = BuiltInLeapSecondDates();
  const std::vector<double>& system = SystemLeapSecondDates();
  ASSERT_GE(system.size(), builtIn.size());
  EXPECT_TRUE(std::equal(builtIn.begin(), builtIn.end(), system.begin()));
  for (const double utc : {78796799.0, 78796800.0, 915148800.0, 1483228799.0, 1781049600.0}) {
    EXPECT_EQ(UtcToTai(utc, builtIn), UtcToTai(utc, system)) << std::fixed << utc;
  }
  EXPECT_EQ(UtcToTai(1781049600.0, builtIn) - 1781049600.0, 37.0);
  std::string why = "untouched";
  // When the system list is there, the same number of dates comes back and the reason text is left
  // as it was.
  EXPECT_EQ(LeapSecondDatesOrBuiltIn(&why).size(), system.size());
  EXPECT_EQ(why, "untouched");
}

TEST(StreamGeometry, PacketSizing) {
  struct Case {
    const char* name;
    std::int64_t width, height, bytes, mtu;
    std::int64_t payload, pdus, packets;
  };
  const Case cases[] = {
      {"640x512 UInt16, MTU 9000", 640, 512, 2, 9000, 8192, 4096, 80},
      {"640x512 UInt16, MTU 1500", 640, 512, 2, 1500, 1280, 640, 512},
      {"32x4 UInt16 fits one packet", 32, 4, 2, 1500, 256, 128, 1},
      // The payload stays a whole number of samples: 8 x 713 samples = 2^3 x 23 x 31.
      {"8x713 UInt16, MTU 1500", 8, 713, 2, 1500, 496, 248, 23},
      {"prime byte count, 1 byte each", 1, 1427, 1, 1500, 1, 1, 1427},
      {"one row of Double", 1000, 1, 8, 1500, 1000, 125, 8},
  };
  for (const auto& c : cases) {
    // The room per packet is the MTU less 78 bytes; the cases fit a payload that is the largest
    // whole number of samples dividing the frame and fitting that room, e.g. 8x713 UInt16 is 11408
    // bytes and room 1422, giving 496 bytes (248 samples) in 23 packets.
    const auto g = ComputePacketGeometry(c.width * c.height, c.bytes, c.mtu - 78);
    EXPECT_EQ(g.payloadBytes, c.payload) << c.name;
    EXPECT_EQ(g.pdusPerPacket, c.pdus) << c.name;
    EXPECT_EQ(g.packetsPerFrame, c.packets) << c.name;
    // Whatever the sizes, the packets carry exactly the frame's bytes, with no padding.
    EXPECT_EQ(g.payloadBytes * g.packetsPerFrame, c.width * c.height * c.bytes) << c.name;
  }
}

// Numbers a person types: whole, decimal and finite, or nothing.
TEST(NumberText, DecimalNumbersWholeOrRefused) {
  // Only the whole text counts: surrounding spaces, units, commas, hex, a second sign, inf, nan,
  // an overflowing 1e400 and non-ASCII digits all give nothing.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0.25", 0.25}, {"10", 10.0},      {"+2", 2.0},      {"-3.5", -3.5}, {".5", 0.5},
      {"5.", 5.0},    {"1e-3", 0.001},   {"2.5E2", 250.0}, {"10ms", {}},   {"1,5", {}},
      {"0x10", {}},   {"0X1p3", {}},     {"", {}},         {" 1", {}},     {"1 ", {}},
      {"+", {}},      {"-", {}},         {".", {}},        {"+-1", {}},    {"++1", {}},
      {"inf", {}},    {"-infinity", {}}, {"nan", {}},      {"1e400", {}},  {"1e", {}},
      {"1.2.3", {}},  {"١", {}},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(ParseDecimalNumber(text), value) << '"' << text << '"';
  }
}

// Values must fit in 32 signed bits, so 2147483648 is refused while -2147483648 is kept; leading
// zeros are read as decimal, and decimals, exponents and hex are refused.
TEST(NumberText, WholeNumbersWholeOrRefused) {
  const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
      {"64", 64},
      {"+3", 3},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", {}},
      {"64px", {}},
      {"63.9", {}},
      {"1e2", {}},
      {"0x40", {}},
      {"", {}},
      {" 64", {}},
      {"64 ", {}},
      {"+", {}},
      {"+-3", {}},
      {"--3", {}},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(ParseWholeNumber(text), value) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace kivex::zembo
