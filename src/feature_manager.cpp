#include "feature_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <ros/assert.h>
#include <ros/console.h>

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;

// Thresholds of the line tests, on the normalised plane and in metres of the start camera.
const double kMaxLineLength = 10.0;
const double kMaxLineReprojectionError = 0.006;
// Two viewing planes closer than this cosine give no usable intersection.
const double kMaxLinePlaneCos = 0.998;
// A triangulated point nearer than this to camera i (or behind it) gets INIT_DEPTH.
const double kMinDepth = 0.1;
// Continued point tracks below which every frame is a keyframe.
const int kMinTrackedForParallax = 20;

bool solvablePoint(FeaturePerId& it) {
  it.used_num = it.feature_per_frame.size();
  return it.used_num >= 2 && it.start_frame < WINDOW_SIZE - 2;
}

bool solvableLine(lineFeaturePerId& it) {
  it.used_num = it.linefeature_per_frame.size();
  return it.used_num >= LINE_MIN_OBS && it.start_frame < WINDOW_SIZE - 2 && it.is_triangulation;
}

// Camera-to-world pose of the camera of window slot k.
struct CameraPose {
  Matrix3d R;
  Vector3d t;
};

CameraPose cameraOfSlot(const Matrix3d Rs[], const Vector3d Ps[], const Vector3d tic[],
                        const Matrix3d ric[], int k) {
  return {Rs[k] * ric[0], Ps[k] + Rs[k] * tic[0]};
}

// v / |v|, or v unchanged when |v|² is not positive (a degenerate plane keeps its zero normal).
Vector3d unitOrSame(const Vector3d& v) {
  const double n2 = v.squaredNorm();
  return n2 > 0 ? Vector3d(v / std::sqrt(n2)) : v;
}

// Endpoints, in the line's own camera, of the part of line (n, v) that the segment obs
// (x1, y1, x2, y2) shows. Each endpoint is where the line meets the plane through the camera
// centre that crosses the segment at right angles at that image endpoint:
//   Lc = [[n]×, v; −vᵀ, 0] (the dual Plücker matrix), Lc · π = the line's point on plane π,
//   π_k = plane through 0, p_k1 = (x_k, y_k, 1) and p_k2 = p_k1 + (l̂, 0), l̂ ⟂ segment.
// Two equal image endpoints give l̂ = 0/0 and endpoints that are not numbers.
void lineEndpoints(const Vector6d& plk, const Vector4d& obs, Vector3d* e1, Vector3d* e2) {
  Eigen::Matrix4d Lc;
  Lc << skew_symmetric(plk.head<3>()), plk.tail<3>(), -plk.tail<3>().transpose(), 0;

  const Vector3d p11(obs(0), obs(1), 1.0);
  const Vector3d p21(obs(2), obs(3), 1.0);
  Eigen::Vector2d ln(obs(1) - obs(3), obs(2) - obs(0));
  ln = ln / ln.norm();
  const Vector3d p12 = p11 + Vector3d(ln(0), ln(1), 0.0);
  const Vector3d p22 = p21 + Vector3d(ln(0), ln(1), 0.0);
  const Vector3d cam = Vector3d::Zero();
  const Vector4d pi1 = pi_from_ppp(cam, p11, p12);
  const Vector4d pi2 = pi_from_ppp(cam, p21, p22);

  const Vector4d h1 = Lc * pi1;
  const Vector4d h2 = Lc * pi2;
  *e1 = h1.head<3>() / h1(3);
  *e2 = h2.head<3>() / h2(3);
}

// Endpoint test shared by both outlier passes: both endpoints finite and in front of (or on the
// image plane of) the start camera and at most kMaxLineLength apart. Written as conditions to
// keep, so a value that is not a number fails it.
bool endpointsAcceptable(const lineFeaturePerId& it) {
  if (!it.line_plucker.allFinite()) return false;
  Vector3d e1, e2;
  lineEndpoints(it.line_plucker, it.linefeature_per_frame[0].lineobs, &e1, &e2);
  if (!e1.allFinite() || !e2.allFinite()) return false;
  if (!(e1(2) >= 0 && e2(2) >= 0)) return false;
  return (e1 - e2).norm() <= kMaxLineLength;
}

// A triangulated line must be usable by the orthonormal form and the factors: finite, with a
// moment (the line misses the start camera's centre) and a direction.
bool usableLine(const Vector6d& plk) {
  return plk.allFinite() && plk.head<3>().squaredNorm() > 0 && plk.tail<3>().squaredNorm() > 0;
}

// Distance on the normalised plane between the observations of slots frame_count − 2 (i) and
// frame_count − 1 (j). Only the older one is divided by its z. 0 when not a number.
double parallaxBetween(const FeaturePerId& it_per_id, int frame_count) {
  const FeaturePerFrame& frame_i = it_per_id.feature_per_frame[frame_count - 2 - it_per_id.start_frame];
  const FeaturePerFrame& frame_j = it_per_id.feature_per_frame[frame_count - 1 - it_per_id.start_frame];

  const Vector3d& p_j = frame_j.point;
  const double u_j = p_j(0);
  const double v_j = p_j(1);

  // The rotation between i and j is not compensated: the older observation is used as it is.
  const Vector3d& p_i = frame_i.point;
  const double u_i = p_i(0) / p_i(2);
  const double v_i = p_i(1) / p_i(2);

  const double du = u_i - u_j, dv = v_i - v_j;
  const double ans = std::sqrt(du * du + dv * dv);
  return std::isnan(ans) ? 0.0 : ans;
}

// Appends each feature's first observation to its track (searched from the front by id) or
// opens a track at frame_count. Returns how many existing tracks were continued.
template <typename Track, typename Observation, typename Value>
int appendObservations(std::list<Track>& tracks, int frame_count,
                       const std::map<int, std::vector<std::pair<int, Value>>>& input,
                       std::vector<Observation> Track::*observations) {
  int continued = 0;
  for (const auto& id_obs : input) {
    const int id = id_obs.first;
    Observation obs(id_obs.second[0].second);
    auto it = std::find_if(tracks.begin(), tracks.end(),
                           [id](const Track& t) { return t.feature_id == id; });
    if (it == tracks.end()) {
      tracks.emplace_back(id, frame_count);
      (tracks.back().*observations).push_back(obs);
    } else {
      ((*it).*observations).push_back(obs);
      ++continued;
    }
  }
  return continued;
}

template <typename Value>
void appendLines(std::list<lineFeaturePerId>& linefeature, int frame_count,
                 const std::map<int, std::vector<std::pair<int, Value>>>& lines) {
  for (const auto& id_obs : lines) {
    const int id = id_obs.first;
    lineFeaturePerFrame obs(id_obs.second[0].second);
    auto it = std::find_if(linefeature.begin(), linefeature.end(),
                           [id](const lineFeaturePerId& t) { return t.feature_id == id; });
    if (it == linefeature.end()) {
      linefeature.emplace_back(id, frame_count);
      linefeature.back().linefeature_per_frame.push_back(obs);
    } else {
      it->linefeature_per_frame.push_back(obs);
      it->all_obs_cnt++;
    }
  }
}

// Keyframe answer from the point tracks after the new frame's observations are in.
bool keyframeByParallax(const std::list<FeaturePerId>& feature, int frame_count,
                        int last_track_num) {
  if (frame_count < 2 || last_track_num < kMinTrackedForParallax) return true;

  double parallax_sum = 0;
  int parallax_num = 0;
  for (const FeaturePerId& it_per_id : feature) {
    if (it_per_id.start_frame <= frame_count - 2 && it_per_id.endFrame() >= frame_count - 1) {
      parallax_sum += parallaxBetween(it_per_id, frame_count);
      parallax_num++;
    }
  }
  if (parallax_num == 0) return true;

  ROS_DEBUG("parallax_sum: %lf, parallax_num: %d", parallax_sum, parallax_num);
  ROS_DEBUG("current parallax: %lf", parallax_sum / parallax_num * FOCAL_LENGTH);
  return parallax_sum / parallax_num >= MIN_PARALLAX;
}

// Erases the elements of `tracks` for which pred holds.
template <typename Track, typename Pred>
void eraseIf(std::list<Track>& tracks, Pred pred) {
  for (auto it = tracks.begin(); it != tracks.end();) {
    if (pred(*it))
      it = tracks.erase(it);
    else
      ++it;
  }
}

// Window slide without moving depths or lines: later tracks move down one slot, tracks of the
// leaving slot lose their first observation and disappear when none is left.
template <typename Track, typename Observation>
void shiftBack(std::list<Track>& tracks, std::vector<Observation> Track::*observations) {
  for (auto it = tracks.begin(); it != tracks.end();) {
    if (it->start_frame != 0) {
      it->start_frame--;
      ++it;
      continue;
    }
    std::vector<Observation>& obs = (*it).*observations;
    obs.erase(obs.begin());
    if (obs.empty())
      it = tracks.erase(it);
    else
      ++it;
  }
}

}  // namespace

FeaturePerFrame::FeaturePerFrame(const Eigen::Vector3d& _point)
    : point(_point), uv(Eigen::Vector2d::Zero()), z(0), is_used(false), parallax(0), dep_gradient(0) {}

FeaturePerFrame::FeaturePerFrame(const Eigen::Matrix<double, 5, 1>& _point)
    : point(_point.head<3>()), uv(_point.tail<2>()), z(0), is_used(false), parallax(0), dep_gradient(0) {}

FeaturePerId::FeaturePerId(int _feature_id, int _start_frame)
    : feature_id(_feature_id),
      start_frame(_start_frame),
      used_num(0),
      is_outlier(false),
      is_margin(false),
      estimated_depth(-1.0),
      solve_flag(0),
      gt_p(Vector3d::Zero()) {}

int FeaturePerId::endFrame() const { return start_frame + static_cast<int>(feature_per_frame.size()) - 1; }

lineFeaturePerFrame::lineFeaturePerFrame(const Eigen::Vector4d& line)
    : lineobs(line), lineobs_R(Vector4d::Zero()), z(0), is_used(false), parallax(0), dep_gradient(0) {}

lineFeaturePerFrame::lineFeaturePerFrame(const Vector8d& line)
    : lineobs(line.head<4>()), lineobs_R(line.tail<4>()), z(0), is_used(false), parallax(0), dep_gradient(0) {}

lineFeaturePerId::lineFeaturePerId(int _feature_id, int _start_frame)
    : feature_id(_feature_id),
      start_frame(_start_frame),
      used_num(0),
      is_outlier(false),
      is_margin(false),
      is_triangulation(false),
      line_plucker(Vector6d::Zero()),
      obs_init(Vector4d::Zero()),
      obs_j(Vector4d::Zero()),
      line_plk_init(Vector6d::Zero()),
      ptw1(Vector3d::Zero()),
      ptw2(Vector3d::Zero()),
      tj_(Vector3d::Zero()),
      Rj_(Matrix3d::Zero()),
      ti_(Vector3d::Zero()),
      Ri_(Matrix3d::Zero()),
      removed_cnt(0),
      all_obs_cnt(1),
      solve_flag(0) {}

int lineFeaturePerId::endFrame() const {
  return start_frame + static_cast<int>(linefeature_per_frame.size()) - 1;
}

FeatureManager::FeatureManager(const Eigen::Matrix3d _Rs[]) : last_track_num(0), Rs(_Rs) {
  for (int i = 0; i < NUM_OF_CAM; i++) ric[i].setIdentity();
}

void FeatureManager::setRic(const Eigen::Matrix3d _ric[]) {
  for (int i = 0; i < NUM_OF_CAM; i++) ric[i] = _ric[i];
}

void FeatureManager::clearState() { feature.clear(); }

int FeatureManager::getFeatureCount() {
  int cnt = 0;
  for (FeaturePerId& it : feature)
    if (solvablePoint(it)) cnt++;
  return cnt;
}

int FeatureManager::getLineFeatureCount() {
  int cnt = 0;
  for (lineFeaturePerId& it : linefeature)
    if (solvableLine(it)) cnt++;
  return cnt;
}

Eigen::MatrixXd FeatureManager::getLineOrthVector(const Eigen::Vector3d Ps[], const Eigen::Vector3d tic[],
                                                  const Eigen::Matrix3d ric[]) {
  MatrixXd lineorth_vec(getLineFeatureCount(), 4);
  int feature_index = -1;
  for (lineFeaturePerId& it_per_id : linefeature) {
    if (!solvableLine(it_per_id)) continue;
    const CameraPose c = cameraOfSlot(Rs, Ps, tic, ric, it_per_id.start_frame);
    const Vector6d line_w = plk_to_pose(it_per_id.line_plucker, c.R, c.t);
    lineorth_vec.row(++feature_index) = plk_to_orth(line_w);
  }
  return lineorth_vec;
}

void FeatureManager::setLineOrth(Eigen::MatrixXd x, const Eigen::Vector3d P[], const Eigen::Matrix3d R[],
                                 const Eigen::Vector3d tic[], const Eigen::Matrix3d ric[]) {
  const int rows = x.cols() == SIZE_LINE ? x.rows() : 0;
  int feature_index = -1;
  for (lineFeaturePerId& it_per_id : linefeature) {
    if (!solvableLine(it_per_id)) continue;
    if (++feature_index >= rows) continue;
    const CameraPose c = cameraOfSlot(R, P, tic, ric, it_per_id.start_frame);
    const Vector4d orth = x.block<1, 4>(feature_index, 0).transpose();
    it_per_id.line_plucker = plk_from_pose(orth_to_plk(orth), c.R, c.t);
  }
  const int count = feature_index + 1;
  if (count > rows)
    ROS_ERROR("setLineOrth: %ld x %ld lines for %d solvable line tracks; the last %d keep their lines",
              (long)x.rows(), (long)x.cols(), count, count - rows);
}

Eigen::MatrixXd FeatureManager::getLineOrthVectorInCamera() {
  MatrixXd lineorth_vec(getLineFeatureCount(), 4);
  int feature_index = -1;
  for (lineFeaturePerId& it_per_id : linefeature) {
    if (!solvableLine(it_per_id)) continue;
    lineorth_vec.row(++feature_index) = plk_to_orth(it_per_id.line_plucker);
  }
  return lineorth_vec;
}

void FeatureManager::setLineOrthInCamera(Eigen::MatrixXd x) {
  const int rows = x.cols() == SIZE_LINE ? x.rows() : 0;
  int feature_index = -1;
  for (lineFeaturePerId& it_per_id : linefeature) {
    if (!solvableLine(it_per_id)) continue;
    if (++feature_index >= rows) continue;
    const Vector4d orth = x.block<1, 4>(feature_index, 0).transpose();
    it_per_id.line_plucker = orth_to_plk(orth);
  }
  const int count = feature_index + 1;
  if (count > rows)
    ROS_ERROR("setLineOrthInCamera: %ld x %ld lines for %d solvable line tracks; the last %d keep their lines",
              (long)x.rows(), (long)x.cols(), count, count - rows);
}

// line_c = line_w carried into the camera; its moment nc is the image line: (x, y, 1) lies on
// it when nc · (x, y, 1) = 0. With nc scaled so that |(nc.x, nc.y)| = 1, |nc · p| is the
// distance of the normalised point p to that image line.
double FeatureManager::reprojection_error(Eigen::Vector4d obs, Eigen::Matrix3d Rwc, Eigen::Vector3d twc,
                                          Vector6d line_w) {
  const Vector6d line_c = plk_from_pose(line_w, Rwc, twc);
  Vector3d nc = line_c.head<3>();
  const double sql = nc.head<2>().norm();
  nc /= sql;

  const Vector3d p1(obs(0), obs(1), 1.0);
  const Vector3d p2(obs(2), obs(3), 1.0);
  return (std::fabs(nc.dot(p1)) + std::fabs(nc.dot(p2))) / 2.0;
}

void FeatureManager::removeLineOutlier(const Eigen::Vector3d Ps[], const Eigen::Vector3d tic[],
                                       const Eigen::Matrix3d ric[]) {
  eraseIf(linefeature, [&](lineFeaturePerId& it_per_id) {
    if (!solvableLine(it_per_id)) return false;
    if (!endpointsAcceptable(it_per_id)) return true;

    const CameraPose ci = cameraOfSlot(Rs, Ps, tic, ric, it_per_id.start_frame);
    const Vector6d line_w = plk_to_pose(it_per_id.line_plucker, ci.R, ci.t);
    int j = it_per_id.start_frame;
    for (const lineFeaturePerFrame& it_per_frame : it_per_id.linefeature_per_frame) {
      const CameraPose cj = cameraOfSlot(Rs, Ps, tic, ric, j++);
      const double err = reprojection_error(it_per_frame.lineobs, cj.R, cj.t, line_w);
      // Kept only while every error is a number within the bound.
      if (!(err <= kMaxLineReprojectionError)) return true;
    }
    return false;
  });
}

void FeatureManager::removeLineOutlier() {
  eraseIf(linefeature, [](lineFeaturePerId& it_per_id) {
    it_per_id.used_num = it_per_id.linefeature_per_frame.size();
    if (!(it_per_id.used_num >= 2 && it_per_id.is_triangulation)) return false;
    return !endpointsAcceptable(it_per_id);
  });
}

bool FeatureManager::addFeatureCheckParallax(
    int frame_count, const std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>& image) {
  ROS_DEBUG("input feature: %d", (int)image.size());
  ROS_DEBUG("num of feature: %d", getFeatureCount());
  last_track_num = appendObservations(feature, frame_count, image, &FeaturePerId::feature_per_frame);
  return keyframeByParallax(feature, frame_count, last_track_num);
}

bool FeatureManager::addFeatureCheckParallax(
    int frame_count, const std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>& image,
    const std::map<int, std::vector<std::pair<int, Eigen::Vector4d>>>& lines) {
  ROS_DEBUG("input point feature: %d", (int)image.size());
  ROS_DEBUG("input line feature: %d", (int)lines.size());
  ROS_DEBUG("num of feature: %d", getFeatureCount());
  last_track_num = appendObservations(feature, frame_count, image, &FeaturePerId::feature_per_frame);
  appendLines(linefeature, frame_count, lines);
  return keyframeByParallax(feature, frame_count, last_track_num);
}

bool FeatureManager::addFeatureCheckParallax(
    int frame_count,
    const std::map<int, std::vector<std::pair<int, Eigen::Matrix<double, 5, 1>>>>& image,
    const std::map<int, std::vector<std::pair<int, Eigen::Vector4d>>>& lines) {
  ROS_DEBUG("input point feature: %d", (int)image.size());
  ROS_DEBUG("input line feature: %d", (int)lines.size());
  ROS_DEBUG("num of feature: %d", getFeatureCount());
  last_track_num = appendObservations(feature, frame_count, image, &FeaturePerId::feature_per_frame);
  appendLines(linefeature, frame_count, lines);
  return keyframeByParallax(feature, frame_count, last_track_num);
}

bool FeatureManager::addFeatureCheckParallax(
    int frame_count, const std::map<int, std::vector<std::pair<int, Eigen::Vector3d>>>& image,
    const std::map<int, std::vector<std::pair<int, Vector8d>>>& lines) {
  ROS_DEBUG("input point feature: %d", (int)image.size());
  ROS_DEBUG("input line feature: %d", (int)lines.size());
  ROS_DEBUG("num of feature: %d", getFeatureCount());
  last_track_num = appendObservations(feature, frame_count, image, &FeaturePerId::feature_per_frame);
  appendLines(linefeature, frame_count, lines);
  return keyframeByParallax(feature, frame_count, last_track_num);
}

void FeatureManager::debugShow() {
  ROS_DEBUG("debug show");
  for (const FeaturePerId& it : feature) {
    ROS_ASSERT(it.feature_per_frame.size() != 0);
    ROS_ASSERT(it.start_frame >= 0);
    ROS_ASSERT(it.used_num >= 0);

    ROS_DEBUG("%d,%d,%d ", it.feature_id, it.used_num, it.start_frame);
    int sum = 0;
    for (const FeaturePerFrame& j : it.feature_per_frame) {
      ROS_DEBUG("%d,", int(j.is_used));
      sum += j.is_used;
      printf("(%lf,%lf) ", j.point(0), j.point(1));
    }
    // Nothing in the library marks is_used, so this only agrees when the host marks them.
    if (it.used_num != sum)
      ROS_DEBUG("it.used_num == sum does not hold for feature %d: used_num %d, marked %d",
                it.feature_id, it.used_num, sum);
  }
}

std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> FeatureManager::getCorresponding(int frame_count_l,
                                                                                          int frame_count_r) {
  std::vector<std::pair<Vector3d, Vector3d>> corres;
  for (const FeaturePerId& it : feature) {
    if (it.start_frame <= frame_count_l && it.endFrame() >= frame_count_r) {
      const int idx_l = frame_count_l - it.start_frame;
      const int idx_r = frame_count_r - it.start_frame;
      corres.emplace_back(it.feature_per_frame[idx_l].point, it.feature_per_frame[idx_r].point);
    }
  }
  return corres;
}

void FeatureManager::setDepth(const Eigen::VectorXd& x) {
  const int entries = x.size();
  int feature_index = -1;
  for (FeaturePerId& it_per_id : feature) {
    if (!solvablePoint(it_per_id)) continue;
    if (++feature_index >= entries) continue;
    it_per_id.estimated_depth = 1.0 / x(feature_index);
    it_per_id.solve_flag = it_per_id.estimated_depth < 0 ? 2 : 1;
  }
  const int count = feature_index + 1;
  if (count > entries)
    ROS_ERROR("setDepth: %d inverse depths for %d solvable point tracks; the last %d keep their depths",
              entries, count, count - entries);
}

void FeatureManager::removeFailures() {
  eraseIf(feature, [](const FeaturePerId& it) { return it.solve_flag == 2; });
}

void FeatureManager::clearDepth(const Eigen::VectorXd& x) {
  const int entries = x.size();
  int feature_index = -1;
  for (FeaturePerId& it_per_id : feature) {
    if (!solvablePoint(it_per_id)) continue;
    if (++feature_index >= entries) continue;
    it_per_id.estimated_depth = 1.0 / x(feature_index);
  }
  const int count = feature_index + 1;
  if (count > entries)
    ROS_ERROR("clearDepth: %d inverse depths for %d solvable point tracks; the last %d keep their depths",
              entries, count, count - entries);
}

Eigen::VectorXd FeatureManager::getDepthVector() {
  VectorXd dep_vec(getFeatureCount());
  int feature_index = -1;
  for (FeaturePerId& it_per_id : feature) {
    if (!solvablePoint(it_per_id)) continue;
    dep_vec(++feature_index) = 1.0 / it_per_id.estimated_depth;
  }
  return dep_vec;
}

// Linear triangulation in camera i = start_frame. Camera j sees X (homogeneous, in camera i)
// through P_j = [Rᵀ | −Rᵀ · t], (R, t) the pose of camera j in camera i. With the observed ray
// f = (fx, fy, fz), f × (P_j · X) = 0 gives the two independent rows
//   fx · P_j.row(2) − fz · P_j.row(0),   fy · P_j.row(2) − fz · P_j.row(1).
// X is the right singular vector of the stacked rows with the smallest singular value.
void FeatureManager::triangulate(const Eigen::Vector3d Ps[], const Eigen::Vector3d tic[],
                                 const Eigen::Matrix3d ric[]) {
  for (FeaturePerId& it_per_id : feature) {
    if (!solvablePoint(it_per_id)) continue;
    if (it_per_id.estimated_depth > 0) continue;

    const int imu_i = it_per_id.start_frame;
    const CameraPose c0 = cameraOfSlot(Rs, Ps, tic, ric, imu_i);

    MatrixXd svd_A(2 * it_per_id.feature_per_frame.size(), 4);
    int svd_idx = 0;
    int imu_j = imu_i;
    for (const FeaturePerFrame& it_per_frame : it_per_id.feature_per_frame) {
      Eigen::Matrix<double, 3, 4> P;
      if (imu_j == imu_i) {
        P.leftCols<3>().setIdentity();
        P.rightCols<1>().setZero();
      } else {
        const CameraPose c1 = cameraOfSlot(Rs, Ps, tic, ric, imu_j);
        const Vector3d t = c0.R.transpose() * (c1.t - c0.t);
        const Matrix3d R = c0.R.transpose() * c1.R;
        P.leftCols<3>() = R.transpose();
        P.rightCols<1>() = -R.transpose() * t;
      }
      imu_j++;
      const Vector3d f = unitOrSame(it_per_frame.point);
      svd_A.row(svd_idx++) = f[0] * P.row(2) - f[2] * P.row(0);
      svd_A.row(svd_idx++) = f[1] * P.row(2) - f[2] * P.row(1);
    }
    ROS_ASSERT(svd_idx == svd_A.rows());

    const Eigen::Vector4d svd_V =
        Eigen::JacobiSVD<MatrixXd, Eigen::ColPivHouseholderQRPreconditioner>(svd_A, Eigen::ComputeThinV)
            .matrixV()
            .rightCols<1>();
    const double svd_method = svd_V[2] / svd_V[3];
    it_per_id.estimated_depth = svd_method;
    // Too close, behind the camera, or no solution at all (not a number).
    if (!(it_per_id.estimated_depth >= kMinDepth)) it_per_id.estimated_depth = INIT_DEPTH;
  }
}

// Monocular line triangulation in camera i = start_frame. Each observation spans a viewing
// plane through its camera centre and its segment; the line is the intersection of the first
// plane with the most oblique later one (smallest |ni · nj|, so the endpoint order of a segment
// does not matter). Planes within the cosine kMaxLinePlaneCos of each other are too close to
// parallel for a stable intersection; the track is tried again with more observations.
void FeatureManager::triangulateLine(const Eigen::Vector3d Ps[], const Eigen::Vector3d tic[],
                                     const Eigen::Matrix3d ric[]) {
  for (lineFeaturePerId& it_per_id : linefeature) {
    it_per_id.used_num = it_per_id.linefeature_per_frame.size();
    if (!(it_per_id.used_num >= LINE_MIN_OBS && it_per_id.start_frame < WINDOW_SIZE - 2)) continue;
    if (it_per_id.is_triangulation) continue;

    const int imu_i = it_per_id.start_frame;
    const CameraPose c0 = cameraOfSlot(Rs, Ps, tic, ric, imu_i);

    double min_cos_theta = 1.0;
    Vector4d pii = Vector4d::Zero();
    Vector3d ni = Vector3d::Zero();
    Vector3d tij = Vector3d::Zero();
    Matrix3d Rij = Matrix3d::Identity();
    Vector4d obsj = Vector4d::Zero();
    int imu_j = imu_i;
    for (const lineFeaturePerFrame& it_per_frame : it_per_id.linefeature_per_frame) {
      const Vector4d& obs = it_per_frame.lineobs;
      if (imu_j == imu_i) {
        pii = pi_from_ppp(Vector3d(obs(0), obs(1), 1.0), Vector3d(obs(2), obs(3), 1.0), Vector3d::Zero());
        ni = unitOrSame(pii.head<3>());
      } else {
        const CameraPose c1 = cameraOfSlot(Rs, Ps, tic, ric, imu_j);
        const Vector3d t = c0.R.transpose() * (c1.t - c0.t);
        const Matrix3d R = c0.R.transpose() * c1.R;
        const Vector3d p3 = R * Vector3d(obs(0), obs(1), 1.0) + t;
        const Vector3d p4 = R * Vector3d(obs(2), obs(3), 1.0) + t;
        const Vector4d pij = pi_from_ppp(p3, p4, t);
        const Vector3d nj = unitOrSame(pij.head<3>());
        const double cos_theta = std::fabs(ni.dot(nj));
        if (cos_theta < min_cos_theta) {
          min_cos_theta = cos_theta;
          tij = t;
          Rij = R;
          obsj = obs;
        }
      }
      imu_j++;
    }

    if (min_cos_theta > kMaxLinePlaneCos) continue;

    const Vector3d p3 = Rij * Vector3d(obsj(0), obsj(1), 1.0) + tij;
    const Vector3d p4 = Rij * Vector3d(obsj(2), obsj(3), 1.0) + tij;
    const Vector4d pij = pi_from_ppp(p3, p4, tij);
    const Vector6d plk = pipi_plk(pii, pij);
    // A zero-length segment gives a zero plane and so a zero line; such a track waits.
    if (!usableLine(plk)) continue;
    it_per_id.line_plucker = plk;
    it_per_id.is_triangulation = true;

    Vector3d pts_1, pts_2;
    lineEndpoints(plk, it_per_id.linefeature_per_frame[0].lineobs, &pts_1, &pts_2);
    it_per_id.ptw1 = Rs[imu_i] * (ric[0] * pts_1 + tic[0]) + Ps[imu_i];
    it_per_id.ptw2 = Rs[imu_i] * (ric[0] * pts_2 + tic[0]) + Ps[imu_i];
  }
}

// Stereo line triangulation: the viewing planes of the first observation in the two cameras,
// the second at (baseline, 0, 0) in the first camera's frame with the same orientation.
void FeatureManager::triangulateLine(double baseline) {
  for (lineFeaturePerId& it_per_id : linefeature) {
    it_per_id.used_num = it_per_id.linefeature_per_frame.size();
    if (it_per_id.is_triangulation) continue;
    if (it_per_id.used_num < 2) continue;

    const Vector4d& obs = it_per_id.linefeature_per_frame[0].lineobs;
    const Vector4d& obs_R = it_per_id.linefeature_per_frame[0].lineobs_R;
    const Vector4d pii = pi_from_ppp(Vector3d(obs(0), obs(1), 1.0), Vector3d(obs(2), obs(3), 1.0), Vector3d::Zero());
    const Vector4d pij = pi_from_ppp(Vector3d(obs_R(0) + baseline, obs_R(1), 1.0),
                                     Vector3d(obs_R(2) + baseline, obs_R(3), 1.0), Vector3d(baseline, 0, 0));
    const Vector6d plk = pipi_plk(pii, pij);
    // A line parallel to the baseline lies in both planes at once: the planes coincide and the
    // line comes out all zero; it stays untriangulated.
    if (!usableLine(plk)) continue;
    it_per_id.line_plucker = plk;
    it_per_id.is_triangulation = true;
  }
  removeLineOutlier();
}

// Carrying to the new first camera: a point x_m in the leaving camera is x_w = marg_R · x_m +
// marg_P in the world and new_Rᵀ · (x_w − new_P) in the new camera; a Plücker line moves by
// the same rigid map (Rji, tji) = (new_Rᵀ · marg_R, new_Rᵀ · (marg_P − new_P)).
void FeatureManager::removeBackShiftDepth(Eigen::Matrix3d marg_R, Eigen::Vector3d marg_P,
                                          Eigen::Matrix3d new_R, Eigen::Vector3d new_P) {
  printf("removeBackShiftDepth\n");
  for (auto it = feature.begin(); it != feature.end();) {
    if (it->start_frame != 0) {
      it->start_frame--;
      ++it;
      continue;
    }
    const Vector3d uv_i = it->feature_per_frame[0].point;
    it->feature_per_frame.erase(it->feature_per_frame.begin());
    if (it->feature_per_frame.size() < 2) {
      it = feature.erase(it);
      continue;
    }
    const Vector3d pts_i = uv_i * it->estimated_depth;
    const Vector3d w_pts_i = marg_R * pts_i + marg_P;
    const Vector3d pts_j = new_R.transpose() * (w_pts_i - new_P);
    const double dep_j = pts_j(2);
    it->estimated_depth = dep_j > 0 ? dep_j : INIT_DEPTH;
    ++it;
  }

  const Matrix3d Rji = new_R.transpose() * marg_R;
  const Vector3d tji = new_R.transpose() * (marg_P - new_P);
  for (auto it = linefeature.begin(); it != linefeature.end();) {
    if (it->start_frame != 0) {
      it->start_frame--;
      ++it;
      continue;
    }
    it->linefeature_per_frame.erase(it->linefeature_per_frame.begin());
    if (it->linefeature_per_frame.size() < 2) {
      it = linefeature.erase(it);
      continue;
    }
    it->removed_cnt++;
    it->line_plucker = plk_to_pose(it->line_plucker, Rji, tji);
    ++it;
  }
}

void FeatureManager::removeBack() {
  shiftBack(feature, &FeaturePerId::feature_per_frame);
  printf("remove back\n");
  fflush(stdout);
  shiftBack(linefeature, &lineFeaturePerId::linefeature_per_frame);
}

// With frame_count = WINDOW_SIZE every track that reaches slot WINDOW_SIZE − 1 holds it, at
// index WINDOW_SIZE − 1 − start_frame. Any other frame_count can name an index outside the
// track; that call is outside the design and stops at the assertion instead of erasing there.
void FeatureManager::removeFront(int frame_count) {
  for (auto it = feature.begin(); it != feature.end();) {
    if (it->start_frame == frame_count) {
      it->start_frame--;
    } else {
      const int j = WINDOW_SIZE - 1 - it->start_frame;
      if (it->endFrame() < frame_count - 1) {
        ++it;
        continue;
      }
      ROS_ASSERT(0 <= j && j < static_cast<int>(it->feature_per_frame.size()));
      it->feature_per_frame.erase(it->feature_per_frame.begin() + j);
      if (it->feature_per_frame.empty()) {
        it = feature.erase(it);
        continue;
      }
    }
    ++it;
  }

  printf("remove front \n");

  for (auto it = linefeature.begin(); it != linefeature.end();) {
    if (it->start_frame == frame_count) {
      it->start_frame--;
    } else {
      const int j = WINDOW_SIZE - 1 - it->start_frame;
      if (it->endFrame() < frame_count - 1) {
        ++it;
        continue;
      }
      ROS_ASSERT(0 <= j && j < static_cast<int>(it->linefeature_per_frame.size()));
      it->linefeature_per_frame.erase(it->linefeature_per_frame.begin() + j);
      if (it->linefeature_per_frame.empty()) {
        it = linefeature.erase(it);
        continue;
      }
      // The line was expressed in the camera of the observation just erased.
      if (j == 0) it->is_triangulation = false;
    }
    ++it;
  }
}

void FeatureManager::removeOutlier() { ROS_BREAK(); }

void FeatureManager::removeOutlier(std::set<int>& outlierIndex) {
  eraseIf(feature, [&](const FeaturePerId& it) { return outlierIndex.count(it.feature_id) != 0; });
}

double FeatureManager::compensatedParallax2(const FeaturePerId& it_per_id, int frame_count) {
  return parallaxBetween(it_per_id, frame_count);
}
