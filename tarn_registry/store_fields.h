#ifndef TARN_TARN_REGISTRY_STORE_FIELDS_H_
#define TARN_TARN_REGISTRY_STORE_FIELDS_H_

// The forms in which the registry writes the fields of its rows. A store
// edited by hand may hold anything: text output quotes a field that is not
// of its form, and an import refuses it.

#include <string_view>
#include <vector>

namespace tarn::registry {

// The entries of a ","-joined field (warnings, changed); none for "".
std::vector<std::string_view> SplitList(std::string_view joined);

// Whether `time` is of the form the stores write, "YYYY-MM-DDTHH:MM:SSZ",
// and a real date and time.
bool IsStoreTime(std::string_view time);

// One of registry::kEventNames.
bool IsEvent(std::string_view event);
// One of the names registry::ElementNames gives.
bool IsElementName(std::string_view name);
// One of the ids of the opening library's WarningKinds().
bool IsWarningId(std::string_view id);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_STORE_FIELDS_H_
