/*
 * Runs one licence check through the C interface of the licence library and turns its result into
 * a Report. Check builds the key ring first, then the revocation list that is loaded with it, then
 * the check options, and last hands over the licence from a file or standard input. Each raw
 * pointer the library returns goes into an owning handle, so early returns free what was built so
 * far. Failure and ReportOf convert the library's two kinds of outcome, an error and a result.
 */
#include "tarn_machine_licence/run.h"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "libtarn_licence/handles.h"
#include "tarn/licence.h"
#include "tarn_licence/armour.h"
#include "utils/base/regular_file.h"

namespace tarn::licence_tool {
namespace {

using licence_handles::CheckOptions;
using licence_handles::Error;
using licence_handles::Result;
using licence_handles::RevocationList;
using licence_handles::Ring;

// The library's error as the tool's, freed on the way.
std::unexpected<utils::ErrorValue> Failure(tarn_licence_error* raw) {
  // Takes ownership of raw; null is allowed and reads as "out of memory". The handle lives until
  // the return value is built, since the message is fetched through it.
  Error error(raw);
  return std::unexpected(utils::ErrorValue{
      error ? tarn_licence_error_message(error.get()) : "out of memory"});
}

// What the library found, in the form the tool prints.
Report ReportOf(const tarn_licence_result* result) {
  Report report;
  report.verdict =
      static_cast<licence::Verdict>(tarn_licence_result_verdict(result));
  report.reason = tarn_licence_result_message(result);
  // Without a licence id, report.licence stays unset, and only the verdict and the reason are
  // reported.
  if (const char* id = tarn_licence_result_licence_id(result)) {
    licence::Licence l;
    l.licence_id = id;
    size_t size = 0;
    const char* text = tarn_licence_result_product(result, &size);
    // Assigned by length, not up to a terminator, so a zero byte inside the text would not cut it
    // short.
    l.product.assign(text, size);
    text = tarn_licence_result_label(result, &size);
    l.label.assign(text, size);
    if (int64_t at = 0; tarn_licence_result_expires_at(result, &at)) {
      l.expires_at = at;
    }
    const size_t count = tarn_licence_result_feature_count(result);
    for (size_t i = 0; i < count; ++i) {
      l.features.emplace(tarn_licence_result_feature_name(result, i),
                         tarn_licence_result_feature_value(result, i));
    }
    report.licence = std::move(l);
  }
  // A negative value means there is nothing to report, and report.matched is left as it was.
  if (int matched = tarn_licence_result_matched(result); matched >= 0) {
    report.matched = static_cast<unsigned>(matched);
  }
  return report;
}

}  // namespace

std::expected<Report, utils::ErrorValue> Check(
    const Options& options,
    const std::function<const char*(const char*)>& getenv) {
  Ring ring(tarn_licence_ring_new());
  if (!ring) return Failure(nullptr);
  // Shared by the calls below; the first that fails ends the check, and Failure takes the error
  // over.
  tarn_licence_error* error = nullptr;
  for (const std::string& file : PublicKeyFiles(options, getenv)) {
    if (tarn_licence_ring_add_file(ring.get(), file.c_str(), &error) != 0) {
      return Failure(error);
    }
  }
  RevocationList revocations;
  if (options.revocations) {
    revocations.reset(tarn_licence_revocations_load_file(
        ring.get(), options.revocations->c_str(), &error));
    if (!revocations) return Failure(error);
  }

  // A setter that fails marks the options and the check reports it, so
  // the setters' outcomes need no test here.
  CheckOptions check(tarn_licence_check_options_new());
  if (!check) return Failure(nullptr);
  tarn_licence_check_options_set_product(
      check.get(), options.product ? options.product->c_str() : nullptr);
  for (const std::string& name : options.features) {
    tarn_licence_check_options_add_feature(check.get(), name.c_str());
  }
  // Null when no list was asked for. The ring and the list are declared before the check options,
  // so they are destroyed after them.
  tarn_licence_check_options_set_revocations(check.get(), revocations.get());
  tarn_licence_check_options_set_state_file(
      check.get(), options.state ? options.state->c_str() : nullptr);

  tarn_licence_result* raw = nullptr;
  int status;
  if (options.licence_file == "-") {
    TARN_ASSIGN_OR_RETURN(const std::string file,
                          utils::ReadUpTo(STDIN_FILENO, licence::kMaxFileSize,
                                          "licence file on standard input"));
    // A status of 0 means a verdict was reached, not that the licence is valid; the verdict is in
    // the result.
    status = tarn_licence_check_with(ring.get(), file.data(), file.size(),
                                     check.get(), &raw, &error);
  } else {
    status = tarn_licence_check_file_with(
        ring.get(), options.licence_file.c_str(), check.get(), &raw, &error);
  }
  if (status != 0) return Failure(error);
  Result result(raw);
  return ReportOf(result.get());
}

}  // namespace tarn::licence_tool
