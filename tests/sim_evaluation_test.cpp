// Trajectory errors against ground truth: the 4-DoF alignment recovers a known yaw and
// translation, the error, distance, scale and gravity figures match direct computations on
// estimates built from the truth by known transforms and perturbations, poses pair by time,
// and pose files read back what was written.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/evaluation.h"
#include "sim/ground_truth.h"
#include "sim/trajectory.h"

namespace {

using sim::StampedPose;

Eigen::Matrix3d Rz(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

// Ground truth at 20 Hz along the simulator's lap trajectory.
std::vector<StampedPose> truthPoses(double duration) {
  const sim::Trajectory tr;
  std::vector<StampedPose> poses;
  for (int k = 0; k / 20.0 <= duration; ++k) {
    const double t = k / 20.0;
    poses.push_back({t, tr.position(t), Eigen::Quaterniond(tr.rotation(t))});
  }
  return poses;
}

// The truth seen in another world frame: x_est = Rz(yaw)ᵀ · (x_true − t), rotations likewise.
std::vector<StampedPose> inOtherFrame(const std::vector<StampedPose>& truth, double yaw, const Eigen::Vector3d& t) {
  std::vector<StampedPose> est;
  for (const StampedPose& s : truth)
    est.push_back({s.t, Rz(yaw).transpose() * (s.p - t), Eigen::Quaterniond(Rz(yaw).transpose() * s.q.toRotationMatrix())});
  return est;
}

TEST(TrajectoryEvaluation, AlignmentRecoversAKnownYawAndTranslation) {
  const std::vector<StampedPose> truth = truthPoses(6.0);
  struct Case {
    const char* name;
    double yaw;
    Eigen::Vector3d t;
  };
  const Case cases[] = {{"none", 0.0, {0, 0, 0}},
                        {"quarter turn", M_PI / 2, {1, -2, 0.5}},
                        {"near half turn", 3.1, {-4, 3, -1}},
                        {"negative", -2.0, {0.1, 0.2, 0.3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sim::TrajectoryError e = sim::trajectoryError(inOtherFrame(truth, c.yaw, c.t), truth);
    EXPECT_EQ(e.matched, static_cast<int>(truth.size()));
    EXPECT_NEAR(std::remainder(e.alignment.yaw - c.yaw, 2 * M_PI), 0.0, 1e-12);
    EXPECT_LT((e.alignment.t - c.t).norm(), 1e-12);
    EXPECT_LT(e.rmse, 1e-12);
    EXPECT_NEAR(e.scale, 1.0, 1e-12);
    EXPECT_LT(e.gravity_max_deg, 1e-5);
  }
}

TEST(TrajectoryEvaluation, FiguresMatchDirectComputations) {
  const std::vector<StampedPose> truth = truthPoses(6.0);
  double distance = 0;
  for (size_t k = 1; k < truth.size(); ++k) distance += (truth[k].p - truth[k - 1].p).norm();

  // Zero-mean offsets that sum to zero along x and y do not move the alignment: the error is
  // their own RMS. A tilt of the estimate's world by 2 degrees shows as the gravity error.
  std::vector<StampedPose> est = inOtherFrame(truth, 0.7, Eigen::Vector3d(1, 2, 3));
  const Eigen::Matrix3d tilt = Eigen::AngleAxisd(2.0 * M_PI / 180, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  if (est.size() % 2 == 1) est.pop_back();
  for (size_t k = 0; k < est.size(); ++k) {
    est[k].p.z() += (k % 2 == 0 ? 0.03 : -0.03);  // along the vertical: untouched by the yaw
    est[k].q = Eigen::Quaterniond(tilt * est[k].q.toRotationMatrix());
  }
  const sim::TrajectoryError e = sim::trajectoryError(est, truth);
  EXPECT_NEAR(e.rmse, 0.03, 1e-9);
  EXPECT_NEAR(e.max_error, 0.03, 1e-9);
  EXPECT_NEAR(e.gravity_mean_deg, 2.0, 1e-9);
  EXPECT_NEAR(e.gravity_max_deg, 2.0, 1e-9);
  // The distance runs from the first to the last matched pose.
  double matched_distance = 0;
  for (size_t k = 1; k < est.size(); ++k) matched_distance += (truth[k].p - truth[k - 1].p).norm();
  EXPECT_NEAR(e.distance, matched_distance, 1e-9);
  EXPECT_NEAR(e.relative(), e.rmse / matched_distance, 1e-12);
  EXPECT_LE(matched_distance, distance);
}

TEST(TrajectoryEvaluation, ScaleOfAShrunkenEstimate) {
  const std::vector<StampedPose> truth = truthPoses(6.0);
  std::vector<StampedPose> est = inOtherFrame(truth, -1.0, Eigen::Vector3d(0.5, 0, 0));
  for (StampedPose& s : est) s.p *= 1 / 1.05;  // 5 % short
  const sim::TrajectoryError e = sim::trajectoryError(est, truth);
  EXPECT_NEAR(e.scale, 1.05, 1e-12);
  EXPECT_NEAR(std::remainder(e.alignment.yaw + 1.0, 2 * M_PI), 0.0, 1e-12);
  EXPECT_GT(e.rmse, 0.01);  // without a scale in the alignment the shortfall stays in the error
}

TEST(TrajectoryEvaluation, PosesPairByTimeAndUnmatchedOnesAreSkipped) {
  const std::vector<StampedPose> truth = truthPoses(3.0);
  std::vector<StampedPose> est;
  for (size_t k = 10; k < truth.size(); k += 3) est.push_back(truth[k]);
  est.push_back({100.0, Eigen::Vector3d(50, 50, 50), Eigen::Quaterniond::Identity()});  // no truth then
  est[0].t += 4e-5;  // within the tolerance (the file keeps 9 decimals; this is slack for other files)
  std::vector<StampedPose> shuffled = truth;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  const sim::TrajectoryError e = sim::trajectoryError(est, shuffled);
  EXPECT_EQ(e.matched, static_cast<int>(est.size()) - 1);
  EXPECT_LT(e.rmse, 1e-12);
  EXPECT_THROW(sim::trajectoryError({est.back()}, truth), std::invalid_argument);
  EXPECT_THROW(sim::alignYawTranslation({}, {}), std::invalid_argument);
  EXPECT_THROW(sim::alignYawTranslation({Eigen::Vector3d::Zero()}, {}), std::invalid_argument);
}

TEST(TrajectoryEvaluation, PoseFilesReadBackWhatWasWritten) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mirtal_eval_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "poses.txt").string();
  const std::vector<StampedPose> truth = truthPoses(1.0);
  sim::writePoseFile(path, truth);
  const std::vector<StampedPose> back = sim::readPoseFile(path);
  ASSERT_EQ(back.size(), truth.size());
  for (size_t k = 0; k < truth.size(); ++k) {
    EXPECT_NEAR(back[k].t, truth[k].t, 1e-9);
    EXPECT_LT((back[k].p - truth[k].p).norm(), 1e-5);
    EXPECT_LT(back[k].q.angularDistance(truth[k].q), 1e-4);
  }
  struct Bad {
    const char* name;
    const char* text;
  };
  for (const Bad& b : {Bad{"seven fields", "1 2 3 4 5 6 7\n"}, Bad{"nine fields", "1 2 3 4 5 6 7 8 9\n"},
                       Bad{"word", "1 2 3 x 5 6 7 8\n"}}) {
    SCOPED_TRACE(b.name);
    std::ofstream(path) << "0 0 0 0 0 0 0 1 \n\n" << b.text;
    try {
      sim::readPoseFile(path);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(sim::readPoseFile((dir / "missing.txt").string()), std::runtime_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
