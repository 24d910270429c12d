#ifndef TARN_BENCH_ELEMENT_KEY_H_
#define TARN_BENCH_ELEMENT_KEY_H_

// The registry's tarn_element_key (FNV-1a 64 of the element as given), for
// the benchmarks that run the store's statements without the store.

#include <sqlite3.h>

#include <cstdint>

inline void BenchElementKey(sqlite3_context* context, int,
                            sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* bytes =
      static_cast<const unsigned char*>(sqlite3_value_blob(values[0]));
  uint64_t hash = 0xcbf29ce484222325u;
  for (int i = 0, n = sqlite3_value_bytes(values[0]); i < n; ++i) {
    hash = (hash ^ bytes[i]) * 0x100000001b3u;
  }
  sqlite3_result_int64(context, static_cast<int64_t>(hash));
}

// Registers it on `db` as the store does.
inline void AddBenchElementKey(sqlite3* db) {
  sqlite3_create_function_v2(
      db, "tarn_element_key", 1,
      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
      BenchElementKey, nullptr, nullptr, nullptr);
}

#endif  // TARN_BENCH_ELEMENT_KEY_H_
