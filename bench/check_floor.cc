// check_floor DB PRODUCT_ID HARDWARE_ADDRESS CODE: the least work a one-code
// `tarn_machine_registry check` must do, with nothing of the tool around it:
// one AES-256-CFB decryption through EVP, the store's open and its three
// lookups. scripts/bench-registry.sh runs it built against the shared
// libraries (as the tool is) and against Debian's static ones, side by side
// with the tool, to show how much of a check's time is the tool's own.
// Exits 0 when the machine is found.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/element_key.h"

namespace {

// Runs one statement with an optional blob parameter; the number of rows.
int Rows(sqlite3* db, const char* sql, const char* blob = nullptr) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "check_floor: %s\n", sqlite3_errmsg(db));
    return -1;
  }
  if (blob) {
    sqlite3_bind_blob(statement, 1, blob, static_cast<int>(std::strlen(blob)),
                      SQLITE_STATIC);
  }
  int rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
  sqlite3_finalize(statement);
  return rows;
}

bool Decrypts(const char* code) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
  // The cost does not depend on the key or on what the bytes decrypt to.
  unsigned char key[32] = {1}, iv[16] = {2}, out[256];
  const int length = static_cast<int>(std::strlen(code));
  if (length > static_cast<int>(sizeof out)) return false;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CFB", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok =
      cipher && context &&
      EVP_DecryptInit_ex2(context, cipher, key, iv, nullptr) == 1 &&
      EVP_DecryptUpdate(context, out, &written,
                        reinterpret_cast<const unsigned char*>(code),
                        length) == 1;
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: check_floor DB PRODUCT_ID HARDWARE_ADDRESS CODE\n");
    return 2;
  }
  if (!Decrypts(argv[4])) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "check_floor: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 2;
  }
  sqlite3_busy_timeout(db, 60'000);
  AddBenchElementKey(db);
  int found = 0;
  if (Rows(db, "PRAGMA application_id") == 1 &&
      Rows(db, "PRAGMA user_version") == 1 &&
      Rows(db, "PRAGMA foreign_keys = ON") >= 0 && Rows(db, "BEGIN") == 0) {
    found = Rows(db,
                 "SELECT machine_id, label FROM machines WHERE product_key = "
                 "tarn_element_key(lower(?1)) AND lower(product_id) = "
                 "lower(?1)",
                 argv[2]);
    found += Rows(db,
                  "SELECT machine_id, label FROM machines WHERE hardware_key "
                  "= tarn_element_key(lower(?1)) AND lower(hardware_address) "
                  "= lower(?1)",
                  argv[3]);
    Rows(db,
         "SELECT * FROM observations WHERE machine_id = (SELECT machine_id "
         "FROM machines WHERE product_key = tarn_element_key(lower(?1)) AND "
         "lower(product_id) = lower(?1)) ORDER BY observation_id DESC LIMIT 1",
         argv[2]);
    Rows(db, "COMMIT");
  }
  sqlite3_close(db);
  return found == 2 ? 0 : 1;
}
