#ifndef TARN_TARN_LICENCE_LIMITS_H_
#define TARN_TARN_LICENCE_LIMITS_H_

// What a host reads, which the desk holds itself to when it writes: a file
// the desk would make over these is refused at the desk, not on every host.

#include <cstddef>

namespace tarn::licence {

// A licence file; larger ones are refused before anything in them is
// looked at.
inline constexpr size_t kMaxFileSize = 64 * 1024;

// Licence ids on one revocation list. The desk leaves expired licences
// off, so this bounds the revoked licences still live, not all ever
// revoked.
inline constexpr size_t kMaxRevoked = 100'000;

// A revocation list file, refused whole when larger.
inline constexpr size_t kMaxRevocationsFileSize = 5 * 1024 * 1024;

// The size of the longest list's file, its lines ended by CR LF (a list
// mailed may come back so): the canonical payload of kMaxRevoked ids
// ({"format":1,"key_id":"<16>","issued_at":"<20>","revoked":["<32>",...]}),
// in base64 lines of 64 characters, with the BEGIN, END and signature
// lines.
constexpr size_t LongestRevocationsFile() {
  constexpr size_t payload = 88 + kMaxRevoked * 35 - 1;
  constexpr size_t base64 = (payload + 2) / 3 * 4;
  constexpr size_t lines = (base64 + 63) / 64;
  // Four BEGIN and END lines of at most 40 characters, the signature's 88
  // in two lines.
  constexpr size_t armour = 4 * (40 + 2) + 88 + 2 * 2;
  return base64 + 2 * lines + armour;
}
static_assert(LongestRevocationsFile() <= kMaxRevocationsFileSize);

}  // namespace tarn::licence

#endif  // TARN_TARN_LICENCE_LIMITS_H_
