/*
 * Finds which landmarks and segments of a scene are visible from one fixed camera pose. Scene
 * geometry is moved into the camera frame and filtered by range, viewing angle and projection;
 * project() is the common test for points and for places along a segment. Segments are also
 * clipped to their visible part before their length and range are judged. Results follow scene
 * order and carry the scene index, by which a caller can recognise the same feature in another
 * view.
 */
#include "sim/view.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// The samples lie 1/63 of the depth-clipped segment apart; a visible stretch that falls between
// two of them is not found.
const int LINE_SAMPLES = 64;
// Each step halves the bracket, so 40 steps shrink it by about 10¹².
const int BISECTIONS = 40;

}  // namespace

CameraView::CameraView(const camera_model::Camera& camera, const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c,
                       const ViewLimits& limits)
    : camera_(camera),
      R_w_c_(R_w_c),
      R_c_w_(R_w_c.transpose()),
      p_w_c_(p_w_c),
      limits_(limits),
      cos_max_angle_(std::cos(limits.max_view_angle * 3.141592653589793 / 180.0)),
      width_(camera.imageWidth()),
      height_(camera.imageHeight()) {}

bool CameraView::inImage(const Eigen::Vector2d& uv) const {
  const double b = limits_.border;
  // Pixel centres are whole numbers, the last being width − 1: a width of 640 and a border of 10
  // accept 10 to 629.
  return uv.x() >= b && uv.y() >= b && uv.x() <= width_ - 1 - b && uv.y() <= height_ - 1 - b;
}

bool CameraView::project(const Eigen::Vector3d& p_c, Eigen::Vector2d* uv) const {
  // Tested before projecting, so points behind the camera never reach the camera model; the
  // negated form also refuses NaN.
  if (!(p_c.z() >= limits_.min_depth)) return false;
  camera_.projectPointToPixel(p_c, *uv);
  if (!inImage(*uv)) return false;
  Eigen::Vector3d ray;
  // A distortion model can fold a direction far off the axis back into the image. Lifting the
  // pixel again then gives another direction, and the point is refused. The tolerance grows with
  // the distance from the axis.
  camera_.liftPixelToRay(*uv, ray);
  const Eigen::Vector2d m(p_c.x() / p_c.z(), p_c.y() / p_c.z());
  return (Eigen::Vector2d(ray.x() / ray.z(), ray.y() / ray.z()) - m).norm() <= 1e-6 * (1.0 + m.norm());
}

bool CameraView::facing(const Eigen::Vector3d& p_w, const Eigen::Vector3d& normal) const {
  const Eigen::Vector3d to_camera = p_w_c_ - p_w;
  const double range = to_camera.norm();
  // Compares cosines without dividing by the range, and takes the normal to have unit length. A
  // camera exactly at the point counts as not facing.
  return range > 0 && to_camera.dot(normal) >= cos_max_angle_ * range;
}

std::vector<PointView> CameraView::visiblePoints(const Scene& scene) const {
  std::vector<PointView> out;
  for (size_t i = 0; i < scene.points.size(); ++i) {
    const Landmark& l = scene.points[i];
    const Eigen::Vector3d p_c = toCamera(l.p_w);
    const double range = p_c.norm();
    // Range is the straight distance to the camera centre, unlike min_depth, which limits z alone.
    if (range < limits_.min_range || range > limits_.max_range) continue;
    if (!facing(l.p_w, scene.surfaces[l.surface].normal)) continue;
    PointView v;
    if (!project(p_c, &v.uv)) continue;
    v.landmark = static_cast<int>(i);
    v.p_c = p_c;
    out.push_back(v);
  }
  return out;
}

bool CameraView::clipSegment(const Segment& segment, LineView* view) const {
  // Places on the segment are written A + λ D in the camera frame, with λ = 0 at segment.a and λ =
  // 1 at segment.b.
  const Eigen::Vector3d A = toCamera(segment.a), D = toCamera(segment.b) - A;
  // Depth clip: A.z + λ D.z ≥ min_depth on λ ∈ [lo, hi] ⊂ [0, 1].
  double lo = 0.0, hi = 1.0;
  const double z0 = A.z() - limits_.min_depth;
  if (std::abs(D.z()) < 1e-15) {
    if (z0 < 0) return false;
  } else {
    // The λ at which the depth equals min_depth. With A.z = −1, D.z = 4 and min_depth 1, l = 2 / 4
    // = 0.5, so only the second half remains.
    const double l = -z0 / D.z();
    if (D.z() > 0) lo = std::max(lo, l);
    else hi = std::min(hi, l);
  }
  if (!(lo < hi)) return false;

  Eigen::Vector2d uv;
  auto inside = [&](double lambda) { return project(A + lambda * D, &uv); };
  bool in[LINE_SAMPLES];
  double lambda[LINE_SAMPLES];
  for (int k = 0; k < LINE_SAMPLES; ++k) {
    lambda[k] = lo + (hi - lo) * k / (LINE_SAMPLES - 1);
    in[k] = inside(lambda[k]);
  }
  // A segment can leave the image and return. Only the run with the most samples is kept, the
  // first one on a tie.
  int best_start = -1, best_len = 0;
  for (int k = 0; k < LINE_SAMPLES;) {
    if (!in[k]) {
      ++k;
      continue;
    }
    int e = k;
    while (e + 1 < LINE_SAMPLES && in[e + 1]) ++e;
    if (e - k + 1 > best_len) {
      best_len = e - k + 1;
      best_start = k;
    }
    k = e + 1;
  }
  if (best_start < 0) return false;
  const int best_end = best_start + best_len - 1;
  // Ends: bisection between the last sample inside and the first one outside.
  auto refine = [&](double in_lambda, double out_lambda) {
    for (int i = 0; i < BISECTIONS; ++i) {
      const double mid = 0.5 * (in_lambda + out_lambda);
      if (inside(mid)) in_lambda = mid;
      else out_lambda = mid;
    }
    // in_lambda has passed the projection test throughout, so returning it, not the midpoint,
    // keeps the end visible.
    return in_lambda;
  };
  const double l_start = best_start > 0 ? refine(lambda[best_start], lambda[best_start - 1]) : lambda[best_start];
  const double l_end = best_end < LINE_SAMPLES - 1 ? refine(lambda[best_end], lambda[best_end + 1]) : lambda[best_end];
  if (!(l_end > l_start)) return false;

  LineView v;
  v.a_c = A + l_start * D;
  v.b_c = A + l_end * D;
  // Fills in the end pixels, since the tests above wrote to a scratch variable. *view is assigned
  // only after this succeeds.
  if (!project(v.a_c, &v.uv_a) || !project(v.b_c, &v.uv_b)) return false;
  v.length = (v.uv_a - v.uv_b).norm();
  *view = v;
  return true;
}

std::vector<LineView> CameraView::visibleLines(const Scene& scene) const {
  std::vector<LineView> out;
  for (size_t i = 0; i < scene.segments.size(); ++i) {
    const Segment& s = scene.segments[i];
    LineView v;
    if (!clipSegment(s, &v)) continue;
    if (v.length < limits_.min_line_length) continue;
    // Range: distance from the camera centre to the clipped segment.
    const Eigen::Vector3d d = v.b_c - v.a_c;
    // The camera centre is the origin here, so this is the closest place on the segment: a_c =
    // (−1, 0, 2) and d = (2, 0, 0) give λ = 2 / 4 = 0.5 and a range of 2.
    const double lambda = std::clamp(-v.a_c.dot(d) / d.squaredNorm(), 0.0, 1.0);
    const double range = (v.a_c + lambda * d).norm();
    if (range < limits_.min_range || range > limits_.max_range) continue;
    // Back to world coordinates, because facing() compares with the world normal.
    const Eigen::Vector3d mid_w = R_w_c_ * (0.5 * (v.a_c + v.b_c)) + p_w_c_;
    if (!facing(mid_w, s.normal)) continue;
    v.segment = static_cast<int>(i);
    out.push_back(v);
  }
  return out;
}

}  // namespace sim
