#ifndef TARN_BENCH_TABLE_BASE64_H_
#define TARN_BENCH_TABLE_BASE64_H_

// The least work of decoding a code as printed (URL-safe, padded, no line
// break), for the benchmarks' floors: a table, four characters at a time.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::array<int8_t, 256> kBenchReverse = [] {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) {
    r[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return r;
}();

// `code` decoded into `out` (its buffer reused); false when a character is
// outside the alphabet.
inline bool BenchDecode(std::string_view code, std::string& out) {
  while (!code.empty() && code.back() == '=') code.remove_suffix(1);
  out.resize(code.size() * 3 / 4);
  char* at = out.data();
  auto value = [&](size_t i) {
    return static_cast<int>(kBenchReverse[static_cast<uint8_t>(code[i])]);
  };
  int bad = 0;
  uint32_t group = 0;
  size_t i = 0;
  for (; i + 4 <= code.size(); i += 4) {
    const int a = value(i), b = value(i + 1), c = value(i + 2),
              d = value(i + 3);
    bad |= a | b | c | d;
    group = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *at++ = static_cast<char>(group >> 16);
    *at++ = static_cast<char>(group >> 8);
    *at++ = static_cast<char>(group);
  }
  for (int bits = 0; i < code.size(); ++i) {
    const int v = value(i);
    bad |= v;
    group = group << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *at++ = static_cast<char>(group >> bits);
    }
  }
  return bad >= 0;
}

#endif  // TARN_BENCH_TABLE_BASE64_H_
