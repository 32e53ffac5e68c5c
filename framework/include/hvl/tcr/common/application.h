#pragma once
// The application singleton: owns the registered adapters and runs the program.

#include <memory>
#include <string>

#include "hvl/tcr/common/comAdptBase.h"
#include "hvl/tcr/common/exception.h"
#include "hvl/tcr/common/execAdptBase.h"
#include "hvl/tcr/common/logger.h"

namespace hvl::tcr::common {

class Application {
 public:
  static Application& Instance();

  /// Creates and owns a new C (communication slot) and a new S (simulation slot); the objects
  /// passed only name the types. An adapter already in a slot is deleted.
  template <typename C, typename S>
  void RegisterComAdapters(const C& /*communication*/, const S& /*simulation*/) {
    TCR_TRACE_SCOPE(Logger());
    comAdapter = std::make_unique<C>();
    AssertPtr(comAdapter.get(), "Communication Adapter", TCR_LOCATION());
    simComAdapter = std::make_unique<S>();
    AssertPtr(simComAdapter.get(), "Simulation Communication Adapter", TCR_LOCATION());
  }

  /// Creates and owns a new E in the execution slot, deleting the adapter there before.
  template <typename E>
  void RegisterExecAdapter(const E& /*execution*/) {
    TCR_TRACE_SCOPE(Logger());
    execAdapter = std::make_unique<E>();
    AssertPtr(execAdapter.get(), "Execution Adapter", TCR_LOCATION());
  }

  /// Raises the framework exception "<label> not allocated" at `location` when `pointer` is null.
  static void AssertPtr(const void* pointer, const std::string& label, const std::string& location);

  ComAdptBase* GetComAdapter() const { return comAdapter.get(); }
  ComAdptBase* GetSimComAdapter() const { return simComAdapter.get(); }
  ExecAdptBase* GetExecAdapter() const { return execAdapter.get(); }

  /// Deletes every registered adapter.
  void ReleaseAdapters();

  /// Runs the program with its command line; the result is the process exit status.
  int Execute(int argc, char** argv);

 private:
  Application();
  ~Application();

  std::unique_ptr<ComAdptBase> comAdapter;
  std::unique_ptr<ComAdptBase> simComAdapter;
  std::unique_ptr<ExecAdptBase> execAdapter;
};

}  // namespace hvl::tcr::common
