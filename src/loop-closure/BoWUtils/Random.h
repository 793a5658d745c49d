// Pseudo-random helpers of the loop-closure code: the BRIEF test points and the k-means++
// seeding of vocabulary training draw from the C library generator (rand), which is seeded once
// per process (SeedRandOnce) from the current time in whole seconds unless a caller seeds it
// first. Process-wide and unsynchronised: one thread at a time.
#pragma once

#include <cmath>
#include <cstdlib>
#include <vector>

namespace BoWUtils {

class Random {
 public:
  class UnrepeatedRandomizer;

  /// srand with the current time in whole seconds.
  static void SeedRand();
  /// srand(seed).
  static void SeedRand(int seed);
  /// As SeedRand(), only on the first call of either SeedRandOnce form in the process.
  static void SeedRandOnce();
  /// As SeedRand(seed), only on the first call of either SeedRandOnce form in the process.
  static void SeedRandOnce(int seed);

  /// rand() / 2^31 in T: uniform in [0, 1).
  template <class T>
  static T RandomValue() {
    return static_cast<T>(std::rand()) / static_cast<T>(2147483648.0);
  }

  /// min + (rand() / 2147483647) · (max − min): uniform in [min, max].
  template <class T>
  static T RandomValue(T min, T max) {
    return static_cast<T>(min + (static_cast<double>(std::rand()) / 2147483647.0) * (max - min));
  }

  /// Uniform integer in [min, max]: min + trunc((max − min + 1) · rand() / 2^31), in double.
  static int RandomInt(int min, int max);

  /// One normal draw N(mean, sigma²) by the polar Box–Muller method, in T.
  template <class T>
  static T RandomGaussianValue(T mean, T sigma) {
    T u, v, w;
    do {
      u = T(2) * RandomValue<T>() - T(1);  // first rand() of the attempt
      v = T(2) * RandomValue<T>() - T(1);  // second
      w = u * u + v * v;
    } while (w >= T(1) || w == T(0));
    w = std::sqrt((T(-2) * std::log(w)) / w);
    return mean + (u * w) * sigma;
  }

 private:
  static bool m_already_seeded;
};

/// Draws the integers of [min, max] without repetition; starts over once all were drawn.
class Random::UnrepeatedRandomizer {
 public:
  /// The smaller argument becomes m_min, the larger m_max.
  UnrepeatedRandomizer(int min, int max);
  UnrepeatedRandomizer(const UnrepeatedRandomizer& rnd);
  UnrepeatedRandomizer& operator=(const UnrepeatedRandomizer& rnd);
  ~UnrepeatedRandomizer() = default;

  /// A value not drawn since the last refill; refills first when none is left.
  int get();
  /// True when every value was drawn.
  bool empty() const { return m_values.empty(); }
  /// Number of values not drawn yet.
  unsigned int left() const { return static_cast<unsigned int>(m_values.size()); }
  /// Puts back every value, unless all are present.
  void reset();

 protected:
  void createValues();

  int m_min;
  int m_max;
  std::vector<int> m_values;  // values not drawn yet
};

}  // namespace BoWUtils
