// Time stamps: text in and out, arithmetic with carries, comparison and the duration text.
#include <sys/time.h>

#include <string>

#include <gtest/gtest.h>

#include "loop-closure/BoWUtils/Timestamp.h"

namespace {

using BoWUtils::Timestamp;

// Gives access to the two fields.
class Probe : public Timestamp {
 public:
  // Copies the time stamp, so a test can wrap a result, even a temporary one, and read its fields
  // without changing the original.
  explicit Probe(const Timestamp& t) : Timestamp(t) {}
  uint64_t secs() const { return m_secs; }
  uint64_t usecs() const { return m_usecs; }
};

TEST(Timestamp, DurationTextUsesWidthTwoOnceAMinuteIsReached) {
  struct Case {
    double s;
    const char* text;
  };
  // Below a minute the text is plain seconds with six decimals; from 60 s on the fraction is
  // dropped, not rounded. Once there is a day, hours and minutes appear even when they are zero,
  // as in "1d 00:00:07".
  const Case cases[] = {
      {3725.5, "01:02:05"},       // one hour, two minutes, 5.5 s: no fraction
      {5.25, "5.250000"},
      {0.0, "0.000000"},
      {65.0, "01:05"},
      {2 * 86400.0 + 3 * 3600 + 4 * 60 + 9, "2d 03:04:09"},
      {86400.0 + 7, "1d 00:00:07"},
  };
  for (const Case& c : cases) EXPECT_EQ(Timestamp::Format(c.s), c.text) << c.s;
}

TEST(Timestamp, StringTimeReadsSecondsAndUpToSixFractionDigits) {
  struct Case {
    const char* text;
    uint64_t secs, usecs;
  };
  // The fraction is scaled to microseconds by its digit positions: ".5" means 500000 and ".000250"
  // means 250. A seventh digit is cut off and not rounded, so "7.0000019" gives 1 and not 2.
  const Case cases[] = {
      {"12.5", 12, 500000},  {"12", 12, 0},          {"7.0000019", 7, 1},
      {"3.123456", 3, 123456}, {"0.000250", 0, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Timestamp t;
    t.setTime(std::string(c.text));
    EXPECT_EQ(Probe(t).secs(), c.secs);
    EXPECT_EQ(Probe(t).usecs(), c.usecs);
  }
}

TEST(Timestamp, FloatAndStringForms) {
  Timestamp t;
  t.setTime(1234.5);
  EXPECT_EQ(Probe(t).secs(), 1234u);
  EXPECT_EQ(Probe(t).usecs(), 500000u);
  EXPECT_DOUBLE_EQ(t.getFloatTime(), 1234.5);
  EXPECT_EQ(t.getStringTime(), "1234.500000");
  EXPECT_FALSE(t.empty());
  EXPECT_TRUE(Timestamp(Timestamp::ZERO).empty());
  EXPECT_TRUE(Timestamp().empty());
}

TEST(Timestamp, ArithmeticCarriesAndBorrowsMicroseconds) {
  Timestamp t;
  t.setTime(10.75);
  // 750000 + 500000 = 1250000 microseconds, so one second is carried: 10 + 1 + 1 = 12 and 250000
  // remain.
  const Probe sum(t.plus(1, 500000));
  EXPECT_EQ(sum.secs(), 12u);
  EXPECT_EQ(sum.usecs(), 250000u);
  // 750000 is less than 800000, so a second is borrowed: 1750000 - 800000 = 950000 and 10 - 1 - 1
  // = 8.
  const Probe diff(t.minus(1, 800000));
  EXPECT_EQ(diff.secs(), 8u);
  EXPECT_EQ(diff.usecs(), 950000u);
  EXPECT_DOUBLE_EQ((t + 2.5).getFloatTime(), 13.25);
  EXPECT_DOUBLE_EQ((t - 0.5).getFloatTime(), 10.25);
  // Adding a negative number must act as a subtraction, borrow included.
  EXPECT_DOUBLE_EQ((t + -1.5).getFloatTime(), 9.25);
  Timestamp u = t;
  u += 1.25;
  EXPECT_DOUBLE_EQ(u.getFloatTime(), 12.0);
  u -= 2.0;
  EXPECT_DOUBLE_EQ(u.getFloatTime(), 10.0);
  // The difference of two time stamps is a plain number of seconds.
  EXPECT_DOUBLE_EQ(t - u, 0.75);
}

TEST(Timestamp, ComparesSecondsThenMicroseconds) {
  Timestamp a, b, c;
  a.setTime(5.25);
  b.setTime(5.5);
  c.setTime(5.25);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(b >= a);
  EXPECT_TRUE(a == c);
  EXPECT_TRUE(a <= c && a >= c);
  EXPECT_FALSE(a < c || a > c);
}

TEST(Timestamp, CurrentTimeAndLocalFormats) {
  struct timeval before;
  // Read before the stamp is taken, so it is a lower bound; the 5 s above it leave room for a slow
  // machine.
  gettimeofday(&before, nullptr);
  const Timestamp now(Timestamp::CURRENT_TIME);
  EXPECT_GE(Probe(now).secs(), static_cast<uint64_t>(before.tv_sec));
  EXPECT_LE(Probe(now).secs(), static_cast<uint64_t>(before.tv_sec) + 5);
  EXPECT_LT(Probe(now).usecs(), 1000000u);
  const std::string machine = now.Format(true);
  // Eight date digits, the underscore at index 8 and six time digits make 15.
  ASSERT_EQ(machine.size(), 15u);  // YYYYmmdd_HHMMSS
  EXPECT_EQ(machine[8], '_');
  EXPECT_FALSE(now.Format(false).empty());
}

}  // namespace
