#pragma once
// Processing recipes: plug-ins that work on each received frame, registered by class name.

#include "hvl/tcr/common/base.h"
#include "hvl/tcr/common/dataFrame.h"
#include "hvl/tcr/common/factoryRegistry.h"
#include "hvl/tcr/common/logger.h"

namespace hvl::tcr::common {

class RecipeBase : public Base {
 public:
  RecipeBase() { SetClassName("hvl::tcr::common::RecipeBase"); }

  /// Works on one frame; the base recipe leaves it as it is.
  virtual void Process(DataFrame& frame) { (void)frame; }

  /// Registers a new default-constructed instance of `object`'s type under its class name.
  template <typename T>
  static void AddRecipeFactoryObj(const T& object) {
    TCR_TRACE_SCOPE(Logger());
    Registry().Add(object, __func__, __FILE__, __LINE__);
  }

  static FactoryRegistry<RecipeBase>& Registry();
};

/// Flux-weighted centroid of a frame (its processing arrives with the console).
class RecipeCentroid : public RecipeBase {
 public:
  RecipeCentroid() { SetClassName("hvl::tcr::common::RecipeCentroid"); }
};

}  // namespace hvl::tcr::common
