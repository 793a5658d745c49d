// Simulator costs: rendering one frame of the room through the settings' camera (antialiased
// with 4 threads, the default, and on the caller's thread alone; one ray per pixel), building
// the ray cache, and simulating a 10 s sequence (scene, IMU and observations). Frames are
// cycled over a lap so every image is a different view.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "sim/renderer.h"
#include "sim/simulator.h"

namespace {

const std::string SETTINGS = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";

const sim::Simulator& lap() {
  static const sim::Simulator s = [] {
    sim::Options o;
    o.duration = sim::Trajectory::LAP_PERIOD;
    return sim::Simulator(SETTINGS, o);
  }();
  return s;
}

// Arg: 0 one ray per pixel, 1 antialiased; second Arg: threads.
void BM_RenderFrame(benchmark::State& state) {
  const sim::Simulator& s = lap();
  sim::RenderOptions options;
  options.antialias = state.range(0) == 1;
  options.threads = static_cast<int>(state.range(1));
  const sim::Renderer renderer(*s.settings().camera, options);
  size_t k = 0;
  for (auto _ : state) {
    const sim::Frame& f = s.frames()[k];
    k = (k + 7) % s.frames().size();
    cv::Mat image = renderer.render(s.scene(), f.R_w_c, f.p_w_c);
    benchmark::DoNotOptimize(image.data);
  }
}
BENCHMARK(BM_RenderFrame)->Args({1, 4})->Args({1, 1})->Args({0, 4})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RayCache(benchmark::State& state) {
  const sim::Simulator& s = lap();
  for (auto _ : state) {
    auto renderer = std::make_unique<sim::Renderer>(*s.settings().camera);
    benchmark::DoNotOptimize(renderer.get());
  }
}
BENCHMARK(BM_RayCache)->Unit(benchmark::kMillisecond);

void BM_SimulateSequence10s(benchmark::State& state) {
  const sim::Settings settings = sim::Settings::load(SETTINGS);
  sim::Options o;
  o.duration = 10.0;
  o.scene = state.range(0) == 0 ? sim::SceneKind::ROOM : sim::SceneKind::CORRIDOR;
  for (auto _ : state) {
    const sim::Simulator s(settings, o);
    benchmark::DoNotOptimize(s.frames().data());
  }
}
BENCHMARK(BM_SimulateSequence10s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
