#pragma once
// Test support for the adapter: a probe that opens the adapter's state, the device
// configuration that points it at a simulated box, and a fixture that runs the simulator.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hvl/tcr/common/config.h"
#include "kivex/zembo/comAdptZembo.h"
#include "support/boxConfig.h"
#include "zembo/sim/simulator.h"

namespace kivex::zembo::test {

/// The adapter with its state opened to the tests.
class Probe : public ComAdptZembo {
 public:
  using ComAdptZembo::cfgPort;
  using ComAdptZembo::cmdPort;
  using ComAdptZembo::cmdSocket;
  using ComAdptZembo::ColumnStep;
  using ComAdptZembo::deviceInfo;
  using ComAdptZembo::exposureTime;
  using ComAdptZembo::hostAddress;
  using ComAdptZembo::leapSecondDates;
  using ComAdptZembo::mtuSize;
  using ComAdptZembo::ReadReply;
  using ComAdptZembo::ResetConnection;
  using ComAdptZembo::roiList;
  using ComAdptZembo::RowStep;
  using ComAdptZembo::sensorClient;
  using ComAdptZembo::windowRoiList;
};

/// A UDP port on 127.0.0.1 that nothing was bound to a moment ago.
int FreeUdpPort();

/// Runs the simulator on ephemeral ports and builds an initialised adapter pointed at it.
class SimulatorTest : public ::testing::Test {
 protected:
  /// Options of the simulator; tests override to change geometry or faults.
  virtual ::zembo::sim::SimulatorOptions Options() { return {}; }
  /// The command port the adapter uses; the simulator's by default.
  virtual int CommandPort() { return sim->CommandPort(); }

  void SetUp() override;
  void TearDown() override;

  /// A new adapter configured for the simulator, address set and initialised.
  std::unique_ptr<Probe> MakeAdapter();

  BoxSettings box;
  std::unique_ptr<::zembo::sim::Simulator> sim;
  std::unique_ptr<Probe> adapter;
};

}  // namespace kivex::zembo::test
