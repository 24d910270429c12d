#include "tarn_machine_registryd/handlers.h"

#include <cstddef>

namespace tarn::registryd {
namespace {

// In the order of RouteId; the patterns and scopes are routes.cc's.
constexpr RouteEntry kRoutes[] = {
    {RouteId::kEnroll, Reads::kWrite, &Enroll, &PrepareEnroll},
    // Its read is CheckTogether's, at once or with the loop's others.
    {RouteId::kCheck, Reads::kOwn, &Check},
    {RouteId::kMachine, Reads::kRead, &Machine},
    {RouteId::kHistory, Reads::kRead, &History},
    {RouteId::kDuplicates, Reads::kRead, &Duplicates},
    {RouteId::kIssueLicence, Reads::kWrite, &IssueLicence,
     &PrepareIssueLicence},
    {RouteId::kLicence, Reads::kRead, &GetLicence, &PrepareLicenceId},
    {RouteId::kRevokeLicence, Reads::kWrite, &RevokeLicence, &PrepareLicenceId},
    // The list of revocations reads in a transaction of its own.
    {RouteId::kRevocations, Reads::kOwn, &Revocations},
    {RouteId::kHealth, Reads::kOwnRead, &Health},
    {RouteId::kMetrics, Reads::kNothing, &MetricsPage},
};

constexpr bool InOrder() {
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    if (static_cast<size_t>(kRoutes[i].id) != i) return false;
  }
  return std::size(kRoutes) == static_cast<size_t>(RouteId::kMetrics) + 1;
}
static_assert(InOrder(), "a route without its entry");

}  // namespace

const RouteEntry& EntryOf(RouteId id) {
  return kRoutes[static_cast<size_t>(id)];
}

}  // namespace tarn::registryd
