/*
 * Gives the recipe and data-publisher plug-in bases one factory registry each. Each registry is
 * created on the first call and built from that base's name and two message texts.
 */
#include "hvl/tcr/common/publishers.h"
#include "hvl/tcr/common/recipes.h"

namespace hvl::tcr::common {

FactoryRegistry<RecipeBase>& RecipeBase::Registry() {
  static FactoryRegistry<RecipeBase> registry({
      "hvl::tcr::common::RecipeBase",
      "Must define a classname for a Processing Recipe Plug-In",
      "Registering Processing Recipe factory object. Classname: ",
  });
  return registry;
}

FactoryRegistry<PubBase>& PubBase::Registry() {
  static FactoryRegistry<PubBase> registry({
      "hvl::tcr::common::PubBase",
      "Must define a classname for a Data Publisher Plug-In",
      "Registering Data Pub factory object. Classname: ",
  });
  return registry;
}

}  // namespace hvl::tcr::common
