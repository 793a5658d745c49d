/*
 * Builds a whole simulated sequence inside the constructor: the options are checked, then the
 * scene, the IMU samples and finally the frames are made, each step using what came before. The
 * frame loop carries feature ids from one frame to the next in two maps, and draws pixel noise and
 * tracker choices from separate generators, so the order of the draws is part of the result. The
 * const methods afterwards read the stored data or evaluate the trajectory again; only the
 * renderer is created later, on first use.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "sim/random.h"

namespace sim {

namespace {

// The comparisons are negated so that NaN is refused too: NaN >= 0 is false, and its negation
// throws. A duration of 0 is accepted and gives the single frame at t = 0.
void validate(const Options& o) {
  auto bad = [](const std::string& what) { throw std::invalid_argument("simulator options: " + what); };
  if (!(o.duration >= 0) || !std::isfinite(o.duration)) bad("duration " + std::to_string(o.duration) + " is negative");
  if (!(o.imu_rate > 0) || !std::isfinite(o.imu_rate)) bad("imu_rate " + std::to_string(o.imu_rate) + " is not positive");
  if (!(o.frame_rate > 0) || !std::isfinite(o.frame_rate))
    bad("frame_rate " + std::to_string(o.frame_rate) + " is not positive");
  if (!(o.pixel_noise >= 0) || !std::isfinite(o.pixel_noise))
    bad("pixel_noise " + std::to_string(o.pixel_noise) + " is negative");
  if (o.max_points < 0) bad("max_points " + std::to_string(o.max_points) + " is negative");
  if (o.max_lines < 0) bad("max_lines " + std::to_string(o.max_lines) + " is negative");
  if (!(o.min_point_distance >= 0)) bad("min_point_distance is negative");
  // An empty span (end equal to start) passes; being half-open, it contains no time and drops no
  // frame.
  if (o.dropout && !(o.dropout->end >= o.dropout->start)) bad("dropout ends before it starts");
}

// Points kept so far, bucketed by cells of the minimum distance, for the spread test.
class SpreadGrid {
 public:
  // A cell is at least as wide as the minimum distance, so a point that is too close can only lie
  // in the same or an adjoining cell. The floor of 1 pixel keeps a distance of 0 from dividing by
  // zero. For a width of 640 and a distance of 25, 640 / 25 = 25.6 gives 26 columns.
  SpreadGrid(int width, int height, double min_distance)
      : cell_(std::max(1.0, min_distance)),
        cols_(static_cast<int>(width / cell_) + 1),
        rows_(static_cast<int>(height / cell_) + 1),
        min_d2_(min_distance * min_distance),
        cells_(static_cast<size_t>(cols_) * rows_) {}

  void add(const Eigen::Vector2d& uv) { cells_[index(cellOf(uv.x(), cols_), cellOf(uv.y(), rows_))].push_back(uv); }

  // Looks through the 3 × 3 block of cells around uv. The test is strict: a point exactly at the
  // minimum distance is free, and with a distance of 0 nothing is ever refused.
  bool isFree(const Eigen::Vector2d& uv) const {
    const int cx = cellOf(uv.x(), cols_), cy = cellOf(uv.y(), rows_);
    for (int y = std::max(0, cy - 1); y <= std::min(rows_ - 1, cy + 1); ++y)
      for (int x = std::max(0, cx - 1); x <= std::min(cols_ - 1, cx + 1); ++x)
        for (const Eigen::Vector2d& p : cells_[index(x, y)])
          if ((p - uv).squaredNorm() < min_d2_) return false;
    return true;
  }

 private:
  // Clamping puts a coordinate beyond the image into the border cell, so the index stays within
  // cells_.
  int cellOf(double v, int n) const { return std::clamp(static_cast<int>(std::floor(v / cell_)), 0, n - 1); }
  size_t index(int x, int y) const { return static_cast<size_t>(y) * cols_ + x; }

  // Members are initialised in declaration order: cell_ must precede cols_ and rows_, and these
  // must precede cells_, which is sized from them.
  double cell_;
  int cols_, rows_;
  double min_d2_;
  std::vector<std::vector<Eigen::Vector2d>> cells_;
};

// Noisy pixel lifted to the normalised plane.
Eigen::Vector2d liftNoisy(const camera_model::Camera& camera, const Eigen::Vector2d& uv) {
  Eigen::Vector3d ray;
  camera.liftPixelToRay(uv, ray);
  return Eigen::Vector2d(ray.x() / ray.z(), ray.y() / ray.z());
}

}  // namespace

Simulator::Simulator(const std::string& settings_path, const Options& options)
    : Simulator(Settings::load(settings_path), options) {}

Simulator::Simulator(const Settings& settings, const Options& options) : settings_(settings), options_(options) {
  // Must come first, because the rates are used as divisors and the duration sets the number of
  // frames.
  validate(options_);
  if (!settings_.camera) throw std::invalid_argument("simulator settings hold no camera");
  scene_ = makeScene(options_.scene, options_.scene_seed);
  ImuOptions imu;
  imu.rate = options_.imu_rate;
  imu.duration = options_.duration;
  imu.g_norm = settings_.g_norm;
  imu.noise = options_.imu_noise;
  imu.values = {settings_.acc_n, settings_.gyr_n, settings_.acc_w, settings_.gyr_w};
  imu.ba0 = options_.acc_bias;
  imu.bg0 = options_.gyr_bias;
  imu.seed = options_.seed;
  imu_ = simulateImu(trajectory_, imu);
  // Needs scene_ and imu_ filled: the frames take their landmarks from the one and their biases
  // from the other.
  simulateFrames();
}

void Simulator::simulateFrames() {
  const Options& o = options_;
  const camera_model::Camera& camera = *settings_.camera;
  // The 1e-9 rescues products that round to just below a whole number: 0.29 s at 100 Hz gives
  // 28.999999999999996, which must count as 29. Frame n itself is included, so 30 s at 20 Hz makes
  // 601 frames.
  const long n = static_cast<long>(std::floor(o.duration * o.frame_rate + 1e-9));
  // With separate generators, leaving out the lines does not shift the noise or the choices of the
  // points.
  Gaussian point_noise(o.seed, RandomSource::POINT_PIXEL_NOISE);
  Gaussian line_noise(o.seed, RandomSource::LINE_PIXEL_NOISE);
  std::mt19937_64 tracker = makeRng(o.seed, RandomSource::TRACKER);
  std::map<int, int> active_points, active_lines;  // landmark or segment → feature id
  int next_point_id = 0, next_line_id = 0;

  frames_.reserve(n + 1);
  for (long k = 0; k <= n; ++k) {
    Frame f;
    f.index = static_cast<int>(k);
    // Computed from the index rather than summed up, so rounding errors do not accumulate.
    f.t = k / o.frame_rate;
    const TrajectoryState s = trajectory_.state(f.t);
    f.R_w_b = s.R_w_b;
    f.p_w_b = s.p_w_b;
    f.v_w_b = s.v_w_b;
    f.R_w_c = s.R_w_b * settings_.R_b_c;
    f.p_w_c = s.p_w_b + s.R_w_b * settings_.p_b_c;
    if (!imu_.empty()) {
      // Index of the latest sample at or before the frame, for samples evenly spaced from t = 0: t
      // = 0.05 s at 200 Hz gives sample 10. The clamp holds a late frame at the last sample.
      const long i = std::clamp<long>(static_cast<long>(std::floor(f.t * o.imu_rate + 1e-9)), 0, imu_.size() - 1);
      f.ba = imu_[i].ba;
      f.bg = imu_[i].bg;
    }
    // The frame is still stored with its pose and biases, so positions in frames_ keep matching
    // Frame::index. Clearing the maps ends the tracks; the id counters run on, so no old id is
    // given out again.
    if (o.dropout && o.dropout->contains(f.t)) {
      active_points.clear();
      active_lines.clear();
      frames_.push_back(std::move(f));
      continue;
    }
    const CameraView view(camera, f.R_w_c, f.p_w_c, o.limits);

    // Points: continuing tracks, then new ones spread over the image.
    const std::vector<PointView> points = view.visiblePoints(scene_);
    // Holds pointers into `points`, which must therefore stay unchanged until the observations are
    // written.
    std::map<int, const PointView*> point_by_id;
    std::map<int, int> kept_points;
    SpreadGrid grid(camera.imageWidth(), camera.imageHeight(), o.min_point_distance);
    std::vector<const PointView*> candidates;
    // Continuing tracks enter the grid before any candidate is tested, so new points keep their
    // distance from them. The tracks themselves are not tested against each other and may drift
    // closer together.
    for (const PointView& v : points) {
      const auto it = active_points.find(v.landmark);
      if (it != active_points.end()) {
        kept_points[v.landmark] = it->second;
        point_by_id[it->second] = &v;
        grid.add(v.uv);
      } else {
        candidates.push_back(&v);
      }
    }
    std::shuffle(candidates.begin(), candidates.end(), tracker);
    for (const PointView* v : candidates) {
      // Only new points are checked against the budget; continuing tracks cannot exceed it, as
      // they are a subset of the previous frame's.
      if (static_cast<int>(kept_points.size()) >= o.max_points) break;
      if (!grid.isFree(v->uv)) continue;
      const int id = next_point_id++;
      kept_points[v->landmark] = id;
      point_by_id[id] = v;
      grid.add(v->uv);
    }
    // Replacing the map, instead of adding to it, is what ends the tracks of landmarks not seen in
    // this frame.
    active_points = kept_points;
    for (const auto& [id, v] : point_by_id) {
      // Drawn in two separate initialisers to fix their order; as arguments of one constructor
      // call they could be evaluated in either order. The loop runs by ascending id, which fixes
      // the order between points.
      const double du = point_noise(), dv = point_noise();
      // Noise comes after the visibility test, so a noisy pixel can fall slightly outside the
      // image border.
      const Eigen::Vector2d uv = v->uv + o.pixel_noise * Eigen::Vector2d(du, dv);
      const Eigen::Vector2d m = liftNoisy(camera, uv);
      PointObservation obs;
      obs << m.x(), m.y(), 1.0, uv.x(), uv.y();
      f.points[id].push_back({0, obs});
      f.point_landmarks[id] = v->landmark;
    }

    // Lines: continuing tracks, then new ones, longest first.
    if (!o.points_only) {
      const std::vector<LineView> lines = view.visibleLines(scene_);
      std::map<int, const LineView*> line_by_id;
      std::map<int, int> kept_lines;
      std::vector<const LineView*> fresh;
      for (const LineView& v : lines) {
        const auto it = active_lines.find(v.segment);
        if (it != active_lines.end()) {
          kept_lines[v.segment] = it->second;
          line_by_id[it->second] = &v;
        } else {
          fresh.push_back(&v);
        }
      }
      // Stable, so segments of equal length stay in scene order and the ids are reproducible.
      std::stable_sort(fresh.begin(), fresh.end(),
                       [](const LineView* a, const LineView* b) { return a->length > b->length; });
      for (const LineView* v : fresh) {
        if (static_cast<int>(kept_lines.size()) >= o.max_lines) break;
        const int id = next_line_id++;
        kept_lines[v->segment] = id;
        line_by_id[id] = v;
      }
      active_lines = kept_lines;
      for (const auto& [id, v] : line_by_id) {
        // A braced list is evaluated from left to right, so the four draws have a fixed order.
        const double d[4] = {line_noise(), line_noise(), line_noise(), line_noise()};
        const Eigen::Vector2d a = liftNoisy(camera, v->uv_a + o.pixel_noise * Eigen::Vector2d(d[0], d[1]));
        const Eigen::Vector2d b = liftNoisy(camera, v->uv_b + o.pixel_noise * Eigen::Vector2d(d[2], d[3]));
        f.lines[id].push_back({0, Eigen::Vector4d(a.x(), a.y(), b.x(), b.y())});
        f.line_segments[id] = v->segment;
      }
    }
    frames_.push_back(std::move(f));
  }
}

std::vector<ImuSample> Simulator::imuBetween(double t0, double t1) const {
  // Both ends use upper_bound, so a sample stamped exactly t1 belongs to this interval and not to
  // the one starting at t1: consecutive calls neither repeat nor lose a sample. Relies on imu_
  // being sorted by time.
  const auto first = std::upper_bound(imu_.begin(), imu_.end(), t0, [](double t, const ImuSample& s) { return t < s.t; });
  const auto last = std::upper_bound(imu_.begin(), imu_.end(), t1, [](double t, const ImuSample& s) { return t < s.t; });
  // With t1 before t0 the iterators can be reversed; the check returns an empty vector instead of
  // building from an invalid range.
  return first < last ? std::vector<ImuSample>(first, last) : std::vector<ImuSample>();
}

std::pair<Eigen::Matrix3d, Eigen::Vector3d> Simulator::cameraPose(double t) const {
  // Evaluates the trajectory directly, so t need not be a frame time; at a frame time it composes
  // the pose as simulateFrames does.
  const Eigen::Matrix3d R_w_b = trajectory_.rotation(t);
  return {R_w_b * settings_.R_b_c, trajectory_.position(t) + R_w_b * settings_.p_b_c};
}

CameraView Simulator::view(const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c) const {
  return CameraView(*settings_.camera, R_w_c, p_w_c, options_.limits);
}

const Renderer& Simulator::renderer() const {
  // Threads arriving together wait for one construction. If that throws, the flag stays unset and
  // the next call tries again.
  std::call_once(renderer_once_, [this] { renderer_ = std::make_unique<Renderer>(*settings_.camera); });
  return *renderer_;
}

cv::Mat Simulator::render(const Frame& frame) const { return render(frame.R_w_c, frame.p_w_c); }

cv::Mat Simulator::render(const Eigen::Matrix3d& R_w_c, const Eigen::Vector3d& p_w_c) const {
  return renderer().render(scene_, R_w_c, p_w_c);
}

std::vector<StampedPose> Simulator::groundTruth() const {
  std::vector<StampedPose> poses;
  poses.reserve(frames_.size());
  for (const Frame& f : frames_) poses.push_back({f.t, f.p_w_b, Eigen::Quaterniond(f.R_w_b)});
  return poses;
}

void Simulator::writeGroundTruth(const std::string& path) const { writePoseFile(path, groundTruth()); }

}  // namespace sim
