#pragma once
// The adapter owns its descriptors with the framework's move-only owner.

#include "hvl/tcr/common/uniqueFd.h"

namespace kivex::zembo {

using UniqueFd = hvl::tcr::common::UniqueFd;

}  // namespace kivex::zembo
