#ifndef TARN_TARN_REGISTRY_LIBPQ_H_
#define TARN_TARN_REGISTRY_LIBPQ_H_

// libpq, loaded when the first PostgreSQL store is opened rather than with
// the program. Linked, its dependencies (Kerberos, LDAP, GnuTLS and some
// twenty more shared objects) were mapped and relocated by every run, SQLite
// ones included, and were most of the time a one-code check took.

#include <libpq-fe.h>

#include <expected>

#include "utils/base/error_value.h"
#include "utils/base/scoped.h"

namespace tarn::registry {

inline constexpr char kLibPqName[] = "libpq.so.5";

#define TARN_LIBPQ_FUNCTIONS(X) \
  X(PQclear)                    \
  X(PQcmdStatus)                \
  X(PQcmdTuples)                \
  X(PQconnectdbParams)          \
  X(PQconninfoFree)             \
  X(PQconninfoParse)            \
  X(PQconsumeInput)             \
  X(PQdb)                       \
  X(PQenterPipelineMode)        \
  X(PQerrorMessage)             \
  X(PQexitPipelineMode)         \
  X(PQfinish)                   \
  X(PQflush)                    \
  X(PQfreemem)                  \
  X(PQgetResult)                \
  X(PQgetisnull)                \
  X(PQgetlength)                \
  X(PQgetvalue)                 \
  X(PQhost)                     \
  X(PQisBusy)                   \
  X(PQntuples)                  \
  X(PQpass)                     \
  X(PQpipelineSync)             \
  X(PQport)                     \
  X(PQputCopyData)              \
  X(PQputCopyEnd)               \
  X(PQresultErrorField)         \
  X(PQresultStatus)             \
  X(PQsendPrepare)              \
  X(PQsendQuery)                \
  X(PQsendQueryParams)          \
  X(PQsendQueryPrepared)        \
  X(PQsocket)                   \
  X(PQstatus)                   \
  X(PQtransactionStatus)

// The libpq functions the PostgreSQL store calls, under their own names.
struct LibPq {
#define TARN_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
  TARN_LIBPQ_FUNCTIONS(TARN_LIBPQ_POINTER)
#undef TARN_LIBPQ_POINTER
};

// Loads kLibPqName on the first call and keeps it loaded; every later call
// returns the same table, or the same error: the library is missing, or
// lacks one of the functions (a libpq older than 14). Thread-safe.
std::expected<const LibPq*, utils::ErrorValue> LoadLibPq();

// The table LoadLibPq loaded: only called once it succeeded, so that the
// first call keeps the table for the rest (rows read it per column).
inline const LibPq& Pq() {
  static const LibPq& loaded = **LoadLibPq();
  return loaded;
}

// libpq's objects, freed through the table.
void FreeResult(PGresult* result);
using PgResult = utils::CHandle<PGresult, FreeResult>;

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_LIBPQ_H_
