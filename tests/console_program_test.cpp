// zemboctl as a process against zembosim as a process: the demo script end to end (with its FITS
// file checked against the simulator's frames and its PNG read back), the exit statuses, and an
// interactive session at a terminal under tmux, typed as a new user would.

#include <fcntl.h>
#include <fitsio.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
  // `input`, `output`: descriptors to give the child as its standard input and output instead
  // of /dev/null and the file `out` (-1: not given).
  Child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
        const std::vector<std::string>& extraEnv = {}, bool search = false, int input = -1,
        int output = -1) {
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
    if (input >= 0) {
      posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (output >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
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
  void Signal(int number) const {
    if (pid > 0) {
      ::kill(pid, number);
    }
  }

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

// A pipe whose ends are closed on destruction and are not inherited by a child unless handed
// to it as one of its standard descriptors.
struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      readEnd.reset(fds[0]);
      writeEnd.reset(fds[1]);
    }
  }
  io::UniqueFd readEnd;
  io::UniqueFd writeEnd;
};

// What arrives on `fd` is added to `text` until `text` holds `wanted`; false when it did not
// by the deadline or the writer closed first.
bool ReadUntil(int fd, std::string& text, const std::string& wanted, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (text.find(wanted) == std::string::npos) {
    if (Clock::now() >= deadline) {
      return false;
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return text.find(wanted) != std::string::npos;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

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
  void SetUp() override { StartSimulator({}); }

  // (Re)starts zembosim with `faults` among its options and writes the configuration for it.
  void StartSimulator(const std::vector<std::string>& faults) {
    sim.reset();
    std::vector<std::string> args{ZEMBOSIM_PATH, "--command-port", "0", "--config-port",
                                  "0",           "--sensor-port",  "0"};
    args.insert(args.end(), faults.begin(), faults.end());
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
    const auto udp = io::BindUdp("127.0.0.1", 0);
    streamPort = std::to_string(io::LocalPort(udp.get()));
    output = dir.path / "out";
    config = WriteConfig("zembo.yaml", {});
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
  // 100000 full frames would take 62500 MiB: the machine's memory, before the budget.
  const auto hugePool =
      WriteConfig("huge-pool.yaml", {{R"(bufferFrames: \d+)", "bufferFrames: 100000"}});
  const auto hugeBudget = WriteConfig(
      "huge-budget.yaml", {{R"(bufferFrames: \d+)", "bufferFrames: 32\n  bufferMiB: 2000000000"}});
  // A folder the program may not write to: sysfs refuses new files even to root.
  fs::path readOnly = dir.path / "read-only";
  fs::create_directories(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) {
    readOnly = "/sys/kernel";
  }
  std::ofstream(dir.path / "plain-file") << "not a folder";
  const auto unwritable =
      WriteConfig("unwritable.yaml", {{R"(output: \S+)", "output: " + readOnly.string()}});
  const auto underAFile =
      WriteConfig("under-a-file.yaml",
                  {{R"(output: \S+)", "output: " + (dir.path / "plain-file" / "out").string()}});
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
       "-c:2: grab: no frame within 1 s after 0 of 2: the box answers on 127.0.0.1:",
       "> status"},
      {{"--config", quickTimeout.string(), "-c", "connect; grab 2"},
       1,
       {},
       "the timing unit is not running (an exposure time starts it: write dcs.expo.time "
       "SECONDS); no datagram reached port "},
      {{"--config", config.string(), "-c", "connect; write status on; status"},
       1,
       {"> write status on"},
       "-c:2: write: Error when sending command set status on: Error: this name cannot be set",
       "> status"},
      // The output folder is tried before the camera is asked for frames.
      {{"--config", unwritable.string(), "-c", "connect; grab 2; status"},
       1,
       {"> grab 2"},
       "-c:2: grab: Cannot write to " + readOnly.string() + ": Permission denied",
       "acquisition started"},
      {{"--config", underAFile.string(), "-c", "connect; grab 2"},
       1,
       {"> grab 2"},
       "-c:2: grab: cannot create the output folder " + (dir.path / "plain-file" / "out").string() +
           ": Not a directory",
       "acquisition started"},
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
      {{"--config", hugePool.string(), "-c", "connect; status"},
       2,
       {},
       "Configuration " + hugePool.string() +
           ": key 'stream.bufferFrames' asks for 100000 frames of 655360 bytes (62500 MiB), "
           "more than the 1024 MiB of 'stream.bufferMiB'",
       "> connect"},
      {{"--config", hugeBudget.string(), "-c", "connect; status"},
       2,
       {},
       "key 'stream.bufferMiB' must be between 1 and the ",
       "> connect"},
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

// What the user sees when the camera or the sensor misbehaves: a mended fault is a warning, a
// refusal is a failure with the camera's words, control characters arrive visible, and a missing
// sensor reads as unavailable rather than as -1.
TEST_F(ConsoleProgram, CameraAndSensorTroubleAsTheUserSeesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;  // zembosim options
    std::string commands;             // -c
    int status;
    std::vector<std::string> out;       // texts standard output holds
    std::vector<std::string> err = {};  // texts standard error holds
    std::vector<std::string> notOut = {};
    bool refusedSensor = false;  // the sensor port is one where nothing listens
  };
  const Case cases[] = {
      {"the box closes the channel after each exchange",
       {"--close-after", "3"},
       "connect; read temperatures",
       0,
       {"temperatures =\n  motherboard: 40.12\n"},
       {"warning: Zembo may have closed connection, retry to send message\n",
        "warning: Trying to reconnect\n"}},
      {"a name the camera does not know",
       {},
       "read frobnicate; status",
       1,
       {"> read frobnicate\n"},
       {"-c:1: read: The camera refused to read frobnicate: Error: unrecognised command\n"},
       {"frobnicate =", "> status"}},
      {"a set answered NOT OK",
       {"--operational", "--answer", "set nloop=NOT OK"},
       "write nloop 3",
       1,
       {},
       {"-c:1: write: Error when sending command set nloop 3: NOT OK\n"}},
      {"a set answered Error: value not OK",
       {"--operational", "--answer", "set nloop=Error: value not OK"},
       "write nloop 3",
       1,
       {},
       {"-c:1: write: Error when sending command set nloop 3: Error: value not OK\n"}},
      {"a frame rate that gives no exposure",
       {"--answer", "fps=Frames per second: inf"},
       "read dcs.expo.time",
       1,
       {},
       {"read: Exposure time unknown: the camera's frame rate reply is 'Frames per second: "
        "inf'\n"},
       {"dcs.expo.time ="}},
      {"control characters in a reply",
       {"--answer",
        "temperatures=\\e[2J\\a21.5 \xC2\xB0"
        "C\\r\\nsensor: \\xc2\\x9b0m-40.03",
        "--answer", "cropping=\\ecropping: off\\rrows"},
       "connect; read temperatures; status",
       0,
       {"temperatures =\n  \\x1b[2J\\x0721.5 \xC2\xB0"
        "C\n  sensor: \\u009b0m-40.03\n",
        "cropping:           \\x1bcropping: off\\x0drows\n"}},
      {"control characters in a refusal",
       {"--operational", "--answer", "set nloop=\\e]0;pwned\\a NOT OK"},
       "write nloop 3",
       1,
       {},
       {"Error when sending command set nloop 3: \\x1b]0;pwned\\x07 NOT OK\n"}},
      {"a signed temperature in segments",
       {"--temperature", "-5.00", "--sensor-split", "4"},
       "connect; status; read dcs.cred.zembo.main.board.temperature",
       0,
       {"health:             ok\n", "board temperature:  -5.00\n", "humidity:           41.20\n",
        "dcs.cred.zembo.main.board.temperature = -5.00\n"}},
      {"a malformed record",
       {"--temperature", "warm"},
       "connect; status; read dcs.cred.zembo.humidity; "
       "read dcs.cred.zembo.main.board.temperature",
       1,
       {"health:             warning: sensor unavailable: malformed record, no temperature\n",
        "board temperature:  unavailable (malformed record, no temperature)\n",
        "humidity:           41.20\n", "dcs.cred.zembo.humidity = 41.20\n"},
       {"-c:4: read: sensor unavailable: malformed record, no temperature\n"},
       {"main.board.temperature = "}},
      {"a silent sensor",
       {"--sensor-silent"},
       "connect; status",
       0,
       {"health:             warning: sensor unavailable: no answer within 3 s\n",
        "board temperature:  unavailable (no answer within 3 s)\n",
        "humidity:           unavailable (no answer within 3 s)\n", "camera:"}},
      {"no sensor server",
       {},
       "connect; status; read dcs.cred.zembo.humidity",
       1,
       {"health:             warning: sensor unavailable: connection refused\n",
        "humidity:           unavailable (connection refused)\n"},
       {"-c:3: read: sensor unavailable: connection refused\n"},
       {"-1", "dcs.cred.zembo.humidity ="},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartSimulator(c.faults);
    std::optional<io::UniqueFd> unlistened;
    fs::path file = config;
    if (c.refusedSensor) {
      // Bound but not listening: connections to it are refused.
      unlistened.emplace(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(
          ::bind(unlistened->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
          0);
      file =
          WriteConfig("refused.yaml",
                      {{R"(ZemboSensorPort: \d+)",
                        "ZemboSensorPort: " + std::to_string(io::LocalPort(unlistened->get()))}});
    }
    const auto run = Zemboctl({"--config", file.string(), "-c", c.commands});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const auto& text : c.out) {
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    for (const auto& text : c.err) {
      EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
    }
    for (const auto& text : c.notOut) {
      EXPECT_EQ(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    if (c.status == 0) {
      EXPECT_EQ(run.err.find("-c:"), std::string::npos) << run.err;  // no command failed
    }
    // Nothing the camera sent can drive the terminal.
    for (const char control : {'\x1b', '\a', '\r'}) {
      EXPECT_EQ(run.out.find(control), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(control), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.out.find("\xC2\x9B"), std::string::npos) << run.out;
  }
}

// The frames of a FITS file of the grab publisher, by frame counter.
std::vector<std::pair<long long, std::vector<std::uint16_t>>> ReadFitsFrames(const fs::path& path,
                                                                             long width,
                                                                             long height) {
  std::vector<std::pair<long long, std::vector<std::uint16_t>>> frames;
  fitsfile* file = nullptr;
  int status = 0;
  if (fits_open_file(&file, path.c_str(), READONLY, &status) != 0) {
    return frames;
  }
  int hdus = 0;
  fits_get_num_hdus(file, &hdus, &status);
  for (int hdu = 2; hdu <= hdus && status == 0; ++hdu) {
    fits_movabs_hdu(file, hdu, nullptr, &status);
    long long counter = -1;
    fits_read_key(file, TLONGLONG, "FRAMENUM", &counter, nullptr, &status);
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width * height));
    int anyNull = 0;
    fits_read_img(file, TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), nullptr, pixels.data(),
                  &anyNull, &status);
    if (status == 0) {
      frames.emplace_back(counter, std::move(pixels));
    }
  }
  int ignored = 0;
  fits_close_file(file, &ignored);
  return frames;
}

// A second sender (another box, a simulator left running) streams to this computer's stream
// port from 127.0.0.2 while the simulator streams: the grab holds the simulator's frames only,
// and status shows the other sender's datagrams as foreign.
TEST_F(ConsoleProgram, ASecondSendersFramesAreNeitherGrabbedNorHidden) {
  zembo::sim::StreamPlan other;
  other.sourceAddress = "127.0.0.2";
  other.destPort = static_cast<std::uint16_t>(std::stoi(streamPort));
  other.topicId = 1;  // the topic and tag of examples/sim.yaml, the full detector's packets
  other.appTag = 1;
  other.pdusPerPacket = 4096;
  other.packetsPerFrame = 80;
  // Another part of the scene, in the other byte order: none of its frames passes for ours.
  other.detectorWidth = 1280;
  other.columns = Range(640, 1280);
  other.bigEndianPixels = true;
  other.period = 20ms;
  other.maxFrames = 3000;  // a minute at most; stopped when the test ends
  zembo::sim::StreamGenerator generator;
  generator.Start(other);

  const auto run = Zemboctl({"--config", config.string(), "-c",
                             "connect; write dcs.expo.time 0.01; start; grab 20; stop; status"});
  generator.Stop();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("grabbed 20 frames (640 x 512 UInt16)"), std::string::npos) << run.out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      run.out, match,
      std::regex(R"(foreign: +(\d+) datagrams, \d+ bytes, first from 127\.0\.0\.2:\d+ )"
                 R"(\(not the box's stream\)\n)")))
      << run.out;
  EXPECT_GT(std::stoull(match[1]), 0u);
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex(R"(^warning: Stream receiver ignores the datagrams from 127\.0\.0\.2:)"
                          R"(\d+: not the box's stream \(127\.0\.0\.1:any, tag 1\); counted as )"
                          R"(foreign\n$)")))
      << run.err;

  const auto frames = ReadFitsFrames(output / "grab-001.fits", 640, 512);
  ASSERT_EQ(frames.size(), 20u);
  for (const auto& [counter, pixels] : frames) {
    const auto expected =
        zembo::sim::StreamGenerator::FrameBytes({}, static_cast<std::uint64_t>(counter));
    ASSERT_EQ(expected.size(), pixels.size() * 2);
    EXPECT_EQ(std::memcmp(expected.data(), pixels.data(), expected.size()), 0)
        << "frame " << counter << " is not the simulator's";
  }
}

// What a FITS file says about itself: NFRAMES, its HDUs and its size; status != 0 when cfitsio
// cannot read it.
struct FitsCount {
  int status = 0;
  long long nframes = -1;
  int hdus = 0;
  std::uintmax_t bytes = 0;
};

FitsCount CountFrames(const fs::path& path) {
  FitsCount count;
  fitsfile* file = nullptr;
  fits_open_file(&file, path.c_str(), READONLY, &count.status);
  if (count.status != 0) {
    return count;
  }
  fits_read_key(file, TLONGLONG, "NFRAMES", &count.nframes, nullptr, &count.status);
  fits_get_num_hdus(file, &count.hdus, &count.status);
  int ignored = 0;
  fits_close_file(file, &ignored);
  count.bytes = fs::file_size(path);
  return count;
}

TEST_F(ConsoleProgram, ASignalEndsTheGrabAndTheSessionLeavingATrueFile) {
  struct Case {
    std::vector<int> signals;  // sent one after the other once frames are being written
    int status;
    std::string failure;  // the grab's line on standard error
    bool disconnects;     // the session ends and disconnects the camera
  };
  const Case cases[] = {
      {{SIGTERM}, 128 + SIGTERM, "-c:4: grab: interrupted (SIGTERM)\n", true},
      {{SIGHUP}, 128 + SIGHUP, "-c:4: grab: interrupted (SIGHUP)\n", true},
      // A second signal while the grab winds down loses nothing.
      {{SIGTERM, SIGTERM}, 128 + SIGTERM, "-c:4: grab: interrupted (SIGTERM)\n", true},
      {{SIGTERM, SIGINT}, 128 + SIGTERM, "-c:4: grab: interrupted (SIGTERM)\n", true},
      // Ctrl-C ends the grab only; the batch stops at the failed command. A second one while
      // the grab winds down changes nothing.
      {{SIGINT}, 1, "-c:4: grab: interrupted\n", false},
      {{SIGINT, SIGINT}, 1, "-c:4: grab: interrupted\n", false},
  };
  const fs::path fitsPath = output / "grab-001.fits";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.signals));
    fs::remove_all(output);
    const fs::path out = dir.path / "signal.out";
    const fs::path err = dir.path / "signal.err";
    std::optional<int> status;
    {
      Child child({ZEMBOCTL_PATH, "--config", config.string(), "-c",
                   "connect; write dcs.expo.time 0.01; "
                   "setup dcs.expo.win_width=64 dcs.expo.win_height=64; grab 5000; status"},
                  out, err, {"HOME=" + dir.path.string()});
      ASSERT_TRUE(child.Started());
      // A few frames in the file: the grab is under way.
      auto size = [&fitsPath] {
        std::error_code error;
        const auto bytes = fs::file_size(fitsPath, error);
        return error ? 0 : bytes;
      };
      const auto deadline = Clock::now() + 30s;
      while (size() < 5 * 2880 * 4 && Clock::now() < deadline) {
        io::Pause(nullptr, 20ms);
      }
      ASSERT_GE(size(), 5u * 2880 * 4) << ReadText(out) << ReadText(err);
      for (const int signal : c.signals) {
        child.Signal(signal);
      }
      status = child.Wait(60s);
    }
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, c.status);
    const std::string text = ReadText(out);
    EXPECT_EQ(ReadText(err), c.failure);
    std::smatch grabbed;
    ASSERT_TRUE(std::regex_search(text, grabbed,
                                  std::regex("grabbed (\\d+) frames of 5000 \\(64 x 64 UInt16\\)")))
        << text;
    const long long frames = std::stoll(grabbed[1]);
    EXPECT_NE(text.find(fmt::format("FITS: {} ({} frames", fitsPath.string(), frames)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("acquisition stopped after the grab\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("> status"), std::string::npos) << text;
    if (c.disconnects) {
      EXPECT_TRUE(text.ends_with("\ndisconnected\n")) << text;
    }
    const FitsCount file = CountFrames(fitsPath);
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.nframes, frames);
    EXPECT_EQ(file.hdus, frames + 1);
    EXPECT_EQ(file.bytes % 2880, 0u);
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

  // True when tmux can run here.
  bool Available() {
    const auto version = Run({"-V"});
    return version && version->first == 0;
  }

  // Runs `command` in a 110 x 45 session "console" that stays after the command ends.
  bool StartConsole(const std::string& command) {
    const auto started = Run({"new-session", "-d", "-s", "console", "-x", "110", "-y", "45",
                              command, ";", "set-option", "-t", "console", "remain-on-exit", "on"});
    return started && started->first == 0;
  }

  // WaitFor, with a test failure that shows the screen when `pattern` never came.
  bool Expect(const std::string& pattern, Clock::duration timeout = 15s) {
    const auto [seen, screen] = WaitFor(pattern, timeout);
    EXPECT_TRUE(seen) << "waiting for " << pattern << " on\n" << screen;
    return seen;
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
  if (!tmux.Available()) {
    GTEST_SKIP() << "tmux is not installed (tools/install-deps installs it)";
  }
  const std::string command = "env -u TCR_LOG_LEVEL HOME=" + dir.path.string() + " " +
                              ZEMBOCTL_PATH + " --config " + config.string() +
                              "; echo \"zemboctl exit status $?\"";
  ASSERT_TRUE(tmux.StartConsole(command));
  const auto expect = [&tmux](const std::string& pattern, Clock::duration timeout = 15s) {
    return tmux.Expect(pattern, timeout);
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

// Each broken configuration or unusable input file ends the run before any command, with
// status 2 and one line naming the key or file at fault.
TEST_F(ConsoleProgram, BadConfigurationsAndInputFilesAreRefused) {
  struct Edit {
    std::string pattern;
    std::string replacement;
    std::string named;  // what the error line names
  };
  const Edit edits[] = {
      {R"(ZemboCfgPort: \d+)", "ZemboCfgPort: 5x01", "'device.properties.ZemboCfgPort' (5x01)"},
      {R"(ZemboCfgPort: \d+)", "ZemboCfgPort: 99999", "'device.properties.ZemboCfgPort' (99999)"},
      {R"(ZemboSensorPort: \d+)", "ZemboSensorPort: 0", "'device.properties.ZemboSensorPort'"},
      {R"(ZemboVrexDestPort: \d+)", "ZemboVrexDestPort: 65536",
       "'device.properties.ZemboVrexDestPort'"},
      {R"(address: "127\.0\.0\.1:\d+")", R"(address: "127.0.0.1:99999")",
       "'device.address' (127.0.0.1:99999)"},
      {R"(MtuSize: \d+)", R"(MtuSize: "9000abc")", "'device.properties.MtuSize' (9000abc)"},
      {R"(DataType: UInt16)", "DataType: UInt12", "'device.properties.DataType'"},
      {R"(ZemboVrexDestIP: \S+)", "ZemboVrexDestIP: 127.0.0.300",
       "'device.properties.ZemboVrexDestIP'"},
      {R"(CamColumsNb: \d+)", "CamColumsNb: 0", "'device.properties.CamColumsNb'"},
      {R"(\n  port: \d+)", "\n  port: 70000", "'stream.port'"},
      {R"(recipes: \[RecipeCentroid\])",
       "recipes: [RecipeCentroid, hvl::tcr::common::RecipeCentroid]",
       "'application.recipes' lists 'RecipeCentroid' twice"},
      {R"(publishers: \[PubFits, PubVizo\])", "publishers: [PubFits, PubVizo, PubFits]",
       "'application.publishers' lists 'PubFits' twice"},
  };
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  std::vector<Case> cases;
  int number = 0;
  for (const auto& edit : edits) {
    const auto path = WriteConfig("bad-" + std::to_string(++number) + ".yaml",
                                  {{edit.pattern, edit.replacement}});
    cases.push_back({{"--config", path.string(), "-c", "connect"}, edit.named});
  }
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path huge = dir.path / "huge";
  {
    std::ofstream out(huge);
    const std::string comment(1023, '#');
    for (int i = 0; i < 5 * 1024; ++i) {
      out << comment << "\n";
    }
  }
  const std::string folder = dir.path.string();
  for (const char* option : {"--config", "--script"}) {
    const std::string what = option == std::string("--config") ? "configuration " : "script ";
    const std::vector<std::pair<std::string, std::string>> files = {
        {folder, what + folder + " is a folder, not a file"},
        {"/dev/zero", what + "/dev/zero is not a regular file"},
        {fifo.string(), what + fifo.string() + " is not a regular file"},
        {huge.string(), what + huge.string() + " is larger than 4 MiB"},
    };
    for (const auto& [file, named] : files) {
      std::vector<std::string> args = {"--config", config.string(), "--script", file};
      if (what == "configuration ") {
        args = {"--config", file, "-c", "connect"};
      }
      cases.push_back({args, named});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = Zemboctl(c.args, 30s);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1u) << "one line: " << run.err;
    EXPECT_EQ(run.out, "") << "nothing ran";
  }
}

TEST_F(ConsoleProgram, UnknownConfigurationKeysAreWarnedAtLoad) {
  const auto typos =
      WriteConfig("typos.yaml", {{R"(MtuSize: \d+)", "MtuSize: 9000\n    MtuSzie: 1500"},
                                 {R"(\n  topicId: 1)", "\n  topicId: 1\n  prot: 1234"},
                                 {R"(\nparameters:)", "\nparametres:"},
                                 {R"(adapter: communication)", "adaptr: simulation"}});
  const auto run = Zemboctl({"--config", typos.string(), "-c", "help"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string file = typos.string();
  EXPECT_EQ(run.err, "warning: Configuration " + file +
                         ": unknown device property 'MtuSzie' ignored; did you mean 'MtuSize'?\n"
                         "warning: Configuration " +
                         file +
                         ": unknown key 'stream.prot' ignored; did you mean 'stream.port'?\n"
                         "warning: Configuration " +
                         file +
                         ": unknown key 'parametres' ignored; did you mean 'parameters'?\n"
                         "warning: Configuration " +
                         file +
                         ": unknown key 'application.adaptr' ignored; did you mean "
                         "'application.adapter'?\n");
  // The misspelt keys changed nothing: the default adapter runs.
  EXPECT_NE(run.out.find("ComAdptZembo)"), std::string::npos) << run.out;
}

// A key that looks like a window key but is none fails the setup before anything reaches the
// camera; any other unknown key is written with a warning.
TEST_F(ConsoleProgram, SetupKeysAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string commands;
    int status;
    std::string err;  // the whole of standard error
    std::string out;  // text standard output holds
  };
  const Case cases[] = {
      {"connect; setup dcs.cred.nloop=7 dcs.expo.win_widht=200; read nloop", 1,
       "-c:2: setup: unknown key dcs.expo.win_widht: did you mean dcs.expo.win_width? (nothing "
       "was sent)\n",
       "> setup dcs.cred.nloop=7"},
      {"connect; setup dcs.cred.nloop=7 dcs.expo.win_width6=10", 1,
       "-c:2: setup: unknown key dcs.expo.win_width6: did you mean dcs.expo.win_width? (nothing "
       "was sent)\n",
       "connected"},
      {"read nloop", 0, "", "nloop = 1\n"},  // neither setup above reached the camera
      {"connect; setup nloop=4; read nloop", 0, "warning: unknown key nloop\n", "nloop = 4\n"},
      {"connect; setup dcs.cred.nloop=5 dcs.expo.win_width=64 dcs.expo.win_height=64; read nloop",
       0, "", "nloop = 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands);
    const auto run = Zemboctl({"--config", config.string(), "-c", c.commands});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    if (c.status != 0) {
      EXPECT_EQ(run.out.find("> read"), std::string::npos) << run.out;
    }
  }
}

// A sequencer writes a command to standard input and waits for its answer before the next:
// each line runs as it arrives, and the run's status says how it ended.
TEST_F(ConsoleProgram, PipedCommandsAnswerOneAtATime) {
  ::signal(SIGPIPE, SIG_IGN);  // a write after zemboctl has ended must not end the test
  struct Step {
    std::string line;
    std::string answer;  // waited for before the next line ("" = none)
  };
  struct Case {
    std::vector<Step> steps;
    int status;
    std::string err;  // the whole of standard error
    std::string notOut = "";
    int signal = 0;         // sent after the last step, while standard input is still open
    std::string tail = "";  // what standard output ends with
  };
  const Case cases[] = {
      {{{"connect", "> connect\nconnected to 127.0.0.1:"},
        {"# a comment, then a blank line", ""},
        {"", ""},
        {"read nloop", "> read nloop\nnloop = 1\n"},
        {"write nloop 2\r", "nloop = 2 written\n"}},
       0,
       ""},
      {{{"read nloop", "> read nloop\nnloop = "}, {"grabb 3", ""}, {"read nloop", ""}},
       2,
       "<stdin>:2: unknown command 'grabb'; did you mean grab?\n",
       "> grabb"},
      {{{"connect", "connected to"}, {"write status on", ""}, {"read nloop", ""}},
       1,
       "<stdin>:2: write: Error when sending command set status on: Error: this name cannot be "
       "set\n",
       "> read nloop"},
      {{{"read nloop", "> read nloop\nnloop = "}, {"quit", ""}, {"write nloop 9", ""}},
       0,
       "",
       "nloop 9"},
      // A sequencer that stops zemboctl between two commands does not wait for another line.
      {{{"connect", "connected to"}}, 143, "", "", SIGTERM, "disconnected\n"},
      {{{"read nloop", "> read nloop\nnloop = "}}, 129, "", "", SIGHUP},
      {{{"read nloop", "> read nloop\nnloop = "}}, 130, "", "", SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.steps.front().line));
    Pipe toChild;
    Pipe fromChild;
    ASSERT_GE(toChild.readEnd.get(), 0);
    ASSERT_GE(fromChild.readEnd.get(), 0);
    const fs::path err = dir.path / "piped.err";
    std::optional<int> status;
    std::string out;
    {
      Child child({ZEMBOCTL_PATH, "--config", config.string()}, dir.path / "unused.out", err,
                  {"HOME=" + dir.path.string()}, false, toChild.readEnd.get(),
                  fromChild.writeEnd.get());
      ASSERT_TRUE(child.Started());
      toChild.readEnd.reset();
      fromChild.writeEnd.reset();
      for (const auto& step : c.steps) {
        const std::string line = step.line + "\n";
        // A short write to a pipe with room is whole; a failed one means zemboctl has ended.
        (void)!::write(toChild.writeEnd.get(), line.data(), line.size());
        if (!step.answer.empty()) {
          EXPECT_TRUE(ReadUntil(fromChild.readEnd.get(), out, step.answer, 30s))
              << "no answer to " << step.line << " while standard input is open:\n"
              << out;
        }
      }
      if (c.signal != 0) {
        child.Signal(c.signal);
        status = child.Wait(30s);
      }
      toChild.writeEnd.reset();
      if (!status) {
        status = child.Wait(60s);
      }
    }
    ReadUntil(fromChild.readEnd.get(), out, "\x01 never written", 2s);  // the rest, to its end
    EXPECT_EQ(status, c.status) << out << ReadText(err);
    EXPECT_EQ(ReadText(err), c.err);
    if (!c.notOut.empty()) {
      EXPECT_EQ(out.find(c.notOut), std::string::npos) << out;
    }
    if (!c.tail.empty()) {
      EXPECT_TRUE(out.ends_with(c.tail)) << out;
    }
  }
}

TEST_F(ConsoleProgram, CtrlCAtThePromptKeepsTheSessionAndSignalsEndItKeepingTheHistory) {
  Tmux tmux(dir.path);
  if (!tmux.Available()) {
    GTEST_SKIP() << "tmux is not installed (tools/install-deps installs it)";
  }
  const fs::path pidFile = dir.path / "zemboctl.pid";
  const fs::path history = dir.path / ".zemboctl_history";
  struct Case {
    int signal;
    std::string typed;   // a command of the session, which the history keeps
    std::string answer;  // the screen after it
  };
  const Case cases[] = {
      {SIGTERM, "read nloop", "\nnloop = 1\nzemboctl>$"},
      {SIGHUP, "help read", "zemboctl> help read\n(.*\n)+zemboctl>$"},
  };
  for (const auto& [signal, typed, answer] : cases) {
    SCOPED_TRACE(signal);
    fs::remove(pidFile);
    // The shell gives its process to zemboctl, so the file names the process to signal.
    const std::string command = "sh -c 'echo $$ > " + pidFile.string() +
                                "; exec env -u TCR_LOG_LEVEL HOME=" + dir.path.string() + " " +
                                ZEMBOCTL_PATH + " --config " + config.string() +
                                "'; echo \"zemboctl exit status $?\"";
    ASSERT_TRUE(tmux.StartConsole(command));
    const auto expect = [&tmux](const std::string& pattern) { return tmux.Expect(pattern); };
    ASSERT_TRUE(expect("Type help for the commands, quit or Ctrl-D to end\\.\nzemboctl>$"));

    // Ctrl-C drops the line being typed, as a shell does, and the session goes on.
    tmux.Keys({"write nloop 9"});
    expect("zemboctl> write nloop 9$");
    tmux.Keys({"C-c"});
    expect("zemboctl> write nloop 9\\^C\nzemboctl>$");
    tmux.Keys({typed, "Enter"});
    expect(answer);

    // A line half typed when the signal comes is not a command, nor history.
    tmux.Keys({"write nloop 7"});
    expect("zemboctl> write nloop 7$");
    std::string pid;
    const auto deadline = Clock::now() + 10s;
    while ((pid = ReadText(pidFile)).empty() && Clock::now() < deadline) {
      io::Pause(nullptr, 10ms);
    }
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), signal);
    expect("zemboctl exit status " + std::to_string(128 + signal));
    const std::string screen = tmux.Screen();
    EXPECT_EQ(screen.find("nloop = 7"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("nloop = 9"), std::string::npos) << screen;

    const std::string saved = ReadText(history);
    EXPECT_NE(saved.find(typed + "\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("write nloop"), std::string::npos) << saved;
    tmux.Run({"kill-session", "-t", "console"});
  }
}

// The box restarts under a console at a terminal (back at its full frame and default rate, its
// registers cleared): the next command reconnects, and the grab after it has the window set
// before.
TEST_F(ConsoleProgram, BoxRestartUnderAConsoleAtATerminal) {
  Tmux tmux(dir.path);
  if (!tmux.Available()) {
    GTEST_SKIP() << "tmux is not installed (tools/install-deps installs it)";
  }
  const std::string command = "env -u TCR_LOG_LEVEL HOME=" + dir.path.string() + " " +
                              ZEMBOCTL_PATH + " --config " + config.string() +
                              "; echo \"zemboctl exit status $?\"";
  ASSERT_TRUE(tmux.StartConsole(command));
  const auto expect = [&tmux](const std::string& pattern, Clock::duration timeout = 15s) {
    return tmux.Expect(pattern, timeout);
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
