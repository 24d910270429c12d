#ifndef TARN_TARN_LICENCE_UTC_TIME_H_
#define TARN_TARN_LICENCE_UTC_TIME_H_

// The one way a licence writes a time: "YYYY-MM-DDTHH:MM:SSZ", UTC, from
// seconds since 1970-01-01T00:00:00Z. Computed, not taken from the C
// library, so neither the locale nor the time zone can change it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::licence {

// The text of `seconds`; nullopt outside the years 1970 to 9999.
std::optional<std::string> FormatTime(int64_t seconds);
// The reverse, for that form only: a real date, hours 00 to 23, minutes
// and seconds 00 to 59 (no leap second), the year from 1970.
std::optional<int64_t> ParseTime(std::string_view text);

}  // namespace tarn::licence

#endif  // TARN_TARN_LICENCE_UTC_TIME_H_
