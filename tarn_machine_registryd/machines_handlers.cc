// The routes of machines: one machine, its history, and the duplicates.

#include "tarn_machine_registryd/handlers.h"
#include "tarn_registry/registry.h"
#include "tarn_registry/report_format.h"
#include "utils/base/strings.h"

namespace tarn::registryd {
namespace {

// The machine the route names with its observations, or the 404.
Answered Observed(RouteCall& call, bool history) {
  registry::Store& store = *call.store;
  const std::string& label = call.route.param;
  TARN_ASSIGN_OR_RETURN(const auto machine, store.FindLabel(label));
  // A store error has already returned above, so an empty result here means the label is simply
  // unknown, and it gets a 404.
  if (!machine) {
    return http::ErrorResponse(
        404, "not_found",
        "no machine is enrolled as " + utils::QuoteForMessage(label));
  }
  std::optional<registry::ObservationRow> last;
  size_t count = 0;
  std::vector<std::string> items;
  TARN_RETURN_IF_ERROR(store.EachObservationOf(
      machine->id, [&](registry::ObservationRow observation) {
        // Done before either use, so the history items and `last` both carry the value KeyFileName
        // gives and not the stored one.
        observation.key_file = KeyFileName(observation.key_file);
        if (history) {
          items.push_back(
              registry::FormatObservation(machine->label, observation, true));
        }
        // Each row replaces the one before, so FormatMachine gets the row the store hands over
        // last, and the meaning of `last` rests on the order of EachObservationOf. A machine with
        // no rows leaves it empty with a count of 0.
        last = observation;
        ++count;
        return true;
      }));
  if (history) return Json(200, ListOf("observations", items));
  return Json(200, registry::FormatMachine(*machine, last, count, true));
}

}  // namespace

Answered Machine(RouteCall& call) { return Observed(call, false); }

Answered History(RouteCall& call) { return Observed(call, true); }

Answered Duplicates(RouteCall& call) {
  // A store failure returns here. With no groups `items` stays empty and the answer is still a
  // 200.
  TARN_ASSIGN_OR_RETURN(const auto groups, registry::Duplicates(*call.store));
  std::vector<std::string> items;
  for (const registry::SharedGroup& group : groups) {
    items.push_back(registry::FormatGroup(group, true));
  }
  return Json(200, ListOf("groups", items));
}

}  // namespace tarn::registryd
