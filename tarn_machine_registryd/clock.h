#ifndef TARN_TARN_MACHINE_REGISTRYD_CLOCK_H_
#define TARN_TARN_MACHINE_REGISTRYD_CLOCK_H_

// The two clocks the service reads, behind one seam so that a test can
// move them: the steady one the token cache and the rate limits count
// with, and the wall clock of UTC stamps and the replay window.

#include <chrono>
#include <cstdint>
#include <string>

namespace tarn::registryd {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
  // Seconds since the epoch.
  virtual int64_t Wall() const = 0;
};

// The system's clocks; lives as long as the process.
const Clock& SystemClock();

// `seconds` as the store stamps it: "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcStamp(int64_t seconds);

// A steady time as the rate limits take it, in seconds.
double Seconds(std::chrono::steady_clock::time_point at);

}  // namespace tarn::registryd

#endif  // TARN_TARN_MACHINE_REGISTRYD_CLOCK_H_
