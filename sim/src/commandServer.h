#pragma once
// The camera command port: text lines in, answers with the prompt out, shaped by the faults.

#include "sharedBox.h"
#include "zembo/io/socket.h"
#include "zembo/io/uniqueFd.h"

namespace zembo::sim {

/// Serves one command connection until the peer closes, a fault or a bad line closes it, or
/// `stop` is raised.
void ServeCommandConnection(io::UniqueFd fd, const io::StopSignal& stop, SharedBox& box);

}  // namespace zembo::sim
