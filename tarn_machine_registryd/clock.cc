/*
 * Supplies the process's real clocks behind the Clock interface, and turns their readings into
 * stamps and seconds.
 */
#include "tarn_machine_registryd/clock.h"

#include <ctime>

#include "tarn_licence/utc_time.h"

namespace tarn::registryd {
namespace {

class System final : public Clock {
 public:
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  int64_t Wall() const override { return std::time(nullptr); }
};

}  // namespace

const Clock& SystemClock() {
  static const System clock;
  return clock;
}

std::string UtcStamp(int64_t seconds) {
  // A time that FormatTime cannot write gives an empty stamp, not an error.
  return licence::FormatTime(seconds).value_or("");
}

double Seconds(std::chrono::steady_clock::time_point at) {
  // Counted from the steady clock's own arbitrary epoch, so only differences between two such
  // values mean anything.
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

}  // namespace tarn::registryd
