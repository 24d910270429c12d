#ifndef TARN_LIBTARN_LICENCE_HANDLES_H_
#define TARN_LIBTARN_LICENCE_HANDLES_H_

// The library's objects held the tree's one way (utils::CHandle), for its
// own tool and tests; not installed.

#include "tarn/licence.h"
#include "utils/base/scoped.h"

namespace tarn::licence_handles {

using Ring = utils::CHandle<tarn_licence_ring, tarn_licence_ring_free>;
using RevocationList =
    utils::CHandle<tarn_licence_revocations, tarn_licence_revocations_free>;
using Result = utils::CHandle<tarn_licence_result, tarn_licence_result_free>;
using Error = utils::CHandle<tarn_licence_error, tarn_licence_error_free>;
using CheckOptions =
    utils::CHandle<tarn_licence_check_options, tarn_licence_check_options_free>;

}  // namespace tarn::licence_handles

#endif  // TARN_LIBTARN_LICENCE_HANDLES_H_
