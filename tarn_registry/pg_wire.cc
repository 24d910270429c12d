/*
 * Translates between the store's SQL parameters and rows and PostgreSQL's binary formats, whose
 * integers are big-endian. For a statement, ParamTypes gives the type oids and BinaryParams the
 * values, lengths and formats in the same order; ResultRow reads the columns that come back. For a
 * bulk COPY the stream is built up in one string: CopyHeader first, AppendCopyRow for each row,
 * AppendCopyTrailer last.
 */
#include "tarn_registry/pg_wire.h"

#include <endian.h>

#include <cstring>
#include <span>

namespace tarn::registry {
namespace {

// Type oids of the built-in types, fixed since PostgreSQL 7.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kByteaArray = 1001;
constexpr Oid kTextArray = 1009;

Oid TypeOf(const SqlParams::Param& param) {
  switch (param.type) {
    case SqlParams::Type::kBytes:
      return kBytea;
    case SqlParams::Type::kText:
      return kText;
    case SqlParams::Type::kInt:
      return kInt8;
    case SqlParams::Type::kBytesList:
      return kByteaArray;
    case SqlParams::Type::kTextList:
      return kTextArray;
  }
  // Oid 0 leaves the type for the server to infer.
  return 0;
}

void AppendInt32(std::string& out, uint32_t value) {
  const uint32_t big = htobe32(value);
  out.append(reinterpret_cast<const char*>(&big), sizeof big);
}

// An array in the server's binary form: dimensions, the element type, then
// each element's length and bytes (bytea and text alike: their own bytes).
std::string BinaryArray(std::span<const std::string> list, Oid element) {
  // A list of just "ab" takes 26 bytes: five four-byte header fields, the length 2 and the two
  // bytes. An empty list has no dimension to describe, so it ends after three fields, at 12 bytes.
  std::string out;
  AppendInt32(out, list.empty() ? 0 : 1);  // dimensions
  AppendInt32(out, 0);                     // no NULL among them
  AppendInt32(out, element);
  if (!list.empty()) {
    AppendInt32(out, static_cast<uint32_t>(list.size()));
    AppendInt32(out, 1);  // lower bound
  }
  for (const std::string& item : list) {
    AppendInt32(out, static_cast<uint32_t>(item.size()));
    out += item;
  }
  return out;
}

}  // namespace

bool ResultRow::Null(int column) const {
  return Pq().PQgetisnull(result_, row_, column);
}

// The length comes from libpq, so zero bytes within a value survive. SQL's NULL reads as an empty
// string here; Null tells the two apart.
std::string ResultRow::Bytes(int column) const {
  return std::string(
      Pq().PQgetvalue(result_, row_, column),
      static_cast<size_t>(Pq().PQgetlength(result_, row_, column)));
}

// The column's width picks the decoding, so the result must be in binary form. NULL has length 0
// and reads as 0.
int64_t ResultRow::Int(int column) const {
  const char* value = Pq().PQgetvalue(result_, row_, column);
  switch (Pq().PQgetlength(result_, row_, column)) {
    case 8: {
      uint64_t big = 0;
      std::memcpy(&big, value, 8);
      return static_cast<int64_t>(be64toh(big));
    }
    case 4: {
      uint32_t big = 0;
      std::memcpy(&big, value, 4);
      // Through int32_t, so that the sign survives widening: ffffffff gives -1, not 4294967295.
      return static_cast<int32_t>(be32toh(big));
    }
    case 1:
      return value[0];
    default:
      return 0;
  }
}

std::vector<Oid> ParamTypes(const SqlParams& params) {
  std::vector<Oid> types;
  for (const auto& param : params.all()) types.push_back(TypeOf(param));
  return types;
}

// Numbers and arrays are encoded into this object, but bytes and text are only pointed to, so
// their storage must last until libpq has sent them.
BinaryParams::BinaryParams(const SqlParams& params) {
  const auto all = params.all();
  count_ = static_cast<int>(all.size());
  for (size_t n = 0; n < all.size(); ++n) {
    formats_[n] = 1;
    if (all[n].null) continue;
    if (all[n].type == SqlParams::Type::kInt) {
      numbers_[n] = htobe64(static_cast<uint64_t>(all[n].number));
      values_[n] = reinterpret_cast<const char*>(&numbers_[n]);
      lengths_[n] = 8;
    } else if (all[n].type == SqlParams::Type::kBytesList ||
               all[n].type == SqlParams::Type::kTextList) {
      arrays_[n] = BinaryArray(
          all[n].list,
          all[n].type == SqlParams::Type::kTextList ? kText : kBytea);
      values_[n] = arrays_[n].data();
      lengths_[n] = static_cast<int>(arrays_[n].size());
    } else {
      // Never null for an empty value: that would be SQL's NULL.
      values_[n] = all[n].bytes.empty() ? "" : all[n].bytes.data();
      lengths_[n] = static_cast<int>(all[n].bytes.size());
    }
  }
}

std::string CopyHeader() {
  constexpr char kHeader[] = "PGCOPY\n\377\r\n";
  std::string out(kHeader, sizeof kHeader);  // the signature ends in \0
  AppendInt32(out, 0);                       // flags
  AppendInt32(out, 0);                       // no header extension
  return out;
}

void AppendCopyRow(std::string& out, const SqlParams& params) {
  const auto all = params.all();
  const uint16_t fields = htobe16(static_cast<uint16_t>(all.size()));
  out.append(reinterpret_cast<const char*>(&fields), sizeof fields);
  for (const SqlParams::Param& p : all) {
    if (p.null) {
      // Length -1 marks NULL and no bytes follow it; an empty value has length 0 instead.
      AppendInt32(out, 0xffffffffu);
    } else if (p.type == SqlParams::Type::kInt) {
      AppendInt32(out, 8);
      const uint64_t big = htobe64(static_cast<uint64_t>(p.number));
      out.append(reinterpret_cast<const char*>(&big), sizeof big);
    } else {
      AppendInt32(out, static_cast<uint32_t>(p.bytes.size()));
      out.append(p.bytes);
    }
  }
}

// A field count of -1 where the next row would start ends the data.
void AppendCopyTrailer(std::string& out) { out.append("\xff\xff", 2); }

}  // namespace tarn::registry
