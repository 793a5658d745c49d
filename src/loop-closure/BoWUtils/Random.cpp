/*
 * Seeds the C library generator and draws integers from it, singly or without repetition. Both
 * SeedRandOnce forms share m_already_seeded, so whichever runs first fixes the sequence. Plain
 * SeedRand leaves that flag alone, and a later SeedRandOnce can still seed over it.
 * UnrepeatedRandomizer keeps its undrawn values in m_values, which get() shrinks and
 * createValues() refills.
 */
#include "loop-closure/BoWUtils/Random.h"

#include "loop-closure/BoWUtils/Timestamp.h"

namespace BoWUtils {

bool Random::m_already_seeded = false;

void Random::SeedRand() {
  Timestamp time;
  time.setToCurrentTime();
  std::srand(static_cast<unsigned int>(static_cast<long long>(time.getFloatTime())));
}

void Random::SeedRand(int seed) { std::srand(static_cast<unsigned int>(seed)); }

void Random::SeedRandOnce() {
  if (!m_already_seeded) {
    SeedRand();
    m_already_seeded = true;
  }
}

void Random::SeedRandOnce(int seed) {
  if (!m_already_seeded) {
    SeedRand(seed);
    m_already_seeded = true;
  }
}

int Random::RandomInt(int min, int max) {
  const double span = static_cast<double>(max) - static_cast<double>(min) + 1.0;
  // For min 0 and max 3 the span is 4; a rand() of 1610612736 gives 4 · 0.75 = 3.
  return min + static_cast<int>(span * (static_cast<double>(std::rand()) / 2147483648.0));
}

Random::UnrepeatedRandomizer::UnrepeatedRandomizer(int min, int max) {
  if (min <= max) {
    m_min = min;
    m_max = max;
  } else {
    m_min = max;
    m_max = min;
  }
  createValues();
}

Random::UnrepeatedRandomizer::UnrepeatedRandomizer(const UnrepeatedRandomizer& rnd)
    : m_min(rnd.m_min), m_max(rnd.m_max), m_values(rnd.m_values) {}

Random::UnrepeatedRandomizer& Random::UnrepeatedRandomizer::operator=(
    const UnrepeatedRandomizer& rnd) {
  if (this != &rnd) {
    m_min = rnd.m_min;
    m_max = rnd.m_max;
    m_values = rnd.m_values;
  }
  return *this;
}

int Random::UnrepeatedRandomizer::get() {
  // Must precede the draw: an empty vector would make the upper bound -1.
  if (empty()) createValues();
  SeedRandOnce();
  const int k = RandomInt(0, static_cast<int>(m_values.size()) - 1);
  const int value = m_values[k];
  // Filling the gap with the last value avoids shifting the rest: taking 4 from {4, 5, 6} leaves
  // {6, 5}.
  m_values[k] = m_values.back();
  m_values.pop_back();
  return value;
}

void Random::UnrepeatedRandomizer::createValues() {
  // Widened first, since the count can exceed int.
  const long long n = static_cast<long long>(m_max) - m_min + 1;
  m_values.resize(static_cast<size_t>(n));
  for (long long i = 0; i < n; ++i) m_values[static_cast<size_t>(i)] = static_cast<int>(m_min + i);
}

void Random::UnrepeatedRandomizer::reset() {
  if (static_cast<long long>(m_values.size()) != static_cast<long long>(m_max) - m_min + 1) {
    createValues();
  }
}

}  // namespace BoWUtils
