// Seeds of the simulator's random sources. Every source (IMU white noise, bias walks, pixel
// noise, the tracker's choices, the scene) has its own generator, seeded from the run seed and
// a fixed tag, so that switching one source off or drawing more from it leaves the others'
// streams unchanged, and the same seed always gives the same streams.
#pragma once

#include <cstdint>
#include <random>

namespace sim {

/// Tags of the random sources; values are part of the streams' definition.
enum class RandomSource : std::uint64_t {
  ACC_NOISE = 1,
  GYR_NOISE = 2,
  ACC_WALK = 3,
  GYR_WALK = 4,
  POINT_PIXEL_NOISE = 5,
  LINE_PIXEL_NOISE = 6,
  TRACKER = 7,
  SCENE = 8,
};

/// splitmix64 finaliser: a well-mixed 64-bit value of x.
inline std::uint64_t mixSeed(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

/// The generator of one source for a run seed.
inline std::mt19937_64 makeRng(std::uint64_t seed, RandomSource source) {
  return std::mt19937_64(mixSeed(mixSeed(seed) ^ static_cast<std::uint64_t>(source)));
}

/// Standard normal draws of one source: its own engine and its own distribution (a
/// distribution caches draws, so it is never shared between sources).
class Gaussian {
 public:
  Gaussian(std::uint64_t seed, RandomSource source) : engine_(makeRng(seed, source)) {}
  double operator()() { return normal_(engine_); }

 private:
  std::mt19937_64 engine_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

}  // namespace sim
