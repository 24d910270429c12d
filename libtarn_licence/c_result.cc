// The result of a check, read through the C interface's accessors.

#include <string>

#include "libtarn_licence/c_objects.h"

namespace {

// Folds two cases into one null: no result at all, and a result whose report holds no licence. The
// pointer leads into the result and dies with it.
const tarn::licence::Licence* LicenceOf(const tarn_licence_result* result) {
  if (result == nullptr || !result->report.licence) return nullptr;
  return &*result->report.licence;
}

// A missing text gives NULL and size 0, an empty one "" and size 0, so only the pointer tells them
// apart. Either way a `size` that was passed is written.
const char* Text(const std::string* text, size_t* size) {
  if (size != nullptr) *size = text ? text->size() : 0;
  return text ? text->c_str() : nullptr;
}

}  // namespace

TARN_LICENCE_API tarn_licence_verdict
tarn_licence_result_verdict(const tarn_licence_result* result) {
  // NULL reads as a refusal, so a caller that ignored a failed check is granted nothing.
  if (result == nullptr) return TARN_LICENCE_MALFORMED;
  // The cast relies on the C enum numbering the verdicts as the C++ one does; a change to either
  // must be made in both.
  return static_cast<tarn_licence_verdict>(result->report.verdict);
}

TARN_LICENCE_API const char* tarn_licence_result_message(
    const tarn_licence_result* result) {
  return result ? result->report.reason.c_str() : nullptr;
}

TARN_LICENCE_API const char* tarn_licence_result_licence_id(
    const tarn_licence_result* result) {
  const auto* l = LicenceOf(result);
  return Text(l ? &l->licence_id : nullptr, nullptr);
}

TARN_LICENCE_API const char* tarn_licence_result_product(
    const tarn_licence_result* result, size_t* size) {
  const auto* l = LicenceOf(result);
  return Text(l ? &l->product : nullptr, size);
}

TARN_LICENCE_API const char* tarn_licence_result_label(
    const tarn_licence_result* result, size_t* size) {
  const auto* l = LicenceOf(result);
  return Text(l ? &l->label : nullptr, size);
}

TARN_LICENCE_API int tarn_licence_result_expires_at(
    const tarn_licence_result* result, int64_t* expires_at) {
  const auto* l = LicenceOf(result);
  // A perpetual licence and no licence both return 0 and leave *expires_at as it was.
  if (l == nullptr || !l->expires_at) return 0;
  if (expires_at != nullptr) *expires_at = *l->expires_at;
  return 1;
}

TARN_LICENCE_API size_t
tarn_licence_result_feature_count(const tarn_licence_result* result) {
  return result ? result->features.size() : 0;
}

TARN_LICENCE_API const char* tarn_licence_result_feature_name(
    const tarn_licence_result* result, size_t index) {
  // `index` is unsigned, so this one bound is enough; with no features even index 0 gives NULL.
  if (result == nullptr || index >= result->features.size()) return nullptr;
  return result->features[index]->first.c_str();
}

TARN_LICENCE_API const char* tarn_licence_result_feature_value(
    const tarn_licence_result* result, size_t index) {
  if (result == nullptr || index >= result->features.size()) return nullptr;
  return result->features[index]->second.c_str();
}

TARN_LICENCE_API const char* tarn_licence_result_feature(
    const tarn_licence_result* result, const char* name) {
  const auto* l = LicenceOf(result);
  if (l == nullptr || name == nullptr) return nullptr;
  // std::map::find of a std::string would allocate; compare in place.
  for (const auto& [key, value] : l->features) {
    // `value` has to be a reference: the pointer returned must lead into the result's own map, not
    // into a copy that ends with the loop.
    if (key == name) return value.c_str();
  }
  return nullptr;
}

TARN_LICENCE_API int tarn_licence_result_matched(
    const tarn_licence_result* result) {
  // -1 says that no comparison is on record. It differs from 0, which says that one was made and
  // no bound element was equal.
  if (result == nullptr || !result->report.matched) return -1;
  return static_cast<int>(*result->report.matched);
}

TARN_LICENCE_API void tarn_licence_result_free(tarn_licence_result* result) {
  delete result;
}
