// The box's registers: the register write, the timing unit, the streaming unit and the packet
// sizing of the stream.

#include <sys/socket.h>

#include <algorithm>

#include <functional>

#include "hvl/tcr/common/config.h"
#include "hvl/tcr/common/convert.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/vrexTcrReceiver.h"
#include "kivex/zembo/comAdptZembo.h"
#include "kivex/zembo/wire/commandProtocol.h"
#include "kivex/zembo/wire/packetGeometry.h"
#include "kivex/zembo/wire/registerFrame.h"
#include "kivex/zembo/wire/registerMap.h"
#include "kivex/zembo/wire/streamHeader.h"
#include "kivex/zembo/wire/tsuTime.h"

namespace kivex::zembo {

namespace hc = hvl::tcr::common;

using ::zembo::io::UniqueFd;

namespace {

const log4cplus::Logger& Log() {
  static const log4cplus::Logger logger = hc::Logger("zembo.registers");
  return logger;
}

// A configuration channel: connected and handshaken on construction, closed on every path.
UniqueFd OpenConfigChannel(ComAdptZembo& adapter, int port) {
  UniqueFd channel(adapter.Connect(port));
  adapter.StartProtocol(channel.get());
  return channel;
}

}  // namespace

// Sends one register write to address base + index (a 32-bit sum) on an open configuration
// channel, then waits for a single reply. Only whether a reply arrives matters: recv returning at
// least one byte gives 0, while a closed peer (0) or an error (negative) gives -1. The reply bytes
// are never inspected.
int ComAdptZembo::WriteConfigRegister(int socket, std::uint32_t base, std::uint16_t index,
                                      std::uint32_t value) {
  TCR_TRACE_SCOPE(Log());
  const RegisterFrame frame = EncodeRegisterWrite(base + index, value);
  TCR_TRACE(Log(), "Register 0x{:04X} <- 0x{:08X}", base + index, value);
  // The five words leave in one send: the same 20 bytes in the same single segment that five
  // word-sized sends joined by MSG_MORE gave, without four more system calls per write (a
  // sixth of a stream pass on loopback). A failed send shows up as a missing acknowledgement.
  (void)::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL);
  char ack[kReplyBufferSize];
  return ::recv(socket, ack, sizeof ack, 0) > 0 ? 0 : -1;
}

// Programs the timing unit over its own configuration channel. Each acknowledged write adds 0 and
// each unacknowledged one adds -1, so the result is minus the number of missed acknowledgements,
// the preparatory zeroing pass included. For example, one miss in the reset and one in the setting
// give -2.
int ComAdptZembo::ConfigureTSU(double startTime, double period) {
  TCR_TRACE_SCOPE(Log());
  TCR_INFO(Log(), "Starting TSU configuration");
  // The nested zeroing pass below keeps its own bookkeeping: on success it stores 0, which
  // TimingUnitPeriod reports until this pass ends and stores its own outcome.
  timingUnitPeriod = -1.0;  // unknown until a whole pass is acknowledged
  int result = 0;
  if (period > 0.0) {
    // Leave the unit disabled with all times zero before the new setting goes in.
    result += ConfigureTSU(0.0, 0.0);
  }
  const UniqueFd channel = OpenConfigChannel(*this, cfgPort);
  TCR_INFO(Log(), "Writing into TSU registers");
  // Leap-second dates are passed only for a positive start time, and the adapter's own list takes
  // precedence over the system's when it is set. A zero start time, as in the zeroing pass, gets
  // an empty list.
  const std::span<const double> leaps =
      startTime > 0.0 ? (leapSecondDates ? std::span<const double>(*leapSecondDates)
                                         : std::span<const double>(SystemLeapSecondDates()))
                      : std::span<const double>();
  // Each write carries an absolute address. It is sent as an offset from kTimingUnitBase so that
  // WriteConfigRegister's base + index gives the same address back, which holds as long as the
  // offset fits in 16 bits.
  for (const RegisterWrite& write : TsuRegisterWrites(startTime, period, leaps)) {
    result += WriteConfigRegister(channel.get(), kTimingUnitBase,
                                  static_cast<std::uint16_t>(write.address - kTimingUnitBase),
                                  write.value);
  }
  // On success a negative period is stored as 0, which keeps negative values free to mean unknown.
  // Any missed acknowledgement leaves the period unknown.
  timingUnitPeriod = result == 0 ? std::max(period, 0.0) : -1.0;
  return result;
}

// Loads the period once, so the check and the returned value see the same number; -1.0, or any
// other negative value, maps to no value.
std::optional<double> ComAdptZembo::TimingUnitPeriod() const {
  const double period = timingUnitPeriod.load();
  return period < 0.0 ? std::nullopt : std::optional<double>(period);
}

// Disables the stream, writes every streaming-unit field, sizes the packets and enables the stream
// again, all over one configuration channel. A missed acknowledgement only marks the result -1,
// and the remaining steps still run. An exception from a property lookup or from the packet sizing
// ends the pass where it is, after the disable write, and propagates.
int ComAdptZembo::ConfigureVREX() {
  TCR_TRACE_SCOPE(Log());
  const UniqueFd channel = OpenConfigChannel(*this, cfgPort);
  TCR_INFO(Log(), "Writing into VREX registers");
  bool allAcknowledged = true;
  // Each step logs, then reads its input, then writes: a missing property stops the pass at
  // the step that needs it.
  auto step = [&](const char* message, std::uint32_t base, std::uint16_t index,
                  const std::function<std::uint32_t()>& value) {
    TCR_INFO(Log(), "{}", message);
    if (WriteConfigRegister(channel.get(), base, index, value()) != 0) {
      allAcknowledged = false;
    }
  };
  // address, integer and fixed build the deferred value producers that step calls. address
  // converts dotted IPv4 text through IpToUint32, and integer casts the property's int, so a
  // negative value wraps to a large unsigned one.
  auto address = [this](const char* name) {
    return [this, name] { return IpToUint32(GetDeviceProperty<std::string>(name)); };
  };
  auto integer = [this](const char* name) {
    return [this, name] { return static_cast<std::uint32_t>(GetDeviceProperty<int>(name)); };
  };
  auto fixed = [](std::uint32_t v) { return [v] { return v; }; };
  const std::uint32_t unit = kStreamingUnitBase;

  step("Disable vrex", kStreamControlBase, kStreamDisableIndex, fixed(1));
  step("Setting vrex gateway", unit, streaming::kGateway, address("ZemboVrexGateway"));
  step("Setting vrex local ip", unit, streaming::kLocalAddress, address("ZemboVrexLocalIP"));
  step("Setting vrex netmask", unit, streaming::kNetMask, address("ZemboVrexNetMask"));
  step("Setting vrex Time To Live", unit, streaming::kTtl, integer("ZemboVrexTTL"));
  step("Setting vrex destination ip", unit, streaming::kDestAddress, address("ZemboVrexDestIP"));
  step("Setting vrex source port", unit, streaming::kSourcePort, integer("ZemboVrexPort"));
  step("Setting vrex destination port", unit, streaming::kDestPort, integer("ZemboVrexDestPort"));
  step("Setting quipa topic id", unit, streaming::kTopicId,
       fixed(static_cast<std::uint32_t>(receiverSettings.topicId)));
  step("Setting quipa application tag", unit, streaming::kAppTag, integer("ZemboQuipaAppTag"));
  step("Setting vrex leading padding", unit, streaming::kLeadingPadding,
       integer("ZemboVrexLeadingPadding"));
  step("Setting vrex trailing padding", unit, streaming::kTrailingPadding,
       integer("ZemboVrexTrailingPadding"));
  step("Setting vrex endianness", unit, streaming::kEndianness, integer("ZemboVrexEndianness"));
  // Sizing runs after the endianness write, so its exceptions stop the pass with the earlier
  // fields already written. It also stores the adjusted MtuSize that ResetVrex reads afterwards.
  int pdusPerPacket = 0;
  int packetsPerFrame = 0;
  GetPayloadPacketSize(pdusPerPacket, packetsPerFrame);
  step("Setting vrex pdu number per packet", unit, streaming::kPdusPerPacket,
       fixed(static_cast<std::uint32_t>(pdusPerPacket)));
  step("Setting vrex packet number per frame", unit, streaming::kPacketsPerFrame,
       fixed(static_cast<std::uint32_t>(packetsPerFrame)));
  // Writing 0 to the same index that received 1 at the start re-enables the stream; it comes last,
  // once every field is in place.
  step("Enable vrex", kStreamControlBase, kStreamDisableIndex, fixed(0));
  return allAcknowledged ? 0 : -1;
}

// Stops the stream in two stages: first the disable write, on a channel closed at the end of the
// inner block, then a zeroing pass of the timing unit on a channel of its own. Returns true only
// when both are acknowledged. The timing unit is zeroed even when the disable write went
// unanswered, and any std::exception becomes false.
bool ComAdptZembo::StopBoxStream() {
  TCR_TRACE_SCOPE(Log());
  TCR_INFO(Log(), "Stopping the box's stream");
  try {
    bool confirmed = false;
    {
      const UniqueFd channel = OpenConfigChannel(*this, cfgPort);
      confirmed =
          WriteConfigRegister(channel.get(), kStreamControlBase, kStreamDisableIndex, 1) == 0;
    }
    if (ConfigureTSU(0.0, 0.0) == 0 && confirmed) {
      return true;
    }
    TCR_WARN(Log(), "The box did not confirm that its stream stopped");
    return false;
  } catch (const std::exception& e) {
    TCR_WARN(Log(), "Could not stop the box's stream: {}", e.what());
    return false;
  }
}

// False when the property is absent; otherwise its text decides through hc::Convert<bool>.
bool ComAdptZembo::KeepStreaming() {
  std::string text;
  return HasDeviceProperty("ZemboKeepStreaming", text) && hc::Convert<bool>(text);
}

std::uint32_t ComAdptZembo::IpToUint32(std::string address) {
  TCR_TRACE_SCOPE(Log());
  std::uint32_t result = 0;
  int shift = 24;
  std::size_t start = 0;
  // The <= lets the part after the last dot be read: its dot is clamped to size, start then passes
  // size and the loop ends. A trailing dot leaves an empty part, which stoi refuses, as it does an
  // empty address.
  while (start <= address.size()) {
    const std::size_t dot = std::min(address.find('.', start), address.size());
    // A part without digits raises the standard conversion's invalid_argument.
    const int part = std::stoi(address.substr(start, dot - start));
    // Beyond four parts or outside a byte, the shifted parts would overwrite each other.
    if (shift < 0 || part < 0 || part > 255) {
      TCR_THROW("Invalid IPv4 address {}", address);
    }
    result |= static_cast<std::uint32_t>(part) << shift;
    // shift runs 24, 16, 8, 0; a fifth part meets -8 and is refused by the check above.
    shift -= 8;
    start = dot + 1;
  }
  return result;
}

// Sizes the stream's packets for the current frame. The sample size comes from the DataType
// property (exact name first, then ignoring case), the frame size from ComputeFrameDimensions, and
// the payload room from mtuSize minus kVrexOverhead. The sample count and the room are computed in
// 64 bits, so a large frame cannot overflow before the checks.
void ComAdptZembo::GetPayloadPacketSize(int& pdusPerPacket, int& packetsPerFrame) {
  TCR_TRACE_SCOPE(Log());
  const std::string typeName = GetDeviceProperty<std::string>("DataType");
  auto type = hc::DataTypeFromName(typeName);
  if (!type) {
    type = hc::DataTypeFromNameIgnoringCase(typeName);
  }
  const std::int64_t bytesPerSample = type ? static_cast<std::int64_t>(hc::DataTypeSize(*type)) : 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  ComputeFrameDimensions(width, height);
  const std::int64_t samples = std::int64_t{width} * height;
  const std::int64_t maxPayload = std::int64_t{mtuSize} - std::int64_t{kivex::zembo::kVrexOverhead};
  if (bytesPerSample == 0) {
    TCR_THROW("Cannot size stream packets: data type '{}' has no sample size", typeName);
  }
  if (samples <= 0) {
    TCR_THROW("Cannot size stream packets: the frame {} x {} is empty", width, height);
  }
  // A UDP datagram's length field has 16 bits, so no packet can exceed 0xFFFF bytes.
  if (std::int64_t{mtuSize} > 0xFFFF) {
    TCR_THROW("Cannot size stream packets: MTU {} is larger than a UDP packet", mtuSize);
  }
  if (maxPayload < bytesPerSample) {
    TCR_THROW("Cannot size stream packets: MTU {} leaves no room for a {}-byte sample", mtuSize,
              bytesPerSample);
  }
  const PacketGeometry geometry = ComputePacketGeometry(samples, bytesPerSample, maxPayload);
  // The property is rewritten to the MTU the geometry actually uses, payload plus overhead.
  // ResetVrex reads this stored value to build its receiver.
  hc::Config::Instance().SetDeviceProperty(
      "MtuSize", std::to_string(geometry.payloadBytes + std::int64_t{kivex::zembo::kVrexOverhead}));
  pdusPerPacket = static_cast<int>(geometry.pdusPerPacket);
  packetsPerFrame = static_cast<int>(geometry.packetsPerFrame);
  TCR_INFO(Log(), "Having {} packets with {} pdu per packets", packetsPerFrame, pdusPerPacket);
}

// Reprograms the streaming unit and, on success, replaces the receiver to match. A running
// acquisition is stopped around the reprogramming and restarted afterwards, whatever the outcome.
int ComAdptZembo::ResetVrex() {
  TCR_TRACE_SCOPE(Log());
  const bool wasAcquiring = IsAcquiring();
  if (wasAcquiring) {
    StopUser();
  }
  int result = 0;
  if (ConfigureVREX() == -1) {
    TCR_ERROR(Log(), "Failed to reconfigure vrex");
    result = -1;
  } else {
    std::int32_t width = 0;
    std::int32_t height = 0;
    ComputeFrameDimensions(width, height);
    // MtuSize is read only after ConfigureVREX, whose packet sizing has just stored it, so the
    // receiver expects the packet size the box was given.
    InstallReceiver(BuildReceiver(width, height, GetDeviceProperty<int>("MtuSize")));
  }
  // A running acquisition goes on either way: a failed pass leaves the receiver as it was.
  if (wasAcquiring) {
    StartUser();
  }
  return result;
}

}  // namespace kivex::zembo
