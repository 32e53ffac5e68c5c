#pragma once
// Processing recipes: plug-ins that work on each received frame, registered by class name.

#include <string>
#include <vector>

#include "hvl/tcr/common/base.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/factoryRegistry.h"
#include "hvl/tcr/common/frameMath.h"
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

/// Flux-weighted centroid and flux above the background (the frame's median) of every frame.
/// Adds "MetaCentroidX", "MetaCentroidY" (frame pixels, the first pixel is 1), "MetaFlux" and
/// "MetaBackground" to the frame; frames with nothing above the background get none of them.
class RecipeCentroid : public RecipeBase {
 public:
  RecipeCentroid() { SetClassName("hvl::tcr::common::RecipeCentroid"); }

  void BeginSeries(const SeriesInfo& info) override;
  void Process(DataFrame& frame) override;
  /// Mean and spread over the series, and the last frame's values.
  std::vector<std::string> EndSeries() override;

  /// The centroids of the current series, one per frame processed.
  const std::vector<Centroid>& Results() const { return results; }

 private:
  std::vector<Centroid> results;
};

}  // namespace hvl::tcr::common
