/* Built against libtarn_licence 1.0's header (testdata/1.0/tarn/licence.h)
 * alone, in C99, as the programs built before 1.1 were. */

#include "libtarn_licence/old_header_program.h"

/* The present header defines this name; 1.0's does not. Should the
 * present one be reached instead, the build stops here. */
typedef int tarn_licence_check_options;

int old_program_check(const tarn_licence_ring* ring, const void* data,
                      size_t size, const old_program_ask* ask,
                      tarn_licence_result** result,
                      tarn_licence_error** error) {
  tarn_licence_options options = {0};
  options.product = ask->product;
  options.features = ask->features;
  options.feature_count = ask->feature_count;
  options.revocations = ask->revocations;
  options.state_file = ask->state_file;
  options.now = ask->now;
  return tarn_licence_check(ring, data, size, &options, result, error);
}
