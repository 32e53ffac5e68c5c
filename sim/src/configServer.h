#pragma once
// The configuration port: the two-step handshake, then register write frames, each stored and
// acknowledged unless a fault drops the acknowledgement.

#include "sharedBox.h"
#include "zembo/io/socket.h"
#include "zembo/io/uniqueFd.h"

namespace zembo::sim {

/// Serves one configuration connection until the peer closes, a malformed frame or a missing
/// handshake token closes it, or `stop` is raised.
void ServeConfigConnection(io::UniqueFd fd, const io::StopSignal& stop, SharedBox& box);

}  // namespace zembo::sim
