#pragma once
// The sensor server: one request per connection, answered with the sensor record in one send.

#include "sharedBox.h"
#include "zembo/io/socket.h"
#include "zembo/io/uniqueFd.h"

namespace zembo::sim {

/// Reads one request, answers it (unless the silent fault is on) and closes.
void ServeSensorConnection(io::UniqueFd fd, const io::StopSignal& stop, SharedBox& box);

}  // namespace zembo::sim
