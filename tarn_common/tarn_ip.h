#ifndef TARN_TARN_COMMON_TARN_IP_H_
#define TARN_TARN_COMMON_TARN_IP_H_

// The two address elements. Their cores, InternalAddressOf (interfaces.h)
// and FetchExternalAddress (external_address.h), give values and errors;
// these are the edge that writes the error record.

#include <string>

#include "tarn_common/interfaces.h"

namespace tarn {

// The first non-loopback address with an IPv4 form (IPv4-mapped IPv6
// included) in dotted decimal; empty when there is none. When the address
// list cannot be had, writes the error record "get Internal ip:" and
// returns empty.
std::string Get_internal();
// The same, from a listing already taken (GetMachineCode shares one).
std::string Get_internal(const InterfaceListing& listing);

// The body of GET http://<service>/raw, byte for byte, whatever the status.
// When no response is had, writes the error record "get external ip:" and
// returns empty; an unreadable or oversized body gives empty, no record.
std::string Get_external();

}  // namespace tarn

#endif  // TARN_TARN_COMMON_TARN_IP_H_
