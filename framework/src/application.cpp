#include "hvl/tcr/common/application.h"

#include "hvl/tcr/common/config.h"

namespace hvl::tcr::common {

Application& Application::Instance() {
  static Application instance;
  return instance;
}

Application::Application() {
  // The logging back end and the configuration must outlive the adapters, whose destructors
  // log and read device properties: singletons made first are destroyed last.
  Logger();
  Config::Instance();
}

Application::~Application() = default;

void Application::AssertPtr(const void* pointer, const std::string& label,
                            const std::string& location) {
  if (pointer == nullptr) {
    throw Exception(location, label + " not allocated");
  }
}

void Application::ReleaseAdapters() {
  execAdapter.reset();
  simComAdapter.reset();
  comAdapter.reset();
}

// Application::Execute is the program's own: the framework runs whatever program it is linked
// into, which defines it.

}  // namespace hvl::tcr::common
