// The simulator's sensor server through real sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/boxClients.h"
#include "zembo/io/socket.h"
#include "zembo/sim/simulator.h"

namespace zembo::sim {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh Simulator started on ephemeral ports, which is stopped afterwards.
class SimSensorServer : public ::testing::Test {
 protected:
  void SetUp() override { simulator.Start(); }
  void TearDown() override { simulator.Stop(); }

  Simulator simulator;
};

TEST_F(SimSensorServer, AnswersOneRequestWithTheRecordAndCloses) {
  // The record must match byte for byte.
  const auto reply = client::RequestSensorRecord("127.0.0.1", simulator.SensorPort());
  ASSERT_EQ(reply.status, io::IoStatus::Ok);
  EXPECT_EQ(reply.data,
            "sht4x-i2c-1-44\nAdapter: i2c adapter\nChip Name: sht4x\n"
            "temp1:        23.46 \xC2\xB0"
            "C\nhumidity1:    41.20 %RH\n");

  // The values are strings and appear verbatim in the record's fields.
  simulator.SetSensorValues("19.05", "55.00");
  const auto changed = client::RequestSensorRecord("127.0.0.1", simulator.SensorPort());
  EXPECT_NE(changed.data.find("temp1:        19.05 \xC2\xB0"), std::string::npos);
  EXPECT_NE(changed.data.find("humidity1:    55.00 %RH"), std::string::npos);
  // Each request opens its own connection, so the two requests above count as 2.
  EXPECT_EQ(simulator.SensorConnections(), 2u);
}

TEST_F(SimSensorServer, ServesMoreRequestsInARowThanItHoldsConnectionsAtOnce) {
  // Every request uses a new connection, so 100 in a row pass only if finished connections give up
  // their place in the server.
  for (int i = 0; i < 100; ++i) {
    const auto reply = client::RequestSensorRecord("127.0.0.1", simulator.SensorPort());
    ASSERT_NE(reply.data.find("Chip Name: sht4x"), std::string::npos) << "request " << i;
  }
}

TEST_F(SimSensorServer, SendsTheRecordInOneSegmentAfterASplitRequest) {
  const auto fd = io::ConnectTcp("127.0.0.1", simulator.SensorPort());
  ASSERT_EQ(io::SendAll(fd.get(), "da", nullptr, 1s), io::IoStatus::Ok);
  // The pause sends "da" as its own segment, so the server has to keep reading until the line is
  // complete.
  std::this_thread::sleep_for(20ms);  // lets the first piece leave on its own
  ASSERT_EQ(io::SendAll(fd.get(), "ta\n", nullptr, 1s), io::IoStatus::Ok);
  // What a one-receive client sees: the whole record in its first receive.
  std::string first;
  // A single receive of up to 4096 bytes must already hold the last line of the record.
  ASSERT_EQ(io::ReceiveSome(fd.get(), first, 4096, nullptr, 3s), io::IoStatus::Ok);
  EXPECT_NE(first.find("humidity1:    41.20 %RH\n"), std::string::npos);
  EXPECT_TRUE(io::WaitClosed(fd.get(), 3s));
}

TEST_F(SimSensorServer, SplitFaultSendsTheWholeRecordInPiecesThenCloses) {
  // The record is sent in 2 and then 7 pieces. The client gathers them until the close, so the
  // result must equal the unsplit record.
  for (const int segments : {2, 7}) {
    SCOPED_TRACE(segments);
    Faults faults;
    faults.sensor.splitSegments = segments;
    simulator.SetFaults(faults);
    const auto reply = client::RequestSensorRecord("127.0.0.1", simulator.SensorPort());
    ASSERT_EQ(reply.status, io::IoStatus::Ok);
    EXPECT_EQ(reply.data,
              "sht4x-i2c-1-44\nAdapter: i2c adapter\nChip Name: sht4x\n"
              "temp1:        23.46 \xC2\xB0"
              "C\nhumidity1:    41.20 %RH\n");
  }
}

TEST_F(SimSensorServer, SilentFaultReadsAndNeverAnswers) {
  Faults faults;
  faults.sensor.silent = true;
  simulator.SetFaults(faults);
  // With a 300 ms limit, the silent server times the client out with no data at all.
  const auto reply = client::RequestSensorRecord("127.0.0.1", simulator.SensorPort(), 300ms);
  EXPECT_EQ(reply.status, io::IoStatus::TimedOut);
  EXPECT_TRUE(reply.data.empty());
}

}  // namespace
}  // namespace zembo::sim
