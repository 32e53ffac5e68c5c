#pragma once
// Execution adapter of the camera behind the zembo box: special commands ("exec" routines,
// the over-illumination acknowledgement, "continue"), each sent as one camera command line.

#include <string>
#include <vector>

#include "hvl/tcr/common/execAdptBase.h"
#include "kivex/zembo/export.h"

namespace kivex::zembo {

class KIVEX_ADAPTER_EXPORT ExecAdptZembo : public hvl::tcr::common::ExecAdptBase {
 public:
  ExecAdptZembo();
  ~ExecAdptZembo() override;

  /// The words of `text`, cut at every single blank; a trailing blank gives no empty last word.
  static std::vector<std::string> SplitCamCmd(std::string text);
  /// The camera command line for a request, or "" when the request matches no known command.
  static std::string CameraLineFor(const std::vector<std::string>& words);

 protected:
  /// Sends the camera line of the request and returns the camera's reply; "KO" when the
  /// request is unknown or no zembo communication adapter is registered.
  std::string UserLogic(const std::string& command, const std::string& arguments) override;
};

}  // namespace kivex::zembo
