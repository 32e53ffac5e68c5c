#pragma once
// Communication adapter of the infrared camera behind the zembo box: the command channel to the
// camera, the box's registers (timing and streaming units), the window, and the acquisition
// hooks the framework calls.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hvl/tcr/common/comAdptVrex.h"
#include "hvl/tcr/common/parameter.h"
#include "hvl/tcr/common/types.h"
#include "kivex/zembo/comAdptZemboSensor.h"
#include "kivex/zembo/export.h"
#include "zembo/io/uniqueFd.h"

namespace kivex::zembo {

class KIVEX_ADAPTER_EXPORT ComAdptZembo : public hvl::tcr::common::ComAdptVrex {
 public:
  /// A region of interest in detector pixels: columns startX .. startX + width - 1 counted from
  /// 1, likewise rows. All zero = empty entry.
  struct ROI {
    std::int32_t startX = 0;
    std::int32_t startY = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const ROI&, const ROI&) = default;
  };

  /// A region in the camera's cropping units, inclusive, counted from 1; all zero = none.
  struct KivexROI {
    std::int32_t rowFirst = 0;
    std::int32_t rowLast = 0;
    std::int32_t colFirst = 0;
    std::int32_t colLast = 0;
    friend bool operator==(const KivexROI&, const KivexROI&) = default;
  };

  /// Where one valid region of the window lands: its table index, its place on the detector
  /// and the frame column and row (from 1) of its first pixel.
  struct RegionPlacement {
    std::size_t index = 0;
    ROI detector;
    std::int32_t frameX = 0;
    std::int32_t frameY = 0;
    friend bool operator==(const RegionPlacement&, const RegionPlacement&) = default;
  };

  ComAdptZembo();
  /// While connected: stops the acquisition, returns camera and stream to the full detector
  /// window and, unless "ZemboKeepStreaming" says otherwise, stops the box's stream. A failure
  /// there is logged, never thrown.
  ~ComAdptZembo() override;

  using hvl::tcr::common::ComAdptVrex::ReadUser;
  using hvl::tcr::common::ComAdptVrex::WriteUser;

  // Framework hooks.
  void InitialiseUser() override;
  /// Opens the command channel, programs the streaming unit, brings the camera operational and
  /// gives it back the window and the exposure time the adapter holds, so that a camera or box
  /// that restarted delivers what the tables say. Raises on failure.
  void ConnectUser() override;
  /// Stops the acquisition and closes the command channel; unless "ZemboKeepStreaming" is true,
  /// also disables the streaming and timing units so that the box stops sending.
  void DisconnectUser() override;
  /// Takes "host:port": the box's host (dotted IPv4 or a name the host database knows) and the
  /// command port; reads "ZemboCfgPort" and "ZemboSensorPort" and points the sensor client at
  /// the same host.
  void SetDeviceAddressUser(const std::string& address) override;
  void CheckConnectionUser(bool& value) override;
  void CheckStatusUser(hvl::tcr::common::HwStatus& status, std::string& message) override;
  /// Raises when the exchange fails, when the camera refuses ("Error: ..."), when the frame
  /// rate gives no exposure time, or when the sensor is unavailable; the value is then untouched.
  void ReadUser(const std::string& name, hvl::tcr::common::Parameter& param) override;
  void ReceiveUser(hvl::tcr::common::DataFrame& frame, bool& received, double timeout,
                   bool& timedout) override;
  void ScanUser(std::vector<hvl::tcr::common::Parameter>& parameters) override;
  void StartUser() override;
  void StopUser() override;
  void WriteUser(const hvl::tcr::common::Parameter& param) override;
  void HandleSetupUser() override;
  void HandleParPreWriteUser(hvl::tcr::common::Parameter& param) override;
  void HandleParPostWriteUser(hvl::tcr::common::Parameter& param) override;
  void HandleParPostReadUser(hvl::tcr::common::Parameter& param) override;
  void SetAcqTriggerUser() override;

  // Command channel.
  /// Opens a TCP connection to the box on `port`; raises the framework exception on failure.
  int Connect(int port);
  /// Runs the configuration port's two-step handshake on `socket`; raises on failure.
  void StartProtocol(int socket);
  /// Sends one command line and stores the reply, prompt removed. 0 on success, -1 on failure
  /// (including a "set " command the camera did not confirm: no "OK", or a reply that reports
  /// an error). A closed channel mended by a reconnect and a resend is logged as a warning.
  int SendCmd(std::string cmd, std::string& reply);
  /// The value part of a reply: the text after the first ':' trimmed, or the reply unchanged.
  std::string ExtractValueFromReply(std::string reply);

  // Registers.
  /// Writes one register; 0 when the box acknowledged, -1 when not.
  int WriteConfigRegister(int socket, std::uint32_t base, std::uint16_t index, std::uint32_t value);
  /// Programs the timing unit: start time (POSIX seconds, 0 or less = none) and period
  /// (seconds, greater than 0 enables it). The sum of the nine write results.
  int ConfigureTSU(double startTime, double period);
  /// The frame period (seconds) the timing unit was last programmed with, every write of the
  /// pass acknowledged: 0 when it was last disabled; nullopt before any pass or after one that
  /// lost an acknowledgement.
  std::optional<double> TimingUnitPeriod() const;
  /// Programs the streaming unit from the device properties; 0 when all 17 writes were
  /// acknowledged, -1 otherwise.
  int ConfigureVREX();
  /// Dotted IPv4 text as a number, first part in the most significant byte.
  std::uint32_t IpToUint32(std::string address);
  /// PDUs per packet and packets per frame of the current window; sets "MtuSize" to the
  /// packet size in use.
  void GetPayloadPacketSize(int& pdusPerPacket, int& packetsPerFrame);
  /// Reprograms the stream for the current window and rebuilds the stream receiver, stopping
  /// and restarting a running acquisition around it. 0 on success, -1 on failure.
  int ResetVrex();

  // Parameters.
  /// Reads "dcs.cred.zembo.humidity" or "dcs.cred.zembo.main.board.temperature" from the
  /// sensor server; raises the framework exception naming the reason when it is unavailable.
  void ReadZemboSensor(const std::string& name, hvl::tcr::common::Parameter& param);
  hvl::tcr::common::DataType GetCameraValType(std::string text);
  int GetParamIndex(std::string key);

  // Window.
  void ResetRois();
  bool IsValidROI(const ROI& roi);
  void ComputeFrameDimensions(std::int32_t& width, std::int32_t& height);
  /// Every valid region of `windows` (detector pixels) with the place of its first pixel in
  /// the frame the camera composes from them: the column ranges of all regions united and
  /// ordered by start, the row ranges likewise.
  std::vector<RegionPlacement> PlaceRegions(const std::vector<ROI>& windows);
  std::vector<KivexROI> ComputeKivexROIs();
  int DoCropping();
  /// Sends the requested window to the camera and reprograms the stream for it. On failure
  /// both tables go back to the window last applied, camera and stream are put back to it, the
  /// failure is logged at ERROR and -1 returned.
  int UpdateWindow();
  int UpdateWindow(std::string key, std::string value);

 protected:
  /// Reads one reply from the command channel, prompt removed; empty when nothing came.
  std::string ReadReply();
  /// Rebuilds the command channel through DisconnectUser and ConnectUser; 0 or -1.
  int ResetConnection();

  /// Detector pixels per camera cropping unit, from "CamColumsNb" and "CamRowsNb".
  int ColumnStep();
  int RowStep();

  // Seconds, as last written; -1 = never. Atomic: frames and acquisition starts read it on other
  // threads than the write that changes it.
  std::atomic<double> exposureTime{-1.0};
  // Seconds, as the timing unit was last programmed; -1 = not known (never, or a pass failed).
  std::atomic<double> timingUnitPeriod{-1.0};
  ::zembo::io::UniqueFd cmdSocket;  // command channel; -1 while closed
  std::string hostAddress;          // the box, dotted IPv4
  int cmdPort = -1;
  int cfgPort = -1;
  // Recursive: a reconnect inside one exchange runs ConnectUser, which sends its own commands
  // on the same thread.
  std::recursive_mutex cmdMutex;
  int mtuSize = -1;                // network MTU in bytes
  std::vector<ROI> roiList;        // requested regions
  std::vector<ROI> windowRoiList;  // regions as the camera delivers them
  // Both tables as camera and stream last took them: a failed window change returns to them.
  // Guarded by stateMutex.
  std::vector<ROI> appliedRoiList;
  std::vector<ROI> appliedWindowRoiList;
  hvl::tcr::common::DeviceInfo deviceInfo;
  ComAdptZemboSensor sensorClient{"UNKNOWN", -1};

  /// Leap-second dates (POSIX seconds) for the timing unit's TAI start time; the system's time
  /// zone database when unset.
  std::optional<std::vector<double>> leapSecondDates;

 private:
  /// Copies of the ROI tables taken under stateMutex, for computations that run unlocked.
  std::vector<ROI> RequestedRois();
  std::vector<ROI> DeliveredRois();

  /// A copy of the sensor client, taken under stateMutex.
  ComAdptZemboSensor SensorClient();

  /// The window: the camera part of UpdateWindow (cropping commands or "set cropping off").
  /// `cameraChanged` is set once the camera may have taken a command of it.
  int SendWindowToCamera(bool& cameraChanged);
  int CropCamera(bool& cameraChanged);
  /// UpdateWindow, told whether the camera already took part of the change.
  int ChangeWindow(bool cameraChanged);
  /// The tables as last applied to camera and stream, recorded or put back.
  void RecordAppliedWindow();
  std::vector<ROI> RestoreAppliedWindow();
  /// Region 0 as delivered, for messages: "200 x 150 from column 1, row 1".
  std::string WindowText();

  /// True on the thread running a reconnect (read under cmdMutex).
  bool InReconnect();
  /// After a connect: the camera gets the window and the exposure time the adapter holds.
  void RestoreCameraSettings();
  /// Exposure time writes: frame rate and timing unit together, the box put back on refusal.
  void WriteExposureTime(const std::string& value);
  /// Disables the streaming unit, then the timing unit; false (and a warning) when the box did
  /// not confirm.
  bool StopBoxStream();
  /// Device property "ZemboKeepStreaming"; false when absent.
  bool KeepStreaming();

  bool SendLine(const std::string& line);
  int ReconnectAndResend(const std::string& line);
  /// Reads and drops whatever arrived on the channel since the last reply.
  void DiscardUnclaimedBytes();
  /// Replaces a channel whose last reply ended without the prompt; false when that failed.
  bool Resynchronise();

  // Set while a reconnect runs: an exchange inside it that would reconnect again fails instead.
  bool reconnecting = false;
  // Set when the last reply ended without the prompt, so that the rest of it may still arrive:
  // the next exchange reconnects first. Guarded by cmdMutex.
  bool cmdOutOfStep = false;
  // Guards roiList, windowRoiList, their applied copies and sensorClient: frames read the window
  // start, and parameter reads the sensor client, on other threads than the setups, cropping writes
  // and address changes that replace them. Held only while they are copied or changed, never across
  // a command exchange, a configuration pass or an acquisition stop or start, so it nests inside
  // cmdMutex and never the other way round.
  std::mutex stateMutex;
};

}  // namespace kivex::zembo
