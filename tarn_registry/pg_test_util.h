#ifndef TARN_TARN_REGISTRY_PG_TEST_UTIL_H_
#define TARN_TARN_REGISTRY_PG_TEST_UTIL_H_

// What the PostgreSQL store's tests share (pg_store_test.cc for its schema,
// pg_connection_test.cc for its connections): a code to enrol, and checks
// of what came back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tarn_registry/registry.h"
#include "tarn_registry/store.h"

namespace tarn::registry {

inline const Received kCode{"code",
                            {"4c4c4544-0042-3510-8053-b7c04f4e3232",
                             "00:1a:2b:3c:4d:5e", "10.0.0.2", "203.0.113.7"},
                            "k.key",
                            ""};

// kCode with a product identifier of its own, and no hardware address.
inline Received CodeOf(int i) {
  Received r = kCode;
  r.elements.product_id = "pid-" + std::to_string(i);
  r.elements.hardware_address = "";
  return r;
}

// Enrolls `code` as `label` in a transaction of its own, and commits it.
inline void EnrollCommitted(Store& store, const std::string& label,
                            const Received& code) {
  auto write = Transaction::Write(store);
  ASSERT_TRUE(write.has_value()) << write.error().message;
  auto enrolled = Enroll(store, label, code, {}, "t");
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message;
  ASSERT_TRUE(write->Commit().has_value());
}

// `result` failed, saying `text` among the rest.
template <typename T>
void ExpectFailed(const Result<T>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find(text), std::string::npos)
      << result.error().message;
}

// The database's name in a URI of FreshPgDatabase.
inline std::string DatabaseOf(const std::string& uri) {
  return uri.substr(uri.rfind('/') + 1);
}

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_PG_TEST_UTIL_H_
