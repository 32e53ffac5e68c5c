#pragma once
// Data publishers: plug-ins that hand received frames on (files, quick-look, network),
// registered by class name.

#include <string>
#include <vector>

#include "hvl/tcr/common/base.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/factoryRegistry.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/series.h"

namespace hvl::tcr::common {

/// The base publisher is registered so that it can be named, but it does nothing with frames.
class PubBase : public Base {
 public:
  PubBase() { SetClassName("hvl::tcr::common::PubBase"); }

  /// Called before the first frame of a series.
  virtual void BeginSeries(const SeriesInfo& info) { (void)info; }
  /// Publishes one frame; the base publisher does nothing with it.
  virtual void Publish(const DataFrame& frame) { (void)frame; }
  /// Called after the last frame of a series, also when it ended early: finishes what the
  /// series wrote and returns lines for its summary (none for the base publisher).
  virtual std::vector<std::string> EndSeries() { return {}; }

  /// Registers a new default-constructed instance of `object`'s type under its class name.
  template <typename T>
  static void AddPubFactoryObj(const T& object) {
    TCR_TRACE_SCOPE(Logger());
    Registry().Add(object, __func__, __FILE__, __LINE__);
  }

  static FactoryRegistry<PubBase>& Registry();
};

/// Registered under its name for configurations that list it; it sends nothing anywhere yet.
class PubVrex : public PubBase {
 public:
  PubVrex() { SetClassName("hvl::tcr::common::PubVrex"); }
};

}  // namespace hvl::tcr::common
