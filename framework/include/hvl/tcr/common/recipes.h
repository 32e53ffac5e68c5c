#pragma once
// Processing recipes: plug-ins that work on each received frame, registered by class name.

#include <string>
#include <vector>

#include "hvl/tcr/common/base.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/factoryRegistry.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/series.h"

namespace hvl::tcr::common {

/// The base recipe is registered so that it can be named, but it does nothing with frames.
class RecipeBase : public Base {
 public:
  RecipeBase() { SetClassName("hvl::tcr::common::RecipeBase"); }

  /// Called before the first frame of a series.
  virtual void BeginSeries(const SeriesInfo& info) { (void)info; }
  /// Works on one frame; the base recipe leaves it as it is.
  virtual void Process(DataFrame& frame) { (void)frame; }
  /// Called after the last frame of a series, also when it ended early; the lines to show in
  /// the series' summary (none for the base recipe).
  virtual std::vector<std::string> EndSeries() { return {}; }

  /// Registers a new default-constructed instance of `object`'s type under its class name.
  template <typename T>
  static void AddRecipeFactoryObj(const T& object) {
    TCR_TRACE_SCOPE(Logger());
    Registry().Add(object, __func__, __FILE__, __LINE__);
  }

  static FactoryRegistry<RecipeBase>& Registry();
};

}  // namespace hvl::tcr::common
