#pragma once
// Data publishers: plug-ins that hand received frames on (files, quick-look, network),
// registered by class name.

#include "hvl/tcr/common/base.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/factoryRegistry.h"
#include "hvl/tcr/common/logger.h"

namespace hvl::tcr::common {

class PubBase : public Base {
 public:
  PubBase() { SetClassName("hvl::tcr::common::PubBase"); }

  /// Publishes one frame; the base publisher does nothing with it.
  virtual void Publish(const DataFrame& frame) { (void)frame; }

  /// Registers a new default-constructed instance of `object`'s type under its class name.
  template <typename T>
  static void AddPubFactoryObj(const T& object) {
    TCR_TRACE_SCOPE(Logger());
    Registry().Add(object, __func__, __FILE__, __LINE__);
  }

  static FactoryRegistry<PubBase>& Registry();
};

class PubFits : public PubBase {
 public:
  PubFits() { SetClassName("hvl::tcr::common::PubFits"); }
};

class PubVizo : public PubBase {
 public:
  PubVizo() { SetClassName("hvl::tcr::common::PubVizo"); }
};

class PubVrex : public PubBase {
 public:
  PubVrex() { SetClassName("hvl::tcr::common::PubVrex"); }
};

}  // namespace hvl::tcr::common
