/*
 * Gives Base and ExecAdptBase their defaulted destructors outside the class bodies.
 */
#include "hvl/tcr/common/base.h"
#include "hvl/tcr/common/execAdptBase.h"

namespace hvl::tcr::common {

Base::~Base() = default;

ExecAdptBase::~ExecAdptBase() = default;

}  // namespace hvl::tcr::common
