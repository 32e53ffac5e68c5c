// The console's grab: frames through ReceiveUser, each through the recipes and publishers, with
// a progress line on a terminal and a summary at the end.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "console/console.h"
#include "console/sessionSignals.h"
#include "hvl/tcr/common/comAdptVrex.h"
#include "hvl/tcr/common/config.h"
#include "kivex/zembo/comAdptZembo.h"
#include "zembo/io/socket.h"
#include "zembo/io/uniqueFd.h"

namespace zembo::console {

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait in ReceiveUser: keeps Ctrl-C and the progress line responsive.
constexpr double kPollSeconds = 0.2;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
constexpr auto kIdlePause = std::chrono::milliseconds(20);

// Why the grab must end now: Ctrl-C, SIGTERM or SIGHUP; "" to go on.
std::string StopReason() {
  switch (TerminationSignal()) {
    case 0:
      break;
    case SIGTERM:
      return "interrupted (SIGTERM)";
    case SIGHUP:
      return "interrupted (SIGHUP)";
    default:
      return "interrupted";
  }
  return TakeInterrupt() ? "interrupted" : "";
}

// Whether the box takes a connection on its configuration port (which the adapter opens afresh
// for each register pass, so a probe disturbs nothing): "" when it does, else why not.
std::string ProbeBox(std::string& endpoint) {
  const Config& config = Config::Instance();
  const std::string address = config.GetDeviceAddress();
  const std::string host = address.substr(0, address.rfind(':'));
  std::string port;
  if (!config.HasDeviceProperty("ZemboCfgPort", port)) {
    endpoint = address;
    port = address.substr(address.rfind(':') + 1);
  } else {
    endpoint = host + ":" + port;
  }
  try {
    constexpr io::Milliseconds kProbeTimeout{1000};
    io::ConnectTcp(host, std::stoi(port), kProbeTimeout);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A file that the folder takes and gives back: the folder can be written, or the system's
// reason why not, before any frame is asked for.
void ProbeFolder(const std::filesystem::path& directory) {
  std::string probe = (directory / ".zemboctl-probe-XXXXXX").string();
  const int descriptor = ::mkstemp(probe.data());
  if (descriptor < 0) {
    throw std::runtime_error(
        fmt::format("Cannot write to {}: {}", directory.string(), std::strerror(errno)));
  }
  const io::UniqueFd closer(descriptor);
  ::unlink(probe.c_str());
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::vector<std::string> FileNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

void Console::Grab(const Command& command) {
  GrabTally tally;
  tally.wanted = static_cast<std::size_t>(command.count);
  // An output folder that cannot be written fails the grab before the camera is asked for
  // anything.
  BeginSeries(tally.wanted);
  ComAdptVrex* stream = Streaming();
  const bool startHere = stream != nullptr && !stream->IsAcquiring();
  if (startHere) {
    adapter.StartUser();
    io.out << "acquisition started for the grab\n";
  }
  const ReceiverStatistics before =
      stream == nullptr ? ReceiverStatistics{} : stream->GetReceiverStatistics();

  std::string failure;
  try {
    failure = ReceiveSeries(tally);
  } catch (...) {
    failure = CurrentFailure();
  }
  std::vector<std::string> lines = EndSeries(failure);
  if (startHere) {
    try {
      adapter.StopUser();
      lines.emplace_back("acquisition stopped after the grab");
    } catch (...) {
      failure += (failure.empty() ? "" : "; ") + CurrentFailure();
    }
  }
  if (stream != nullptr) {
    const ReceiverStatistics after = stream->GetReceiverStatistics();
    tally.dropped = (after.framesDropped + after.framesDroppedAtQueue) -
                    std::min(after.framesDropped + after.framesDroppedAtQueue,
                             before.framesDropped + before.framesDroppedAtQueue);
  }
  io.out << FormatGrabSummary(tally) << "\n";
  for (const auto& line : lines) {
    io.out << line << "\n";
  }
  if (!failure.empty()) {
    throw std::runtime_error(failure);
  }
}

SeriesInfo Console::BeginSeries(std::size_t frames) {
  const DeviceInfo device = Config::Instance().GetDeviceInfo("");
  SeriesInfo info;
  info.frames = frames;
  info.directory = settings.outputDirectory;
  info.deviceName = device.name;
  info.detectorWidth = device.detectorWidth;
  info.detectorHeight = device.detectorHeight;
  const std::filesystem::path directory(info.directory);
  if (!plugins.publishers.empty()) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
      throw std::runtime_error(
          fmt::format("cannot create the output folder {}: {}", info.directory, error.message()));
    }
    ProbeFolder(directory);
  }
  info.name = SeriesName(NextSeriesNumber(FileNames(directory)));
  for (const auto& recipe : plugins.recipes) {
    recipe->BeginSeries(info);
  }
  for (const auto& publisher : plugins.publishers) {
    publisher->BeginSeries(info);
  }
  return info;
}

std::string Console::NoFrameText(const GrabTally& tally, const ReceiverStatistics& before) {
  NoFrameEvidence evidence;
  evidence.timeout = settings.frameTimeout;
  evidence.received = tally.received;
  evidence.wanted = tally.wanted;
  evidence.boxProblem = ProbeBox(evidence.boxEndpoint);
  if (const auto* zembo = dynamic_cast<const kivex::zembo::ComAdptZembo*>(&adapter)) {
    evidence.timingKnown = true;
    evidence.timingPeriod = zembo->TimingUnitPeriod();
  }
  if (const ComAdptVrex* stream = Streaming()) {
    const ReceiverStatistics now = stream->GetReceiverStatistics();
    // A receiver rebuilt during the grab starts its counts again.
    evidence.boxDatagrams = now.packetsReceived >= before.packetsReceived
                                ? now.packetsReceived - before.packetsReceived
                                : now.packetsReceived;
    evidence.foreignDatagrams = now.foreignDatagrams >= before.foreignDatagrams
                                    ? now.foreignDatagrams - before.foreignDatagrams
                                    : now.foreignDatagrams;
    evidence.firstForeignSender = zembo::receiver::EndpointText(now.FirstForeignSender());
  }
  evidence.streamPort = Config::Instance().GetStreamSettings().port;
  return FormatNoFrame(evidence);
}

std::string Console::ReceiveSeries(GrabTally& tally) {
  const SessionSignals signals;  // in case no session has them already
  const auto frameTimeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(settings.frameTimeout));
  const auto start = Clock::now();
  auto lastFrame = start;
  auto lastProgress = start;
  const ComAdptVrex* stream = Streaming();
  const ReceiverStatistics before = stream ? stream->GetReceiverStatistics() : ReceiverStatistics{};
  DataFrame frame;
  std::string failure;
  try {
    while (tally.received < tally.wanted) {
      if (failure = StopReason(); !failure.empty()) {
        break;
      }
      const auto asked = Clock::now();
      bool received = false;
      bool timedout = false;
      adapter.ReceiveUser(frame, received, kPollSeconds, timedout);
      const auto now = Clock::now();
      if (received) {
        lastFrame = now;
        tally.width = frame.GetWidth();
        tally.height = frame.GetHeight();
        tally.typeName = std::string(DataTypeName(frame.GetDataType()));
        const Parameter* x = frame.FindMetaData("MetaExpoWinStartX");
        const Parameter* y = frame.FindMetaData("MetaExpoWinStartY");
        if (x != nullptr && y != nullptr) {
          lastWindowStart = {x->GetValue(), y->GetValue()};
        }
        for (const auto& recipe : plugins.recipes) {
          recipe->Process(frame);
        }
        for (const auto& publisher : plugins.publishers) {
          publisher->Publish(frame);
        }
        ++tally.received;  // only a frame that every publisher took counts
        if (io.progress &&
            (now - lastProgress >= kProgressEvery || tally.received == tally.wanted)) {
          lastProgress = now;
          io.out << "\r" << FormatProgress(tally.received, tally.wanted, Seconds(now - start))
                 << std::flush;
        }
        continue;
      }
      if (now - lastFrame > frameTimeout) {
        failure = NoFrameText(tally, before);
        break;
      }
      // An adapter that answers at once without a frame would otherwise be asked in a tight loop.
      while (Clock::now() - asked < std::chrono::duration<double>(kPollSeconds) &&
             !InterruptPending() && TerminationSignal() == 0) {
        std::this_thread::sleep_for(kIdlePause);
      }
    }
  } catch (...) {
    failure = CurrentFailure();  // from the adapter, a recipe or a publisher: the grab ends
  }
  if (io.progress && tally.received > 0) {
    io.out << "\r\033[K" << std::flush;  // the summary takes the progress line's place
  }
  tally.seconds = Seconds(lastFrame - start);
  return failure;
}

std::vector<std::string> Console::EndSeries(std::string& failure) {
  std::vector<std::string> lines;
  auto collect = [&](auto& plugin) {
    try {
      for (auto& line : plugin->EndSeries()) {
        lines.push_back(std::move(line));
      }
    } catch (...) {
      failure += (failure.empty() ? "" : "; ") + CurrentFailure();
    }
  };
  for (const auto& recipe : plugins.recipes) {
    collect(recipe);
  }
  for (const auto& publisher : plugins.publishers) {
    collect(publisher);
  }
  return lines;
}

}  // namespace zembo::console
