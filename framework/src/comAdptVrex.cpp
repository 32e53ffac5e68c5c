#include "hvl/tcr/common/comAdptVrex.h"

#include "hvl/tcr/common/logger.h"

namespace hvl::tcr::common {

ComAdptVrex::ComAdptVrex() {
  SetClassName("hvl::tcr::common::ComAdptVrex");
}

ComAdptVrex::~ComAdptVrex() = default;

void ComAdptVrex::InitialiseUser() {
  TCR_TRACE_SCOPE(Logger());
  StreamSettings settings = Config::Instance().GetStreamSettings();
  std::string typeName;
  if (!HasDeviceProperty("DataType", typeName)) {
    typeName = Config::Instance().GetDeviceInfo("").dataType;
  }
  auto type = DataTypeFromName(typeName);
  if (!type) {
    type = DataTypeFromNameIgnoringCase(typeName);
  }
  settings.dataType = type;
  if (!type) {
    TCR_WARN(Logger(), "Stream data type '{}' is not a known sample type", typeName);
  }
  receiverSettings = settings;
}

void ComAdptVrex::StartUser() {
  TCR_TRACE_SCOPE(Logger());
  acqHandle = AcqHandle{++acquisitions, std::chrono::steady_clock::now()};
}

void ComAdptVrex::StopUser() {
  TCR_TRACE_SCOPE(Logger());
  acqHandle.reset();
}

}  // namespace hvl::tcr::common
