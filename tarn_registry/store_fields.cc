/*
 * Tests text fields of registry rows against the forms they are written in: a time is matched to a
 * fixed pattern and then to the calendar, and names are looked up in the tables that define them,
 * while a list is cut at its commas. The functions keep no state and do not call one another.
 */
#include "tarn_registry/store_fields.h"

#include <algorithm>
#include <iterator>

#include "tarn_open/open_code.h"
#include "tarn_registry/decision.h"

namespace tarn::registry {

std::vector<std::string_view> SplitList(std::string_view joined) {
  std::vector<std::string_view> parts;
  // The parts are views into the caller's text, which must outlive them. "a,,b" gives three parts,
  // the middle one empty, but "a," gives only "a".
  while (!joined.empty()) {
    size_t comma = joined.find(',');
    parts.push_back(joined.substr(0, comma));
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return parts;
}

bool IsStoreTime(std::string_view time) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (time.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (kForm[i] == 'd' ? !digit : time[i] != kForm[i]) return false;
  }
  // Reads only positions the loop above found to be digits, so value stays in range.
  auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i)
      value = value * 10 + time[i] - '0';
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // No leap second: the clock the registry reads never shows one.
  return number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

bool IsEvent(std::string_view event) {
  return std::ranges::find(registry::kEventNames, event) !=
         std::ranges::end(registry::kEventNames);
}

bool IsElementName(std::string_view name) {
  return registry::ElementFromName(name).has_value();
}

bool IsWarningId(std::string_view id) {
  for (const Warning& warning : WarningKinds()) {
    if (warning.id == id) return true;
  }
  return false;
}

}  // namespace tarn::registry
