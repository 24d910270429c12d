#ifndef TARN_LIBTARN_LICENCE_OLD_HEADER_PROGRAM_H_
#define TARN_LIBTARN_LICENCE_OLD_HEADER_PROGRAM_H_

/* A check made as a program built against version 1.0 makes it
 * (old_header_program.c): the options in the struct of 1.0's header,
 * the call bound to the symbol of TARN_LICENCE_1. Seen from that file,
 * tarn/licence.h is 1.0's; from the tests, the present one. */

#include <stddef.h>
#include <stdint.h>
#include <tarn/licence.h>

#ifdef __cplusplus
extern "C" {
#endif

/* tarn_licence_check with the rest of the arguments in 1.0's
 * tarn_licence_options, field by field: the struct itself, whose layout
 * is on trial, is not passed across. */
int old_program_check(const tarn_licence_ring* ring, const void* data,
                      size_t size, const char* product,
                      const char* const* features, size_t feature_count,
                      const tarn_licence_revocations* revocations,
                      const char* state_file, const int64_t* now,
                      tarn_licence_result** result, tarn_licence_error** error);

#ifdef __cplusplus
}
#endif

#endif /* TARN_LIBTARN_LICENCE_OLD_HEADER_PROGRAM_H_ */
