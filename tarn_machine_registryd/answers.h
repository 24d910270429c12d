#ifndef TARN_TARN_MACHINE_REGISTRYD_ANSWERS_H_
#define TARN_TARN_MACHINE_REGISTRYD_ANSWERS_H_

// The shapes of the service's answers, shared by its routes.

#include <string>
#include <string_view>
#include <vector>

#include "tarn_machine_registryd/http_server.h"
#include "tarn_machine_registryd/routes.h"
#include "tarn_registry/code_report.h"
#include "utils/base/error_value.h"

namespace tarn::registryd {

// What a route answers: its answer, or a failure of the store.
using Answered = utils::Result<http::Response>;

http::Response Json(int status, std::string body);
http::Response Text(std::string body);
// The error answer of a refusal, with Allow for a 405.
http::Response FromRefusal(const Refusal& refusal);

// {"NAME":[ITEM,...]} of lines written by the JSON writers.
std::string ListOf(std::string_view name,
                   const std::vector<std::string>& items);

// A key file as the daemon's answers name it: its name without the folder,
// which is the server's business.
std::string KeyFileName(std::string_view path);

// {"results":[...]} of the codes' reports, in order, each key file by its
// name alone (renamed in the reports given up to it).
http::Response Results(std::vector<registry::CodeReport> reports);

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_ANSWERS_H_
