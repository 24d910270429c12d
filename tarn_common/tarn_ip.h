#ifndef TARN_TARN_COMMON_TARN_IP_H_
#define TARN_TARN_COMMON_TARN_IP_H_

// The two address elements. The cores give values and errors; Get_internal
// and Get_external are the edge that writes the error record.

#include <expected>
#include <string>

#include "utils/base/error_value.h"

namespace tarn {

// The first non-loopback address with an IPv4 form (IPv4-mapped IPv6
// included) in dotted decimal; empty when there is none. An error when the
// address list cannot be had.
std::expected<std::string, utils::ErrorValue> InternalAddress();

// InternalAddress, or, when it fails, the error record "get Internal ip:"
// and the empty text.
std::string Get_internal();

// The body of GET http://<service>/raw, byte for byte, whatever the status
// (FetchExternalAddress). When no response is had, writes the error record
// "get external ip:" and returns empty; an unreadable or oversized body
// gives empty, no record.
std::string Get_external();

}  // namespace tarn

#endif  // TARN_TARN_COMMON_TARN_IP_H_
