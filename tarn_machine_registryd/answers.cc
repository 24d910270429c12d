/*
 * Builds the routes' HTTP answers: plain JSON or text, a refusal turned into an error, and code
 * reports wrapped by Results into one JSON list.
 */
#include "tarn_machine_registryd/answers.h"

#include "tarn_registry/report_format.h"

namespace tarn::registryd {
namespace {

// A line of the JSON writers without its line end.
std::string_view Member(const std::string& line) {
  // The view points into `line`, so it must be used while that string lives. One line end at most
  // is dropped: ListOf needs the items bare to put commas between them.
  std::string_view view = line;
  if (view.ends_with('\n')) view.remove_suffix(1);
  return view;
}

}  // namespace

http::Response Json(int status, std::string body) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

http::Response Text(std::string body) {
  http::Response response;
  response.content_type = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

http::Response FromRefusal(const Refusal& refusal) {
  http::Response response =
      http::ErrorResponse(refusal.status, refusal.code, refusal.message);
  if (!refusal.allow.empty())
    response.headers.emplace_back("Allow", refusal.allow);
  return response;
}

std::string ListOf(std::string_view name,
                   const std::vector<std::string>& items) {
  // `name` goes in unescaped, so it must already be valid inside a JSON string. No items gives
  // {"results":[]} for the name "results".
  std::string body = "{\"" + std::string(name) + "\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ',';
    body += Member(items[i]);
  }
  return body + "]}\n";
}

std::string KeyFileName(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path;
  // "/etc/keys/a.key" has its last slash at 9 and gives "a.key".
  return std::string(path.substr(path.rfind('/') + 1));
}

http::Response Results(std::vector<registry::CodeReport> reports) {
  std::vector<std::string> items;
  items.reserve(reports.size());
  for (registry::CodeReport& report : reports) {
    report.received.key_file = KeyFileName(report.received.key_file);
    items.push_back(registry::FormatCode(report, true));
  }
  return Json(200, ListOf("results", items));
}

}  // namespace tarn::registryd
