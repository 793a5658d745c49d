// Loop-closure keyframes of a simulated room sequence, as the host would hand them over: every
// step-th frame of the simulator's laps, with its rendered image (the settings' camera) and its
// window points taken from the frame's point observations: pixel (u, v), normalised (x, y),
// track id and the landmark's true world position. Odometry and corrected poses are the true
// body pose, so a verified loop's old pose can be checked against the truth. The laps repeat
// (sim::Trajectory::LAP_PERIOD), so keyframe k and the keyframes one lap later see the same
// place. Header-only: the tests and benchmarks that use it link the simulator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

#include "loop-closure/keyframe.h"
#include "sim/simulator.h"

namespace mirtal_test {

/// The settings file of the project, also the camera calibration file of loop closure.
inline std::string projectSettingsFile() { return std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml"; }

struct RoomKeyframe {
  int frame = 0;  ///< index into Simulator::frames()
  double t = 0.0;
  Eigen::Matrix3d R_w_b = Eigen::Matrix3d::Identity();
  Eigen::Vector3d p_w_b = Eigen::Vector3d::Zero();
  cv::Mat image;
  std::vector<cv::Point2f> measurements, pts_normalize;
  std::vector<int> features_id;
  std::vector<Eigen::Vector3d> point_clouds;
};

class RoomKeyframes {
 public:
  /// Simulates `duration` seconds of `scene` with the settings file and keeps every step-th
  /// frame (from frame 0) as a keyframe, rendering its image.
  RoomKeyframes(const std::string& settings_path, double duration, int step,
                sim::SceneKind scene = sim::SceneKind::ROOM)
      : sim(settings_path, options(duration, scene)) {
    for (size_t f = 0; f < sim.frames().size(); f += static_cast<size_t>(step)) {
      const sim::Frame& frame = sim.frames()[f];
      RoomKeyframe k;
      k.frame = frame.index;
      k.t = frame.t;
      k.R_w_b = frame.R_w_b;
      k.p_w_b = frame.p_w_b;
      k.image = sim.render(frame);
      for (const auto& [id, observations] : frame.points) {
        const sim::PointObservation& o = observations.front().second;
        k.measurements.emplace_back(static_cast<float>(o(3)), static_cast<float>(o(4)));
        k.pts_normalize.emplace_back(static_cast<float>(o(0)), static_cast<float>(o(1)));
        k.features_id.push_back(id);
        k.point_clouds.push_back(sim.scene().points[frame.point_landmarks.at(id)].p_w);
      }
      keyframes.push_back(std::move(k));
    }
  }

  size_t size() const { return keyframes.size(); }

  /// A new loop-closure keyframe of keyframe k: true pose as odometry and corrected pose, the
  /// settings' extrinsic, global_index k and the window points; BRIEF not yet extracted.
  std::unique_ptr<KeyFrame> makeKeyFrame(size_t k, const char* pattern_file) const {
    const RoomKeyframe& r = keyframes[k];
    cv::Mat image = r.image;
    std::unique_ptr<KeyFrame> kf(new KeyFrame(r.t, r.p_w_b, r.R_w_b, r.p_w_b, r.R_w_b, image, pattern_file));
    kf->setExtrinsic(sim.settings().p_b_c, sim.settings().R_b_c);
    kf->global_index = static_cast<int>(k);
    kf->measurements = r.measurements;
    kf->pts_normalize = r.pts_normalize;
    kf->features_id = r.features_id;
    kf->point_clouds = r.point_clouds;
    return kf;
  }

  sim::Simulator sim;
  std::vector<RoomKeyframe> keyframes;

 private:
  static sim::Options options(double duration, sim::SceneKind scene) {
    sim::Options o;
    o.duration = duration;
    o.scene = scene;
    return o;
  }
};

}  // namespace mirtal_test
