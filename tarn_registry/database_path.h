#ifndef TARN_TARN_REGISTRY_DATABASE_PATH_H_
#define TARN_TARN_REGISTRY_DATABASE_PATH_H_

// Where the desk's store lives, for the tool and the daemon alike.

#include <functional>
#include <optional>
#include <string>

#include "utils/base/error_value.h"

namespace tarn::registry {

// The store's file or URI: `given` (--db); else $TARN_MACHINE_REGISTRY_DB
// when set and not empty; else $XDG_DATA_HOME/tarn/machines.db when that
// is an absolute path; else $HOME/.local/share/tarn/machines.db. A value
// given is taken as NameStore takes it (a URI's scheme in lower case), and
// refused, naming where it came from, when it names no store. `getenv`
// gives a variable's value, or nullptr when it is unset.
utils::Result<std::string> DatabasePath(
    const std::optional<std::string>& given,
    const std::function<const char*(const char*)>& getenv);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_DATABASE_PATH_H_
