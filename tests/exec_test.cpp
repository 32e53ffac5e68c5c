// Special commands through the execution adapter, as the framework passes them.

#include <gtest/gtest.h>

#include "hvl/tcr/common/application.h"
#include "hvl/tcr/common/comAdptSim.h"
#include "hvl/tcr/common/logCapture.h"
#include "kivex/zembo/execAdptZembo.h"
#include "support/boxFixture.h"

namespace kivex::zembo::test {
namespace {

namespace hc = hvl::tcr::common;

// Tests for the Zembo execution adapter, run against the camera simulator. The first test checks
// that SplitCamCmd cuts text at each single space and at nothing else. The Exec fixture connects a
// real ComAdptZembo to the simulator's command port. It then passes special commands through the
// application's execution adapter and compares the one line the simulator logged, or the "KO"
// result when nothing may be sent. Further tests make the simulator refuse a command, or swap in a
// simulation com adapter, and expect "KO" with an error in the log.
TEST(SplitCamCmd, CutsAtEverySingleBlank) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"exec ptvib start", {"exec", "ptvib", "start"}},
      {"exec  ptvib", {"exec", "", "ptvib"}},
      {" exec", {"", "exec"}},
      {"continue ", {"continue"}},
      {"a\tb c\n", {"a\tb", "c\n"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExecAdptZembo::SplitCamCmd(c.text), c.words) << c.text;
  }
}

class Exec : public SimulatorTest {
 protected:
  // The simulator must be set up first, because its command port is needed to build the device
  // address; the Zembo adapter goes in the device slot and the plain simulation adapter in the
  // second slot.
  void SetUp() override {
    SimulatorTest::SetUp();
    auto& app = hc::Application::Instance();
    app.RegisterComAdapters(ComAdptZembo{}, hc::ComAdptSim{});
    app.RegisterExecAdapter(ExecAdptZembo{});
    // The cast yields the adapter instance the application owns, not the temporary passed to
    // RegisterComAdapters, so the address and connection apply to the one the execution adapter
    // will use.
    registered = dynamic_cast<ComAdptZembo*>(app.GetComAdapter());
    registered->SetDeviceAddressUser("127.0.0.1:" + std::to_string(sim->CommandPort()));
    registered->InitialiseUser();
    // This allows at most 5 connect attempts within a 10-second limit.
    registered->AutoConnect(5, 10.0);
    // The connection traffic is cleared so that each test's log holds only the lines its commands
    // sent.
    sim->ClearCommandLog();
  }
  void TearDown() override {
    // The adapters are released before the simulator shuts down, so their connection is dropped
    // while the other end still exists.
    hc::Application::Instance().ReleaseAdapters();
    SimulatorTest::TearDown();
  }
  // The command and its arguments reach the adapter as two separate strings, the way the framework
  // passes them; the command may itself carry the first argument word.
  std::string Run(const std::string& command, const std::string& arguments) {
    return hc::Application::Instance().GetExecAdapter()->Logic(command, arguments);
  }
  ComAdptZembo* registered = nullptr;
};

TEST_F(Exec, RequestsBecomeOneCameraLine) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* line;  // nullptr: nothing sent, "KO"
  };
  const Case cases[] = {
      {"exec", "ptvib start", "exec ptvib start"},
      {"exec ptvib", "start", "exec ptvib start"},
      {"exec", "ptvib stop now", "exec ptvib stop"},
      {"exec", "redovacuum", "exec redovacuum"},
      {"reset", "overillumination", "set overillumination acknowledge"},
      {"continue", "whatever follows", "continue"},
      {"exec", "ptvib pause", nullptr},
      {"EXEC", "ptvib start", nullptr},
      {"exec", " ptvib start", nullptr},
      {"exec", "", nullptr},
      {"reset", "", nullptr},
      {"exec ptvib", "", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    // The log is cleared for each case, so an empty log proves the refused cases sent nothing.
    sim->ClearCommandLog();
    const std::string result = Run(c.command, c.arguments);
    const auto log = sim->CommandLog();
    if (c.line == nullptr) {
      EXPECT_EQ(result, "KO") << c.command << "|" << c.arguments;
      EXPECT_TRUE(log.empty()) << c.command << "|" << c.arguments;
    } else {
      EXPECT_EQ(log, std::vector<std::string>{c.line}) << c.command << "|" << c.arguments;
      EXPECT_NE(result, "KO");
      // The camera's prompt text must be stripped from the answer before it is returned.
      EXPECT_EQ(result.find("fli-cli>"), std::string::npos) << result;
    }
  }
  // The loop's own reset case already acknowledged once, so this second reset brings the
  // simulator's count to 2.
  EXPECT_NE(Run("reset", "overillumination").find("OK"), std::string::npos);
  EXPECT_EQ(sim->Camera().overilluminationAcknowledgements, 2);
}

// The camera's refusal of a special command is a failure ("KO"), with its words in the log;
// it is never handed back as if it were the command's answer.
TEST_F(Exec, CameraRefusalGivesKO) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* words;  // the camera line's leading words the simulator answers
    const char* answer;
  };
  const Case cases[] = {
      {"exec", "ptvib start", "exec", "Error: unrecognised command"},  // its first word says so
      {"reset", "overillumination", "set overillumination", "Error: overillumination not OK"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the case's camera words, since both cases share the same
    // assertions.
    SCOPED_TRACE(c.words);
    auto faults = sim->GetFaults();
    // The fault answers only those camera lines that start with the given words, so each case
    // faults just the line its command sends.
    faults.command.answers = {{c.words, c.answer}};
    sim->SetFaults(faults);
    hc::LogCapture log("hvl.tcr");
    EXPECT_EQ(Run(c.command, c.arguments), "KO");
    EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, c.answer)) << c.answer;
  }
}

TEST_F(Exec, SimulationAdapterGivesKO) {
  hc::LogCapture log("hvl.tcr");
  hc::Application::Instance().RegisterComAdapters(hc::ComAdptSim{}, hc::ComAdptSim{});
  // Only the camera lines sent after the swap should count, so the log is cleared again.
  sim->ClearCommandLog();  // the replaced adapter returned the camera to the full frame
  EXPECT_EQ(Run("continue", ""), "KO");
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL,
                           "ExecAdptZembo::UserLogic - Unable to cast ComAdapter to ComAdptZembo"));
  EXPECT_TRUE(sim->CommandLog().empty());
}

}  // namespace
}  // namespace kivex::zembo::test
