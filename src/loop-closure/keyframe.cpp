#include "loop-closure/keyframe.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <opencv2/calib3d/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/features2d/features2d.hpp>
#include <ros/console.h>

#include "estimator.h"
#include "loop-closure/BoW/FBrief.h"
#include "parameters.h"
#include "utility/tic_toc.h"

namespace {

// Pixel of the virtual pinhole camera used by the fundamental check: focal length
// FOCAL_LENGTH, principal point (cx, cy); ray (x, y, z) with z ≠ 0.
cv::Point2f virtualPinhole(const Eigen::Vector3d& ray, double cx, double cy) {
  return cv::Point2f(static_cast<float>(FOCAL_LENGTH * ray.x() / ray.z() + cx),
                     static_cast<float>(FOCAL_LENGTH * ray.y() / ray.z() + cy));
}

// KeyFrame::inAera, here so that the search loop inlines it (an exported member is not).
inline bool inWindow(cv::Point2f pt, cv::Point2f center, float area_size, int COL, int ROW) {
  if (center.x < 0 || center.x > COL || center.y < 0 || center.y > ROW) return false;
  return center.x - area_size < pt.x && pt.x < center.x + area_size &&
         center.y - area_size < pt.y && pt.y < center.y + area_size;
}

// Old keypoints for the window search, ordered by columns of kColumnWidth pixels: positions,
// original indices and descriptors (of one length) as flat arrays, the descriptors as rows of
// 64-bit blocks (bit i in block i / 64 at i % 64, the bitsets' layout). A window then spans one
// run of columns, a contiguous range here, and no distance needs a bitset copy or a call.
// Keypoints whose x is not finite lie in no window and are left out.
const float kColumnWidth = 16.f;

struct WindowIndex {
  size_t blocks = 0;
  std::vector<uint64_t> words;
  std::vector<float> x, y;
  std::vector<int> index;          // position in the caller's lists
  std::vector<size_t> first;       // first[c]: where column c starts; first[columns] = size
  float x_min = 0;

  const uint64_t* row(size_t i) const { return words.data() + i * blocks; }
  // Column of a position, clamped to the columns; monotone in x, so every keypoint with
  // x > x_lo lies in a column ≥ column(x_lo), and likewise below x_hi.
  size_t column(float x_pos) const {
    const float c = std::floor((x_pos - x_min) / kColumnWidth);
    if (!(c > 0)) return 0;
    const size_t last = first.size() - 2;
    return c >= static_cast<float>(last) ? last : static_cast<size_t>(c);
  }
};

// False when a descriptor's length is not `bits` or the lists differ in length.
bool buildWindowIndex(const std::vector<boost::dynamic_bitset<>>& descriptors,
                      const std::vector<cv::KeyPoint>& keypoints, size_t bits, WindowIndex& out) {
  if (descriptors.size() != keypoints.size()) return false;
  for (const boost::dynamic_bitset<>& d : descriptors)
    if (d.size() != bits) return false;
  out.blocks = (bits + 63) / 64;
  float x_min = std::numeric_limits<float>::infinity(), x_max = -x_min;
  for (const cv::KeyPoint& k : keypoints) {
    if (!std::isfinite(k.pt.x)) continue;
    x_min = std::min(x_min, k.pt.x);
    x_max = std::max(x_max, k.pt.x);
  }
  out.x_min = x_min;
  // At most 2^16 columns, however far apart the positions lie.
  const float span = x_min <= x_max ? (x_max - x_min) / kColumnWidth : 0.f;
  const size_t columns = span < 65535.f ? static_cast<size_t>(span) + 1 : 65536;
  out.first.assign(columns + 1, 0);
  // Counting sort by column, stable: within a column the original order stays.
  std::vector<size_t> column_of(keypoints.size());
  for (size_t i = 0; i < keypoints.size(); i++) {
    if (!std::isfinite(keypoints[i].pt.x)) continue;
    column_of[i] = out.column(keypoints[i].pt.x);
    out.first[column_of[i] + 1]++;
  }
  for (size_t c = 0; c < columns; c++) out.first[c + 1] += out.first[c];
  const size_t n = out.first[columns];
  out.x.resize(n);
  out.y.resize(n);
  out.index.resize(n);
  out.words.assign(n * out.blocks, 0);
  std::vector<size_t> next(out.first.begin(), out.first.end() - 1);
  for (size_t i = 0; i < keypoints.size(); i++) {
    if (!std::isfinite(keypoints[i].pt.x)) continue;
    const size_t at = next[column_of[i]]++;
    out.x[at] = keypoints[i].pt.x;
    out.y[at] = keypoints[i].pt.y;
    out.index[at] = static_cast<int>(i);
    boost::to_block_range(descriptors[i], out.words.begin() + at * out.blocks);
  }
  return true;
}

// searchInAera on the index: the position in the caller's lists of the old keypoint of least
// Hamming distance to `query` (below 128) inside the open square of half side area_size around
// center, the lowest position on ties; −1 when there is none. Inside the window's columns every
// distance is computed and a keypoint outside the square counts as 128: cheaper than a branch
// per keypoint that goes either way.
inline __attribute__((always_inline)) int bestInWindow(const uint64_t* query, const WindowIndex& old,
                                                       cv::Point2f center, float area_size, int COL, int ROW) {
  if (center.x < 0 || center.x > COL || center.y < 0 || center.y > ROW) return -1;
  const float x_lo = center.x - area_size, x_hi = center.x + area_size;
  const float y_lo = center.y - area_size, y_hi = center.y + area_size;
  int best_dist = 128;
  int best_index = -1;
  const size_t begin = old.first[old.column(x_lo)], end = old.first[old.column(x_hi) + 1];
  for (size_t j = begin; j < end; j++) {
    const bool inside = (x_lo < old.x[j]) & (old.x[j] < x_hi) & (y_lo < old.y[j]) & (old.y[j] < y_hi);
    const uint64_t* b = old.row(j);
    int dis = 0;
    for (size_t k = 0; k < old.blocks; k++) dis += __builtin_popcountll(query[k] ^ b[k]);
    dis = inside ? dis : 128;
    if (dis < best_dist || (dis == best_dist && old.index[j] < best_index)) {
      best_dist = dis;
      best_index = old.index[j];
    }
  }
  return best_index;
}

// The popcnt instruction where the processor has it, which the default build does not assume.
__attribute__((target("popcnt"))) int bestInWindowPopcnt(const uint64_t* query, const WindowIndex& old,
                                                         cv::Point2f center, float area_size, int COL, int ROW) {
  return bestInWindow(query, old, center, area_size, COL, ROW);
}
int bestInWindowGeneric(const uint64_t* query, const WindowIndex& old, cv::Point2f center, float area_size,
                        int COL, int ROW) {
  return bestInWindow(query, old, center, area_size, COL, ROW);
}
const bool kHasPopcnt = __builtin_cpu_supports("popcnt");

// Keeps the matches whose status is non-zero: in the old keyframe's pixels (and their
// normalised coordinates, when given) and in kf's matched pixels, track ids and world points.
void keepMatches(const std::vector<uchar>& status, std::vector<cv::Point2f>& measurements_old,
                 std::vector<cv::Point2f>* measurements_old_norm, KeyFrame& kf) {
  reduceVector(measurements_old, status);
  if (measurements_old_norm) reduceVector(*measurements_old_norm, status);
  reduceVector(kf.measurements_matched, status);
  reduceVector(kf.features_id_matched, status);
  reduceVector(kf.point_clouds_matched, status);
}

}  // namespace

BriefExtractor::BriefExtractor(const std::string& pattern_file)
    : m_brief(256, 48, BoWVision::BRIEF::RANDOM_CLOSE) {
  // The pattern file is outside input: its tests replace the random ones only when the four
  // sequences are present, non-empty and equally long.
  cv::FileStorage fs;
  std::vector<int> x1, x2, y1, y2;
  try {
    fs.open(pattern_file, cv::FileStorage::READ);
  } catch (const cv::Exception&) {
    throw std::string("Invalid pattern file ") + pattern_file;
  }
  if (!fs.isOpened()) throw std::string("Could not open file ") + pattern_file;
  try {
    fs["x1"] >> x1;
    fs["x2"] >> x2;
    fs["y1"] >> y1;
    fs["y2"] >> y2;
  } catch (const cv::Exception&) {
    throw std::string("Invalid pattern file ") + pattern_file;
  }
  if (x1.empty() || x2.size() != x1.size() || y1.size() != x1.size() || y2.size() != x1.size())
    throw std::string("Invalid pattern file ") + pattern_file;
  m_brief.importPairs(x1, y1, x2, y2);
}

void BriefExtractor::operator()(const cv::Mat& im, std::vector<cv::Point2f> window_pts,
                                std::vector<cv::KeyPoint>& keys,
                                std::vector<BoWVision::BRIEF::bitset>& descriptors) const {
  const int fast_th = 20;
  cv::FAST(im, keys, fast_th, true);
  for (const cv::Point2f& pt : window_pts) {
    cv::KeyPoint key;  // size 0, angle −1, response 0, octave 0, class id −1
    key.pt = pt;
    keys.push_back(key);
  }
  m_brief.compute(im, keys, descriptors, true);
}

bool inBorder(const cv::Point2f& pt, int COL, int ROW) {
  const int BORDER_SIZE = 1;
  const int img_x = cvRound(pt.x);
  const int img_y = cvRound(pt.y);
  return BORDER_SIZE <= img_x && img_x < COL - BORDER_SIZE && BORDER_SIZE <= img_y &&
         img_y < ROW - BORDER_SIZE;
}

KeyFrame::KeyFrame(double _header, Eigen::Vector3d _vio_T_w_i, Eigen::Matrix3d _vio_R_w_i,
                   Eigen::Vector3d _cur_T_w_i, Eigen::Matrix3d _cur_R_w_i, cv::Mat& _image,
                   const char* _brief_pattern_file)
    : header{_header},
      global_index{-1},
      image{_image},
      qic{Eigen::Matrix3d::Identity()},
      tic{Eigen::Vector3d::Zero()},
      COL{_image.cols},
      ROW{_image.rows},
      use_retrive{false},
      has_loop{false},
      loop_index{-1},
      update_loop_info{false},
      is_looped{false},
      resample_index{-1},
      BRIEF_PATTERN_FILE{_brief_pattern_file},
      T_w_i{_cur_T_w_i},
      R_w_i{_cur_R_w_i},
      vio_T_w_i{_vio_T_w_i},
      vio_R_w_i{_vio_R_w_i},
      loop_info{Eigen::Matrix<double, 8, 1>::Zero()} {}

void KeyFrame::setExtrinsic(Eigen::Vector3d T, Eigen::Matrix3d R) {
  tic = T;
  qic = R;
}

void KeyFrame::buildKeyFrameFeatures(Estimator& estimator,
                                     const camera_model::CameraPtr& m_camera) {
  ROS_ASSERT(m_camera);
  const int slot = WINDOW_SIZE - 2;
  for (auto& it_per_id : estimator.f_manager.feature) {
    it_per_id.used_num = static_cast<int>(it_per_id.feature_per_frame.size());
    if (!(it_per_id.start_frame <= slot && it_per_id.start_frame + it_per_id.used_num > slot))
      continue;

    const Eigen::Vector3d point = it_per_id.feature_per_frame[slot - it_per_id.start_frame].point;
    Eigen::Vector2d pixel;
    m_camera->projectPointToPixel(point, pixel);
    measurements.push_back(cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y())));
    pts_normalize.push_back(cv::Point2f(static_cast<float>(point.x() / point.z()),
                                        static_cast<float>(point.y() / point.z())));
    features_id.push_back(it_per_id.feature_id);

    // World position from the track's first frame and depth, not from slot 8.
    const Eigen::Vector3d pts_i = it_per_id.feature_per_frame[0].point * it_per_id.estimated_depth;
    const int imu_i = it_per_id.start_frame;
    const Eigen::Vector3d w_pts_i =
        estimator.Rs[imu_i] * (qic * pts_i + tic) + estimator.Ps[imu_i];
    point_clouds.push_back(w_pts_i);
  }
}

void KeyFrame::extractBrief(cv::Mat& image) {
  ROS_ASSERT(BRIEF_PATTERN_FILE != nullptr);
  BriefExtractor extractor(BRIEF_PATTERN_FILE);
  extractor(image, measurements, keypoints, descriptors);
  const int start = static_cast<int>(keypoints.size()) - static_cast<int>(measurements.size());
  for (int i = start; i < static_cast<int>(keypoints.size()); i++) {
    window_keypoints.push_back(keypoints[i]);
    window_descriptors.push_back(descriptors[i]);
  }
}

bool KeyFrame::inAera(cv::Point2f pt, cv::Point2f center, float area_size) const {
  return inWindow(pt, center, area_size, COL, ROW);
}

int KeyFrame::HammingDis(const boost::dynamic_bitset<>& a,
                         const boost::dynamic_bitset<>& b) const {
  ROS_ASSERT(a.size() == b.size());
  // Block-wise count in place: a ^ b would build a temporary bitset on the heap per call.
  return static_cast<int>(BoW::FBrief::distance(a, b));
}

bool KeyFrame::searchInAera(cv::Point2f center_cur, float area_size,
                            const boost::dynamic_bitset<> window_descriptor,
                            const std::vector<boost::dynamic_bitset<>>& descriptors_old,
                            const std::vector<cv::KeyPoint>& keypoints_old,
                            cv::Point2f& best_match) {
  int bestDist = 128;
  int bestIndex = -1;
  for (int i = 0; i < static_cast<int>(descriptors_old.size()); i++) {
    if (!inAera(keypoints_old[i].pt, center_cur, area_size)) continue;
    const int dis = HammingDis(window_descriptor, descriptors_old[i]);
    if (dis < bestDist) {
      bestDist = dis;
      bestIndex = i;
    }
  }
  if (bestIndex == -1) return false;
  best_match = keypoints_old[bestIndex].pt;
  return true;
}

void KeyFrame::searchByDes(std::vector<cv::Point2f>& measurements_old,
                           std::vector<cv::Point2f>& /*measurements_old_norm*/,
                           const std::vector<boost::dynamic_bitset<>>& descriptors_old,
                           const std::vector<cv::KeyPoint>& keypoints_old,
                           const camera_model::CameraPtr& /*m_camera*/) {
  // With descriptors of one length (the pattern file's) the search runs on an index of the old
  // keypoints and gives what searchInAera gives; otherwise searchInAera itself runs (and
  // asserts equal lengths where it compares).
  const size_t bits = window_descriptors.empty() ? 0 : window_descriptors[0].size();
  WindowIndex old_index;
  std::vector<uint64_t> query_blocks;
  const bool flat = buildWindowIndex(descriptors_old, keypoints_old, bits, old_index);
  const float area_size = 200;
  std::vector<uchar> status;
  for (size_t i = 0; i < window_descriptors.size(); i++) {
    cv::Point2f pt(0.f, 0.f);
    bool found = false;
    if (flat && window_descriptors[i].size() == bits) {
      query_blocks.clear();
      boost::to_block_range(window_descriptors[i], std::back_inserter(query_blocks));
      const int best = kHasPopcnt ? bestInWindowPopcnt(query_blocks.data(), old_index, measurements[i], area_size, COL, ROW)
                                  : bestInWindowGeneric(query_blocks.data(), old_index, measurements[i], area_size, COL, ROW);
      found = best != -1;
      if (found) pt = keypoints_old[best].pt;
    } else {
      found = searchInAera(measurements[i], area_size, window_descriptors[i], descriptors_old, keypoints_old, pt);
    }
    status.push_back(found ? 1 : 0);
    measurements_old.push_back(pt);
  }
  measurements_matched = measurements;
  features_id_matched = features_id;
  point_clouds_matched = point_clouds;

  keepMatches(status, measurements_old, nullptr, *this);
}

void KeyFrame::FundmantalMatrixRANSAC(std::vector<cv::Point2f>& measurements_old,
                                      std::vector<cv::Point2f>& measurements_old_norm,
                                      const camera_model::CameraPtr& m_camera) {
  if (measurements_old.size() < 8) return;
  ROS_ASSERT(m_camera);

  measurements_old_norm.clear();
  const double cx = COL / 2.0;
  const double cy = ROW / 2.0;
  std::vector<cv::Point2f> un_measurements(measurements_matched.size());
  std::vector<cv::Point2f> un_measurements_old(measurements_old.size());
  for (size_t i = 0; i < measurements_matched.size(); i++) {
    Eigen::Vector3d tmp_p;
    m_camera->liftPixelToRay(Eigen::Vector2d(measurements_matched[i].x, measurements_matched[i].y), tmp_p);
    un_measurements[i] = virtualPinhole(tmp_p, cx, cy);

    m_camera->liftPixelToRay(Eigen::Vector2d(measurements_old[i].x, measurements_old[i].y), tmp_p);
    measurements_old_norm.push_back(cv::Point2f(static_cast<float>(tmp_p.x() / tmp_p.z()),
                                                static_cast<float>(tmp_p.y() / tmp_p.z())));
    un_measurements_old[i] = virtualPinhole(tmp_p, cx, cy);
  }

  std::vector<uchar> status;
  const cv::Mat F = cv::findFundamentalMat(un_measurements, un_measurements_old, cv::FM_RANSAC,
                                           5.0, 0.99, status);
  // No model found: the mask carries no verdict, so no match survives.
  if (F.empty() || status.size() != measurements_old.size())
    status.assign(measurements_old.size(), 0);

  keepMatches(status, measurements_old, &measurements_old_norm, *this);
}

void KeyFrame::PnPRANSAC(std::vector<cv::Point2f>& measurements_old,
                         std::vector<cv::Point2f>& measurements_old_norm,
                         Eigen::Vector3d& PnP_T_old, Eigen::Matrix3d& PnP_R_old) {
  Eigen::Vector3d T_w_i_vio;
  Eigen::Matrix3d R_w_i_vio;
  getOriginPose(T_w_i_vio, R_w_i_vio);

  // Initial guess: world-to-camera pose of this keyframe's camera.
  const Eigen::Matrix3d R_w_c = R_w_i_vio * qic;
  const Eigen::Vector3d T_w_c = R_w_i_vio * tic + T_w_i_vio;
  const Eigen::Matrix3d R_inital = R_w_c.inverse();
  const Eigen::Vector3d P_inital = -(R_inital * T_w_c);
  cv::Mat r, rvec, t, D, tmp_r;
  cv::eigen2cv(R_inital, tmp_r);
  cv::Rodrigues(tmp_r, rvec);
  cv::eigen2cv(P_inital, t);

  std::vector<cv::Point3f> pts_3_vector;
  for (const Eigen::Vector3d& p : point_clouds_matched)
    pts_3_vector.push_back(cv::Point3f(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                       static_cast<float>(p.z())));
  const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);

  std::vector<int> inliers;
  TicToc t_pnp_ransac;
  cv::solvePnPRansac(pts_3_vector, measurements_old_norm, K, D, rvec, t, true, 100,
                     static_cast<float>(10.0 / FOCAL_LENGTH), 0.99, inliers,
                     cv::SOLVEPNP_ITERATIVE);
  ROS_DEBUG("t_pnp_ransac %f ms", t_pnp_ransac.toc());

  std::vector<uchar> status(measurements_old_norm.size(), 0);
  for (int n : inliers)
    if (0 <= n && n < static_cast<int>(status.size())) status[n] = 1;

  // A world point X lies at R_pnp · X + T_pnp in the old camera.
  cv::Rodrigues(rvec, r);
  Eigen::Matrix3d R_pnp;
  cv::cv2eigen(r, R_pnp);
  Eigen::Vector3d T_pnp;
  cv::cv2eigen(t, T_pnp);
  const Eigen::Matrix3d R_w_c_old = R_pnp.transpose();
  const Eigen::Vector3d T_w_c_old = -(R_w_c_old * T_pnp);
  PnP_R_old = R_w_c_old * qic.transpose();
  PnP_T_old = T_w_c_old - PnP_R_old * tic;

  keepMatches(status, measurements_old, &measurements_old_norm, *this);
}

bool KeyFrame::findConnectionWithOldFrame(const KeyFrame* old_kf,
                                          std::vector<cv::Point2f>& measurements_old,
                                          std::vector<cv::Point2f>& measurements_old_norm,
                                          Eigen::Vector3d& PnP_T_old, Eigen::Matrix3d& PnP_R_old,
                                          const camera_model::CameraPtr& m_camera) {
  TicToc t_match;
  // Every stage keeps these lists parallel to the _matched ones, so they start empty.
  measurements_old.clear();
  measurements_old_norm.clear();
  searchByDes(measurements_old, measurements_old_norm, old_kf->descriptors, old_kf->keypoints,
              m_camera);
  FundmantalMatrixRANSAC(measurements_old, measurements_old_norm, m_camera);
  if (static_cast<int>(measurements_old_norm.size()) > MIN_LOOP_NUM)
    PnPRANSAC(measurements_old, measurements_old_norm, PnP_T_old, PnP_R_old);
  ROS_DEBUG("loop final use num %d %lf---------------", static_cast<int>(measurements_old.size()),
            t_match.toc());
  return true;
}

void KeyFrame::updatePose(const Eigen::Vector3d& _T_w_i, const Eigen::Matrix3d& _R_w_i) {
  std::lock_guard<std::mutex> lock(mMutexPose);
  T_w_i = _T_w_i;
  R_w_i = _R_w_i;
}

void KeyFrame::updateOriginPose(const Eigen::Vector3d& _T_w_i, const Eigen::Matrix3d& _R_w_i) {
  std::lock_guard<std::mutex> lock(mMutexPose);
  vio_T_w_i = _T_w_i;
  vio_R_w_i = _R_w_i;
}

void KeyFrame::getPose(Eigen::Vector3d& _T_w_i, Eigen::Matrix3d& _R_w_i) {
  std::lock_guard<std::mutex> lock(mMutexPose);
  _T_w_i = T_w_i;
  _R_w_i = R_w_i;
}

void KeyFrame::getOriginPose(Eigen::Vector3d& _T_w_i, Eigen::Matrix3d& _R_w_i) {
  std::lock_guard<std::mutex> lock(mMutexPose);
  _T_w_i = vio_T_w_i;
  _R_w_i = vio_R_w_i;
}

void KeyFrame::updateLoopConnection(Eigen::Vector3d relative_t, Eigen::Quaterniond relative_q,
                                    double relative_yaw) {
  {
    std::lock_guard<std::mutex> lock(mLoopInfo);
    loop_info << relative_t.x(), relative_t.y(), relative_t.z(), relative_q.w(), relative_q.x(),
        relative_q.y(), relative_q.z(), relative_yaw;
  }
  // Raised only after loop_info is complete (sequentially consistent stores).
  has_loop = true;
  update_loop_info = true;
}

Eigen::Vector3d KeyFrame::getLoopRelativeT() {
  ROS_ASSERT(update_loop_info == 1);
  std::lock_guard<std::mutex> lock(mLoopInfo);
  return Eigen::Vector3d(loop_info(0), loop_info(1), loop_info(2));
}

double KeyFrame::getLoopRelativeYaw() {
  ROS_ASSERT(update_loop_info == 1);
  std::lock_guard<std::mutex> lock(mLoopInfo);
  return loop_info(7);
}

void KeyFrame::detectLoop(int index) {
  loop_index = index;
  has_loop = true;
}

void KeyFrame::removeLoop() {
  has_loop = false;
  update_loop_info = false;
}
