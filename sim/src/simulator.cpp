/*
 * Builds the simulator from one SharedBox and three TCP services, for commands, config writes and
 * the sensor, each passing its connections and the shared box to the matching Serve function. The
 * constructor checks the options and throws invalid_argument on the first problem. Start, Stop and
 * Restart are serialised by a lifecycle mutex, and each builds or tears down a Runtime. The box,
 * the port numbers and the connection counters live in Impl, so box state, faults and logs outlast
 * restarts. The accessors pass straight to the box or read atomics, without the lifecycle lock.
 */
#include "zembo/sim/simulator.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "commandServer.h"
#include "configServer.h"
#include "log.h"
#include "sensorServer.h"
#include "service.h"
#include "sharedBox.h"
#include "zembo/io/socket.h"

namespace zembo::sim {

namespace {

// The listening services of one Start..Stop span; destroying it stops and joins everything.
struct Runtime {
  // Declared first, so it is built before the services that hold a reference to it and is
  // destroyed after them.
  io::StopSignal stop;
  std::unique_ptr<Service> command;
  std::unique_ptr<Service> config;
  std::unique_ptr<Service> sensor;

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The stop is raised first because each Service destructor requires it. The services are then
  // destroyed in the reverse of their creation.
  ~Runtime() {
    stop.Raise();
    sensor.reset();
    config.reset();
    command.reset();
  }
};

// Written by Start, read by any thread.
struct Ports {
  // Zero until the first Start. Stop leaves them as they are.
  std::atomic<int> command{0};
  std::atomic<int> config{0};
  std::atomic<int> sensor{0};
};

// Connections accepted so far on each port.
struct Connections {
  // Each Service adds to these through a reference, so the counts keep growing across restarts.
  std::atomic<std::size_t> command{0};
  std::atomic<std::size_t> config{0};
  std::atomic<std::size_t> sensor{0};
};

BoxSettings BoxSettingsOf(const SimulatorOptions& options) {
  return BoxSettings{CameraGeometry{options.detectorWidth, options.detectorHeight,
                                    options.cameraColumns, options.cameraRows},
                     options.framesPerSecond, options.startOperational, options.host,
                     options.sampleType};
}

// Lets the constructor's initialiser reject bad options before Impl or its box is built.
SimulatorOptions Checked(SimulatorOptions options) {
  if (const std::string problem = CheckOptions(options); !problem.empty()) {
    throw std::invalid_argument(problem);
  }
  return options;
}

}  // namespace

// Returns the first problem as a message, or an empty string when every check passes. The checks
// run in order: host, ports, geometry, sample type, frame rate. Port 0 is accepted.
std::string CheckOptions(const SimulatorOptions& options) {
  in_addr_t unused{};
  // inet_pton returns 1 only for a valid dotted address. It returns 0 for a malformed string and
  // -1 for an unknown family.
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
  // A sample type with no size cannot be streamed.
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
  // The options have already passed Checked, so the box is built only from valid settings.
  explicit Impl(SimulatorOptions checkedOptions)
      : options(std::move(checkedOptions)),
        box(BoxSettingsOf(options), options.faults, options.temperature, options.humidity) {}

  // Stop joins every service before the members go, and the service handlers use this Impl's box.
  ~Impl() { Stop(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // A Start while running does nothing. If binding throws, runtime stays null and the ports keep
  // their old values. The ports are published only after all three services exist.
  void Start() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (runtime) {
      return;
    }
    runtime = StartServices(options.commandPort, options.configPort, options.sensorPort);
    ports.command = runtime->command->Port();
    ports.config = runtime->config->Port();
    ports.sensor = runtime->sensor->Port();
    LogInfo(Log().sim, "simulator on {}: command port {}, config port {}, sensor port {}",
            options.host, ports.command.load(), ports.config.load(), ports.sensor.load());
  }

  // The services are joined before the stream is stopped, so no connection can start it again
  // afterwards.
  void Stop() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (!runtime) {
      return;
    }
    runtime.reset();
    box.StopStream("simulator stopped");
    LogInfo(Log().sim, "simulator stopped");
  }

  // Restart on a stopped simulator does nothing. The box is restarted while no service runs, so no
  // connection sees it half reset. If binding the old ports fails, the exception leaves runtime
  // null and the simulator is then stopped.
  void Restart() {
    std::lock_guard lifecycle(lifecycleMutex);
    if (!runtime) {
      return;
    }
    runtime.reset();
    box.Restart();
    // The same ports again, although they were ephemeral: clients know the box by them.
    runtime = StartServices(ports.command, ports.config, ports.sensor);
    LogInfo(Log().sim, "simulator restarted");
  }

  bool Running() const {
    std::lock_guard lifecycle(lifecycleMutex);
    return runtime != nullptr;
  }

  SimulatorOptions options;
  Ports ports;
  Connections connections;
  SharedBox box;

 private:
  // The handlers capture this and refer to box, so the Impl must outlive every Runtime, which the
  // Stop in its destructor ensures.
  std::unique_ptr<Runtime> StartServices(int commandPort, int configPort, int sensorPort) {
    // Bind all three first, so that a failure leaves nothing listening.
    io::UniqueFd commandFd = io::ListenTcp(options.host, commandPort);
    io::UniqueFd configFd = io::ListenTcp(options.host, configPort);
    io::UniqueFd sensorFd = io::ListenTcp(options.host, sensorPort);
    auto next = std::make_unique<Runtime>();
    next->command = std::make_unique<Service>("command port", std::move(commandFd), next->stop,
                                              connections.command,
                                              [this](io::UniqueFd fd, const io::StopSignal& stop) {
                                                ServeCommandConnection(std::move(fd), stop, box);
                                              });
    next->config = std::make_unique<Service>("config port", std::move(configFd), next->stop,
                                             connections.config,
                                             [this](io::UniqueFd fd, const io::StopSignal& stop) {
                                               ServeConfigConnection(std::move(fd), stop, box);
                                             });
    next->sensor = std::make_unique<Service>("sensor server", std::move(sensorFd), next->stop,
                                             connections.sensor,
                                             [this](io::UniqueFd fd, const io::StopSignal& stop) {
                                               ServeSensorConnection(std::move(fd), stop, box);
                                             });
    return next;
  }

  // Guards runtime only. The box has its own mutex and the ports and counters are atomic.
  mutable std::mutex lifecycleMutex;  // Start and Stop
  std::unique_ptr<Runtime> runtime;
};

// Checked runs before make_unique, so invalid options throw before anything is allocated.
Simulator::Simulator(SimulatorOptions options)
    : impl(std::make_unique<Impl>(Checked(std::move(options)))) {}

Simulator::~Simulator() = default;

void Simulator::Start() {
  impl->Start();
}
void Simulator::Stop() {
  impl->Stop();
}
void Simulator::Restart() {
  impl->Restart();
}
bool Simulator::Running() const {
  return impl->Running();
}

// Read without the lifecycle lock. The value is 0 before the first Start.
int Simulator::CommandPort() const {
  return impl->ports.command;
}
int Simulator::ConfigPort() const {
  return impl->ports.config;
}
int Simulator::SensorPort() const {
  return impl->ports.sensor;
}

std::vector<std::string> Simulator::CommandLog() const {
  return impl->box.CommandLog();
}
void Simulator::ClearCommandLog() {
  impl->box.ClearCommandLog();
}
std::uint32_t Simulator::Register(std::uint32_t address) const {
  return impl->box.Register(address);
}
std::vector<kivex::zembo::RegisterWrite> Simulator::RegisterLog() const {
  return impl->box.RegisterLog();
}
void Simulator::ClearRegisterLog() {
  impl->box.ClearRegisterLog();
}
CameraState Simulator::Camera() const {
  return impl->box.Camera();
}

void Simulator::SetFaults(const Faults& faults) {
  impl->box.SetFaults(faults);
}
Faults Simulator::GetFaults() const {
  return impl->box.GetFaults();
}
void Simulator::SetSensorValues(std::string temperature, std::string humidity) {
  impl->box.SetSensorValues(std::move(temperature), std::move(humidity));
}

StreamStats Simulator::StreamStats() const {
  return impl->box.StreamStats();
}
bool Simulator::Streaming() const {
  return impl->box.Streaming();
}
std::optional<StreamPlan> Simulator::CurrentStreamPlan() const {
  return impl->box.CurrentStreamPlan();
}

// The total accepted on this port since construction, across every restart.
std::size_t Simulator::CommandConnections() const {
  return impl->connections.command;
}
std::size_t Simulator::ConfigConnections() const {
  return impl->connections.config;
}
std::size_t Simulator::SensorConnections() const {
  return impl->connections.sensor;
}

}  // namespace zembo::sim
