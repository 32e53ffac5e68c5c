#pragma once
// The framework configuration of a simulated box on 127.0.0.1, as a user's configuration file
// gives it: one definition for the tests, the benchmarks and the soak.

#include <string>

namespace zembo::sim {
class Simulator;
struct SimulatorOptions;
}  // namespace zembo::sim

namespace kivex::zembo::test {

inline constexpr int kBoxWidth = 640;
inline constexpr int kBoxHeight = 512;

struct BoxSettings {
  int commandPort = 0;
  int configPort = 0;
  int sensorPort = 0;
  int streamPort = 0;  // local UDP port of the stream receiver
  int detectorWidth = kBoxWidth;
  int detectorHeight = kBoxHeight;
  int cameraColumns = kBoxWidth;
  int cameraRows = kBoxHeight;
  int mtu = 9000;
  std::string dataType = "UInt16";
};

/// The settings of a running simulator started with `options` (its ports, geometry and sample
/// type), streaming to `streamPort`.
BoxSettings BoxFor(const ::zembo::sim::Simulator& sim,
                   const ::zembo::sim::SimulatorOptions& options, int streamPort);
/// The same for a simulator started with the default options.
BoxSettings BoxFor(const ::zembo::sim::Simulator& sim, int streamPort);

/// Replaces the framework configuration with one for a box on 127.0.0.1.
void ConfigureBox(const BoxSettings& settings);

}  // namespace kivex::zembo::test
