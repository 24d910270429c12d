#ifndef TARN_TARN_REGISTRY_PG_WIRE_H_
#define TARN_TARN_REGISTRY_PG_WIRE_H_

// The binary forms a PostgreSQL connection (pg_connection.h) sends and
// reads: parameters, COPY rows, and the rows of a result. Only once libpq is
// loaded (libpq.h).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn_registry/libpq.h"
#include "tarn_registry/sql_connection.h"

namespace tarn::registry {

// One row of a result in binary form.
class ResultRow final : public SqlRow {
 public:
  ResultRow(const PGresult* result, int row) : result_(result), row_(row) {}

  bool Null(int column) const override;
  std::string Bytes(int column) const override;
  int64_t Int(int column) const override;

 private:
  const PGresult* result_;
  int row_;
};

// The type of each parameter, as a statement is prepared with them.
std::vector<Oid> ParamTypes(const SqlParams& params);

// The parameters of one statement as PQsendQueryPrepared takes them, every
// one in binary form. Views into `params`, which must outlive it.
class BinaryParams {
 public:
  explicit BinaryParams(const SqlParams& params);
  // It points into itself.
  BinaryParams(const BinaryParams&) = delete;
  BinaryParams& operator=(const BinaryParams&) = delete;

  int count() const { return count_; }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  int count_ = 0;
  std::array<uint64_t, SqlParams::kMax> numbers_{};
  std::array<const char*, SqlParams::kMax> values_{};
  std::array<int, SqlParams::kMax> lengths_{};
  std::array<int, SqlParams::kMax> formats_{};
  std::array<std::string, SqlParams::kMax> arrays_;
};

// COPY in the binary format: a header, then per row the number of fields
// and each field's length (-1 for NULL) and bytes, as parameters are sent,
// then the trailer.
std::string CopyHeader();
void AppendCopyRow(std::string& out, const SqlParams& params);
void AppendCopyTrailer(std::string& out);

}  // namespace tarn::registry

#endif  // TARN_TARN_REGISTRY_PG_WIRE_H_
