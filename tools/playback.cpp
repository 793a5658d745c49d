/*
 * Drives the host with simulated data and reduces what comes out to figures that can be set
 * against the ground truth. play feeds the samples and images and reads the host's counters and
 * timings after each image; evaluateLoopClosure works on the poses and loops stored by a finished
 * run. frameImages finds a picture by its time, while since and percentile trim and condense the
 * resulting lists. Time stamps tie these parts together, so their comparisons carry a small
 * tolerance, and the binary searches need frames and ground truth in ascending order of time.
 */
#include "tools/playback.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace playback {

Run play(const sim::Simulator& simulator, WindowEstimator& host,
         const std::function<void(const sim::Frame&)>& after_image, int max_frames) {
  Run run;
  const std::vector<sim::ImuSample>& imu = simulator.imu();
  size_t next_sample = 0;
  const int resets_before = host.reset_count;
  double points = 0, lines = 0, solvable_points = 0, solvable_lines = 0;
  for (const sim::Frame& f : simulator.frames()) {
    if (max_frames >= 0 && run.frames >= max_frames) break;
    // next_sample lives outside the frame loop, so each sample goes in once. A sample with the
    // image's own stamp goes in before the image; samples after the last played frame stay unused.
    for (; next_sample < imu.size() && imu[next_sample].t <= f.t + 1e-12; ++next_sample)
      host.inputImu(imu[next_sample].t, imu[next_sample].acc, imu[next_sample].gyr);
    const int inits = host.initialization_count;
    host.inputImage(f.t, f.points, f.lines);
    run.frames++;
    points += f.points.size();
    lines += f.lines.size();
    if (host.initialization_count > inits) run.init_times.push_back(f.t);

    const WindowEstimator::FrameTiming& timing = host.last_timing;
    // A positive solve time marks an image that ran the back end. The lists below grow together,
    // so one index means the same solved image in each, but it is not the frame number.
    if (timing.solve > 0) {
      run.back_end_ms.push_back(timing.solve + timing.marginalization);
      run.solve_ms.push_back(timing.solve);
      run.margin_ms.push_back(timing.marginalization);
      run.back_end_cpu_ms.push_back(timing.solve_cpu + timing.marginalization_cpu);
      run.iterations.push_back(host.last_solve_iterations);
      run.rejected.push_back(host.last_solve_rejected);
      solvable_points += host.estimator.f_manager.getFeatureCount();
      solvable_lines += host.estimator.f_manager.getLineFeatureCount();
    }
    if (host.estimator.solver_flag == Estimator::NON_LINEAR)
      run.estimate.push_back({f.t, host.estimator.Ps[WINDOW_SIZE], Eigen::Quaterniond(host.estimator.Rs[WINDOW_SIZE])});
    if (after_image) after_image(f);
  }
  // The host's counter may already be above zero when play starts, so only the increase counts.
  run.resets = host.reset_count - resets_before;
  run.final_state = host.estimator.solver_flag;
  if (run.frames > 0) {
    run.mean_points = points / run.frames;
    run.mean_lines = lines / run.frames;
  }
  if (!run.back_end_ms.empty()) {
    run.mean_solvable_points = solvable_points / run.back_end_ms.size();
    run.mean_solvable_lines = solvable_lines / run.back_end_ms.size();
  }
  return run;
}

std::function<cv::Mat(double)> frameImages(const sim::Simulator& simulator) {
  return [&simulator](double stamp) {
    const std::vector<sim::Frame>& frames = simulator.frames();
    // Searching from a microsecond early also finds a frame slightly before the stamp; the check
    // below then turns down a neighbour that is too far away.
    auto it = std::lower_bound(frames.begin(), frames.end(), stamp - 1e-6,
                               [](const sim::Frame& f, double t) { return f.t < t; });
    if (it == frames.end() || std::abs(it->t - stamp) > 1e-6) return cv::Mat();
    return simulator.render(*it);
  };
}

LoopResult evaluateLoopClosure(LoopClosureHost& loop, const sim::Simulator& simulator, double since) {
  LoopResult r;
  for (const LoopClosureHost::StoredPose& p : loop.storedPoses()) {
    if (p.stamp < since - 1e-9) continue;
    r.odometry.push_back({p.stamp, p.vio_T, Eigen::Quaterniond(p.vio_R)});
    r.corrected.push_back({p.stamp, p.T, Eigen::Quaterniond(p.R)});
  }
  const std::vector<sim::StampedPose> truth = simulator.groundTruth();
  r.odometry_error = sim::trajectoryError(r.odometry, truth);
  r.corrected_error = sim::trajectoryError(r.corrected, truth);
  const auto true_pose = [&](double stamp) {
    auto it = std::lower_bound(truth.begin(), truth.end(), stamp - 1e-6,
                               [](const sim::StampedPose& p, double t) { return p.t < t; });
    if (it == truth.end() || std::abs(it->t - stamp) > 1e-6)
      throw std::invalid_argument("no ground truth at a keyframe's stamp");
    return *it;
  };
  const auto yaw_degrees = [](const Eigen::Quaterniond& q) {
    const Eigen::Matrix3d R = q.toRotationMatrix();
    return std::atan2(R(1, 0), R(0, 0)) * 180.0 / M_PI;
  };
  for (const LoopClosureHost::Loop& l : loop.loops()) {
    const sim::StampedPose cur = true_pose(l.stamp), old = true_pose(l.old_stamp);
    r.loop_distances.push_back((cur.p - old.p).norm());
    r.max_loop_distance = std::max(r.max_loop_distance, r.loop_distances.back());
    // The world-frame offset is rotated into the old keyframe's body frame, the frame in which
    // relative_t is given.
    const Eigen::Vector3d true_t = old.q.toRotationMatrix().transpose() * (cur.p - old.p);
    double yaw_error = yaw_degrees(cur.q) - yaw_degrees(old.q) - l.relative_yaw;
    // Brings the difference into [-180, 180]. With headings 179 and -179 and a stored yaw of -2,
    // the raw value is 360 and the error becomes 0.
    yaw_error = std::remainder(yaw_error, 360.0);
    r.max_relation_error = std::max(r.max_relation_error, (true_t - l.relative_t).norm());
    r.max_relation_yaw_error = std::max(r.max_relation_yaw_error, std::abs(yaw_error));
  }
  return r;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rank on a scale from 0 to size - 1, rounded to the nearest element below: four values with q =
  // 0.5 give 1.5, hence index 2.
  const double rank = std::clamp(q, 0.0, 1.0) * (v.size() - 1);
  return v[static_cast<size_t>(rank + 0.5)];
}

std::vector<sim::StampedPose> since(const std::vector<sim::StampedPose>& poses, double t) {
  std::vector<sim::StampedPose> out;
  for (const sim::StampedPose& p : poses)
    if (p.t >= t - 1e-9) out.push_back(p);
  return out;
}

}  // namespace playback
