// zemboctl: registers the camera's adapters and the standard recipes and publishers with the
// framework, then runs the framework application.

#include "hvl/tcr/common/application.h"
#include "hvl/tcr/common/comAdptSim.h"
#include "hvl/tcr/common/logger.h"
#include "hvl/tcr/common/publishers.h"
#include "hvl/tcr/common/recipes.h"
#include "kivex/zembo/comAdptZembo.h"
#include "kivex/zembo/execAdptZembo.h"
#include "plugins/plugins.h"

namespace hc = hvl::tcr::common;

int main(int argc, char** argv) {
  hc::Application& application = hc::Application::Instance();
  TCR_INFO(hc::Logger(), "Application started");

  // These locals only name the types to register; the framework creates its own instances.
  const kivex::zembo::ComAdptZembo comAdapter;
  const hc::ComAdptSim simAdapter;
  application.RegisterComAdapters(comAdapter, simAdapter);
  const kivex::zembo::ExecAdptZembo execAdapter;
  application.RegisterExecAdapter(execAdapter);

  TCR_INFO(hc::Logger(), "Allocate and register Processing Recipe Adapter factory objects ...");
  const hc::RecipeCentroid recipeCentroid;
  hc::RecipeBase::AddRecipeFactoryObj(recipeCentroid);
  const hc::RecipeBase recipeBase;
  hc::RecipeBase::AddRecipeFactoryObj(recipeBase);

  TCR_INFO(hc::Logger(), "Allocate and register Publisher Adapter factory objects ...");
  const hc::PubFits pubFits;
  hc::PubBase::AddPubFactoryObj(pubFits);
  const hc::PubVizo pubVizo;
  hc::PubBase::AddPubFactoryObj(pubVizo);
  const hc::PubVrex pubVrex;
  hc::PubBase::AddPubFactoryObj(pubVrex);
  const hc::PubBase pubBase;
  hc::PubBase::AddPubFactoryObj(pubBase);

  TCR_INFO(hc::Logger(), "Execute the application ...");
  const int status = application.Execute(argc, argv);
  // The registered adapters go now, while everything their teardown uses (the loggers, the
  // reply rules) still lives: left to the application's own end at exit, they would be torn
  // down after those, and the teardown talks to the box.
  application.ReleaseAdapters();
  return status;
}
