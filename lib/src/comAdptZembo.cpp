// The adapter object, its device address, the connection and acquisition hooks, the parameter
// read and write paths and the setup handling.

#include "kivex/zembo/comAdptZembo.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <exception>
#include <functional>

#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/setup.h"
#include "kivex/zembo/wire/commandProtocol.h"
#include "kivex/zembo/wire/numberText.h"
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

// Every valid region: its place on the detector and in the frame, keyed by its table index.
void AddRegionMetaData(hc::DataFrame& frame,
                       const std::vector<ComAdptZembo::RegionPlacement>& regions) {
  frame.AddMetaData("MetaRegionCount", static_cast<std::int32_t>(regions.size()));
  for (const ComAdptZembo::RegionPlacement& region : regions) {
    const std::string prefix = fmt::format("MetaRegion{}", region.index);
    frame.AddMetaData(prefix + "DetX", region.detector.startX);
    frame.AddMetaData(prefix + "DetY", region.detector.startY);
    frame.AddMetaData(prefix + "Width", region.detector.width);
    frame.AddMetaData(prefix + "Height", region.detector.height);
    frame.AddMetaData(prefix + "FrameX", region.frameX);
    frame.AddMetaData(prefix + "FrameY", region.frameY);
  }
}

// The camera's answer for a message: its line ends at the end left out.
std::string WithoutLineEnds(std::string text) {
  text.erase(text.find_last_not_of("\r\n") + 1);
  return text;
}

// A number a person typed for `key`, whole or refused before anything reaches the box.
double DecimalValue(const std::string& key, const std::string& value) {
  const std::optional<double> number = ParseDecimalNumber(value);
  if (!number) {
    TCR_THROW("Refusing {} = {}: not a decimal number", key, value);
  }
  return *number;
}

std::int32_t WholeValue(const std::string& key, const std::string& value) {
  const std::optional<std::int32_t> number = ParseWholeNumber(value);
  if (!number) {
    TCR_THROW("Refusing {} = {}: not a whole number of pixels", key, value);
  }
  return *number;
}

}  // namespace

ComAdptZembo::ComAdptZembo() {
  TCR_TRACE_SCOPE(Log());
  SetClassName("hvl::tcr::protocols::zembo::ComAdptZembo");
}

ComAdptZembo::~ComAdptZembo() {
  TCR_TRACE_SCOPE(Log());
  // Return camera and stream to the full detector and stop the box sending to a program that
  // is gone; nothing may leave a destructor. Without a connection there is nothing to talk to.
  try {
    ComAdptVrex::StopUser();
    if (!IsConnected()) {
      return;
    }
    ResetRois();
    UpdateWindow();
    if (!KeepStreaming()) {
      StopBoxStream();
    }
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

bool ComAdptZembo::InReconnect() {
  const std::lock_guard lock(cmdMutex);
  return reconnecting;
}

void ComAdptZembo::ConnectUser() {
  TCR_TRACE_SCOPE(Log());
  // A reconnect keeps the adapter marked connected while it runs; failed, the adapter is marked
  // disconnected so that the next hook that needs the camera connects again.
  struct MarkFailedReconnect {
    ComAdptZembo& adapter;
    const int uncaught = std::uncaught_exceptions();
    ~MarkFailedReconnect() {
      if (std::uncaught_exceptions() > uncaught && adapter.InReconnect()) {
        adapter.SetConnected(false);
      }
    }
  } markFailedReconnect{*this};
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
  if (!Contains(reply, "operational") && SendCmd("set standby off", reply) == -1) {
    TCR_THROW("Failed to start acquisition by bringing camera operational");
  }
  RestoreCameraSettings();
}

void ComAdptZembo::RestoreCameraSettings() {
  // A camera or box that restarted is back at its full frame and its own frame rate, the
  // timing unit cleared: give them what the tables and the exposure time say again.
  bool cameraChanged = false;
  if (SendWindowToCamera(cameraChanged) == -1) {
    TCR_THROW("Failed to give the camera its window back ({})", WindowText());
  }
  const double exposure = exposureTime.load();
  if (exposure <= 0.0) {
    return;
  }
  const std::string command = fmt::format("set fps {:f}", 1.0 / exposure);
  std::string reply;
  if (SendCmd(command, reply) == -1) {
    TCR_THROW("Failed to give the camera its frame rate back ({}): {}", command, reply);
  }
  if (ConfigureTSU(0.0, exposure) != 0) {
    TCR_THROW("Failed to program the timing unit for exposure time {:f} s", exposure);
  }
}

void ComAdptZembo::DisconnectUser() {
  TCR_TRACE_SCOPE(Log());
  StopUser();
  // A reconnect keeps the stream: the connect that follows programs it again at once. It also
  // keeps the adapter marked connected: the exchange running it holds the channel, so other
  // hooks wait for it rather than connect a second time alongside it.
  const bool inReconnect = InReconnect();
  if (!inReconnect && IsConnected() && !KeepStreaming()) {
    StopBoxStream();
  }
  {
    const std::lock_guard lock(cmdMutex);
    cmdSocket.reset();
    cmdOutOfStep = false;
  }
  if (!inReconnect) {
    SetConnected(false);
  }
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
  // One copy of the table, so that every entry names the same window while a setup changes it.
  const std::vector<ROI> windows = DeliveredRois();
  if (!windows.empty()) {
    frame.AddMetaData("MetaExpoWinStartX", windows[0].startX);
    frame.AddMetaData("MetaExpoWinStartY", windows[0].startY);
  }
  AddRegionMetaData(frame, PlaceRegions(windows));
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
  if (Contains(name, "time")) {
    WriteExposureTime(param.GetValue());
    return;
  }
  AutoConnect(kConnectAttempts, kConnectTimeout);
  const std::string command = "set " + param.GetLowLevelName() + " " + param.GetValue();
  TCR_INFO(Log(), "Sending command {}", command);
  std::string reply;
  if (SendCmd(command, reply) != 0) {
    TCR_ERROR(Log(), "Error when sending command {}: {}", command, reply);
    return;
  }
  TCR_INFO(Log(), "Reply of zembo command {}: {}", command, reply);
  if (ContainsAny(name, kCroppingKeys) && UpdateWindow(name, param.GetValue()) == -1) {
    TCR_THROW("Failed to change the window after {}; it stays {}", command, WindowText());
  }
  if (ContainsAny(name, kReadoutKeys) && ConfigureVREX() != 0) {
    TCR_THROW(
        "Failed to program the streaming unit after {}: a register write was not "
        "acknowledged",
        command);
  }
}

void ComAdptZembo::WriteExposureTime(const std::string& value) {
  const double exposure = DecimalValue("dcs.expo.time", value);
  // The camera takes a frame rate: zero, negative or unbounded times have none.
  if (!(exposure > 0.0) || !std::isfinite(1.0 / exposure)) {
    TCR_THROW("Refusing exposure time {}: it must be a positive finite number of seconds", value);
  }
  AutoConnect(kConnectAttempts, kConnectTimeout);
  const double inForce = exposureTime.load();  // -1: none yet, the timing unit stays off
  const auto restoreTimingUnit = [&] {
    if (ConfigureTSU(0.0, std::max(inForce, 0.0)) != 0) {
      TCR_ERROR(Log(), "Failed to program the timing unit back to the exposure time in force");
    }
  };
  if (ConfigureTSU(0.0, exposure) != 0) {
    restoreTimingUnit();
    TCR_THROW(
        "Failed to program the timing unit for exposure time {}: a register write was not "
        "acknowledged",
        value);
  }
  const std::string command = fmt::format("set fps {:f}", 1.0 / exposure);
  TCR_INFO(Log(), "Sending command {}", command);
  std::string reply;
  if (SendCmd(command, reply) != 0) {
    restoreTimingUnit();
    TCR_THROW("Error when sending command {}: {}", command, WithoutLineEnds(reply));
  }
  exposureTime = exposure;
  TCR_INFO(Log(), "Reply of zembo command {}: {}", command, reply);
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
  struct Change {
    std::size_t index;
    std::int32_t ROI::*field;
    std::int32_t number;
  };
  const hc::Setup& setup = hc::Setup::Instance();
  // Every value is read before any is used: a bad one refuses the whole setup.
  std::vector<Change> changes;
  const std::size_t entries = RequestedRois().size();
  for (const std::string& key : setup.GetSetupCmdStagingPars()) {
    const auto match = std::find_if(std::begin(kFields), std::end(kFields),
                                    [&](const WindowField& f) { return Contains(key, f.key); });
    if (match == std::end(kFields)) {
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(GetParamIndex(key));
    if (index >= entries) {
      TCR_WARN(Log(), "Window setup key {} addresses no region: ignored", key);
      continue;
    }
    std::string value;
    setup.HasStagingParKey(key, value);
    changes.push_back(Change{index, match->field, WholeValue(key, value)});
  }
  if (!changes.empty()) {
    {
      // One step: a frame sees the window before the setup or after it, never a mix.
      const std::lock_guard lock(stateMutex);
      for (const Change& change : changes) {
        roiList.at(change.index).*(change.field) = change.number;
        windowRoiList.at(change.index).*(change.field) = change.number;
      }
    }
    if (UpdateWindow() == -1) {
      TCR_THROW("The camera or the box refused the window of this setup; it stays {}",
                WindowText());
    }
  }
  ComAdptBase::HandleSetupUser();
}

}  // namespace kivex::zembo
