/*
 * Holds a time as unsigned whole seconds plus microseconds and converts it to and from doubles,
 * decimal strings and calendar text. Arithmetic with a double splits it into whole seconds and a
 * non-negative rest, then goes through plus() or minus(), which carry or borrow to keep the
 * microseconds below one million. The ordering operators depend on that form, because they look at
 * microseconds only when the seconds are equal.
 */
#include "loop-closure/BoWUtils/Timestamp.h"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace BoWUtils {

namespace {
const uint64_t kUsecsPerSec = 1000000;
}  // namespace

// NONE leaves the time empty (0) rather than indeterminate.
Timestamp::Timestamp(tOptions option) : m_secs(0), m_usecs(0) {
  // Tested first, so the current time wins if an option carries both bits.
  if (option & CURRENT_TIME) {
    setToCurrentTime();
  } else if (option & ZERO) {
    setTime(0.0);
  }
}

Timestamp::~Timestamp() {}

bool Timestamp::empty() const { return m_secs == 0 && m_usecs == 0; }

void Timestamp::setToCurrentTime() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  m_secs = static_cast<uint64_t>(now.tv_sec);
  m_usecs = static_cast<uint64_t>(now.tv_usec);
}

void Timestamp::setTime(double s) {
  m_secs = static_cast<uint64_t>(s);
  // Truncates rather than rounds: 12.75 becomes 12 s and 750000 µs.
  m_usecs = static_cast<uint64_t>((s - static_cast<double>(m_secs)) * 1000000.0);
}

void Timestamp::setTime(const std::string& stime) {
  const std::string::size_type p = stime.find('.');
  if (p == std::string::npos) {
    m_secs = std::strtoull(stime.c_str(), nullptr, 10);
    m_usecs = 0;
  } else {
    m_secs = std::strtoull(stime.substr(0, p).c_str(), nullptr, 10);
    // The fraction is read as at most six digits, and further ones are dropped. Short fractions
    // are scaled up to microseconds: "12.5" reads 5, which five multiplications by ten turn into
    // 500000.
    const std::string digits = stime.substr(p + 1, 6);
    m_usecs = std::strtoull(digits.c_str(), nullptr, 10);
    for (size_t i = digits.size(); i < 6; ++i) m_usecs *= 10;
  }
}

double Timestamp::getFloatTime() const {
  return static_cast<double>(m_secs) + static_cast<double>(m_usecs) / 1000000.0;
}

std::string Timestamp::getStringTime() const {
  char buf[64];
  // Near 1.7 billion seconds, neighbouring doubles lie about 0.24 µs apart, so six decimals still
  // tell single microseconds apart.
  std::snprintf(buf, sizeof(buf), "%.6lf", getFloatTime());
  return buf;
}

double Timestamp::operator-(const Timestamp& t) const { return getFloatTime() - t.getFloatTime(); }

Timestamp Timestamp::plus(unsigned long secs, unsigned long usecs) const {
  Timestamp t;
  t.m_secs = m_secs + secs;
  t.m_usecs = m_usecs + usecs;
  if (t.m_usecs >= kUsecsPerSec) {
    // Divides because usecs may itself span several seconds: 900000 + 2300000 carries 3 and leaves
    // 200000.
    t.m_secs += t.m_usecs / kUsecsPerSec;
    t.m_usecs %= kUsecsPerSec;
  }
  return t;
}

Timestamp Timestamp::minus(unsigned long secs, unsigned long usecs) const {
  Timestamp t;
  // Rounds the shortfall up to whole seconds. Taking 1500000 from 200000 is short by 1300000, so 2
  // seconds are borrowed and 700000 µs remain.
  const uint64_t borrow = usecs > m_usecs ? (usecs - m_usecs + kUsecsPerSec - 1) / kUsecsPerSec : 0;
  t.m_secs = m_secs - secs - borrow;
  // Adding the borrow before subtracting keeps the unsigned value from passing below zero.
  t.m_usecs = m_usecs + borrow * kUsecsPerSec - usecs;
  return t;
}

// Whole seconds floor(s) and the microseconds of the rest; a negative s wraps the unsigned
// seconds, which the modular sum and difference undo.
Timestamp Timestamp::operator+(double s) const {
  // Adding -0.25 to 10.5 gives whole = -1 and a rest of 750000 µs; the sum of 1250000 µs carries
  // one second back, ending at 10.25.
  const double whole = std::floor(s);
  return plus(static_cast<unsigned long>(static_cast<long long>(whole)),
              static_cast<unsigned long>((s - whole) * 1000000.0));
}

Timestamp Timestamp::operator-(double s) const {
  const double whole = std::floor(s);
  return minus(static_cast<unsigned long>(static_cast<long long>(whole)),
               static_cast<unsigned long>((s - whole) * 1000000.0));
}

Timestamp& Timestamp::operator+=(double s) {
  *this = *this + s;
  return *this;
}

Timestamp& Timestamp::operator-=(double s) {
  *this = *this - s;
  return *this;
}

bool Timestamp::operator>(const Timestamp& t) const {
  return m_secs > t.m_secs || (m_secs == t.m_secs && m_usecs > t.m_usecs);
}

bool Timestamp::operator>=(const Timestamp& t) const {
  return m_secs > t.m_secs || (m_secs == t.m_secs && m_usecs >= t.m_usecs);
}

bool Timestamp::operator<(const Timestamp& t) const {
  return m_secs < t.m_secs || (m_secs == t.m_secs && m_usecs < t.m_usecs);
}

bool Timestamp::operator<=(const Timestamp& t) const {
  return m_secs < t.m_secs || (m_secs == t.m_secs && m_usecs <= t.m_usecs);
}

bool Timestamp::operator==(const Timestamp& t) const {
  return m_secs == t.m_secs && m_usecs == t.m_usecs;
}

std::string Timestamp::Format(bool machine_friendly) const {
  const time_t secs = static_cast<time_t>(getFloatTime());
  struct tm local;
  // Fills the caller's struct instead of the static one that localtime shares between calls.
  localtime_r(&secs, &local);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof(buf), machine_friendly ? "%Y%m%d_%H%M%S" : "%c", &local);
  // strftime returns 0 when the text does not fit, which yields an empty string.
  return std::string(buf, n);
}

std::string Timestamp::Format(double s) {
  // Each unit is taken off s before the next smaller one is computed: 93784 s gives 1 day, 2
  // hours, 3 minutes and 4 seconds, printed as "1d 02:03:04".
  const int days = static_cast<int>(s / 86400.0);
  s -= days * 86400.0;
  const int hours = static_cast<int>(s / 3600.0);
  s -= hours * 3600.0;
  const int minutes = static_cast<int>(s / 60.0);
  s -= minutes * 60.0;
  const int seconds = static_cast<int>(s);
  const int usecs = static_cast<int>((s - seconds) * 1000000.0);

  std::stringstream ss;
  ss.fill('0');
  if (days > 0) ss << days << "d ";
  // A larger non-zero unit forces the smaller ones to appear, so zero hours after a day still
  // print as "00:".
  if (days > 0 || hours > 0) ss << std::setw(2) << hours << ":";
  if (days > 0 || hours > 0 || minutes > 0) {
    ss << std::setw(2) << minutes << ":" << std::setw(2) << seconds;
  } else {
    ss << seconds;
  }
  // Below one minute only. The zero padding keeps the decimal places right: 5.03125 prints as
  // "5.031250", not "5.31250".
  if (days == 0 && hours == 0 && minutes == 0) ss << "." << std::setw(6) << usecs;
  return ss.str();
}

}  // namespace BoWUtils
