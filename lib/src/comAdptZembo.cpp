// The adapter object, its device address, the connection and acquisition hooks, the parameter
// read and write paths and the setup handling.

#include "kivex/zembo/comAdptZembo.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <functional>

#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/setup.h"
#include "kivex/zembo/wire/commandProtocol.h"
#include "kivex/zembo/wire/sensorRecord.h"

namespace kivex::zembo {

namespace hc = hvl::tcr::common;

using ::zembo::io::UniqueFd;

namespace {

constexpr unsigned char kConnectAttempts = 5;
constexpr double kConnectTimeout = 10.0;  // seconds

// Setup keys that only take effect through setup handling, never through a single write.
constexpr std::array<const char*, 7> kWindowKeys = {
    "dcs.expo.mode",      "dcs.expo.nb",    "dcs.expo.win_height", "dcs.expo.win_width",
    "dcs.expo.win_start", "dcs.expo.bin_x", "dcs.expo.bin_y"};
constexpr std::array<const char*, 3> kCroppingKeys = {
    "dcs.cred.cropping", "dcs.cred.croppingcolumns", "dcs.cred.croppingrows"};
// Readout settings change the frame stream: a confirmed write reprograms the streaming unit.
constexpr std::array<const char*, 3> kReadoutKeys = {"dcs.cred.nbreadworeset",
                                                     "dcs.cred.nsamplepixel", "dcs.cred.nloop"};

const log4cplus::Logger& Log() {
  static const log4cplus::Logger logger = hc::Logger("zembo.adapter");
  return logger;
}

// A reply of several lines as one, for a message.
std::string OneLineReply(std::string reply) {
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
    reply.pop_back();
  }
  return EscapeLineBreaks(reply);
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

template <std::size_t N>
bool ContainsAny(const std::string& text, const std::array<const char*, N>& parts) {
  for (const char* part : parts) {
    if (Contains(text, part)) {
      return true;
    }
  }
  return false;
}

// First IPv4 address of `name` in the host database, dotted; "" when there is none.
std::string LookUpHost(const std::string& name) {
  hostent entry{};
  hostent* result = nullptr;
  std::array<char, 8192> buffer{};
  int error = 0;
  if (gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &error) != 0 ||
      result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, result->h_addr_list[0], text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

}  // namespace

ComAdptZembo::ComAdptZembo() {
  TCR_TRACE_SCOPE(Log());
  SetClassName("hvl::tcr::protocols::zembo::ComAdptZembo");
}

ComAdptZembo::~ComAdptZembo() {
  TCR_TRACE_SCOPE(Log());
  // Return camera and stream to the full detector; nothing may leave a destructor.
  try {
    ComAdptVrex::StopUser();
    ResetRois();
    UpdateWindow();
  } catch (const std::exception& e) {
    TCR_ERROR(Log(), "Failed to return to the full detector window: {}", e.what());
  } catch (...) {
    TCR_ERROR(Log(), "Failed to return to the full detector window");
  }
}

void ComAdptZembo::SetDeviceAddressUser(const std::string& address) {
  TCR_TRACE_SCOPE(Log());
  const auto colon = address.find(':');
  const std::string host = address.substr(0, colon);
  hostAddress = host;
  if (!IsDottedQuadForm(host)) {
    const std::string resolved = LookUpHost(host);
    if (resolved.empty()) {
      TCR_THROW("Could not solve host name {}", host);
    }
    hostAddress = resolved;
  }
  // Without a colon the whole text is read as the port, as the standard conversion would.
  cmdPort = std::stoi(colon == std::string::npos ? address : address.substr(colon + 1));
  cfgPort = GetDeviceProperty<int>("ZemboCfgPort");
  const ComAdptZemboSensor sensor(hostAddress, GetDeviceProperty<int>("ZemboSensorPort"));
  const std::lock_guard lock(stateMutex);
  sensorClient = sensor;
}

void ComAdptZembo::InitialiseUser() {
  TCR_TRACE_SCOPE(Log());
  deviceInfo = hc::Config::Instance().GetDeviceInfo("");
  ResetRois();
  if (mtuSize < 1) {
    mtuSize = GetDeviceProperty<int>("MtuSize");
  }
  ComAdptVrex::InitialiseUser();
}

void ComAdptZembo::ConnectUser() {
  TCR_TRACE_SCOPE(Log());
  if (ConfigureVREX() == -1) {
    TCR_THROW("Failed to configure zembo for vrex");
  }
  UniqueFd channel(Connect(cmdPort));
  {
    const std::lock_guard lock(cmdMutex);
    cmdSocket = std::move(channel);
    cmdOutOfStep = false;
  }
  ComAdptBase::ConnectUser();
  std::string reply;
  SendCmd("status", reply);
  if (Contains(reply, "operational")) {
    return;
  }
  if (SendCmd("set standby off", reply) == -1) {
    TCR_THROW("Failed to start acquisition by bringing camera operational");
  }
}

void ComAdptZembo::DisconnectUser() {
  TCR_TRACE_SCOPE(Log());
  StopUser();
  {
    const std::lock_guard lock(cmdMutex);
    cmdSocket.reset();
    cmdOutOfStep = false;
  }
  SetConnected(false);
  ComAdptBase::DisconnectUser();
}

void ComAdptZembo::StartUser() {
  TCR_TRACE_SCOPE(Log());
  TCR_INFO(Log(), "START USER");
  AutoConnect(kConnectAttempts, kConnectTimeout);
  const hc::AcqTrigger acqTrigger = GetAcqTrigger();
  ConfigureTSU(acqTrigger.type == 2 ? acqTrigger.value : 0.0, exposureTime.load());
  ComAdptVrex::StartUser();
}

void ComAdptZembo::StopUser() {
  TCR_TRACE_SCOPE(Log());
  AutoConnect(kConnectAttempts, kConnectTimeout);
  ComAdptVrex::StopUser();
}

void ComAdptZembo::ReceiveUser(hc::DataFrame& frame, bool& received, double timeout,
                               bool& timedout) {
  TCR_TRACE_SCOPE(Log());
  TCR_DEBUG(Log(), "ReceiveUser frame received {} timedout{}", received, timedout);
  ComAdptVrex::ReceiveUser(frame, received, timeout, timedout);
  frame.AddMetaData("MetaExpoTime", exposureTime.load());
  // One copy of the entry, so that both starts name the same window while a setup changes it.
  std::optional<ROI> window;
  {
    const std::lock_guard lock(stateMutex);
    if (!windowRoiList.empty()) {
      window = windowRoiList[0];
    }
  }
  if (window) {
    frame.AddMetaData("MetaExpoWinStartX", window->startX);
    frame.AddMetaData("MetaExpoWinStartY", window->startY);
  }
}

void ComAdptZembo::SetAcqTriggerUser() {
  TCR_TRACE_SCOPE(Log());
  TCR_INFO(Log(), "Arming trigger");
}

void ComAdptZembo::CheckConnectionUser(bool& value) {
  TCR_TRACE_SCOPE(Log());
  value = IsConnected();
}

void ComAdptZembo::CheckStatusUser(hc::HwStatus& status, std::string& message) {
  TCR_TRACE_SCOPE(Log());
  AutoConnect(kConnectAttempts, kConnectTimeout);
  // The camera works without the board sensor, but its readings are missing: a warning.
  if (const std::string problem = SensorClient().CheckRecord(); !problem.empty()) {
    if (status != hc::HwStatus::Error) {
      status = hc::HwStatus::Warning;
    }
    message = "sensor unavailable: " + problem;
  }
}

void ComAdptZembo::HandleParPreWriteUser(hc::Parameter& param) {
  TCR_TRACE_SCOPE(Log());
  (void)param;
}

void ComAdptZembo::HandleParPostWriteUser(hc::Parameter& param) {
  TCR_TRACE_SCOPE(Log());
  (void)param;
}

void ComAdptZembo::HandleParPostReadUser(hc::Parameter& param) {
  TCR_TRACE_SCOPE(Log());
  (void)param;
}

void ComAdptZembo::ScanUser(std::vector<hc::Parameter>& parameters) {
  TCR_TRACE_SCOPE(Log());
  (void)parameters;
  TCR_THROW("Provide implementation of ComAdptZembo::ScanUser()");
}

void ComAdptZembo::ReadUser(const std::string& name, hc::Parameter& param) {
  TCR_TRACE_SCOPE(Log());
  AutoConnect(kConnectAttempts, kConnectTimeout);
  if (name.empty()) {
    return;
  }
  std::string command;
  std::function<std::string(const std::string&)> convert = [this](const std::string& reply) {
    return ExtractValueFromReply(reply);
  };
  if (Contains(name, "expo.time")) {
    command = "fps";
    convert = [](const std::string& reply) {
      const auto exposure = ExposureFromFrameRateReply(reply);
      if (!exposure) {
        TCR_THROW("Exposure time unknown: the camera's frame rate reply is '{}'",
                  OneLineReply(reply));
      }
      return *exposure;
    };
  } else if (Contains(name, "dcs.cred.zembo")) {
    ReadZemboSensor(name, param);
    return;
  } else {
    if (name == "temperatures" || name == "cropping") {
      convert = [](const std::string& reply) { return reply; };
    }
    command = name + " " + param.GetValue();
  }
  std::string reply;
  if (SendCmd(command, reply) != 0) {
    TCR_THROW("Failed to read {}{}", EscapeLineBreaks(name),
              reply.empty() ? "" : ": " + OneLineReply(reply));
  }
  if (ReplyIsRefusal(reply)) {
    TCR_THROW("The camera refused to read {}: {}", EscapeLineBreaks(name), OneLineReply(reply));
  }
  const std::string value = convert(reply);
  param.SetLowLevelName(name).SetValue(value, GetCameraValType(value));
}

void ComAdptZembo::ReadZemboSensor(const std::string& name, hc::Parameter& param) {
  TCR_TRACE_SCOPE(Log());
  const char* key = name == "dcs.cred.zembo.humidity"                 ? kSensorHumidityKey
                    : name == "dcs.cred.zembo.main.board.temperature" ? kSensorTemperatureKey
                                                                      : nullptr;
  if (key == nullptr) {
    return;
  }
  // A failed reading raises: "-1" would pass for a value.
  const SensorReading reading = SensorClient().Read(key);
  if (!reading.Available()) {
    TCR_THROW("sensor unavailable: {}", reading.problem);
  }
  param.SetValue(reading.value, hc::DataType::Double);
}

ComAdptZemboSensor ComAdptZembo::SensorClient() {
  // A copy: the request runs unlocked while the device address may replace the client.
  const std::lock_guard lock(stateMutex);
  return sensorClient;
}

hc::DataType ComAdptZembo::GetCameraValType(std::string text) {
  TCR_TRACE_SCOPE(Log());
  std::int32_t asInt = 0;
  if (boost::conversion::try_lexical_convert(text, asInt)) {
    return hc::DataType::Int32;
  }
  float asFloat = 0.0f;
  if (boost::conversion::try_lexical_convert(text, asFloat)) {
    return hc::DataType::Double;
  }
  return hc::DataType::String;
}

int ComAdptZembo::GetParamIndex(std::string key) {
  TCR_TRACE_SCOPE(Log());
  if (key.empty()) {
    return 0;
  }
  try {
    return std::stoi(key.substr(key.size() - 1));
  } catch (const std::invalid_argument&) {
    return 0;
  }
}

void ComAdptZembo::WriteUser(const hc::Parameter& param) {
  TCR_TRACE_SCOPE(Log());
  const std::string& name = param.GetName();
  if (ContainsAny(name, kWindowKeys)) {
    return;
  }
  AutoConnect(kConnectAttempts, kConnectTimeout);
  std::string value = param.GetValue();
  std::string lowLevelName = param.GetLowLevelName();
  if (Contains(name, "time")) {
    const double exposure = std::stod(value);
    // The camera takes a frame rate: zero, negative or unbounded times have none.
    if (!(exposure > 0.0) || !std::isfinite(exposure) || !std::isfinite(1.0 / exposure)) {
      TCR_THROW("Refusing exposure time {}: it must be a positive finite number of seconds", value);
    }
    lowLevelName = "fps";
    exposureTime = exposure;
    value = fmt::format("{:f}", 1.0 / exposure);
    ConfigureTSU(0.0, exposure);
  }
  const std::string command = "set " + lowLevelName + " " + value;
  TCR_INFO(Log(), "Sending command {}", command);
  std::string reply;
  if (SendCmd(command, reply) != 0) {
    TCR_ERROR(Log(), "Error when sending command {}: {}", command, reply);
    return;
  }
  TCR_INFO(Log(), "Reply of zembo command {}: {}", command, reply);
  if (ContainsAny(name, kCroppingKeys)) {
    UpdateWindow(name, param.GetValue());
  }
  if (ContainsAny(name, kReadoutKeys)) {
    ConfigureVREX();
  }
}

void ComAdptZembo::HandleSetupUser() {
  struct WindowField {
    const char* key;
    std::int32_t ROI::*field;
  };
  static constexpr WindowField kFields[] = {
      {"expo.win_width", &ROI::width},
      {"expo.win_height", &ROI::height},
      {"expo.win_start_x", &ROI::startX},
      {"expo.win_start_y", &ROI::startY},
  };
  const hc::Setup& setup = hc::Setup::Instance();
  bool windowChanged = false;
  // Held for the whole setup: a frame sees the window before it or after it, never a mix.
  std::unique_lock lock(stateMutex);
  for (const std::string& key : setup.GetSetupCmdStagingPars()) {
    std::string value;
    setup.HasStagingParKey(key, value);
    const std::size_t index = static_cast<std::size_t>(GetParamIndex(key));
    const auto match = std::find_if(std::begin(kFields), std::end(kFields),
                                    [&](const WindowField& f) { return Contains(key, f.key); });
    if (match == std::end(kFields)) {
      continue;
    }
    if (index >= roiList.size() || index >= windowRoiList.size()) {
      TCR_WARN(Log(), "Window setup key {} addresses no region: ignored", key);
      continue;
    }
    const std::int32_t number = std::stoi(value);
    roiList[index].*(match->field) = number;
    windowRoiList[index].*(match->field) = number;
    windowChanged = true;
  }
  lock.unlock();
  if (windowChanged) {
    UpdateWindow();
  }
  ComAdptBase::HandleSetupUser();
}

}  // namespace kivex::zembo
