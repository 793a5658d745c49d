// Per-frame back end of the host's window estimator on the synthetic room sequence (20 Hz
// camera, 200 Hz IMU, pixel and IMU noise), about 150 points and 40 lines in view, started from
// the true state of its first window and run 4 s before timing starts.
//
// Timed (manual time, one iteration = one camera frame, played in order):
//   BackEnd          window problem build and solve plus marginalization of the leaving
//                    frame, as WindowEstimator measures them; target: median under 10 ms.
// Counters: median_ms and p95_ms of the same per-frame time over the timed frames, solve_ms and
// margin_ms (medians of the two parts), and the mean points and lines in view, solvable points
// and lines in the window, and solver iterations.
// The solver runs under the settings of config/mirtal_config.yaml: 8 iterations at most, no
// more than 45 ms.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>
#include <ros/console.h>

#include "factor/integration_base.h"
#include "host/window_estimator.h"
#include "parameters.h"
#include "support/room_sequence.h"

namespace {

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

void BM_BackEnd(benchmark::State& state) {
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Error);
  ros::console::notifyLoggerLevelsChanged();
  mirtal_test::RoomOptions options;
  options.num_points = 1000;
  options.num_segments = 350;
  mirtal_test::RoomSequence sequence(options);
  ACC_N = options.acc_n;
  GYR_N = options.gyr_n;
  ACC_W = options.acc_w;
  GYR_W = options.gyr_w;
  G = Eigen::Vector3d(0, 0, 9.8);
  MIN_PARALLAX = 10.0 / FOCAL_LENGTH;
  INIT_DEPTH = 5.0;
  SOLVER_TIME = 0.045;
  NUM_ITERATIONS = 8;
  ESTIMATE_EXTRINSIC = 0;
  RIC.assign(1, sequence.ric);
  TIC.assign(1, sequence.tic);

  WindowEstimator host;
  host.setParameter();
  host.setInitializer([&](WindowEstimator& h) {
    for (int i = 0; i <= WINDOW_SIZE; i++) {
      const mirtal_test::TrueState s = sequence.truth(h.estimator.Headers[i].stamp.toSec());
      h.estimator.Ps[i] = s.p;
      h.estimator.Vs[i] = s.v;
      h.estimator.Rs[i] = s.R;
      h.Bas[i] = s.ba;
      h.Bgs[i] = s.bg;
    }
    for (int i = 1; i <= WINDOW_SIZE; i++) h.pre_integrations[i]->repropagate(h.Bas[i - 1], h.Bgs[i - 1]);
    return true;
  });

  int k = 0;
  auto play = [&]() {
    const mirtal_test::RoomFrame f = sequence.frame(k++);
    for (const mirtal_test::ImuReading& r : sequence.imuUntil(f.t)) host.inputImu(r.t, r.acc, r.gyr);
    host.inputImage(f.t, f.points, f.lines);
    return f;
  };
  while (k < 80) play();

  std::vector<double> total, solve, margin;
  double error = 0, points = 0, lines = 0, solvable_points = 0, solvable_lines = 0, iterations = 0;
  for (auto _ : state) {
    const mirtal_test::RoomFrame f = play();
    const WindowEstimator::FrameTiming& t = host.last_timing;
    state.SetIterationTime((t.solve + t.marginalization) * 1e-3);
    total.push_back(t.solve + t.marginalization);
    solve.push_back(t.solve);
    margin.push_back(t.marginalization);
    points += f.points.size();
    lines += f.lines.size();
    solvable_points += host.estimator.f_manager.getFeatureCount();
    solvable_lines += host.estimator.f_manager.getLineFeatureCount();
    iterations += host.last_solve_iterations;
    error += (host.estimator.Ps[WINDOW_SIZE] - sequence.truth(f.t).p).norm();
  }
  const double n = static_cast<double>(total.size());
  state.counters["median_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["solve_ms"] = percentile(solve, 0.5);
  state.counters["margin_ms"] = percentile(margin, 0.5);
  state.counters["points"] = points / n;
  state.counters["lines"] = lines / n;
  state.counters["solv_pts"] = solvable_points / n;
  state.counters["solv_lines"] = solvable_lines / n;
  state.counters["iters"] = iterations / n;
  state.counters["resets"] = host.reset_count;
  state.counters["err_m"] = error / n;
}
BENCHMARK(BM_BackEnd)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
