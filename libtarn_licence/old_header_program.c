/* Built against libtarn_licence 1.0's header (testdata/1.0/tarn/licence.h)
 * alone, in C99, as the programs built before 1.1 were. */

#include "libtarn_licence/old_header_program.h"

/* The present header defines this name; 1.0's does not. Should the
 * present one be reached instead, the build stops here. */
typedef int tarn_licence_check_options;

int old_program_check(const tarn_licence_ring* ring, const void* data,
                      size_t size, const char* product,
                      const char* const* features, size_t feature_count,
                      const tarn_licence_revocations* revocations,
                      const char* state_file, const int64_t* now,
                      tarn_licence_result** result,
                      tarn_licence_error** error) {
  tarn_licence_options options = {0};
  options.product = product;
  options.features = features;
  options.feature_count = feature_count;
  options.revocations = revocations;
  options.state_file = state_file;
  options.now = now;
  return tarn_licence_check(ring, data, size, &options, result, error);
}
