#include "loop-closure/keyframe_database.h"

#include <algorithm>
#include <deque>

#include <geometry_msgs/PoseStamped.h>
#include <ros/assert.h>
#include <ros/console.h>

#include "parameters.h"
#include "utility/utility.h"

namespace {

// One keyframe of the pose graph: its odometry pose, and the parameter blocks the solver
// changes (position, yaw). euler = (yaw, pitch, roll) in degrees of the odometry rotation;
// only euler[0] is a block, pitch and roll are read as constants.
struct GraphNode {
  KeyFrame* kf;
  Eigen::Vector3d origin_t;
  Eigen::Matrix3d origin_r;
  Eigen::Quaterniond q;
  double t[3];
  double euler[3];
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
ceres::LocalParameterization* AngleLocalParameterization::Create() {
  return new ceres::AutoDiffLocalParameterization<AngleLocalParameterization, 1, 1>;
}
#pragma GCC diagnostic pop

KeyFrameDatabase::KeyFrameDatabase()
    : earliest_loop_index{-1},
      t_drift{Eigen::Vector3d::Zero()},
      yaw_drift{0},
      r_drift{Eigen::Matrix3d::Identity()},
      total_length{0},
      last_P{Eigen::Vector3d::Zero()},
      posegraph_visualization{new CameraPoseVisualization(0.0, 0.0, 1.0, 1.0)} {
  posegraph_visualization->setScale(0.1);
  posegraph_visualization->setLineWidth(0.01);
}

KeyFrameDatabase::~KeyFrameDatabase() {
  for (KeyFrame* kf : keyFrameList) delete kf;
  keyFrameList.clear();
  delete posegraph_visualization;
}

void KeyFrameDatabase::add(KeyFrame* pKF) {
  ROS_ASSERT(pKF != nullptr);
  ROS_DEBUG("add keyframe begin!");
  {
    std::lock_guard<std::mutex> lock(mMutexkeyFrameList);
    keyFrameList.push_back(pKF);
    Eigen::Vector3d P;
    Eigen::Matrix3d R;
    pKF->getPose(P, R);
    total_length += (P - last_P).norm();
    last_P = P;
  }
  ROS_DEBUG("add keyframe end!");
}

void KeyFrameDatabase::erase(KeyFrame* pKF) {
  std::lock_guard<std::mutex> lock(mMutexkeyFrameList);
  std::list<KeyFrame*>::iterator it = std::find(keyFrameList.begin(), keyFrameList.end(), pKF);
  ROS_ASSERT(it != keyFrameList.end());
  keyFrameList.erase(it);
}

int KeyFrameDatabase::size() {
  std::lock_guard<std::mutex> lock(mMutexkeyFrameList);
  return static_cast<int>(keyFrameList.size());
}

KeyFrame* KeyFrameDatabase::getKeyframeLocked(int index) const {
  for (KeyFrame* kf : keyFrameList)
    if (kf->global_index == index) return kf;
  return nullptr;
}

KeyFrame* KeyFrameDatabase::getKeyframe(int index) {
  std::lock_guard<std::mutex> lock(mMutexkeyFrameList);
  return getKeyframeLocked(index);
}

KeyFrame* KeyFrameDatabase::getLastKeyframe() {
  std::lock_guard<std::mutex> lock(mMutexkeyFrameList);
  std::list<KeyFrame*>::reverse_iterator rit = keyFrameList.rbegin();
  ROS_ASSERT(rit != keyFrameList.rend());
  return *rit;
}

KeyFrame* KeyFrameDatabase::getLastKeyframe(int last_index) {
  std::lock_guard<std::mutex> lock(mMutexkeyFrameList);
  std::list<KeyFrame*>::reverse_iterator rit = keyFrameList.rbegin();
  ROS_ASSERT(rit != keyFrameList.rend());
  for (int i = 0; i < last_index; i++) {
    rit++;
    ROS_ASSERT(rit != keyFrameList.rend());
  }
  return *rit;
}

void KeyFrameDatabase::getKeyframeIndexList(std::vector<int>& keyframe_index_list) {
  std::lock_guard<std::mutex> lock(mMutexkeyFrameList);
  for (KeyFrame* kf : keyFrameList) keyframe_index_list.push_back(kf->global_index);
}

// Keeps the first keyframe, every keyframe farther than min_dis (strictly) from the last one
// kept, and every keyframe with has_loop or is_looped; deletes the others. min_dis spreads the
// path length over 70 % of the current count.
void KeyFrameDatabase::downsample(std::vector<int>& erase_index) {
  ROS_DEBUG("resample keyframe begin!");
  std::unique_lock<std::mutex> list_lock(mMutexkeyFrameList);
  const int frame_num = static_cast<int>(keyFrameList.size());
  if (!mOptimiazationPosegraph.try_lock()) return;

  erase_index.clear();
  if (frame_num > 0) {
    const double min_dis = total_length / (frame_num * 0.7);
    Eigen::Vector3d last_kept = Eigen::Vector3d::Zero();
    for (std::list<KeyFrame*>::iterator it = keyFrameList.begin(); it != keyFrameList.end();) {
      Eigen::Vector3d P;
      Eigen::Matrix3d R;
      (*it)->getPose(P, R);
      if (it == keyFrameList.begin() || (P - last_kept).norm() > min_dis || (*it)->has_loop ||
          (*it)->is_looped) {
        last_kept = P;
        ++it;
      } else {
        erase_index.push_back((*it)->global_index);
        delete *it;
        it = keyFrameList.erase(it);
      }
    }
  }
  mOptimiazationPosegraph.unlock();
  list_lock.unlock();
  ROS_DEBUG("resample keyframe end!");
}

void KeyFrameDatabase::addLoop(int loop_index) {
  std::lock_guard<std::mutex> marker_lock(mPosegraphVisualization);
  Eigen::Vector3d cur_P, old_P;
  Eigen::Matrix3d cur_R, old_R;
  KeyFrame* partner = nullptr;
  {
    std::lock_guard<std::mutex> list_lock(mMutexkeyFrameList);
    if (earliest_loop_index > loop_index || earliest_loop_index == -1)
      earliest_loop_index = loop_index;
    std::list<KeyFrame*>::reverse_iterator rit = keyFrameList.rbegin();
    ROS_ASSERT(rit != keyFrameList.rend());
    KeyFrame* cur = *rit;
    partner = getKeyframeLocked(loop_index);
    cur->getPose(cur_P, cur_R);
    if (partner) partner->getPose(old_P, old_R);
  }
  if (!partner) {
    ROS_WARN("addLoop: keyframe %d is not stored; no loop edge drawn", loop_index);
    return;
  }
  posegraph_visualization->add_loopedge(cur_P, old_P);
}

void KeyFrameDatabase::updateVisualization() {
  ROS_DEBUG("updateVisualization begin");
  std::lock_guard<std::mutex> path_lock(mPath);
  std::lock_guard<std::mutex> marker_lock(mPosegraphVisualization);
  std::lock_guard<std::mutex> list_lock(mMutexkeyFrameList);
  total_length = 0;
  last_P = Eigen::Vector3d::Zero();
  posegraph_visualization->reset();
  refine_path.poses.clear();

  KeyFrame* previous = nullptr;
  for (KeyFrame* kf : keyFrameList) {
    Eigen::Vector3d P;
    Eigen::Matrix3d R;
    kf->getPose(P, R);
    Eigen::Quaterniond Q(R);
    Q.normalize();
    total_length += (P - last_P).norm();
    last_P = P;

    // Two edges per verified loop: to the partner and to the keyframe before this one.
    if (kf->update_loop_info) {
      KeyFrame* partner = getKeyframeLocked(kf->loop_index);
      if (partner) {
        Eigen::Vector3d old_P;
        Eigen::Matrix3d old_R;
        partner->getPose(old_P, old_R);
        posegraph_visualization->add_loopedge(P, old_P);
      } else {
        ROS_WARN("updateVisualization: loop partner %d of keyframe %d is not stored; no loop edge",
                 static_cast<int>(kf->loop_index), kf->global_index);
      }
      if (previous) {
        Eigen::Vector3d prev_P;
        Eigen::Matrix3d prev_R;
        previous->getPose(prev_P, prev_R);
        posegraph_visualization->add_loopedge(P, prev_P);
      }
    }
    previous = kf;

    geometry_msgs::PoseStamped pose_stamped;
    pose_stamped.header.seq = 0;
    pose_stamped.header.stamp = ros::Time(kf->header);
    pose_stamped.header.frame_id = "world";
    pose_stamped.pose.position.x = P.x();
    pose_stamped.pose.position.y = P.y();
    pose_stamped.pose.position.z = P.z();
    pose_stamped.pose.orientation.x = Q.x();
    pose_stamped.pose.orientation.y = Q.y();
    pose_stamped.pose.orientation.z = Q.z();
    pose_stamped.pose.orientation.w = Q.w();
    refine_path.poses.push_back(pose_stamped);
    refine_path.header = pose_stamped.header;
  }
  ROS_DEBUG("updateVisualization end");
}

nav_msgs::Path KeyFrameDatabase::getPath() {
  std::lock_guard<std::mutex> lock(mPath);
  return refine_path;
}

CameraPoseVisualization* KeyFrameDatabase::getPosegraphVisualization() {
  std::lock_guard<std::mutex> lock(mPosegraphVisualization);
  return posegraph_visualization;
}

void KeyFrameDatabase::publishPosegraph(ros::Publisher& pub, const std_msgs::Header& header) {
  std::lock_guard<std::mutex> lock(mPosegraphVisualization);
  posegraph_visualization->publish_by(pub, header);
}

// Graph: entry i is the i-th stored keyframe from the earliest loop partner on, up to the
// keyframe of cur_index. Each entry has a yaw block and a position block; the earliest loop
// partner (or, when it is no longer stored, entry 0) is held constant. Odometry edges tie entry
// i to entries i − 1 … i − 4 (entry 0 included, so the chain stays tied to its anchor) with the
// odometry's relative position and yaw; loop edges tie a keyframe to its partner with the
// verified relation, weighted and under a Huber loss. Every call starts from the odometry
// poses.
void KeyFrameDatabase::optimize4DoFLoopPoseGraph(int cur_index, Eigen::Vector3d& loop_correct_t,
                                                 Eigen::Matrix3d& loop_correct_r) {
  ROS_DEBUG("optimizae pose graph begin!");
  std::lock_guard<std::mutex> opt_lock(mOptimiazationPosegraph);

  // Blocks must keep their addresses while the problem holds them: a deque never moves its
  // elements on push_back.
  std::deque<GraphNode> nodes;
  ceres::Problem problem;
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
  options.max_num_iterations = 5;
  options.max_solver_time_in_seconds = SOLVER_TIME * 3;
  ceres::Solver::Summary summary;
  ceres::LossFunction* loss_function = new ceres::HuberLoss(1.0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ceres::LocalParameterization* angle_local_parameterization = AngleLocalParameterization::Create();
#pragma GCC diagnostic pop
  bool loss_used = false;

  KeyFrame* cur_kf = nullptr;
  int earliest = -1;
  {
    std::lock_guard<std::mutex> list_lock(mMutexkeyFrameList);
    cur_kf = getKeyframeLocked(cur_index);
    ROS_ASSERT_MSG(cur_kf != nullptr, "no stored keyframe has global_index %d", cur_index);
    if (earliest_loop_index > cur_kf->loop_index || earliest_loop_index == -1)
      earliest_loop_index = cur_kf->loop_index;
    ROS_ASSERT(cur_kf-> update_loop_info == 1);
    earliest = earliest_loop_index;

    std::map<int, int> entry_of;  // global_index → graph entry, this call only
    bool anchored = false;
    for (std::list<KeyFrame*>::iterator it = keyFrameList.begin(); it != keyFrameList.end(); it++) {
      if ((*it)->global_index < earliest) continue;
      const int i = static_cast<int>(nodes.size());
      nodes.emplace_back();
      GraphNode& node = nodes.back();
      node.kf = *it;
      (*it)->resample_index = i;
      entry_of[(*it)->global_index] = i;

      (*it)->getOriginPose(node.origin_t, node.origin_r);
      node.q = Eigen::Quaterniond(node.origin_r);
      node.t[0] = node.origin_t.x();
      node.t[1] = node.origin_t.y();
      node.t[2] = node.origin_t.z();
      const Eigen::Vector3d euler_angle = Utility::R2ypr(node.q.toRotationMatrix());
      node.euler[0] = euler_angle.x();
      node.euler[1] = euler_angle.y();
      node.euler[2] = euler_angle.z();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      problem.AddParameterBlock(node.euler, 1, angle_local_parameterization);
#pragma GCC diagnostic pop
      problem.AddParameterBlock(node.t, 3);
      if ((*it)->global_index == earliest) {
        problem.SetParameterBlockConstant(node.euler);
        problem.SetParameterBlockConstant(node.t);
        anchored = true;
      }

      // Odometry edges to the four previous entries.
      for (int j = 1; j < 5; j++) {
        if (i - j < 0) break;
        GraphNode& prev = nodes[i - j];
        const Eigen::Vector3d euler_conncected = Utility::R2ypr(prev.q.toRotationMatrix());
        const Eigen::Vector3d relative_t =
            prev.q.inverse() * Eigen::Vector3d(node.t[0] - prev.t[0], node.t[1] - prev.t[1],
                                               node.t[2] - prev.t[2]);
        const double relative_yaw = node.euler[0] - prev.euler[0];
        ceres::CostFunction* cost_function =
            FourDOFError::Create(relative_t.x(), relative_t.y(), relative_t.z(), relative_yaw,
                                 euler_conncected.y(), euler_conncected.z());
        problem.AddResidualBlock(cost_function, nullptr, prev.euler, prev.t, node.euler, node.t);
      }

      // Loop edge to the partner, which lies earlier in this graph.
      if ((*it)->update_loop_info) {
        const int partner = (*it)->loop_index;
        ROS_ASSERT((*it)->loop_index >= earliest_loop_index);
        const std::map<int, int>::const_iterator found = entry_of.find(partner);
        if (found == entry_of.end() || found->second == i) {
          ROS_WARN("pose graph: loop partner %d of keyframe %d is not stored; loop edge skipped",
                   partner, (*it)->global_index);
        } else {
          GraphNode& old = nodes[found->second];
          const Eigen::Vector3d euler_conncected = Utility::R2ypr(old.q.toRotationMatrix());
          const Eigen::Vector3d relative_t = (*it)->getLoopRelativeT();
          const double relative_yaw = (*it)->getLoopRelativeYaw();
          ceres::CostFunction* cost_function =
              FourDOFWeightError::Create(relative_t.x(), relative_t.y(), relative_t.z(),
                                         relative_yaw, euler_conncected.y(), euler_conncected.z());
          problem.AddResidualBlock(cost_function, loss_function, old.euler, old.t, node.euler,
                                   node.t);
          loss_used = true;
        }
      }

      if ((*it)->global_index == cur_index) break;
    }
    // The partner is gone: hold the oldest entry so the graph keeps an anchor.
    if (!anchored && !nodes.empty()) {
      problem.SetParameterBlockConstant(nodes.front().euler);
      problem.SetParameterBlockConstant(nodes.front().t);
    }
  }
  // The problem owns only what its blocks and residuals use.
  if (!loss_used) delete loss_function;
  if (nodes.empty()) delete angle_local_parameterization;

  // Without the list lock: add, addLoop and getKeyframe go on meanwhile; downsample waits for
  // the optimization lock.
  ceres::Solve(options, &problem, &summary);

  {
    std::lock_guard<std::mutex> list_lock(mMutexkeyFrameList);
    const GraphNode* cur_node =
        (!nodes.empty() && nodes.back().kf == cur_kf) ? &nodes.back() : nullptr;
    for (KeyFrame* kf : keyFrameList) {
      if (kf->global_index < earliest || kf->global_index > cur_index) continue;
      const int i = kf->resample_index;
      if (i < 0 || i >= static_cast<int>(nodes.size()) || nodes[i].kf != kf) continue;
      const GraphNode& node = nodes[i];
      Eigen::Quaterniond tmp_q(
          Utility::ypr2R(Eigen::Vector3d(node.euler[0], node.euler[1], node.euler[2])));
      tmp_q.normalize();
      kf->updatePose(Eigen::Vector3d(node.t[0], node.t[1], node.t[2]), tmp_q.toRotationMatrix());
    }

    if (cur_node == nullptr) {
      ROS_ERROR("pose graph: keyframe %d lies before the earliest loop partner %d; no drift applied",
                cur_index, earliest);
    } else {
      Eigen::Quaterniond cur_q(Utility::ypr2R(
          Eigen::Vector3d(cur_node->euler[0], cur_node->euler[1], cur_node->euler[2])));
      cur_q.normalize();
      const Eigen::Vector3d cur_t(cur_node->t[0], cur_node->t[1], cur_node->t[2]);
      const Eigen::Matrix3d cur_r = cur_q.toRotationMatrix();
      yaw_drift = Utility::R2ypr(cur_r).x() - Utility::R2ypr(cur_node->origin_r).x();
      r_drift = Utility::ypr2R(Eigen::Vector3d(yaw_drift, 0, 0));
      t_drift = cur_t - r_drift * cur_node->origin_t;

      // The keyframe of cur_index and every later one follow the drift.
      for (KeyFrame* kf : keyFrameList) {
        if (kf->global_index < cur_index) continue;
        Eigen::Vector3d P;
        Eigen::Matrix3d R;
        kf->getOriginPose(P, R);
        kf->updatePose(r_drift * P + t_drift, r_drift * R);
      }
    }
  }
  loop_correct_t = t_drift;
  loop_correct_r = r_drift;
  ROS_DEBUG("optimizae pose graph end!");
}
