#include "zembo/sim/simulator.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kivex/zembo/wire/sensorRecord.h"
#include "kivex/zembo/wire/tsuTime.h"
#include "zembo/io/socket.h"
#include "zembo/sim/box.h"

#include "leapSeconds.h"
#include "log.h"

namespace zembo::sim {

using kivex::zembo::FormatSensorRecord;
using kivex::zembo::kSensorRequest;

namespace {

using namespace std::chrono_literals;

// Every idle wait wakes at least this often, although the stop signal ends it at once.
constexpr io::Milliseconds kIdleWait = 1000ms;
// A peer that takes no bytes for this long is dropped.
constexpr io::Milliseconds kSendTimeout = 5000ms;
// How long a closing connection waits for its peer to close first.
constexpr io::Milliseconds kCloseLinger = 1000ms;
constexpr auto kSegmentPause = 20ms;  // between the segments of a split reply
constexpr auto kBytePause = 1ms;      // between the bytes of a byte-by-byte reply
constexpr std::size_t kOversizedReplyBytes = 1500;
constexpr std::size_t kMaxHandshakeBytes = 1024;  // bytes searched for one handshake token
constexpr std::size_t kMaxSensorRequestBytes = 1024;
constexpr std::size_t kMaxConnectionsPerService = 64;
constexpr std::size_t kMaxCommandLogEntries = 1 << 16;
constexpr std::string_view kRefusedStandbyOff = "Error: standby off refused";
// Sent instead of the handshake answers when the handshake fault is on.
constexpr std::string_view kWrongHelloAnswer = "QQQQQQQQ";
constexpr std::string_view kWrongConfirmAnswer = "QQQQ";

// One listening port: an acceptor thread and one worker thread per connection.
class Service {
 public:
  using Handler = std::function<void(io::UniqueFd, const io::StopSignal&)>;

  Service(std::string name, io::UniqueFd listenerFd, const io::StopSignal& stop,
          std::atomic<std::size_t>& accepted, Handler handler)
      : name(std::move(name)),
        listener(std::move(listenerFd)),
        port(io::LocalPort(listener.get())),
        stop(stop),
        accepted(accepted),
        handler(std::move(handler)),
        acceptor([this] { AcceptLoop(); }) {}

  // The stop signal must be raised first. The acceptor goes first (it is declared last), so
  // that the worker list is no longer touched when the workers are joined.
  ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int Port() const { return port; }

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void AcceptLoop() {
    pthread_setname_np(pthread_self(), "simAccept");
    while (!stop.Raised()) {
      ReapFinished();
      const io::IoStatus status = io::WaitReadable(listener.get(), &stop, kIdleWait);
      if (status == io::IoStatus::Stopped) {
        return;
      }
      if (status != io::IoStatus::Ok) {
        continue;
      }
      io::UniqueFd connection = io::AcceptConnection(listener.get());
      if (!connection) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          LogWarn(Log().sim, "{}: accept failed: {}", name, std::strerror(errno));
          io::Pause(&stop, 100ms);  // out of descriptors: let some connections end first
        }
        continue;
      }
      ++accepted;
      ReapFinished();
      if (workers.size() >= kMaxConnectionsPerService) {
        LogWarn(Log().sim, "{}: {} connections open, refusing another", name, workers.size());
        continue;
      }
      Launch(std::move(connection));
    }
  }

  void Launch(io::UniqueFd connection) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::jthread thread([this, done, fd = std::move(connection)]() mutable {
        pthread_setname_np(pthread_self(), "simConnection");
        try {
          handler(std::move(fd), stop);
        } catch (const std::exception& error) {
          LogError(Log().sim, "{}: connection ended by an error: {}", name, error.what());
        } catch (...) {
          LogError(Log().sim, "{}: connection ended by an unknown error", name);
        }
        done->store(true);
      });
      workers.push_back(Worker{std::move(done), std::move(thread)});
    } catch (const std::system_error& error) {
      LogError(Log().sim, "{}: cannot start a connection thread: {}", name, error.what());
    }
  }

  void ReapFinished() {
    workers.remove_if([](const Worker& worker) { return worker.done->load(); });
  }

  std::string name;
  io::UniqueFd listener;
  int port;
  const io::StopSignal& stop;
  std::atomic<std::size_t>& accepted;
  Handler handler;
  std::list<Worker> workers;
  std::jthread acceptor;
};

// The services of one Start..Stop span; destroying it stops and joins everything.
struct Runtime {
  io::StopSignal stop;
  std::unique_ptr<Service> command;
  std::unique_ptr<Service> config;
  std::unique_ptr<Service> sensor;
  ~Runtime() {
    stop.Raise();
    sensor.reset();
    config.reset();
    command.reset();
  }
};

bool IsPrintableLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
  });
}

// The bytes of one reply as the faults shape them.
std::string ReplyBytes(const std::string& answer, const CommandFaults& faults) {
  if (faults.oversizedReply) {
    std::string out = answer + std::string(kReplyLineEnd);
    out.resize(std::max(out.size(), kOversizedReplyBytes), '.');
    return out;
  }
  if (faults.promptOnly) {
    return std::string(kivex::zembo::kCameraPrompt);
  }
  return answer + std::string(kReplyLineEnd) + std::string(kivex::zembo::kCameraPrompt);
}

// Sends a reply whole, in segments or byte by byte, after the configured delay.
bool SendReply(int fd, std::string_view bytes, const CommandFaults& faults,
               const io::StopSignal& stop) {
  if (faults.replyDelay > 0ms && !io::Pause(&stop, faults.replyDelay)) {
    return false;
  }
  std::size_t pieces = 1;
  if (faults.byteByByte) {
    pieces = bytes.size();
  } else if (faults.splitSegments > 1) {
    pieces = std::min(bytes.size(), static_cast<std::size_t>(faults.splitSegments));
  }
  pieces = std::max<std::size_t>(pieces, 1);
  const auto pause = faults.byteByByte ? std::chrono::microseconds(kBytePause)
                                       : std::chrono::microseconds(kSegmentPause);
  std::size_t sent = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t end = bytes.size() * (i + 1) / pieces;
    if (i > 0 && !io::Pause(&stop, pause)) {
      return false;
    }
    if (io::SendAll(fd, bytes.substr(sent, end - sent), &stop, kSendTimeout) != io::IoStatus::Ok) {
      return false;
    }
    sent = end;
  }
  return true;
}

}  // namespace

std::string CheckOptions(const SimulatorOptions& options) {
  in_addr_t unused{};
  if (inet_pton(AF_INET, options.host.c_str(), &unused) != 1) {
    return fmt::format("host '{}' is not a dotted IPv4 address", options.host);
  }
  for (const int port : {options.commandPort, options.configPort, options.sensorPort}) {
    if (port < 0 || port > 0xFFFF) {
      return fmt::format("port {} is outside 0 to 65535", port);
    }
  }
  const std::string geometry = CheckGeometry(CameraGeometry{
      options.detectorWidth, options.detectorHeight, options.cameraColumns, options.cameraRows});
  if (!geometry.empty()) {
    return geometry;
  }
  if (SampleSize(options.sampleType) == 0) {
    return "the data type must be a numeric sample type";
  }
  if (!(options.framesPerSecond >= kMinFramesPerSecond &&
        options.framesPerSecond <= kMaxFramesPerSecond)) {
    return fmt::format("frame rate {} is outside {} to {}", options.framesPerSecond,
                       kMinFramesPerSecond, kMaxFramesPerSecond);
  }
  return {};
}

class Simulator::Impl {
 public:
  explicit Impl(SimulatorOptions options)
      : options(std::move(options)),
        box(BoxSettings{CameraGeometry{this->options.detectorWidth, this->options.detectorHeight,
                                       this->options.cameraColumns, this->options.cameraRows},
                        this->options.framesPerSecond, this->options.startOperational,
                        this->options.host, this->options.sampleType},
            LeapDates),
        faults(this->options.faults),
        temperature(this->options.temperature),
        humidity(this->options.humidity) {
    generator.SetFaults(faults.stream);
  }

  ~Impl() { Stop(); }

  void Start() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (runtime) {
      return;
    }
    // Bind all three first, so that a failure leaves nothing listening.
    io::UniqueFd commandFd = io::ListenTcp(options.host, options.commandPort);
    io::UniqueFd configFd = io::ListenTcp(options.host, options.configPort);
    io::UniqueFd sensorFd = io::ListenTcp(options.host, options.sensorPort);
    auto next = std::make_unique<Runtime>();
    next->command = std::make_unique<Service>(
        "command port", std::move(commandFd), next->stop, commandConnections,
        [this](io::UniqueFd fd, const io::StopSignal& stop) { ServeCommand(std::move(fd), stop); });
    next->config = std::make_unique<Service>(
        "config port", std::move(configFd), next->stop, configConnections,
        [this](io::UniqueFd fd, const io::StopSignal& stop) { ServeConfig(std::move(fd), stop); });
    next->sensor = std::make_unique<Service>(
        "sensor server", std::move(sensorFd), next->stop, sensorConnections,
        [this](io::UniqueFd fd, const io::StopSignal& stop) { ServeSensor(std::move(fd), stop); });
    ports[0] = next->command->Port();
    ports[1] = next->config->Port();
    ports[2] = next->sensor->Port();
    runtime = std::move(next);
    LogInfo(Log().sim, "simulator on {}: command port {}, config port {}, sensor port {}",
            options.host, ports[0].load(), ports[1].load(), ports[2].load());
  }

  void Stop() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (!runtime) {
      return;
    }
    runtime.reset();
    std::lock_guard lock(mutex);
    StopStreamLocked("simulator stopped");
    LogInfo(Log().sim, "simulator stopped");
  }

  bool Running() const {
    std::lock_guard lifecycle(lifecycleMutex);
    return runtime != nullptr;
  }

  // ---- Command port ----

  void ServeCommand(io::UniqueFd fd, const io::StopSignal& stop) {
    LogDebug(Log().command, "command connection opened");
    if (GetFaults().command.closeAfterCommands == 0) {
      io::CloseGracefully(fd, &stop, kCloseLinger);
      return;
    }
    int answered = 0;
    std::string pending;
    while (true) {
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        if (line.size() > kMaxCommandLine || !IsPrintableLine(line)) {
          LogWarn(Log().command, "closing a command connection: {}-byte line {}", line.size(),
                  line.size() > kMaxCommandLine ? "too long" : "not text");
          return;
        }
        const auto [reply, lineFaults] = HandleCommandLine(line);
        if (!reply) {
          continue;
        }
        if (!SendReply(fd.get(), *reply, lineFaults, stop)) {
          return;
        }
        ++answered;
        if (lineFaults.closeAfterCommands >= 0 && answered >= lineFaults.closeAfterCommands) {
          LogInfo(Log().command, "closing a command connection after {} commands", answered);
          io::CloseGracefully(fd, &stop, kCloseLinger);
          return;
        }
      }
      if (pending.size() > kMaxCommandLine) {
        LogWarn(Log().command, "closing a command connection: line longer than {} bytes",
                kMaxCommandLine);
        return;
      }
      const io::IoStatus status =
          io::ReceiveSome(fd.get(), pending, kMaxCommandLine, &stop, kIdleWait);
      if (status != io::IoStatus::Ok && status != io::IoStatus::TimedOut) {
        LogDebug(Log().command, "command connection {}", io::IoStatusName(status));
        return;
      }
    }
  }

  struct LineOutcome {
    std::optional<std::string> reply;  // nullopt: say nothing
    CommandFaults faults;
  };

  LineOutcome HandleCommandLine(const std::string& line) {
    std::lock_guard lock(mutex);
    if (commandLog.size() >= kMaxCommandLogEntries) {
      commandLog.pop_front();
    }
    commandLog.push_back(line);
    LogTrace(Log().command, "command '{}'", line);
    const CommandFaults lineFaults = faults.command;
    if (lineFaults.silent) {
      return {std::nullopt, lineFaults};
    }
    std::string answer;
    if (lineFaults.refuseStandbyOff &&
        CommandWords(line) == std::vector<std::string>{"set", "standby", "off"}) {
      answer = kRefusedStandbyOff;
    } else {
      BoxReply reply = box.Execute(line);
      answer = std::move(reply.answer);
      if (reply.stream) {
        FollowStreamLocked(*reply.stream);
      }
    }
    LogTrace(Log().command, "answer '{}'", answer);
    return {ReplyBytes(answer, lineFaults), lineFaults};
  }

  // ---- Configuration port ----

  // Reads until `token` has arrived and drops the bytes up to its end; false when the
  // connection ends or too many bytes come without it.
  bool AwaitToken(int fd, std::string& pending, std::string_view token,
                  const io::StopSignal& stop) {
    while (true) {
      if (const std::size_t at = pending.find(token); at != std::string::npos) {
        pending.erase(0, at + token.size());
        return true;
      }
      if (pending.size() > kMaxHandshakeBytes) {
        LogWarn(Log().config, "closing a config connection: no '{}' in {} bytes", token,
                pending.size());
        return false;
      }
      const io::IoStatus status =
          io::ReceiveSome(fd, pending, kMaxHandshakeBytes, &stop, kIdleWait);
      if (status != io::IoStatus::Ok && status != io::IoStatus::TimedOut) {
        LogDebug(Log().config, "config connection {} during the handshake",
                 io::IoStatusName(status));
        return false;
      }
    }
  }

  void ServeConfig(io::UniqueFd fd, const io::StopSignal& stop) {
    LogDebug(Log().config, "config connection opened");
    std::string pending;
    const std::pair<std::string_view, std::string_view> steps[] = {
        {kivex::zembo::kHandshakeRequest1, kivex::zembo::kHandshakeAnswer1},
        {kivex::zembo::kHandshakeRequest2, kivex::zembo::kHandshakeAnswer2}};
    const std::string_view wrongAnswers[] = {kWrongHelloAnswer, kWrongConfirmAnswer};
    for (std::size_t i = 0; i < 2; ++i) {
      if (!AwaitToken(fd.get(), pending, steps[i].first, stop)) {
        return;
      }
      const bool wrong = GetFaults().config.wrongHandshake;
      if (io::SendAll(fd.get(), wrong ? wrongAnswers[i] : steps[i].second, &stop, kSendTimeout) !=
          io::IoStatus::Ok) {
        return;
      }
    }
    LogDebug(Log().config, "config handshake done");
    while (true) {
      while (pending.size() >= kivex::zembo::kRegisterFrameSize) {
        std::array<std::uint8_t, kivex::zembo::kRegisterFrameSize> frame{};
        std::copy_n(pending.begin(), frame.size(), frame.begin());
        pending.erase(0, frame.size());
        const auto write = kivex::zembo::DecodeRegisterWrite(frame);
        if (!write) {
          LogWarn(Log().config, "closing a config connection: malformed register frame");
          return;
        }
        if (ApplyRegisterWrite(*write) && io::SendAll(fd.get(), kivex::zembo::kRegisterAck, &stop,
                                                      kSendTimeout) != io::IoStatus::Ok) {
          return;
        }
      }
      const io::IoStatus status = io::ReceiveSome(fd.get(), pending, 4096, &stop, kIdleWait);
      if (status != io::IoStatus::Ok && status != io::IoStatus::TimedOut) {
        if (!pending.empty() && status == io::IoStatus::Closed) {
          LogWarn(Log().config, "config connection closed inside a frame ({} bytes)",
                  pending.size());
        }
        return;
      }
    }
  }

  // Stores the write, updates the stream; true when the write is to be acknowledged.
  bool ApplyRegisterWrite(const kivex::zembo::RegisterWrite& write) {
    std::lock_guard lock(mutex);
    const StreamVerdict verdict = box.Write(write);
    const bool acknowledge =
        !faults.config.dropAllAcks && !faults.config.dropAckAddresses.contains(write.address);
    LogDebug(Log().config, "register 0x{:04X} <- 0x{:08X}{}", write.address, write.value,
             acknowledge ? "" : " (not acknowledged)");
    FollowStreamLocked(verdict);
    return acknowledge;
  }

  // ---- Sensor server ----

  void ServeSensor(io::UniqueFd fd, const io::StopSignal& stop) {
    std::string request;
    while (request.find(kivex::zembo::kSensorRequest) == std::string::npos) {
      if (request.size() > kMaxSensorRequestBytes) {
        LogWarn(Log().sensor, "closing a sensor connection: no request in {} bytes",
                request.size());
        return;
      }
      const io::IoStatus status =
          io::ReceiveSome(fd.get(), request, kMaxSensorRequestBytes, &stop, kIdleWait);
      if (status != io::IoStatus::Ok && status != io::IoStatus::TimedOut) {
        return;
      }
    }
    std::string record;
    bool silent = false;
    {
      std::lock_guard lock(mutex);
      silent = faults.sensor.silent;
      record = FormatSensorRecord(temperature, humidity);
    }
    if (silent) {
      std::string sink;
      while (true) {
        const io::IoStatus status = io::ReceiveSome(fd.get(), sink, 4096, &stop, kIdleWait);
        if (status != io::IoStatus::Ok && status != io::IoStatus::TimedOut) {
          return;
        }
        sink.clear();
      }
    }
    // The client reads once: the record goes out in one send.
    if (io::SendAll(fd.get(), record, &stop, kSendTimeout) == io::IoStatus::Ok) {
      io::CloseGracefully(fd, &stop, kCloseLinger);
    }
  }

  // ---- Streaming unit ----

  // Starts the stream the box asks for unless it runs already, or stops it.
  void FollowStreamLocked(const StreamVerdict& verdict) {
    if (!verdict.plan) {
      StopStreamLocked(verdict.reason);
      if (verdict.newlyRefused) {
        LogWarn(Log().stream, "not sending to {}:{}: the simulator sends to 127.0.0.0/8 only",
                verdict.newlyRefused->destAddress, verdict.newlyRefused->destPort);
      }
      return;
    }
    const StreamPlan& plan = *verdict.plan;
    if (runningPlan == plan && generator.Running()) {
      return;
    }
    try {
      generator.Start(plan);
      runningPlan = plan;
      LogInfo(Log().stream,
              "stream to {}:{}: {} packets of {} PDUs per frame every {} ns, topic {}, tag {}",
              plan.destAddress, plan.destPort, plan.packetsPerFrame, plan.pdusPerPacket,
              plan.period.count(), plan.topicId, plan.appTag);
    } catch (const std::exception& error) {
      runningPlan.reset();
      LogError(Log().stream, "cannot start the stream to {}:{}: {}", plan.destAddress,
               plan.destPort, error.what());
    }
  }

  void StopStreamLocked(std::string_view reason) {
    if (runningPlan || generator.Running()) {
      generator.Stop();
      LogInfo(Log().stream, "stream stopped: {}", reason);
    }
    runningPlan.reset();
  }

  Faults GetFaults() const {
    std::lock_guard lock(mutex);
    return faults;
  }

  SimulatorOptions options;
  mutable std::mutex lifecycleMutex;  // Start and Stop
  std::unique_ptr<Runtime> runtime;
  std::atomic<int> ports[3] = {0, 0, 0};
  std::atomic<std::size_t> commandConnections{0};
  std::atomic<std::size_t> configConnections{0};
  std::atomic<std::size_t> sensorConnections{0};

  // Device state shared by the connections; the generator is started and stopped under it
  // too, so that the stream always follows the latest register write.
  mutable std::mutex mutex;
  Box box;
  std::deque<std::string> commandLog;
  Faults faults;
  std::string temperature;
  std::string humidity;
  StreamGenerator generator;
  std::optional<StreamPlan> runningPlan;
};

namespace {

SimulatorOptions Checked(SimulatorOptions options) {
  if (const std::string problem = CheckOptions(options); !problem.empty()) {
    throw std::invalid_argument(problem);
  }
  return options;
}

}  // namespace

Simulator::Simulator(SimulatorOptions options)
    : impl(std::make_unique<Impl>(Checked(std::move(options)))) {}

Simulator::~Simulator() = default;

void Simulator::Start() {
  impl->Start();
}
void Simulator::Stop() {
  impl->Stop();
}
bool Simulator::Running() const {
  return impl->Running();
}
int Simulator::CommandPort() const {
  return impl->ports[0];
}
int Simulator::ConfigPort() const {
  return impl->ports[1];
}
int Simulator::SensorPort() const {
  return impl->ports[2];
}

std::vector<std::string> Simulator::CommandLog() const {
  std::lock_guard lock(impl->mutex);
  return {impl->commandLog.begin(), impl->commandLog.end()};
}

void Simulator::ClearCommandLog() {
  std::lock_guard lock(impl->mutex);
  impl->commandLog.clear();
}

std::uint32_t Simulator::Register(std::uint32_t address) const {
  std::lock_guard lock(impl->mutex);
  return impl->box.Registers().Read(address);
}

std::vector<kivex::zembo::RegisterWrite> Simulator::RegisterLog() const {
  std::lock_guard lock(impl->mutex);
  return impl->box.Registers().Log();
}

void Simulator::ClearRegisterLog() {
  std::lock_guard lock(impl->mutex);
  impl->box.ClearRegisterLog();
}

CameraState Simulator::Camera() const {
  std::lock_guard lock(impl->mutex);
  return impl->box.Camera().State();
}

void Simulator::SetFaults(const Faults& faults) {
  std::lock_guard lock(impl->mutex);
  impl->faults = faults;
  impl->generator.SetFaults(faults.stream);
}

Faults Simulator::GetFaults() const {
  return impl->GetFaults();
}

void Simulator::SetSensorValues(std::string temperature, std::string humidity) {
  std::lock_guard lock(impl->mutex);
  impl->temperature = std::move(temperature);
  impl->humidity = std::move(humidity);
}

StreamStats Simulator::StreamStats() const {
  std::lock_guard lock(impl->mutex);
  return impl->generator.Stats();
}

bool Simulator::Streaming() const {
  std::lock_guard lock(impl->mutex);
  return impl->generator.Running();
}

std::optional<StreamPlan> Simulator::CurrentStreamPlan() const {
  std::lock_guard lock(impl->mutex);
  return impl->generator.Running() ? impl->runningPlan : std::nullopt;
}

std::size_t Simulator::CommandConnections() const {
  return impl->commandConnections;
}
std::size_t Simulator::ConfigConnections() const {
  return impl->configConnections;
}
std::size_t Simulator::SensorConnections() const {
  return impl->sensorConnections;
}

}  // namespace zembo::sim
