// One window cycle of the host per frame, on a moving synthetic camera with 150 point tracks and
// 40 line tracks in every frame (tracks live 3 to 20 frames): add the frame, triangulate points
// and lines, exchange depths and world lines with a solver that changes nothing, drop failures
// and line outliers, and slide (oldest frame out on a keyframe, second-newest otherwise).
// Time per iteration = time per frame; target under 1 ms.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "feature_manager.h"
#include "support/window_scene.h"

namespace {

using mirtal_test::FeatureStream;
using mirtal_test::LineObservations;
using mirtal_test::PointObservations;
using mirtal_test::WindowPoses;
using mirtal_test::WindowScene;

const int kPointsPerFrame = 150;
const int kLinesPerFrame = 40;
// Frames prepared before timing and cycled through, so the observations are not all in cache.
const int kPoolFrames = 400;

struct Frame {
  int number;
  PointObservations points;
  LineObservations lines;
};

struct Pool {
  std::unique_ptr<WindowScene> scene;
  std::vector<Frame> frames;
};

const Pool& pool() {
  static const Pool p = [] {
    Pool out;
    mirtal_test::SceneOptions opts;
    opts.num_points = 0;
    opts.num_segments = 0;
    out.scene = std::make_unique<WindowScene>(opts);
    FeatureStream stream(out.scene.get(), kPointsPerFrame, kLinesPerFrame, 3, 20, 21);
    out.frames.resize(kPoolFrames);
    for (Frame& f : out.frames) f.number = stream.next(&f.points, &f.lines);
    return out;
  }();
  return p;
}

// The manager writes its window-bookkeeping traces to standard output; keep them out of the
// benchmark table while the cycle runs.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_WindowCycle(benchmark::State& state) {
  const Pool& p = pool();
  const WindowScene& scene = *p.scene;
  INIT_DEPTH = 5.0;
  MIN_PARALLAX = 10.0 / FOCAL_LENGTH;

  auto poses = std::make_unique<WindowPoses>(scene);
  FeatureManager fm(poses->Rs);
  fm.setRic(poses->ric);
  QuietStdout quiet;

  size_t next = 0;
  auto addFrame = [&](int slot) {
    const Frame& f = p.frames[next];
    next = (next + 1) % p.frames.size();
    poses->set(slot, f.number, scene);
    return fm.addFeatureCheckParallax(slot, f.points, f.lines);
  };
  for (int slot = 0; slot < WINDOW_SIZE; ++slot) {
    addFrame(slot);
    fm.triangulate(poses->Ps, poses->tic, poses->ric);
    fm.triangulateLine(poses->Ps, poses->tic, poses->ric);
  }

  int64_t keyframes = 0, point_tracks = 0, line_tracks = 0, solvable_points = 0, solvable_lines = 0;
  for (auto _ : state) {
    const bool keyframe = addFrame(WINDOW_SIZE);
    fm.triangulate(poses->Ps, poses->tic, poses->ric);
    fm.triangulateLine(poses->Ps, poses->tic, poses->ric);

    const Eigen::VectorXd depths = fm.getDepthVector();
    const Eigen::MatrixXd lines = fm.getLineOrthVector(poses->Ps, poses->tic, poses->ric);
    benchmark::DoNotOptimize(depths.data());
    benchmark::DoNotOptimize(lines.data());
    fm.setDepth(depths);
    fm.setLineOrth(lines, poses->Ps, poses->Rs, poses->tic, poses->ric);
    fm.removeFailures();
    fm.removeLineOutlier(poses->Ps, poses->tic, poses->ric);

    point_tracks += fm.feature.size();
    line_tracks += fm.linefeature.size();
    solvable_points += depths.size();
    solvable_lines += lines.rows();
    if (keyframe) {
      ++keyframes;
      fm.removeBackShiftDepth(poses->R_w_c(0), poses->p_w_c(0), poses->R_w_c(1), poses->p_w_c(1));
      poses->slideOld();
    } else {
      fm.removeFront(WINDOW_SIZE);
      poses->slideSecondNew();
    }
  }

  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["keyframe_share"] = keyframes / n;
  state.counters["point_tracks"] = point_tracks / n;
  state.counters["line_tracks"] = line_tracks / n;
  state.counters["solvable_points"] = solvable_points / n;
  state.counters["solvable_lines"] = solvable_lines / n;
}
BENCHMARK(BM_WindowCycle)->Unit(benchmark::kMicrosecond);

// The observation input alone (linear search of the track list by id), for the share of the
// cycle it takes.
void BM_AddFrameOnly(benchmark::State& state) {
  const Pool& p = pool();
  const WindowScene& scene = *p.scene;
  auto poses = std::make_unique<WindowPoses>(scene);
  FeatureManager fm(poses->Rs);
  QuietStdout quiet;
  size_t next = 0;
  for (int slot = 0; slot < WINDOW_SIZE; ++slot) {
    const Frame& f = p.frames[next++];
    fm.addFeatureCheckParallax(slot, f.points, f.lines);
  }
  for (auto _ : state) {
    const Frame& f = p.frames[next];
    next = (next + 1) % p.frames.size();
    benchmark::DoNotOptimize(fm.addFeatureCheckParallax(WINDOW_SIZE, f.points, f.lines));
    // Keep the window at its size, outside the part being compared.
    state.PauseTiming();
    fm.removeBack();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddFrameOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
