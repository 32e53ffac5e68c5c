// Text from the box or from a caller never crashes a parser: the matching rules on ordinary
// replies, and hostile text of the largest size each channel can deliver parsed on a thread
// whose stack is only 1 MiB.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "kivex/zembo/comAdptZemboSensor.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace kivex::zembo {
namespace {

TEST(TextRules, FrameRateReply) {
  // nullopt: the exposure is unknown, and a read of it fails rather than showing 0 or "inf".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Frames per second: 100.000\r\n", "0.010000"},
      {"Frames per second:\t\r\n 4.0", "0.250000"},
      {"Frames per second: 100", "0.010000"},
      {"Frames per second: 2.5e1", "0.040000"},
      {"Frames per second: 1000000.0", "0.000001"},
      {"Frames per second: 10000000.0", std::nullopt},  // shorter than six decimals show
      {"Frames per second: 0", std::nullopt},
      {"Frames per second: 0.000", std::nullopt},
      {"Frames per second: -25.0", std::nullopt},
      {"Frames per second: nan", std::nullopt},
      {"Frames per second: inf", std::nullopt},
      {"Frames per second: 1e400", std::nullopt},
      {"Frames per second: 1e-400", std::nullopt},
      {"Frames per second: 1.0e400", std::nullopt},  // not the 1.0 before its exponent
      {"Frames per second: 12.5fps", std::nullopt},
      {"Frames per second: " + std::string(400, '9') + ".0", std::nullopt},  // beyond double
      {"frames per second: 100.0", std::nullopt},
      {"x Frames per second: bad Frames per second: 2.5", std::nullopt},  // the first decides
      {"Error: unrecognised command", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [reply, exposure] : cases) {
    EXPECT_EQ(ExposureFromFrameRateReply(reply), exposure) << reply.substr(0, 60);
  }
}

TEST(TextRules, DottedQuadForm) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},  {"256.999.0.1", true}, {"1.2.3", false},
      {"1.2.3.4.5", false}, {"1.2.3.1234", false}, {"1.2.3.4\n", false},
      {" 1.2.3.4", false},  {"box.local", false},  {"", false},
  };
  for (const auto& [host, dotted] : cases) {
    EXPECT_EQ(IsDottedQuadForm(host), dotted) << host;
  }
}

TEST(TextRules, CroppingRange) {
  using Range = std::pair<std::int32_t, std::int32_t>;
  const std::pair<std::string, Range> cases[] = {
      {"1-64", {1, 64}},  {"x 3-7 9-10", {3, 7}}, {"12-", {0, 0}},       {"-5", {0, 0}},
      {"a1b2-3", {2, 3}}, {"", {0, 0}},           {"0007-0008", {7, 8}},
  };
  for (const auto& [value, range] : cases) {
    EXPECT_EQ(ParseCroppingRange(value), range) << value;
  }
  EXPECT_THROW(ParseCroppingRange("1-99999999999"), std::out_of_range);
}

TEST(TextRules, ReplyAssemblerStopsAtThePromptOrAtTheBufferEnd) {
  ReplyAssembler reply;
  EXPECT_EQ(reply.Append("fps: 1"), ReplyAssembler::State::Waiting);
  EXPECT_FALSE(reply.HasPrompt());
  EXPECT_EQ(reply.Append("00.0\r\nfli-"), ReplyAssembler::State::Waiting);
  EXPECT_EQ(reply.Append("cli>"), ReplyAssembler::State::Complete);
  EXPECT_TRUE(reply.HasPrompt());
  EXPECT_EQ(reply.Reply(), "fps: 100.0\r\n");

  ReplyAssembler barePrompt;
  EXPECT_EQ(barePrompt.Append("fli-cli>"), ReplyAssembler::State::Waiting);
  EXPECT_TRUE(barePrompt.HasPrompt());

  ReplyAssembler flood;
  EXPECT_EQ(flood.Append(std::string(kReplyBufferSize - 1, 'x')), ReplyAssembler::State::Waiting);
  EXPECT_EQ(flood.Append("yz"), ReplyAssembler::State::Full);
  EXPECT_EQ(flood.Text().size(), kReplyBufferSize);
  EXPECT_EQ(flood.Room(), 0u);
  EXPECT_FALSE(flood.HasPrompt());
}

// Runs `work` on a thread with a 1 MiB stack; an exception it raises is rethrown here.
void RunOnSmallStack(const std::function<void()>& work) {
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr error;
  } job{&work, nullptr};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1 << 20), 0);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* task = static_cast<Job*>(argument);
        try {
          (*task->work)();
        } catch (...) {
          task->error = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
  if (job.error) {
    std::rethrow_exception(job.error);
  }
}

// Sizes: the sensor client reads at most 4 096 bytes, a command reply at most 1 024; caller text
// (host names, cropping values) has no bound of its own, so it is tried at 1 MiB.
constexpr std::size_t kSensorRecordMax = 4096;
constexpr std::size_t kCallerText = 1 << 20;

TEST(HostileText, SensorRecordsOfEveryShapeParseOnASmallStack) {
  const std::string header = "Chip Name: sht4x\n";
  auto fill = [&](const std::string& head, char c, const std::string& tail) {
    return head + std::string(kSensorRecordMax - head.size() - tail.size(), c) + tail;
  };
  const std::string valueTail =
      "\xC2\xB0"
      "C\nhumidity1: 40.1 %RH\n";
  const std::string records[] = {
      fill(header + "temp1: ", '9', valueTail),  // a long value
      fill(header, '\n',
           "temp1: 21.5 \xC2\xB0"
           "C\n"),                        // a long gap before the value
      fill(header + "temp1: ", '.', ""),  // a value that never ends
      fill(header, ' ', "humidity1: 1.0 %R"),
      fill("", '\0',
           header + "temp1: 1 \xC2\xB0"
                    "C"),
      std::string(kSensorRecordMax, '\xFF'),
      fill(header, '\r', "temp1:"),
  };
  RunOnSmallStack([&] {
    for (const auto& record : records) {
      const auto values = ComAdptZemboSensor::ExtractData(record);
      for (const auto& [key, value] : values) {
        EXPECT_EQ(value.find_first_not_of("0123456789."), std::string::npos) << key;
      }
    }
    EXPECT_EQ(ComAdptZemboSensor::ExtractData(records[0]).at("main_board_temperature").size(),
              kSensorRecordMax - header.size() - 7 - valueTail.size());
    EXPECT_EQ(ComAdptZemboSensor::ExtractData(records[1]).at("main_board_temperature"), "21.5");
    // Beyond what the client ever reads, still no crash.
    const auto huge = fill(header + "temp1: ", '1', "") + std::string(kCallerText, '7');
    static_cast<void>(ComAdptZemboSensor::ExtractData(huge));
  });
}

TEST(HostileText, RepliesAndCallerTextParseOnASmallStack) {
  RunOnSmallStack([&] {
    const std::string rate = "Frames per second: " + std::string(kReplyBufferSize - 21, '1');
    EXPECT_EQ(ExposureFromFrameRateReply(rate + ".5"), std::nullopt);
    EXPECT_EQ(ExposureFromFrameRateReply(std::string(kReplyBufferSize, ' ')), std::nullopt);
    EXPECT_EQ(ExtractValue(std::string(kReplyBufferSize, ':')),
              std::string(kReplyBufferSize - 1, ':'));

    EXPECT_FALSE(IsDottedQuadForm(std::string(kCallerText, '1')));
    EXPECT_FALSE(IsDottedQuadForm("1.2.3." + std::string(kCallerText, '4')));
    EXPECT_THROW(ParseCroppingRange(std::string(kCallerText, '1') + "-2"), std::out_of_range);
    EXPECT_EQ(ParseCroppingRange(std::string(kCallerText, '-')),
              (std::pair<std::int32_t, std::int32_t>{0, 0}));
    EXPECT_EQ(ParseCroppingRange(std::string(kCallerText, 'x') + "5-6"),
              (std::pair<std::int32_t, std::int32_t>{5, 6}));
  });
}

}  // namespace
}  // namespace kivex::zembo
