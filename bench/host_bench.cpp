// Per-frame back end of the host's window estimator on a simulated sequence: the room scene of
// the simulator through the settings of config/mirtal_config.yaml (20 Hz camera, 200 Hz IMU,
// pixel and IMU noise, about 150 points and 40 lines in view), initialized by the real
// initialization and run 3 s before timing starts.
//
// Timed (manual time, one iteration = one camera frame, played in order):
//   BackEnd/0        points and lines
//   BackEnd/1        points only
// each iteration's time is the window problem build and solve plus the marginalization of the
// leaving frame, as WindowEstimator measures them; target: median under 10 ms with lines.
// Counters: median_ms and p95_ms of the same per-frame time over the timed frames, cpu_ms the
// median of the process CPU time over the same spans (all threads; what other processes take
// does not count), solve_ms and margin_ms (medians of the two parts), the mean points and lines in view, points and lines
// in the window problem, solver iterations and rejected steps per solve, resets, and the
// ATE (millimetres) of the timed frames after the yaw-translation alignment.
// The solver runs under the settings file's budget: 8 iterations at most, no more than 45 ms.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <ros/console.h>

#include "host/window_estimator.h"
#include "parameters.h"
#include "sim/evaluation.h"
#include "sim/simulator.h"
#include "tools/playback.h"

namespace {

const std::string SETTINGS = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";
const double kWarmUp = 3.0;  // seconds played before timing
const int kFrames = 300;     // timed frames

void BM_BackEnd(benchmark::State& state) {
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Error);
  ros::console::notifyLoggerLevelsChanged();
  sim::Options options;
  options.duration = kWarmUp + kFrames / options.frame_rate + 1.0;
  options.points_only = state.range(0) == 1;
  const sim::Simulator simulator(SETTINGS, options);
  RIC.clear();
  TIC.clear();
  readParametersFromFile(SETTINGS);
  HUXO_RESULT_PATH.clear();  // no files: the writes fail quietly
  EX_CALIB_RESULT_PATH.clear();

  WindowEstimator host;
  host.setParameter();
  const std::vector<sim::Frame>& frames = simulator.frames();
  const std::vector<sim::ImuSample>& imu = simulator.imu();
  size_t next_frame = 0, next_sample = 0;
  auto play = [&]() -> const sim::Frame& {
    const sim::Frame& f = frames[next_frame++];
    for (; next_sample < imu.size() && imu[next_sample].t <= f.t + 1e-12; ++next_sample)
      host.inputImu(imu[next_sample].t, imu[next_sample].acc, imu[next_sample].gyr);
    host.inputImage(f.t, f.points, f.lines);
    return f;
  };
  // Warm-up and the per-frame outputs go to standard output from the feature manager; the
  // benchmark table follows them.
  while (frames[next_frame].t < kWarmUp) play();

  std::vector<double> total, solve, margin, cpu;
  std::vector<sim::StampedPose> estimate;
  double points = 0, lines = 0, window_points = 0, window_lines = 0, iterations = 0, rejected = 0;
  const int resets_before = host.reset_count;
  for (auto _ : state) {
    const sim::Frame& f = play();
    const WindowEstimator::FrameTiming& t = host.last_timing;
    state.SetIterationTime((t.solve + t.marginalization) * 1e-3);
    if (t.solve > 0) {
      total.push_back(t.solve + t.marginalization);
      solve.push_back(t.solve);
      margin.push_back(t.marginalization);
      cpu.push_back(t.solve_cpu + t.marginalization_cpu);
      iterations += host.last_solve_iterations;
      rejected += host.last_solve_rejected;
      window_points += host.estimator.f_manager.getFeatureCount();
      window_lines += host.estimator.f_manager.getLineFeatureCount();
    }
    points += f.points.size();
    lines += f.lines.size();
    if (host.estimator.solver_flag == Estimator::NON_LINEAR)
      estimate.push_back({f.t, host.estimator.Ps[WINDOW_SIZE], Eigen::Quaterniond(host.estimator.Rs[WINDOW_SIZE])});
  }
  const double n = static_cast<double>(kFrames), solves = static_cast<double>(std::max<size_t>(1, total.size()));
  state.counters["median_ms"] = playback::percentile(total, 0.5);
  state.counters["p95_ms"] = playback::percentile(total, 0.95);
  state.counters["cpu_ms"] = playback::percentile(cpu, 0.5);
  state.counters["solve_ms"] = playback::percentile(solve, 0.5);
  state.counters["margin_ms"] = playback::percentile(margin, 0.5);
  state.counters["points"] = points / n;
  state.counters["lines"] = lines / n;
  state.counters["win_pts"] = window_points / solves;
  state.counters["win_lines"] = window_lines / solves;
  state.counters["iters"] = iterations / solves;
  state.counters["rejected"] = rejected / solves;
  state.counters["resets"] = host.reset_count - resets_before;
  if (estimate.size() >= 2) {
    const sim::TrajectoryError e = sim::trajectoryError(estimate, simulator.groundTruth());
    state.counters["ate_mm"] = 1000 * e.rmse;
  }
}
BENCHMARK(BM_BackEnd)->Arg(0)->Arg(1)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
