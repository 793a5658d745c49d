// Plays a simulated sequence through the host's window estimator as fast as it can (no waiting
// for wall time): before each camera frame, the IMU samples since the previous frame, then the
// frame's point and line observations. Shared by the sequence program, the end-to-end tests
// and the back-end benchmark.
//
// What it keeps of the run: the newest pose after every image processed in NON_LINEAR state
// (the pose the pose result file receives; no loop correction), the image time of every
// successful initialization, the back end's time per solved image (problem build and solve,
// marginalization, as WindowEstimator measures them), the features in view and the solver's
// iterations.
#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "host/loop_closure_host.h"
#include "host/window_estimator.h"
#include "sim/evaluation.h"
#include "sim/ground_truth.h"
#include "sim/simulator.h"

namespace playback {

struct Run {
  int frames = 0;                      ///< images handed to the host
  std::vector<sim::StampedPose> estimate;  ///< newest body pose after each NON_LINEAR image
  std::vector<double> init_times;      ///< image time of each successful initialization
  int resets = 0;                      ///< failure resets of the host during the run
  int final_state = Estimator::INITIAL;  ///< solver_flag after the last image
  std::vector<double> back_end_ms;     ///< per solved image: solve + marginalization
  std::vector<double> solve_ms, margin_ms;
  std::vector<double> back_end_cpu_ms;   ///< per solved image: process CPU time of the same span
  std::vector<int> iterations;         ///< solver iterations per solved image (iteration 0 included)
  std::vector<int> rejected;           ///< rejected solver steps per solved image
  double mean_points = 0, mean_lines = 0;  ///< observations per image
  double mean_solvable_points = 0, mean_solvable_lines = 0;  ///< in the window, per solved image
};

/// Plays every frame of `simulator` (every frame up to `max_frames` if not negative) through
/// `host`, which must be set up (setParameter, settings loaded). `after_image` runs after each
/// image with the frame just handed over.
Run play(const sim::Simulator& simulator, WindowEstimator& host,
         const std::function<void(const sim::Frame&)>& after_image = {}, int max_frames = -1);

/// The rendered image of the simulator's frame at `stamp` (within a microsecond), for the loop
/// closure's keyframes; an empty image when no frame has that time. Renders on the calling
/// thread; `simulator` must outlive the function.
std::function<cv::Mat(double stamp)> frameImages(const sim::Simulator& simulator);

/// What loop closure did to the keyframes of a run, measured against the ground truth: the
/// stored keyframes from time `since` on (the part after the last initialization), their
/// odometry poses and their loop-corrected poses at the same stamps, and every accepted loop's
/// true distance between the two places.
struct LoopResult {
  std::vector<sim::StampedPose> odometry, corrected;  ///< per stored keyframe, oldest first
  sim::TrajectoryError odometry_error, corrected_error;
  std::vector<double> loop_distances;  ///< m, true body positions of keyframe and partner
  double max_loop_distance = 0;
  /// Largest error of an accepted loop's stored relation against the true one: the keyframe's
  /// position in its partner's frame (m) and their difference of yaw (degrees).
  double max_relation_error = 0, max_relation_yaw_error = 0;
};
/// The host's threads must be stopped. Throws std::invalid_argument with fewer than 2 keyframes.
LoopResult evaluateLoopClosure(LoopClosureHost& loop, const sim::Simulator& simulator, double since);

/// The q-quantile (0 ≤ q ≤ 1, nearest rank) of v; 0 for an empty v.
double percentile(std::vector<double> v, double q);

/// The estimated poses from time t on (the part of a run after an initialization).
std::vector<sim::StampedPose> since(const std::vector<sim::StampedPose>& poses, double t);

}  // namespace playback
