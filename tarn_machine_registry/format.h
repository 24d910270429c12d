#ifndef TARN_TARN_MACHINE_REGISTRY_FORMAT_H_
#define TARN_TARN_MACHINE_REGISTRY_FORMAT_H_

// compat: goes once the daemon calls the desk library
#include "tarn_registry/code_report.h"
#include "tarn_registry/json_object.h"
#include "tarn_registry/report_format.h"

namespace tarn::registry_tool {

using registry::CodeReport;
using registry::FormatAudit;
using registry::FormatCode;
using registry::FormatGroup;
using registry::FormatIssued;
using registry::FormatLicence;
using registry::FormatMachine;
using registry::FormatObservation;
using registry::JsonBytes;
using registry::JsonObject;
using registry::JsonUtf8;
using registry::Source;

}  // namespace tarn::registry_tool

#endif  // TARN_TARN_MACHINE_REGISTRY_FORMAT_H_
