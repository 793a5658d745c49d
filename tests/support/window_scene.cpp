/*
 * Generates a moving camera and fixed world structure from closed-form poses and turns them into
 * per-frame observations. Projection, visibility tests and random placement all go through those
 * poses. The scene constructor places points, then segments, by rejection sampling; the
 * observation methods project them and add noise. The stream instead creates short-lived tracks as
 * it advances, using the scene's geometry and its noise generator, so noise drawn by one shifts
 * what the other gets. The pose window copies true poses into slots and shifts them.
 */
#include "support/window_scene.h"

#include <algorithm>
#include <cmath>

namespace mirtal_test {
namespace {

// Frames of the first window, through which the fixed structure stays in view.
const int kFirstWindowFrames = WINDOW_SIZE + 1;

Eigen::Matrix3d rotationYpr(double yaw, double pitch, double roll) {
  return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

// Normalising three independent Gaussians gives a direction uniform over the sphere, which three
// uniform coordinates would not.
Eigen::Vector3d randomUnit(std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  Eigen::Vector3d d(n(rng), n(rng), n(rng));
  return d.normalized();
}

}  // namespace

// The camera's rotation and offset must be set before sampling starts, because visible() and
// randomPointInView() use them. Points and segments share structure_rng, so a different num_points
// also changes the segments.
WindowScene::WindowScene(const SceneOptions& opts)
    : options(opts), structure_rng(opts.structure_seed), noise_rng(opts.noise_seed) {
  // Columns: camera x, y, z axes in the body.
  ric << 0, 0, 1,
        -1, 0, 0,
         0, -1, 0;
  tic = Eigen::Vector3d(0.10, -0.03, 0.05);

  const int mid = kFirstWindowFrames / 2;
  auto inFirstWindow = [&](const Eigen::Vector3d& p) {
    for (int f = 0; f < kFirstWindowFrames; ++f)
      if (!visible(p, f)) return false;
    return true;
  };
  while (static_cast<int>(points.size()) < options.num_points) {
    const Eigen::Vector3d p = randomPointInView(structure_rng, mid, 3.0, 9.0, 0.5);
    if (inFirstWindow(p)) points.push_back(p);
  }
  std::uniform_real_distribution<double> length(1.0, 3.0);
  while (static_cast<int>(segments.size()) < options.num_segments) {
    const Eigen::Vector3d a = randomPointInView(structure_rng, mid, 3.0, 9.0, 0.4);
    const Eigen::Vector3d b = a + length(structure_rng) * randomUnit(structure_rng);
    // The view volume tested by visible() is convex, so two visible endpoints put the whole
    // segment in view.
    if (!inFirstWindow(a) || !inFirstWindow(b)) continue;
    // Keep segments that look like segments in every frame (at least ~10 px long).
    bool long_enough = true;
    for (int f = 0; f < kFirstWindowFrames; ++f) {
      const Eigen::Vector4d o = projectSegment({a, b}, f);
      // At a focal length of about 500 px, 0.02 on the normalised plane is 0.02 · 500 = 10 px.
      long_enough = long_enough && (o.head<2>() - o.tail<2>()).norm() > 0.02;
    }
    if (long_enough) segments.push_back({a, b});
  }
}

// Yaw swings between −0.15 and 0.35 rad, pitch within ±0.05 and roll within ±0.04, so the view
// stays roughly along world x.
Eigen::Matrix3d WindowScene::R_w_b(int frame) const {
  const double t = frame * options.frame_dt;
  return rotationYpr(0.1 + 0.25 * std::sin(0.6 * t), 0.05 * std::sin(1.1 * t), 0.04 * std::cos(0.9 * t));
}

Eigen::Vector3d WindowScene::p_w_b(int frame) const {
  const double t = frame * options.frame_dt;
  // With frame_dt 0.1, frame 10 is at t = 1 and gives about (1.0, 0.86, 0.58).
  return Eigen::Vector3d(1.0 * t, 1.2 * std::sin(0.8 * t), 0.6 * std::sin(1.3 * t));
}

Eigen::Matrix3d WindowScene::R_w_c(int frame) const { return R_w_b(frame) * ric; }

Eigen::Vector3d WindowScene::p_w_c(int frame) const { return p_w_b(frame) + R_w_b(frame) * tic; }

Eigen::Vector3d WindowScene::toCamera(const Eigen::Vector3d& p_w, int frame) const {
  // Inverts p_w = R_w_c · p_c + p_w_c; the transpose serves as the inverse because R_w_c is a
  // rotation.
  return R_w_c(frame).transpose() * (p_w - p_w_c(frame));
}

Eigen::Vector3d WindowScene::project(const Eigen::Vector3d& p_w, int frame) const {
  const Eigen::Vector3d p_c = toCamera(p_w, frame);
  return p_c / p_c.z();
}

Eigen::Vector4d WindowScene::projectSegment(const Segment& s, int frame) const {
  const Eigen::Vector3d a = project(s.a, frame);
  const Eigen::Vector3d b = project(s.b, frame);
  return Eigen::Vector4d(a.x(), a.y(), b.x(), b.y());
}

Vector8d WindowScene::projectSegmentStereo(const Segment& s, int frame) const {
  const Eigen::Vector3d shift(options.baseline, 0, 0);
  const Eigen::Vector3d a = toCamera(s.a, frame), b = toCamera(s.b, frame);
  // Both cameras share an orientation, so only x changes: at depth 4 with baseline 0.12 the second
  // view's x is 0.03 smaller.
  const Eigen::Vector3d a_r = a - shift, b_r = b - shift;
  Vector8d o;
  o << a.x() / a.z(), a.y() / a.z(), b.x() / b.z(), b.y() / b.z(),
      a_r.x() / a_r.z(), a_r.y() / a_r.z(), b_r.x() / b_r.z(), b_r.y() / b_r.z();
  return o;
}

Vector6d WindowScene::plucker(const Segment& s) {
  const Eigen::Vector3d d = s.b - s.a;
  Vector6d plk;
  plk << s.a.cross(d), d;
  return plk;
}

Eigen::Vector3d WindowScene::randomPointInView(std::mt19937& rng, int frame, double min_depth,
                                               double max_depth, double half_fov) const {
  std::uniform_real_distribution<double> xy(-half_fov, half_fov);
  std::uniform_real_distribution<double> depth(min_depth, max_depth);
  const double x = xy(rng), y = xy(rng), d = depth(rng);
  // Scaling x and y by the depth makes the projection into this frame give back the drawn x and y.
  return R_w_c(frame) * Eigen::Vector3d(x * d, y * d, d) + p_w_c(frame);
}

bool WindowScene::visible(const Eigen::Vector3d& p_w, int frame) const {
  const Eigen::Vector3d p_c = toCamera(p_w, frame);
  // The depth test comes first, so the divisions are not reached with z at or below zero.
  return p_c.z() >= 1.0 && std::fabs(p_c.x() / p_c.z()) <= 1.2 && std::fabs(p_c.y() / p_c.z()) <= 1.2;
}

double WindowScene::noise() {
  // Exact scenes return before drawing, leaving noise_rng untouched.
  if (options.observation_noise <= 0) return 0.0;
  std::normal_distribution<double> n(0.0, options.observation_noise);
  return n(noise_rng);
}

PointObservations WindowScene::pointObservations(int frame) {
  PointObservations obs;
  for (int id = 0; id < static_cast<int>(points.size()); ++id) {
    Eigen::Vector3d p = project(points[id], frame);
    p.x() += noise();
    p.y() += noise();
    obs[id].emplace_back(0, p);
  }
  return obs;
}

LineObservations WindowScene::lineObservations(int frame) {
  LineObservations obs;
  for (int id = 0; id < static_cast<int>(segments.size()); ++id) {
    Eigen::Vector4d o = projectSegment(segments[id], frame);
    for (int k = 0; k < 4; ++k) o(k) += noise();
    obs[id].emplace_back(0, o);
  }
  return obs;
}

StereoLineObservations WindowScene::stereoLineObservations(int frame) {
  StereoLineObservations obs;
  for (int id = 0; id < static_cast<int>(segments.size()); ++id) {
    Vector8d o = projectSegmentStereo(segments[id], frame);
    for (int k = 0; k < 8; ++k) o(k) += noise();
    obs[id].emplace_back(0, o);
  }
  return obs;
}

FeatureStream::FeatureStream(WindowScene* scene, int points_per_frame, int lines_per_frame,
                             int min_life, int max_life, unsigned seed)
    : scene_(scene),
      points_per_frame_(points_per_frame),
      lines_per_frame_(lines_per_frame),
      min_life_(min_life),
      max_life_(max_life),
      rng_(seed) {}

// Counts consecutive visible frames from the given one, up to a drawn length: if 5 are drawn and
// the view is lost at frame + 3, it returns 3. A candidate out of view in the first frame gives 0.
// Points pass null for b.
int FeatureStream::lifeInView(int frame, const Eigen::Vector3d& a, const Eigen::Vector3d* b) {
  std::uniform_int_distribution<int> life(min_life_, max_life_);
  const int wanted = life(rng_);
  int n = 0;
  while (n < wanted && scene_->visible(a, frame + n) && (!b || scene_->visible(*b, frame + n))) ++n;
  return n;
}

int FeatureStream::next(PointObservations* points, LineObservations* lines) {
  const int f = frame_++;
  // last_frame is inclusive: a track whose last frame is f is still reported in f.
  auto dead = [f](const Alive& a) { return a.last_frame < f; };
  points_alive_.erase(std::remove_if(points_alive_.begin(), points_alive_.end(), dead), points_alive_.end());
  lines_alive_.erase(std::remove_if(lines_alive_.begin(), lines_alive_.end(), dead), lines_alive_.end());

  while (static_cast<int>(points_alive_.size()) < points_per_frame_) {
    const Eigen::Vector3d p = scene_->randomPointInView(rng_, f, 3.0, 15.0, 0.6);
    const int life = lifeInView(f, p, nullptr);
    if (life < 1) continue;
    point_w_[next_point_id_] = p;
    // Born in frame 10 with life 3, a track is last seen in 10 + 3 − 1 = 12 and removed in the
    // call for 13.
    points_alive_.push_back({next_point_id_++, f + life - 1});
  }
  std::uniform_real_distribution<double> length(0.5, 2.5);
  // Line tracks are renewed even when no line output is wanted, so rng_ and the tracks do not
  // depend on the lines argument.
  while (static_cast<int>(lines_alive_.size()) < lines_per_frame_) {
    const Eigen::Vector3d a = scene_->randomPointInView(rng_, f, 3.0, 12.0, 0.5);
    const Eigen::Vector3d b = a + length(rng_) * randomUnit(rng_);
    const int life = lifeInView(f, a, &b);
    if (life < 1) continue;
    segment_w_[next_line_id_] = {a, b};
    lines_alive_.push_back({next_line_id_++, f + life - 1});
  }

  points->clear();
  for (const Alive& a : points_alive_) {
    Eigen::Vector3d p = scene_->project(point_w_[a.id], f);
    p.x() += scene_->noise();
    p.y() += scene_->noise();
    (*points)[a.id].emplace_back(0, p);
  }
  if (lines) {
    lines->clear();
    for (const Alive& a : lines_alive_) {
      Eigen::Vector4d o = scene_->projectSegment(segment_w_[a.id], f);
      for (int k = 0; k < 4; ++k) o(k) += scene_->noise();
      (*lines)[a.id].emplace_back(0, o);
    }
  }
  return f;
}

WindowPoses::WindowPoses(const WindowScene& scene) {
  tic[0] = scene.tic;
  ric[0] = scene.ric;
  for (int k = 0; k <= WINDOW_SIZE; ++k) set(k, k, scene);
}

void WindowPoses::set(int slot, int frame, const WindowScene& scene) {
  frame_of_slot[slot] = frame;
  Ps[slot] = scene.p_w_b(frame);
  Rs[slot] = scene.R_w_b(frame);
}

Eigen::Matrix3d WindowPoses::R_w_c(int slot) const { return Rs[slot] * ric[0]; }

Eigen::Vector3d WindowPoses::p_w_c(int slot) const { return Ps[slot] + Rs[slot] * tic[0]; }

void WindowPoses::slideOld() {
  // Ascending order reads slot k + 1 before it is overwritten. The last slot then duplicates its
  // neighbour until set() gives it a new frame.
  for (int k = 0; k < WINDOW_SIZE; ++k) {
    frame_of_slot[k] = frame_of_slot[k + 1];
    Ps[k] = Ps[k + 1];
    Rs[k] = Rs[k + 1];
  }
}

void WindowPoses::slideSecondNew() {
  frame_of_slot[WINDOW_SIZE - 1] = frame_of_slot[WINDOW_SIZE];
  Ps[WINDOW_SIZE - 1] = Ps[WINDOW_SIZE];
  Rs[WINDOW_SIZE - 1] = Rs[WINDOW_SIZE];
}

}  // namespace mirtal_test
