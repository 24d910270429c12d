// enroll_floor DB KEY_FILE < "LABEL CODE" lines: the least work of
// `tarn_machine_registry enroll` of new machines, with nothing of the tool
// around it: each code decoded through a table and decrypted in one cipher
// context keyed once, its elements split at "^", then the statements the
// store runs for a new machine (the label looked up, the machines sharing an
// element looked up by their keys, the machine and its first observation
// inserted), prepared once, in transactions of 10000 lines, with the
// tool's settings. DB must hold an empty registry that the tool made, so
// that both write into the same schema. scripts/bench-registry.sh runs it
// beside the tool: the floor of the schema, and what the tool adds above it.

#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "bench/element_key.h"
#include "bench/table_base64.h"
#include "tarn_common/key.h"

namespace {

constexpr size_t kBatch = 10000;

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement,
                         nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "enroll_floor: %s\n", sqlite3_errmsg(db));
  }
  return statement;
}

bool Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) {
    return true;
  }
  std::fprintf(stderr, "enroll_floor: %s: %s\n", sql, sqlite3_errmsg(db));
  return false;
}

void BindBlob(sqlite3_stmt* s, int at, std::string_view bytes) {
  sqlite3_bind_blob(s, at, bytes.empty() ? "" : bytes.data(),
                    static_cast<int>(bytes.size()), SQLITE_STATIC);
}

// Steps through every row; false on a failure.
bool Run(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: enroll_floor DB KEY_FILE < lines\n");
    return 2;
  }
  auto key = tarn::LoadKeyFile(argv[2]);
  if (!key) {
    std::fprintf(stderr, "enroll_floor: %s\n", key.error().message.c_str());
    return 2;
  }
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(cipher, EVP_aes_256_cfb128(), nullptr, key->data(),
                     nullptr);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "enroll_floor: %s\n", sqlite3_errmsg(db));
    return 2;
  }
  sqlite3_busy_timeout(db, 60'000);
  AddBenchElementKey(db);
  if (!Exec(db, "PRAGMA foreign_keys = ON") ||
      !Exec(db, "PRAGMA journal_mode = WAL") ||
      !Exec(db, "PRAGMA synchronous = NORMAL") ||
      !Exec(db, "PRAGMA cache_size = -16384") ||
      !Exec(db, "PRAGMA wal_autocheckpoint = 10000")) {
    return 2;
  }
  sqlite3_stmt* find_label =
      Prepare(db, "SELECT machine_id FROM machines WHERE label = ?1");
  sqlite3_stmt* find_sharing = Prepare(
      db,
      "SELECT machine_id FROM machines WHERE (product_key = "
      "tarn_element_key(lower(?1)) AND lower(product_id) = lower(?1)) OR "
      "(hardware_key = tarn_element_key(lower(?2)) AND "
      "lower(hardware_address) = lower(?2))");
  sqlite3_stmt* insert_machine = Prepare(
      db,
      "INSERT INTO machines (machine_id, label, product_id, "
      "hardware_address, enrolled_at, product_key, hardware_key) VALUES "
      "(?1, ?2, ?3, ?4, ?5, tarn_element_key(lower(?3)), "
      "tarn_element_key(lower(?4)))");
  sqlite3_stmt* insert_observation = Prepare(
      db,
      "INSERT INTO observations VALUES (?1, ?2, ?3, 'new', ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, '')");
  if (!find_label || !find_sharing || !insert_machine || !insert_observation) {
    return 2;
  }
  const std::string now = "2026-12-17T00:00:00Z";
  const std::string_view key_file = argv[2];
  std::string line, sealed, plain;
  int64_t id = 0;
  size_t in_batch = 0;
  bool ok = Exec(db, "BEGIN IMMEDIATE");
  while (ok && std::getline(std::cin, line)) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string_view label(line.data(), space);
    const std::string_view code = std::string_view(line).substr(space + 1);
    if (!BenchDecode(code, sealed) || sealed.size() < 16) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(sealed.data());
    plain.resize(sealed.size() - 16);
    int written = 0;
    EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, bytes);
    EVP_DecryptUpdate(cipher, reinterpret_cast<uint8_t*>(plain.data()),
                      &written, bytes + 16, static_cast<int>(plain.size()));
    std::array<std::string_view, 4> e;
    std::string_view rest = plain;
    for (size_t i = 0; i < 3; ++i) {
      const size_t caret = rest.find('^');
      e[i] = rest.substr(0, caret);
      rest.remove_prefix(caret == std::string_view::npos ? rest.size()
                                                         : caret + 1);
    }
    e[3] = rest;
    sqlite3_bind_text(find_label, 1, label.data(),
                      static_cast<int>(label.size()), SQLITE_STATIC);
    BindBlob(find_sharing, 1, e[0]);
    BindBlob(find_sharing, 2, e[1]);
    ++id;
    sqlite3_bind_int64(insert_machine, 1, id);
    sqlite3_bind_text(insert_machine, 2, label.data(),
                      static_cast<int>(label.size()), SQLITE_STATIC);
    BindBlob(insert_machine, 3, e[0]);
    BindBlob(insert_machine, 4, e[1]);
    sqlite3_bind_text(insert_machine, 5, now.data(),
                      static_cast<int>(now.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_observation, 1, id);
    sqlite3_bind_int64(insert_observation, 2, id);
    sqlite3_bind_text(insert_observation, 3, now.data(),
                      static_cast<int>(now.size()), SQLITE_STATIC);
    BindBlob(insert_observation, 4, code);
    for (int i = 0; i < 4; ++i) BindBlob(insert_observation, 5 + i, e[i]);
    sqlite3_bind_text(insert_observation, 9, key_file.data(),
                      static_cast<int>(key_file.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_observation, 10, "", 0, SQLITE_STATIC);
    ok = Run(find_label) && Run(find_sharing) && Run(insert_machine) &&
         Run(insert_observation);
    if (ok && ++in_batch == kBatch) {
      ok = Exec(db, "COMMIT") && Exec(db, "BEGIN IMMEDIATE");
      in_batch = 0;
    }
  }
  ok = ok && Exec(db, "COMMIT");
  for (sqlite3_stmt* s :
       {find_label, find_sharing, insert_machine, insert_observation}) {
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  EVP_CIPHER_CTX_free(cipher);
  return ok ? 0 : 1;
}
