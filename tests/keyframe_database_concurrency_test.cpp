// Keyframe store under the host's threads: a loop thread adds keyframes, records loops and thins
// the store while a pose-graph thread optimizes after every recorded loop and a display thread
// rebuilds the display, fetches the path and publishes the loop-edge markers. The threads share nothing but the store and the loop queue, so
// an access the store leaves unguarded shows up in the ThreadSanitizer build, which runs this
// file too. Bounded by the loop thread's keyframe count.
#include <atomic>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ros/ros.h>
#include <visualization_msgs/MarkerArray.h>

#include "loop-closure/keyframe_database.h"
#include "parameters.h"
#include "support/pose_keyframe.h"
#include "support/ros_master.h"
#include "utility/utility.h"

MIRTAL_USE_ROS_MASTER();

namespace {

using Eigen::AngleAxisd;
using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;

// Odometry of keyframe k: a circle of radius 8 m, 40 keyframes a lap, yaw along the tangent,
// drifting slowly in yaw and position.
void odometry(int k, Vector3d& p, Matrix3d& R) {
  const double th = 2 * M_PI * k / 40.0;
  const Matrix3d drift = AngleAxisd(0.002 * k, Vector3d::UnitZ()).toRotationMatrix();
  p = drift * Vector3d(8 * std::cos(th), 8 * std::sin(th), 0.1 * std::sin(th)) + Vector3d(0.01, 0.0, 0.002) * k;
  R = drift * AngleAxisd(th + M_PI / 2, Vector3d::UnitZ()).toRotationMatrix();
}

TEST(KeyFrameDatabaseConcurrency, LoopThreadAndPoseGraphThreadShareTheStore) {
  SOLVER_TIME = 10.0;
  const int kKeyframes = 240;
  KeyFrameDatabase db;

  // Hand-over: every recorded loop is queued for the pose-graph thread; before it queues the
  // next one, the loop thread waits until the previous optimization has started, so its own
  // adding and thinning overlap the optimizations.
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> pending;
  int queued = 0, started = 0;
  bool done = false;

  std::vector<int> erased_all;
  std::set<int> looped, partners;

  std::thread loop_thread([&] {
    for (int k = 0; k < kKeyframes; k++) {
      Vector3d p;
      Matrix3d R;
      odometry(k, p, R);
      KeyFrame* kf = mirtal_test::makePoseKeyFrame(k, p, R, 0.1 * k);
      db.add(kf);

      // One lap later: a loop with the stored keyframe nearest to one lap back.
      if (k >= 45 && k % 7 == 0) {
        std::vector<int> ids;
        db.getKeyframeIndexList(ids);
        int partner_id = -1;
        for (int id : ids)
          if (id <= k - 40) partner_id = id;
        if (partner_id >= 0) {
          KeyFrame* partner = db.getKeyframe(partner_id);
          partner->is_looped = true;
          kf->detectLoop(partner_id);
          db.addLoop(partner_id);
          Vector3d p_old, p_cur;
          Matrix3d R_old, R_cur;
          partner->getOriginPose(p_old, R_old);
          kf->getOriginPose(p_cur, R_cur);
          const double rel_yaw = Utility::R2ypr(R_cur).x() - Utility::R2ypr(R_old).x();
          kf->updateLoopConnection(R_old.transpose() * (p_cur - p_old) + Vector3d(0.05, -0.02, 0),
                                   Quaterniond(R_old.transpose() * R_cur), rel_yaw + 0.5);
          looped.insert(k);
          partners.insert(partner_id);
          {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return started >= queued; });
            pending.push_back(k);
            queued++;
          }
          cv.notify_all();
        }
      }
      if (k % 3 == 0) {
        std::vector<int> erased;
        db.downsample(erased);
        erased_all.insert(erased_all.end(), erased.begin(), erased.end());
      }
      (void)db.size();
      (void)db.getKeyframe(k / 2);
      (void)db.getLastKeyframe();
    }
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
  });

  int optimizations = 0;
  std::thread pose_graph_thread([&] {
    for (;;) {
      int cur = -1;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !pending.empty() || done; });
        if (pending.empty()) return;
        cur = pending.front();
        pending.pop_front();
        started++;
      }
      cv.notify_all();
      Vector3d t;
      Matrix3d r;
      db.optimize4DoFLoopPoseGraph(cur, t, r);
      optimizations++;
    }
  });

  // Display: rebuilds, fetches and publishes for as long as the loop thread runs.
  ros::NodeHandle n("/keyframe_database_concurrency_test");
  ros::Publisher pub = n.advertise<visualization_msgs::MarkerArray>("pose_graph", 1000);
  std::atomic<bool> loop_done{false};
  int rebuilds = 0;
  std::thread display_thread([&] {
    std_msgs::Header header;
    header.frame_id = "world";
    while (!loop_done) {
      db.updateVisualization();
      (void)db.getPath();
      db.publishPosegraph(pub, header);
      rebuilds++;
    }
  });

  loop_thread.join();
  loop_done = true;
  pose_graph_thread.join();
  display_thread.join();

  EXPECT_GE(rebuilds, 1);
  EXPECT_EQ(optimizations, static_cast<int>(looped.size())) << "one optimization per loop";
  EXPECT_GT(looped.size(), 20u);
  std::vector<int> ids;
  db.getKeyframeIndexList(ids);
  ASSERT_FALSE(ids.empty());
  for (size_t i = 1; i < ids.size(); i++) EXPECT_LT(ids[i - 1], ids[i]) << "list order kept";
  const std::set<int> stored(ids.begin(), ids.end());
  for (int id : erased_all) EXPECT_EQ(stored.count(id), 0u) << "erased keyframe " << id << " is gone";
  EXPECT_EQ(stored.size() + erased_all.size(), static_cast<size_t>(kKeyframes)) << "nothing lost";
  for (int id : looped) EXPECT_EQ(stored.count(id), 1u) << "looped keyframe " << id << " kept";
  for (int id : partners) EXPECT_EQ(stored.count(id), 1u) << "loop partner " << id << " kept";
  db.updateVisualization();
  EXPECT_EQ(db.getPath().poses.size(), ids.size()) << "one path pose per stored keyframe";
}

}  // namespace
