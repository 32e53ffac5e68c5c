// zemboctl as a process against zembosim as a process: the demo script end to end (with its FITS
// file checked against the simulator's frames and its PNG read back), the exit statuses, and an
// interactive session at a terminal under tmux, typed as a new user would.

#include <fcntl.h>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zembo/io/socket.h"
#include "zembo/sim/streamGenerator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace io = zembo::io;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/zembo-console-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// A child process with standard input from /dev/null and its output in files; killed and
// reaped on destruction whatever happened. `search`: find the program on PATH.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
        const std::vector<std::string>& extraEnv = {}, bool search = false) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // The runs must not depend on the caller's log level or history file.
      if (!text.starts_with("TCR_LOG_LEVEL=") && !text.starts_with("HOME=")) {
        env.emplace_back(text);
      }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (auto& arg : argStore) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int failed =
        search ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
               : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      pid = -1;
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid > 0; }
  void Signal(int signal) const { ::kill(pid, signal); }

  // The exit status once the process has ended; nullopt when it still runs at the deadline.
  std::optional<int> Wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pid > 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) {
        return std::nullopt;
      }
      io::Pause(nullptr, 10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid = -1;
};

// Replaces every match of `pattern` in `text`; fails the test when there is none, so that a
// changed example does not go unnoticed.
void Substitute(std::string& text, const std::string& pattern, const std::string& replacement) {
  const std::regex re(pattern);
  EXPECT_TRUE(std::regex_search(text, re)) << "examples/sim.yaml has no " << pattern;
  text = std::regex_replace(text, re, replacement);
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ConsoleProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    StartSimulator({});
    const auto udp = io::BindUdp("127.0.0.1", 0);
    streamPort = std::to_string(io::LocalPort(udp.get()));
    output = dir.path / "out";
    config = WriteConfig("zembo.yaml", {});
  }

  // A simulator on free ports, with the given fault options, in place of the one running.
  void StartSimulator(const std::vector<std::string>& faults) {
    std::vector<std::string> args = {ZEMBOSIM_PATH, "--command-port", "0", "--config-port",
                                     "0",           "--sensor-port",  "0"};
    args.insert(args.end(), faults.begin(), faults.end());
    sim.reset();
    sim = std::make_unique<Child>(args, dir.path / "sim.out", dir.path / "sim.err");
    ASSERT_TRUE(sim->Started());
    const auto deadline = Clock::now() + 10s;
    std::string lines;
    while ((lines = ReadText(dir.path / "sim.out")).find("ready\n") == std::string::npos) {
      ASSERT_LT(Clock::now(), deadline) << "zembosim not ready: " << ReadText(dir.path / "sim.err");
      io::Pause(nullptr, 10ms);
    }
    std::smatch match;
    for (const char* name : {"command-port", "config-port", "sensor-port"}) {
      ASSERT_TRUE(std::regex_search(lines, match, std::regex(std::string(name) + "=(\\d+)")));
      ports[name] = match[1];
    }
  }

  // examples/sim.yaml with this simulator's ports, a free stream port and the test's output
  // folder, then the extra (pattern, replacement) edits.
  fs::path WriteConfig(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = ReadText(fs::path(EXAMPLES_DIR) / "sim.yaml");
    Substitute(text, R"(address: "127\.0\.0\.1:\d+")",
               "address: \"127.0.0.1:" + ports["command-port"] + "\"");
    Substitute(text, R"(ZemboCfgPort: \d+)", "ZemboCfgPort: " + ports["config-port"]);
    Substitute(text, R"(ZemboSensorPort: \d+)", "ZemboSensorPort: " + ports["sensor-port"]);
    Substitute(text, R"(ZemboVrexDestPort: \d+)", "ZemboVrexDestPort: " + streamPort);
    // Any source port: simulators of tests running side by side must not share one.
    Substitute(text, R"(ZemboVrexPort: \d+)", "ZemboVrexPort: 0");
    Substitute(text, R"(\n  port: \d+)", "\n  port: " + streamPort);
    Substitute(text, R"(output: \S+)", "output: " + output.string());
    for (const auto& [pattern, replacement] : edits) {
      Substitute(text, pattern, replacement);
    }
    const fs::path path = dir.path / name;
    std::ofstream(path) << text;
    return path;
  }

  RunResult Zemboctl(std::vector<std::string> args, Clock::duration timeout = 60s) {
    args.insert(args.begin(), ZEMBOCTL_PATH);
    const fs::path out = dir.path / "zemboctl.out";
    const fs::path err = dir.path / "zemboctl.err";
    RunResult result;
    {
      Child child(args, out, err, {"HOME=" + dir.path.string()});
      EXPECT_TRUE(child.Started());
      const auto status = child.Wait(timeout);
      EXPECT_TRUE(status.has_value()) << "zemboctl still running";
      result.status = status.value_or(-1);
    }
    result.out = ReadText(out);
    result.err = ReadText(err);
    return result;
  }

  TempDir dir;
  std::unique_ptr<Child> sim;
  std::map<std::string, std::string> ports;
  std::string streamPort;
  fs::path output;
  fs::path config;
};

std::vector<int> Range(int first, int end) {
  std::vector<int> out;
  for (int i = first; i < end; ++i) {
    out.push_back(i);
  }
  return out;
}

TEST_F(ConsoleProgram, DemoScriptEndToEnd) {
  const auto run =
      Zemboctl({"--config", config.string(), "--script", std::string(EXAMPLES_DIR) + "/demo.zcl"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");  // no log lines, no warnings, nothing from the adapters' teardown
  const fs::path fitsPath = output / "grab-001.fits";
  for (const std::string& expected : std::vector<std::string>{
           "> connect\nconnected to 127.0.0.1:", "camera:             operational",
           "board temperature:  23.46", "humidity:           41.20",
           "dcs.cred.zembo.humidity = 41.20", "dcs.expo.time = 0.010000",
           "setup of 8 parameters applied; frames are 256 x 128", "columns: 97-224,353-480",
           "grabbed 100 frames (256 x 128 UInt16) in ", "centroid over ",
           "FITS: " + fitsPath.string() + " (100 frames",
           "PNG: " + (output / "grab-001.png").string(), "window start:       column 97, row 97",
           "100 frames delivered", "dcs.cred.cropping = off written",
           "> disconnect\ndisconnected\n"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("\r"), std::string::npos) << "a progress line without a terminal";

  // Every frame in the file is the simulator's frame of that counter, cropped to the window.
  zembo::sim::StreamPlan plan;
  plan.columns = Range(96, 224);
  for (int column : Range(352, 480)) {
    plan.columns.push_back(column);
  }
  plan.rows = Range(96, 224);
  fitsfile* file = nullptr;
  int status = 0;
  fits_open_file(&file, fitsPath.c_str(), READONLY, &status);
  ASSERT_EQ(status, 0);
  const std::unique_ptr<fitsfile, void (*)(fitsfile*)> closer(file, [](fitsfile* f) {
    int ignored = 0;
    fits_close_file(f, &ignored);
  });
  int hdus = 0;
  fits_get_num_hdus(file, &hdus, &status);
  ASSERT_EQ(hdus, 101);
  for (int hdu = 2; hdu <= hdus; ++hdu) {
    SCOPED_TRACE(hdu);
    fits_movabs_hdu(file, hdu, nullptr, &status);
    long axes[2] = {};
    fits_get_img_size(file, 2, axes, &status);
    EXPECT_EQ(axes[0], 256);
    EXPECT_EQ(axes[1], 128);
    long long counter = -1;
    double exposure = 0;
    long startX = 0;
    long startY = 0;
    fits_read_key(file, TLONGLONG, "FRAMENUM", &counter, nullptr, &status);
    fits_read_key(file, TDOUBLE, "EXPTIME", &exposure, nullptr, &status);
    fits_read_key(file, TLONG, "WINSTRTX", &startX, nullptr, &status);
    fits_read_key(file, TLONG, "WINSTRTY", &startY, nullptr, &status);
    std::vector<std::uint16_t> pixels(256 * 128);
    int anyNull = 0;
    fits_read_img(file, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), nullptr, pixels.data(),
                  &anyNull, &status);
    ASSERT_EQ(status, 0);
    EXPECT_DOUBLE_EQ(exposure, 0.01);
    EXPECT_EQ(startX, 97);
    EXPECT_EQ(startY, 97);
    const auto expected =
        zembo::sim::StreamGenerator::FrameBytes(plan, static_cast<std::uint64_t>(counter));
    ASSERT_EQ(expected.size(), pixels.size() * 2);
    EXPECT_EQ(std::memcmp(expected.data(), pixels.data(), expected.size()), 0)
        << "frame " << counter;
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string pngPath = (output / "grab-001.png").string();
  ASSERT_NE(png_image_begin_read_from_file(&image, pngPath.c_str()), 0) << image.message;
  EXPECT_EQ(image.width, 256u);
  EXPECT_EQ(image.height, 128u);
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> grey(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr), 0) << image.message;
  EXPECT_EQ(*std::min_element(grey.begin(), grey.end()), 0);
  EXPECT_EQ(*std::max_element(grey.begin(), grey.end()), 255);
}

TEST_F(ConsoleProgram, ExitStatuses) {
  const auto quickTimeout =
      WriteConfig("quick.yaml", {{R"(frameTimeout: \d+)", "frameTimeout: 1"}});
  const auto noMtu = WriteConfig("no-mtu.yaml", {{R"(\n *MtuSize:[^\n]*)", ""}});
  const auto simulation =
      WriteConfig("simulation.yaml", {{R"(adapter: communication)", "adapter: simulation"}});
  const fs::path typo = dir.path / "typo.zcl";
  std::ofstream(typo) << "connect\n# fine so far\ngrabb 3\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // texts standard output holds
    std::string err;               // text standard error holds ("" = it is empty)
    std::string notOut = "";       // text standard output must not hold
  };
  // The first case runs before any exposure time is set, so the camera sends no frames.
  const Case cases[] = {
      {{"--config", quickTimeout.string(), "-c", "connect; grab 2; status"},
       1,
       {"grabbed 0 frames of 2"},
       "-c:2: grab: no frame within 1 s after 0 of 2",
       "> status"},
      {{"--config", config.string(), "-c", "connect; write status on; status"},
       1,
       {"> write status on"},
       "-c:2: write: Error when sending command set status on: Error: this name cannot be set",
       "> status"},
      {{"--config", config.string(), "-c", "connect; exec frobnicate"},
       1,
       {},
       "-c:2: exec: the execution adapter answered KO"},
      {{"--config", config.string(), "-c", "read nloop; write nloop 3; read nloop; quit; status"},
       0,
       {"nloop = 1", "nloop = 3 written", "nloop = 3"},
       "",
       "> status"},
      {{"--config", config.string(), "--script", typo.string()},
       2,
       {},
       typo.string() + ":3: unknown command 'grabb'; did you mean grab?",
       "> connect"},
      {{"--config", simulation.string(), "-c", "connect; write nloop 5; read nloop; status"},
       0,
       {"(hvl::tcr::common::ComAdptSim)", "nloop = 5\n", "ok (connected)"},
       ""},
      {{"--config", std::string(EXAMPLES_DIR) + "/box-template.yaml", "-c", "help"},
       0,
       {"grab N"},
       ""},
      {{"--config", (dir.path / "missing.yaml").string(), "-c", "status"},
       2,
       {},
       "Cannot read configuration file " + (dir.path / "missing.yaml").string()},
      {{"--config", noMtu.string(), "-c", "status"},
       2,
       {},
       "configuration " + noMtu.string() + ": Requesting undefined device property: MtuSize"},
      {{"--config", config.string(), "--script", (dir.path / "none.zcl").string()},
       2,
       {},
       "cannot read script " + (dir.path / "none.zcl").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = Zemboctl(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const auto& text : c.out) {
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      EXPECT_EQ(Lines(run.err), 1u) << "one line: " << run.err;
    }
    if (!c.notOut.empty()) {
      EXPECT_EQ(run.out.find(c.notOut), std::string::npos) << run.out;
    }
  }
}

// What the camera or the box refuses fails the command with one line naming it, and numbers are
// taken whole; the in-process tests check that tables, camera and stream stay as they were.
TEST_F(ConsoleProgram, RefusedChangesFailTheCommand) {
  struct Case {
    std::vector<std::string> simulatorFaults;
    std::string commands;
    std::string err;
  };
  const Case cases[] = {
      {{},
       "connect; setup dcs.expo.win_start_x=600 dcs.expo.win_width=200",
       "-c:2: setup: The camera or the box refused the window of this setup; it stays 640 x 512 "
       "from "
       "column 1, row 1"},
      {{},
       "connect; write dcs.expo.time 100",
       "-c:2: write: Error when sending command set fps 0.010000: Error: frame rate must be a "
       "number from 0.1 to 10000"},
      {{},
       "connect; write dcs.expo.time 10ms",
       "-c:2: write: Refusing dcs.expo.time = 10ms: not a decimal number"},
      {{},
       "connect; setup dcs.expo.win_width=64px",
       "-c:2: setup: Refusing dcs.expo.win_width = 64px: not a whole number of pixels"},
      {{"--drop-ack", "0x400C"},
       "connect; write dcs.expo.time 0.25",
       "-c:2: write: Failed to program the timing unit for exposure time 0.25: a register write "
       "was not acknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands);
    if (!c.simulatorFaults.empty()) {
      StartSimulator(c.simulatorFaults);
      config = WriteConfig("faults.yaml", {});
    }
    const auto run = Zemboctl({"--config", config.string(), "-c", c.commands});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1u) << "one line: " << run.err;
    EXPECT_EQ(run.out.find(" written"), std::string::npos) << run.out;
  }
}

// A tmux server of its own, killed with everything in it on destruction.
class Tmux {
 public:
  explicit Tmux(fs::path directory)
      : socket("zembo-console-" + std::to_string(::getpid())), scratch(std::move(directory)) {}
  ~Tmux() { Run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // The exit status and standard output of one tmux command; nullopt when tmux cannot run.
  std::optional<std::pair<int, std::string>> Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"tmux", "-L", socket, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    const fs::path out = scratch / "tmux.out";
    int status = -1;
    {
      Child child(all, out, scratch / "tmux.err", {"HOME=" + scratch.string()}, true);
      if (!child.Started()) {
        return std::nullopt;
      }
      status = child.Wait(10s).value_or(-1);
    }
    return std::pair{status, ReadText(out)};
  }

  // The pane's text without the blank lines and blanks at its end.
  std::string Screen() {
    const auto result = Run({"capture-pane", "-p", "-J", "-t", "console"});
    std::string screen = result ? result->second : std::string();
    screen.erase(screen.find_last_not_of(" \n") + 1);
    return screen;
  }

  // The screen once it matches `pattern`; what it showed last when it never did in time.
  std::pair<bool, std::string> WaitFor(const std::string& pattern, Clock::duration timeout) {
    const std::regex re(pattern);
    const auto deadline = Clock::now() + timeout;
    std::string screen;
    while (Clock::now() < deadline) {
      screen = Screen();
      if (std::regex_search(screen, re)) {
        return {true, screen};
      }
      io::Pause(nullptr, 30ms);
    }
    return {false, screen};
  }

  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "console"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }

 private:
  const std::string socket;
  const fs::path scratch;
};

TEST_F(ConsoleProgram, AtATerminalAsANewUser) {
  Tmux tmux(dir.path);
  const auto version = tmux.Run({"-V"});
  if (!version || version->first != 0) {
    GTEST_SKIP() << "tmux is not installed (tools/install-deps installs it)";
  }
  const std::string command = "env -u TCR_LOG_LEVEL HOME=" + dir.path.string() + " " +
                              ZEMBOCTL_PATH + " --config " + config.string() +
                              "; echo \"zemboctl exit status $?\"";
  const auto started =
      tmux.Run({"new-session", "-d", "-s", "console", "-x", "110", "-y", "45", command, ";",
                "set-option", "-t", "console", "remain-on-exit", "on"});
  ASSERT_TRUE(started && started->first == 0);
  auto expect = [&](const std::string& pattern, Clock::duration timeout = 15s) {
    const auto [seen, screen] = tmux.WaitFor(pattern, timeout);
    EXPECT_TRUE(seen) << "waiting for " << pattern << " on\n" << screen;
    return seen;
  };
  ASSERT_TRUE(expect("Type help for the commands, quit or Ctrl-D to end\\.\nzemboctl>$"));

  tmux.Keys({"hepl", "Enter"});
  expect("error: unknown command 'hepl'; did you mean help\\?\nzemboctl>$");
  tmux.Keys({"help", "Enter"});
  expect("grab N +receive N frames[^\n]*\n[^\n]*\n +quit +end the session");
  tmux.Keys({"read nloop", "Enter"});
  expect("\nnloop = 1\nzemboctl>$");
  tmux.Keys({"write dcs.expo.time 0.01", "Enter"});
  expect("dcs.expo.time = 0.01 written\nzemboctl>$");
  tmux.Keys({"setup dcs.expo.win_width=64 dcs.expo.win_height=64", "Enter"});
  expect("frames are 64 x 64\nzemboctl>$");

  tmux.Keys({"grab 300", "Enter"});
  expect("grab +[0-9]+/300 frames +[0-9.]+ frames/s", 20s);  // the progress line, while it runs
  if (expect("grabbed 300 frames \\(64 x 64 UInt16\\) in [0-9.]+ s[^\n]*\n(.*\n)*zemboctl>$",
             60s)) {
    EXPECT_EQ(tmux.Screen().find("/300 frames "), std::string::npos)
        << "the progress line stays on the screen";
  }

  // Ctrl-D on an empty line ends the session; the shell around it shows the exit status
  // (tmux's own record of it is not reliable for a program that ends as its terminal closes).
  tmux.Keys({"C-d"});
  expect("zemboctl> ?\nzemboctl exit status 0");
  const std::string screen = tmux.Screen();
  EXPECT_EQ(screen.find("ERROR"), std::string::npos) << screen;
  EXPECT_TRUE(fs::exists(dir.path / ".zemboctl_history"));
}

// The box restarts under a console at a terminal (back at its full frame and default rate, its
// registers cleared): the next command reconnects, and the grab after it has the window set
// before.
TEST_F(ConsoleProgram, BoxRestartUnderAConsoleAtATerminal) {
  Tmux tmux(dir.path);
  const auto version = tmux.Run({"-V"});
  if (!version || version->first != 0) {
    GTEST_SKIP() << "tmux is not installed (tools/install-deps installs it)";
  }
  const std::string command = "env -u TCR_LOG_LEVEL HOME=" + dir.path.string() + " " +
                              ZEMBOCTL_PATH + " --config " + config.string() +
                              "; echo \"zemboctl exit status $?\"";
  const auto started =
      tmux.Run({"new-session", "-d", "-s", "console", "-x", "110", "-y", "45", command, ";",
                "set-option", "-t", "console", "remain-on-exit", "on"});
  ASSERT_TRUE(started && started->first == 0);
  auto expect = [&](const std::string& pattern, Clock::duration timeout = 15s) {
    const auto [seen, screen] = tmux.WaitFor(pattern, timeout);
    EXPECT_TRUE(seen) << "waiting for " << pattern << " on\n" << screen;
    return seen;
  };
  ASSERT_TRUE(expect("zemboctl>$"));
  tmux.Keys({"connect", "Enter"});
  ASSERT_TRUE(expect("connected to [^\n]*\nzemboctl>$"));
  tmux.Keys({"write dcs.expo.time 0.02", "Enter"});
  ASSERT_TRUE(expect("written\nzemboctl>$"));
  tmux.Keys({"setup dcs.expo.win_width=200 dcs.expo.win_height=150", "Enter"});
  ASSERT_TRUE(expect("frames are 200 x 150\nzemboctl>$"));

  sim->Signal(SIGUSR1);
  // The restarted box is the one whose camera is in standby again.
  bool restarted = false;
  for (int attempt = 0; attempt < 100 && !restarted; ++attempt) {
    try {
      const auto probe = io::ConnectTcp("127.0.0.1", std::stoi(ports["command-port"]));
      restarted = io::SendAll(probe.get(), "status\n", nullptr, 2000ms) == io::IoStatus::Ok &&
                  io::ReceiveUntil(probe.get(), "fli-cli>", 2000ms).data.find("standby") !=
                      std::string::npos;
    } catch (const std::runtime_error&) {
    }
    if (!restarted) {
      io::Pause(nullptr, 50ms);
    }
  }
  ASSERT_TRUE(restarted);

  // The status finds the channel closed and reconnects; the camera has the window again.
  tmux.Keys({"status", "Enter"});
  expect("cropping: +cropping: on; columns: 1-200; rows: 1-150\n(.*\n)*zemboctl>$");
  tmux.Keys({"grab 5", "Enter"});
  expect("grabbed 5 frames \\(200 x 150 UInt16\\)", 30s);
  tmux.Keys({"C-d"});
  expect("zemboctl exit status 0");
}

}  // namespace
