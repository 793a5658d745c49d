// A point in time as whole seconds and microseconds since the epoch, with arithmetic,
// comparison and text forms. The loop-closure code uses it to seed the random generator
// (Random::SeedRand); the rest is a plain value class.
#pragma once

#include <cstdint>
#include <string>

namespace BoWUtils {

class Timestamp {
 public:
  enum tOptions { NONE = 0, CURRENT_TIME = 1, ZERO = 2 };

  /// CURRENT_TIME: the system clock now; ZERO: time 0; NONE: no time set (the fields are 0).
  explicit Timestamp(tOptions option = NONE);
  virtual ~Timestamp();

  /// Both fields are 0.
  bool empty() const;
  /// Seconds and microseconds of the system clock (gettimeofday).
  void setToCurrentTime();
  /// Whole seconds trunc(s), microseconds trunc((s − secs) · 10⁶).
  void setTime(double s);
  /// "secs" or "secs.fraction" (at most 6 fraction digits are read).
  void setTime(const std::string& stime);
  /// Seconds since the epoch.
  double getFloatTime() const;
  /// getFloatTime() printed with six decimals.
  std::string getStringTime() const;

  /// This time minus t, in seconds.
  double operator-(const Timestamp& t) const;

  /// Field-wise sum with a carry of 10⁶ µs.
  Timestamp plus(unsigned long secs, unsigned long usecs) const;
  /// Field-wise difference with a borrow of 10⁶ µs.
  Timestamp minus(unsigned long secs, unsigned long usecs) const;

  Timestamp operator+(double s) const;
  Timestamp operator-(double s) const;
  Timestamp& operator+=(double s);
  Timestamp& operator-=(double s);

  bool operator>(const Timestamp& t) const;
  bool operator>=(const Timestamp& t) const;
  bool operator<(const Timestamp& t) const;
  bool operator<=(const Timestamp& t) const;
  bool operator==(const Timestamp& t) const;

  /// Local time of the whole seconds: "%Y%m%d_%H%M%S" when machine_friendly, else "%c".
  std::string Format(bool machine_friendly = false) const;
  /// A duration as text: "[Dd ][HH:]MM:SS" once it reaches a minute, else "S.UUUUUU".
  static std::string Format(double s);

 protected:
  uint64_t m_secs;   // whole seconds since the epoch
  uint64_t m_usecs;  // microseconds
};

}  // namespace BoWUtils
