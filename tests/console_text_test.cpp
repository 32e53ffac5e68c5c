// The console's text handling from tables: options, words, command lists, assignments, frame
// counts, whole command lines, scripts, series names and the lines it prints; and the pixel
// arithmetic behind the centroid and the quick-look.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "console/console.h"
#include "console/consoleText.h"
#include "hvl/tcr/common/exception.h"
#include "plugins/frameMath.h"

namespace hc = hvl::tcr::common;
namespace con = zembo::console;

namespace {

using Words = std::vector<std::string>;

// Options are parsed from the arguments after the program name. Errors are std::invalid_argument
// with exactly these texts, -c may repeat with each text kept in order, and -c excludes --script.
TEST(ConsoleOptions, Table) {
  struct Case {
    Words args;
    std::string error;  // "" = accepted
    std::string config;
    Words commands;
    std::string script;
  };
  const Case cases[] = {
      {{"--config", "a.yaml"}, "", "a.yaml", {}, ""},
      {{"--config", "a.yaml", "-c", "connect; status", "-c", "quit"},
       "",
       "a.yaml",
       {"connect; status", "quit"},
       ""},
      {{"--script", "demo.zcl", "--config", "a.yaml"}, "", "a.yaml", {}, "demo.zcl"},
      {{"--config"}, "option --config needs a value", "", {}, ""},
      {{"--config", "a", "-c"}, "option -c needs a value", "", {}, ""},
      {{"--script"}, "option --script needs a value", "", {}, ""},
      {{"--frobnicate"}, "unknown argument '--frobnicate'", "", {}, ""},
      {{"--config", "a", "-c", "status", "--script", "s"},
       "use either -c or --script, not both",
       "",
       {},
       ""},
  };
  for (const auto& c : cases) {
    // The trace prints the argument list of the failing case.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    if (!c.error.empty()) {
      try {
        con::ParseOptions(c.args);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.error);
      }
      continue;
    }
    const auto options = con::ParseOptions(c.args);
    EXPECT_EQ(options.configFile, c.config);
    EXPECT_EQ(options.commandTexts, c.commands);
    EXPECT_EQ(options.scriptFile, c.script);
    EXPECT_FALSE(options.help);
  }
  // -h alone sets help.
  EXPECT_TRUE(con::ParseOptions({"-h"}).help);
}

// Words are separated by blanks and tabs. Double or single quotes group text and are removed, and
// inside single quotes a double quote is an ordinary character. "" gives an empty word, and a
// quoted part touching other text joins it into one word, as in k="1 2"x. Outside quotes, # starts
// a comment, and an unclosed quote throws.
TEST(ConsoleWords, SplitQuotesAndComments) {
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"grab 10", {"grab", "10"}},
      {"  read\tnloop  ", {"read", "nloop"}},
      {"write mode \"global reset\"", {"write", "mode", "global reset"}},
      {"write x 'a \"b\"'", {"write", "x", "a \"b\""}},
      {"write x \"\"", {"write", "x", ""}},
      {"setup k=\"1 2\"x", {"setup", "k=1 2x"}},
      {"status # the comment", {"status"}},
      {"write x \"a # b\"", {"write", "x", "a # b"}},
      {"# only a comment", {}},
  };
  for (const auto& [line, words] : cases) {
    EXPECT_EQ(con::SplitWords(line), words) << line;
  }
  EXPECT_THROW(con::SplitWords("write x \"open"), std::invalid_argument);
  EXPECT_THROW(con::SplitWords("write x 'open"), std::invalid_argument);
}

// Commands are split at semicolons and newlines outside quotes, then trimmed, with empty commands
// dropped. Quotes stay in each command's text for the later SplitWords.
TEST(ConsoleWords, CommandLists) {
  const std::pair<std::string, Words> cases[] = {
      {"connect; status", {"connect", "status"}},
      {" connect ;; ; status ;", {"connect", "status"}},
      {"write x \"a;b\"; status", {"write x \"a;b\"", "status"}},
      {"connect\nstatus", {"connect", "status"}},
      {"", {}},
  };
  for (const auto& [text, commands] : cases) {
    EXPECT_EQ(con::SplitCommandList(text), commands) << text;
  }
}

// An assignment splits at its first =, needs a non-empty key and may have an empty value. A frame
// count must be plain decimal digits in 1..1000000, so a sign, exponent, space, trailing text,
// zero and overflow are all refused.
TEST(ConsoleWords, AssignmentsAndCounts) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(con::ParseAssignment("dcs.expo.win_width=128"), (Pair{"dcs.expo.win_width", "128"}));
  EXPECT_EQ(con::ParseAssignment("k="), (Pair{"k", ""}));
  EXPECT_EQ(con::ParseAssignment("k=a=b"), (Pair{"k", "a=b"}));
  for (const char* bad : {"k", "=1", ""}) {
    EXPECT_THROW(con::ParseAssignment(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(con::ParseFrameCount("1"), 1);
  EXPECT_EQ(con::ParseFrameCount("100"), 100);
  EXPECT_EQ(con::ParseFrameCount("1000000"), 1000000);
  for (const char* bad : {"0", "-1", "+5", "1e3", "10x", "", " 5", "1000001", "99999999999999"}) {
    EXPECT_THROW(con::ParseFrameCount(bad), std::invalid_argument) << bad;
  }
}

// ParseCommand reports mistakes in result.error instead of throwing and suggests a near command
// name. The kind is checked only for accepted lines.
TEST(ConsoleCommand, ParsesEveryCommandAndRejectsMistakes) {
  struct Case {
    std::string line;
    con::CommandKind kind;
    std::string error;  // part of the error; "" = accepted
  };
  using K = con::CommandKind;
  const Case cases[] = {
      {"help", K::Help, ""},
      {"help grab", K::Help, ""},
      {"help frob", K::Help, "help: no command 'frob'"},
      {"connect", K::Connect, ""},
      {"connect now", K::Connect, "usage: connect"},
      {"disconnect", K::Disconnect, ""},
      {"status", K::Status, ""},
      {"read nloop", K::Read, ""},
      {"read temperatures x", K::Read, ""},
      {"read", K::Read, "usage: read NAME [ARGUMENT]"},
      {"read a b c", K::Read, "usage: read"},
      {"write dcs.expo.time 0.01", K::Write, ""},
      {"write mode global reset", K::Write, ""},
      {"write nloop", K::Write, "usage: write NAME VALUE"},
      {"setup dcs.expo.win_width=10 dcs.expo.win_height=20", K::Setup, ""},
      {"setup", K::Setup, "usage: setup"},
      {"setup width 10", K::Setup, "setup: 'width' is not KEY=VALUE"},
      {"start", K::Start, ""},
      {"stop", K::Stop, ""},
      {"grab 100", K::Grab, ""},
      {"grab", K::Grab, "usage: grab N"},
      {"grab many", K::Grab, "grab: 'many' is not a number of frames"},
      {"exec exec ptvib start", K::Exec, ""},
      {"exec", K::Exec, "usage: exec"},
      {"quit", K::Quit, ""},
      {"exit", K::Quit, ""},
      {"grabb 3", K::Help, "unknown command 'grabb'; did you mean grab?"},
      {"stauts", K::Help, "did you mean status?"},
      {"frobnicate", K::Help, "unknown command 'frobnicate' (try help)"},
      {"write x \"y", K::Help, "quote \" is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto result = con::ParseCommand(c.line);
    if (!c.error.empty()) {
      EXPECT_FALSE(result.Ok());
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
      continue;
    }
    ASSERT_TRUE(result.Ok()) << result.error;
    ASSERT_TRUE(result.command);
    EXPECT_EQ(result.command->kind, c.kind);
  }
  // A comment-only line is accepted and yields no command.
  EXPECT_FALSE(con::ParseCommand("  # nothing").command);
  EXPECT_TRUE(con::ParseCommand("  # nothing").Ok());

  // Each assignment splits at its first =, so b=x=2 gives the value x=2.
  const auto setup = *con::ParseCommand("setup a=1 b=x=2").command;
  EXPECT_EQ(setup.assignments,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x=2"}}));
  EXPECT_EQ(con::ParseCommand("grab 25").command->count, 25);
  // Index 0 of Rest is the first argument after the command name, and the words from index 1 on
  // are joined with single spaces, so the double space collapses.
  EXPECT_EQ(con::ParseCommand("write mode global  reset").command->Rest(1), "global reset");
}

// NearestName returns the known name one or two letters off, the word itself when it is known, and
// "" when nothing is close, the word is empty or the list is empty.
TEST(ConsoleSetupKeys, NearestName) {
  const Words names = {"dcs.expo.win_width", "dcs.expo.time", "connect", "stream.port", "port"};
  const std::pair<std::string, std::string> cases[] = {
      {"dcs.expo.win_width", "dcs.expo.win_width"},  // itself
      {"dcs.expo.win_widht", "dcs.expo.win_width"},  // two letters swapped
      {"dcs.expo.tme", "dcs.expo.time"},             // one left out
      {"conect", "connect"},
      {"prot", "port"},
      {"xyz", ""},  // three edits from anything: no guess
      {"", ""},
      {"dcs.expo.something.else", ""},
  };
  for (const auto& [word, nearest] : cases) {
    EXPECT_EQ(con::NearestName(word, names), nearest) << word;
  }
  EXPECT_EQ(con::NearestName("port", {}), "");
}

TEST(ConsoleSetupKeys, WindowLookalikesAreRefusedOthersWarned) {
  using Kind = con::SetupKeyVerdict::Kind;
  const Words known = con::KnownSetupKeys({"dcs.cred.sensibility", "mykey"});
  struct Case {
    const char* key;
    Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"dcs.expo.win_width", Kind::Known, ""},
      {"dcs.expo.win_start_x5", Kind::Known, ""},
      {"dcs.expo.win_height0", Kind::Known, ""},
      {"dcs.expo.time", Kind::Known, ""},
      {"dcs.cred.cropping", Kind::Known, ""},
      {"mykey", Kind::Known, ""},
      {"dcs.expo.win_widht", Kind::Refused,
       "unknown key dcs.expo.win_widht: did you mean dcs.expo.win_width?"},
      {"dcs.expo.win_width6", Kind::Refused,
       "unknown key dcs.expo.win_width6: did you mean dcs.expo.win_width?"},
      {"dcs.expo.win_width12", Kind::Refused,
       "unknown key dcs.expo.win_width12: did you mean dcs.expo.win_width1?"},
      {"dcs.expo.win_start_z", Kind::Refused,
       "unknown key dcs.expo.win_start_z: did you mean dcs.expo.win_start_x?"},
      {"dcs.expo.win_", Kind::Refused, "unknown key dcs.expo.win_"},
      {"dcs.expo.tme", Kind::Unknown, "unknown key dcs.expo.tme: did you mean dcs.expo.time?"},
      {"mykye", Kind::Unknown, "unknown key mykye: did you mean mykey?"},
      {"nloop", Kind::Unknown, "unknown key nloop"},
  };
  for (const auto& c : cases) {
    const auto verdict = con::CheckSetupKey(c.key, known);
    EXPECT_EQ(verdict.kind, c.kind) << c.key;
    EXPECT_EQ(verdict.message, c.message) << c.key;
  }
}

// ScriptLines drops the CR of CRLF, blank lines and comment-only lines, strips trailing comments
// and keeps each 1-based source line number, including a last line without a newline.
// PrepareScript parses every line, tags it "file:line" and throws with that prefix at the first
// bad line.
TEST(ConsoleScript, LinesCommentsAndPlaces) {
  const std::string script =
      "# demo\r\n"
      "connect\r\n"
      "\n"
      "   # indented comment\n"
      "  grab 10   # trailing comment\n"
      "quit";
  const auto lines = con::ScriptLines(script);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].number, 2);
  EXPECT_EQ(lines[0].text, "connect");
  EXPECT_EQ(lines[1].number, 5);
  EXPECT_EQ(lines[2].number, 6);

  const auto prepared = con::PrepareScript(script, "demo.zcl");
  ASSERT_EQ(prepared.size(), 3u);
  EXPECT_EQ(prepared[1].where, "demo.zcl:5");
  EXPECT_EQ(prepared[1].command.count, 10);
  try {
    con::PrepareScript("connect\n\ngrabb 3\n", "demo.zcl");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "demo.zcl:3: unknown command 'grabb'; did you mean grab?");
  }
  // Commands from all -c texts are numbered in one sequence, so quit is "-c:3". grab 0 fails
  // ParseFrameCount.
  const auto listed = con::PrepareCommandTexts({"connect; status", "quit"});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].where, "-c:3");
  EXPECT_THROW(con::PrepareCommandTexts({"connect; grab 0"}), std::invalid_argument);
}

// The next number is one past the highest N among names starting "grab-N" followed by an
// extension. Names with no digits, with N = 0 or with "grab-" not at the start give 1. SeriesName
// pads to three digits and keeps wider numbers whole.
TEST(ConsoleText, SeriesNames) {
  EXPECT_EQ(con::NextSeriesNumber({}), 1);
  EXPECT_EQ(con::NextSeriesNumber({"grab-001.fits", "grab-001.png", "notes.txt"}), 2);
  EXPECT_EQ(con::NextSeriesNumber({"grab-002.fits", "grab-010.png", "grab-7"}), 11);
  EXPECT_EQ(con::NextSeriesNumber({"grab-x.fits", "grab-.fits", "grab-0.fits", "xgrab-5.fits"}), 1);
  EXPECT_EQ(con::SeriesName(1), "grab-001");
  EXPECT_EQ(con::SeriesName(1234), "grab-1234");
}

// A multi-line value goes on indented lines after "=", with CRLF split like LF. OneLine joins the
// non-empty lines with "; ". Progress pads the count to the width of the total, and its rate, 37 /
// 0.5 = 74.0, is 0.0 when no time has passed. A grab that fell short prints "of" the wanted count
// instead of the geometry.
TEST(ConsoleText, PrintedLines) {
  EXPECT_EQ(con::FormatValue("nloop", "1"), "nloop = 1\n");
  EXPECT_EQ(con::FormatValue("x", ""), "x = \n");
  EXPECT_EQ(con::FormatValue("temperatures", "motherboard: 40.12\r\nfrontend: 35.48"),
            "temperatures =\n  motherboard: 40.12\n  frontend: 35.48\n");
  EXPECT_EQ(con::OneLine("cropping: on\r\ncolumns: 1-10\r\n\r\nrows: 1-5"),
            "cropping: on; columns: 1-10; rows: 1-5");
  EXPECT_EQ(con::FormatProgress(37, 100, 0.5), "grab  37/100 frames  74.0 frames/s");
  EXPECT_EQ(con::FormatProgress(0, 5, 0.0), "grab 0/5 frames  0.0 frames/s");

  con::GrabTally tally{100, 100, 2.0, 3, 256, 128, "UInt16"};
  EXPECT_EQ(con::FormatGrabSummary(tally),
            "grabbed 100 frames (256 x 128 UInt16) in 2.00 s: 50.0 frames/s, 3 dropped");
  tally.received = 0;
  tally.seconds = 0.0;
  EXPECT_EQ(con::FormatGrabSummary(tally),
            "grabbed 0 frames of 100 in 0.00 s: 0.0 frames/s, 3 dropped");
}

// A grab that gets no frame says what is known, so that a dead box, an idle timing unit, a
// stream landing elsewhere and frames that never complete read differently.
TEST(ConsoleText, NoFrameSaysWhatIsKnown) {
  // Starts from a baseline where the box answers, the timing unit runs at 0.02 s and nothing has
  // arrived, and each case edits that. A timingPeriod of 0 means not running, an empty
  // timingPeriod means unknown, and timingKnown = false leaves the timing clause out.
  const auto evidence = [](auto&& edit) {
    con::NoFrameEvidence e;
    e.timeout = 5;
    e.wanted = 10;
    e.boxEndpoint = "127.0.0.1:5001";
    e.timingKnown = true;
    e.timingPeriod = 0.02;
    e.streamPort = 20000;
    edit(e);
    return e;
  };
  const std::string head = "no frame within 5 s after 0 of 10: ";
  struct Case {
    con::NoFrameEvidence evidence;
    std::string text;
  };
  const Case cases[] = {
      {evidence([](auto& e) { e.boxProblem = "Connection refused"; }),
       head + "the box does not answer on 127.0.0.1:5001 (Connection refused); the timing unit "
              "runs, one frame every 0.02 s; no datagram reached port 20000"},
      {evidence([](auto& e) { e.timingPeriod = 0.0; }),
       head + "the box answers on 127.0.0.1:5001; the timing unit is not running (an exposure "
              "time starts it: write dcs.expo.time SECONDS); no datagram reached port 20000"},
      {evidence([](auto& e) { e.timingPeriod.reset(); }),
       head + "the box answers on 127.0.0.1:5001; the timing unit's state is unknown (its last "
              "programming failed); no datagram reached port 20000"},
      {evidence([](auto& e) {
         e.foreignDatagrams = 300;
         e.firstForeignSender = "127.0.0.2:4000";
       }),
       head + "the box answers on 127.0.0.1:5001; the timing unit runs, one frame every 0.02 s; "
              "no datagram from the box reached port 20000, but 300 from another sender "
              "(127.0.0.2:4000)"},
      {evidence([](auto& e) {
         e.timingKnown = false;
         e.boxDatagrams = 64;
       }),
       head + "the box answers on 127.0.0.1:5001; 64 datagrams from the box arrived but no frame "
              "completed (status shows why frames were dropped)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(con::FormatNoFrame(c.evidence), c.text);
  }
}

TEST(ConsoleText, CameraTextReachesTheTerminalVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"23.46 \xC2\xB0"
       "C",
       "23.46 \xC2\xB0"
       "C"},  // UTF-8 as it is
      {"\xE2\x82\xAC \xF0\x9F\x93\xB7 a\tb", "\xE2\x82\xAC \xF0\x9F\x93\xB7 a\tb"},
      {"\x1b[2J", "\\x1b[2J"},
      {"bell\a cr\r del\x7f nul" + std::string(1, '\0'), "bell\\x07 cr\\x0d del\\x7f nul\\x00"},
      {"\xC2\x9B"
       "31m csi",
       "\\u009b31m csi"},  // C1 in UTF-8
      {"\xC2\x85\xC2\x9F\xC2\xA0", "\\u0085\\u009f\xC2\xA0"},
      {"\x9B"
       "31m",
       "\\x9b31m"},  // a lone C1 byte
      {"\xC0\x9B \xE0\x80\xAF \xED\xA0\x80", "\\xc0\\x9b \\xe0\\x80\\xaf \\xed\\xa0\\x80"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xFF\xFE", "\\xff\\xfe"},
      {"C:\\dir", "C:\\dir"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(con::VisibleText(text), shown) << text;
  }
  // Every path to the terminal shows it so: values, lines of values, status rows and messages.
  EXPECT_EQ(con::FormatValue("t", "\x1b]0;title\x07"), "t = \\x1b]0;title\\x07\n");
  // A lone CR inside a line is escaped, while CRLF and LF split the value into lines.
  EXPECT_EQ(con::FormatValue("t", "a\x1b[1m\r\nb\rc\n"), "t =\n  a\\x1b[1m\n  b\\x0dc\n");
  EXPECT_EQ(con::OneLine("Error:\x1b[31m refused\r\n\x1b[0m"), "Error:\\x1b[31m refused; \\x1b[0m");
  // A message of the first form is shortened to its reason, the second is kept whole, and control
  // bytes are escaped either way.
  EXPECT_EQ(con::UnavailableText("sensor unavailable: connection refused"),
            "unavailable (connection refused)");
  EXPECT_EQ(con::UnavailableText("The camera refused to read x: Error: unavailable: busy"),
            "unavailable (The camera refused to read x: Error: unavailable: busy)");
  EXPECT_EQ(con::UnavailableText("Failed to read status\x1b"),
            "unavailable (Failed to read status\\x1b)");
}

// A frame of the given type holding `values` in host byte order.
template <typename T>
hc::DataFrame FrameOf(hc::DataType type, int width, int height, const std::vector<T>& values) {
  hc::DataFrame frame;
  frame.SetGeometry(width, height, type);
  frame.Data().resize(values.size() * sizeof(T));
  std::memcpy(frame.Data().data(), values.data(), frame.Data().size());
  return frame;
}

// Each sample is converted according to the DataType. The byte count must match width * height
// samples, so 2 x 2 UInt16 given 4 bytes instead of 8 throws, and String has no samples.
TEST(FrameMath, SamplesOfEveryType) {
  EXPECT_EQ(hc::SamplesAsDouble(FrameOf<std::uint8_t>(hc::DataType::Byte, 2, 1, {0, 255})),
            (std::vector<double>{0, 255}));
  EXPECT_EQ(hc::SamplesAsDouble(FrameOf<std::int16_t>(hc::DataType::Int16, 2, 1, {-5, 7})),
            (std::vector<double>{-5, 7}));
  EXPECT_EQ(hc::SamplesAsDouble(FrameOf<std::uint16_t>(hc::DataType::UInt16, 1, 2, {65535, 1})),
            (std::vector<double>{65535, 1}));
  EXPECT_EQ(hc::SamplesAsDouble(FrameOf<std::uint32_t>(hc::DataType::UInt32, 1, 1, {4000000000u})),
            (std::vector<double>{4e9}));
  EXPECT_EQ(hc::SamplesAsDouble(FrameOf<float>(hc::DataType::Float, 1, 1, {1.5f})),
            (std::vector<double>{1.5}));
  EXPECT_EQ(hc::SamplesAsDouble(FrameOf<double>(hc::DataType::Double, 1, 1, {-2.25})),
            (std::vector<double>{-2.25}));
  // Pixels that do not fill the geometry, or a type without samples, are refused.
  EXPECT_THROW(hc::SamplesAsDouble(FrameOf<std::uint16_t>(hc::DataType::UInt16, 2, 2, {1, 2})),
               hc::Exception);
  EXPECT_THROW(hc::SamplesAsDouble(FrameOf<std::uint8_t>(hc::DataType::String, 1, 1, {1})),
               hc::Exception);
}

// The results match sorting the values and interpolating linearly at rank p / 100 * (n - 1). For
// example, 10% of five values is rank 0.4, giving 1 + 0.4 * (2 - 1) = 1.4. Percentages outside
// 0..100 clamp, and an empty input gives NaN.
TEST(FrameMath, Percentiles) {
  const std::vector<double> values = {5, 1, 4, 2, 3};
  const std::pair<double, double> cases[] = {{0, 1},    {100, 5}, {50, 3}, {25, 2},
                                             {10, 1.4}, {-5, 1},  {200, 5}};
  for (const auto& [percent, expected] : cases) {
    EXPECT_DOUBLE_EQ(hc::Percentile(values, percent), expected) << percent;
  }
  EXPECT_DOUBLE_EQ(hc::Percentile({7}, 99.5), 7);
  EXPECT_TRUE(std::isnan(hc::Percentile({}, 50)));
}

// The noise cycles -1, 0, +1, so the background stays exactly 100. With weights 600 in column 12
// and 200 in column 13, x = (12 * 600 + 13 * 200) / 800 = 12.25. Equal weights of 400 in rows 4
// and 5 give y = 4.5, and flux is about 800.
TEST(FrameMath, CentroidOfASpotOnABackground) {
  // 20 x 10 frame, background 100 with a little noise, a spot of 4 pixels around (12.25, 4.5).
  const int width = 20;
  const int height = 10;
  std::vector<double> samples(width * height);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 100.0 + static_cast<double>(i % 3) - 1.0;
  }
  // at takes 1-based x and y, the same coordinates that ComputeCentroid reports.
  auto at = [&](int x, int y) -> double& { return samples[(y - 1) * width + (x - 1)]; };
  at(12, 4) += 300;
  at(13, 4) += 100;
  at(12, 5) += 300;
  at(13, 5) += 100;
  const auto c = hc::ComputeCentroid(samples, width, height);
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(c.pixels, 4u);
  EXPECT_DOUBLE_EQ(c.background, 100.0);
  EXPECT_NEAR(c.x, 12.25, 0.01);
  EXPECT_NEAR(c.y, 4.5, 0.01);
  EXPECT_NEAR(c.flux, 800.0, 4.0);

  const std::vector<double> flat(width * height, 7.0);
  EXPECT_FALSE(hc::ComputeCentroid(flat, width, height).valid);
  // A width that does not match the sample count makes the result invalid rather than throwing.
  EXPECT_FALSE(hc::ComputeCentroid(flat, width + 1, height).valid);  // wrong geometry
}

// Samples map linearly from lo..hi onto 0..255 with rounding, so 15 gives 127.5 and rounds to 128.
// Values outside clamp and NaN gives 0, and when lo equals hi every pixel is 0.
TEST(FrameMath, StretchClampsAndRounds) {
  const std::vector<double> samples = {0, 10, 15, 20, 30, NAN};
  EXPECT_EQ(hc::Stretch8(samples, 10, 20), (std::vector<std::uint8_t>{0, 0, 128, 255, 255, 0}));
  EXPECT_EQ(hc::Stretch8(samples, 20, 20), std::vector<std::uint8_t>(samples.size(), 0));
}

}  // namespace
