/*
 * Converts between seconds since 1970 and one fixed text form, with integer arithmetic alone.
 * FormatTime splits the seconds into days and a rest and turns the days into a date; ParseTime
 * checks shape and ranges, then goes back through DaysFromCivil. Both keep to the years 1970 to
 * 9999, so what one returns the other accepts.
 */
#include "tarn_licence/utc_time.h"

namespace tarn::licence {
namespace {

// The last time the form can hold.
constexpr int64_t kMaxTime = 253402300799;  // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (H. Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts the year from March, so that the leap day comes last: January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, with March as 0: for April, (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01, era is 5 and doe 0, which gives 5 * 146097 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t DaysInMonth(int64_t y, int64_t m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

void AppendDigits(std::string& out, int64_t value, int width) {
  std::string digits = std::to_string(value);
  // A value with more digits than `width` would wrap this unsigned count; FormatTime's range check
  // rules that out.
  out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

}  // namespace

std::optional<std::string> FormatTime(int64_t seconds) {
  if (seconds < 0 || seconds > kMaxTime) return std::nullopt;
  const int64_t days = seconds / 86400;
  const int64_t rest = seconds % 86400;
  // civil_from_days, the inverse of DaysFromCivil.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections keep a leap day in its own year: doe 1460 gives 1459 / 365 = 3, not 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  std::string out;
  AppendDigits(out, y, 4);
  out += '-';
  AppendDigits(out, m, 2);
  out += '-';
  AppendDigits(out, d, 2);
  out += 'T';
  AppendDigits(out, rest / 3600, 2);
  out += ':';
  AppendDigits(out, rest / 60 % 60, 2);
  out += ':';
  AppendDigits(out, rest % 60, 2);
  out += 'Z';
  return out;
}

std::optional<int64_t> ParseTime(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](size_t at, size_t width) {
    int64_t value = 0;
    for (size_t i = at; i < at + width; ++i) value = value * 10 + text[i] - '0';
    return value;
  };
  const int64_t y = number(0, 4), mo = number(5, 2), d = number(8, 2);
  const int64_t h = number(11, 2), mi = number(14, 2), s = number(17, 2);
  // The month is tested before DaysInMonth uses it as an index.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) ||
      h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace tarn::licence
