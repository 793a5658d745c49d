// Analytic point and line factors against automatic-differentiation twins of the same
// residuals, evaluating the residual alone (Arg 0) or with every block's Jacobian (Arg 1).
// Inputs: a window of 11 poses along the analytic test trajectory with points and lines seen
// from it, built once; a pool of factors is cycled so caches don't flatter. After the tables,
// the ratio autodiff / analytic of each factor is printed (targets: point ≥ 3, lines ≥ 2).
// The point factor also runs from 1 and 4 threads, all adding to its shared timing sum.
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/autodiff_cost_function.h>

#include "factor/line_projection_factor.h"
#include "factor/projection_factor.h"
#include "support/imu_trajectory.h"
#include "utility/line_geometry.h"

namespace {

// Position in slots 0 to 2, then the quaternion as x, y, z, w. That is Eigen's own storage order,
// which lets the functors map pose + 3 directly as a quaternion.
typedef Eigen::Matrix<double, 7, 1> Pose;

// ---- Automatic-differentiation twins --------------------------------------------------

template <typename T>
using Vec3 = Eigen::Matrix<T, 3, 1>;

struct PointResidual {
  Eigen::Vector3d pts_i, pts_j_unit;
  Eigen::Matrix<double, 2, 3> tangent_base;
  Eigen::Matrix2d sqrt_info;

  template <typename T>
  bool operator()(const T* pose_i, const T* pose_j, const T* ex, const T* inv_dep, T* residuals) const {
    const Eigen::Map<const Vec3<T>> Pi(pose_i), Pj(pose_j), tic(ex);
    const Eigen::Map<const Eigen::Quaternion<T>> Qi(pose_i + 3), Qj(pose_j + 3), qic(ex + 3);
    // pts_i has z = 1, so dividing by the inverse depth scales the ray to its depth: 0.25 puts the
    // point at z = 4. A zero inverse depth gives no finite point.
    const Vec3<T> pts_camera_i = pts_i.cast<T>() / inv_dep[0];
    const Vec3<T> pts_w = Qi * (qic * pts_camera_i + tic) + Pi;
    // World to body j, then body to camera. The conjugates are inverses only while the quaternions
    // have unit length; nothing here normalizes them.
    const Vec3<T> pts_camera_j = qic.conjugate() * (Qj.conjugate() * (pts_w - Pj) - tic);
    // Only the viewing direction is compared, so the depth in camera j drops out and two tangent
    // components carry the whole error.
    const Vec3<T> u = pts_camera_j / pts_camera_j.norm();
    Eigen::Map<Eigen::Matrix<T, 2, 1>> r(residuals);
    r = sqrt_info.cast<T>() * (tangent_base.cast<T>() * (u - pts_j_unit.cast<T>()));
    return true;
  }
};

// Decodes four line parameters: n and v are the first two columns of Rz(o[2]) Ry(o[1]) Rx(o[0]),
// scaled by cos and sin of o[3]. They are therefore perpendicular, and |n| / |v| is the line's
// distance from the origin. For o = (0, 0, 0, π/4), n = (0.71, 0, 0) and v = (0, 0.71, 0), a
// distance of 1.
template <typename T>
void orthToPlk(const T* o, Vec3<T>* n, Vec3<T>* v) {
  using std::cos;
  using std::sin;
  const T s1 = sin(o[0]), c1 = cos(o[0]), s2 = sin(o[1]), c2 = cos(o[1]), s3 = sin(o[2]), c3 = cos(o[2]);
  const T w1 = cos(o[3]), w2 = sin(o[3]);
  *n = Vec3<T>(c2 * c3, c2 * s3, -s2) * w1;
  *v = Vec3<T>(s1 * s2 * c3 - c1 * s3, s1 * s2 * s3 + c1 * c3, s1 * c2) * w2;
}

// T⁻¹(R, t) applied to (n, v), with R the rotation of q.
template <typename T>
void plkFromPose(const Eigen::Quaternion<T>& q, const Vec3<T>& t, Vec3<T>* n, Vec3<T>* v) {
  // Needs the direction from before the transform, so it is computed ahead of the write to v.
  const Vec3<T> n_new = q.conjugate() * (*n - t.cross(*v));
  *v = q.conjugate() * *v;
  *n = n_new;
}

// Inverse of plkFromPose. With no rotation, t = (0, 0, 1) and v = (1, 0, 0), a line through the
// origin (n = 0) gets n = t × v = (0, 1, 0); plkFromPose subtracts the same term again.
template <typename T>
void plkToPose(const Eigen::Quaternion<T>& q, const Vec3<T>& t, Vec3<T>* n, Vec3<T>* v) {
  const Vec3<T> qv = q * *v;
  *n = q * *n + t.cross(qv);
  *v = qv;
}

template <typename T>
void endpointDistances(const Eigen::Vector4d& obs, const Eigen::Matrix2d& w, const Vec3<T>& nc, T* residuals) {
  using std::sqrt;
  // Dividing by the length of the image line's 2D normal makes e1 and e2 signed distances and
  // cancels the arbitrary scale of (n, v). For nc = (0, 2, -1), the line y = 0.5, an endpoint
  // (0.3, 0.6) gives (1.2 - 1) / 2 = 0.1. An nc with both leading entries zero has no such
  // distance.
  const T l = sqrt(nc(0) * nc(0) + nc(1) * nc(1));
  const T e1 = (obs(0) * nc(0) + obs(1) * nc(1) + nc(2)) / l;
  const T e2 = (obs(2) * nc(0) + obs(3) * nc(1) + nc(2)) / l;
  residuals[0] = w(0, 0) * e1 + w(0, 1) * e2;
  residuals[1] = w(1, 0) * e1 + w(1, 1) * e2;
}

// The line is stored in world coordinates, so a single observing pose is enough. The weight is a
// copy taken at construction; later changes to the factor's static value don't reach it.
struct LineWorldResidual {
  Eigen::Vector4d obs;
  Eigen::Matrix2d sqrt_info;
  template <typename T>
  bool operator()(const T* pose, const T* ex, const T* orth, T* residuals) const {
    Vec3<T> n, v;
    orthToPlk(orth, &n, &v);
    // World to body first, then body to camera; the order can't be swapped. The maps are copied
    // into plain Eigen types because template deduction of T would not accept a Map.
    plkFromPose(Eigen::Quaternion<T>(Eigen::Map<const Eigen::Quaternion<T>>(pose + 3)),
                Vec3<T>(Eigen::Map<const Vec3<T>>(pose)), &n, &v);
    plkFromPose(Eigen::Quaternion<T>(Eigen::Map<const Eigen::Quaternion<T>>(ex + 3)),
                Vec3<T>(Eigen::Map<const Vec3<T>>(ex)), &n, &v);
    endpointDistances(obs, sqrt_info, n, residuals);
    return true;
  }
};

// The line is stored in camera i, so it travels camera i, body i, world, body j, camera j. The
// identity weight leaves the distances in normalized image units.
struct LineInCameraResidual {
  Eigen::Vector4d obs;
  template <typename T>
  bool operator()(const T* pose_i, const T* pose_j, const T* ex, const T* orth, T* residuals) const {
    Vec3<T> n, v;
    orthToPlk(orth, &n, &v);
    const Eigen::Quaternion<T> qic(Eigen::Map<const Eigen::Quaternion<T>>(ex + 3));
    const Vec3<T> tic = Eigen::Map<const Vec3<T>>(ex);
    plkToPose(qic, tic, &n, &v);
    plkToPose(Eigen::Quaternion<T>(Eigen::Map<const Eigen::Quaternion<T>>(pose_i + 3)),
              Vec3<T>(Eigen::Map<const Vec3<T>>(pose_i)), &n, &v);
    plkFromPose(Eigen::Quaternion<T>(Eigen::Map<const Eigen::Quaternion<T>>(pose_j + 3)),
                Vec3<T>(Eigen::Map<const Vec3<T>>(pose_j)), &n, &v);
    plkFromPose(qic, tic, &n, &v);
    endpointDistances(obs, Eigen::Matrix2d::Identity(), n, residuals);
    return true;
  }
};

// The line already sits in the observing camera's frame, so no pose enters and the four line
// parameters are the only block.
struct LineInStartFrameResidual {
  Eigen::Vector4d obs;
  template <typename T>
  bool operator()(const T* orth, T* residuals) const {
    Vec3<T> n, v;
    orthToPlk(orth, &n, &v);
    endpointDistances(obs, Eigen::Matrix2d::Identity(), n, residuals);
    return true;
  }
};

// ---- Window and factor pools ------------------------------------------------------------

struct Window {
  std::vector<Pose> poses;  // 11 body poses
  Pose ex;
};

Window makeWindow() {
  const mirtal_test::ImuTrajectory traj;
  Window w;
  for (int k = 0; k < 11; ++k) {
    const mirtal_test::ImuState s = traj.state(1.0 + 0.1 * k);
    Pose p;
    p << s.p, s.q.x(), s.q.y(), s.q.z(), s.q.w();
    w.poses.push_back(p);
  }
  // Turns the camera so that its optical axis (z) points along body x, image right (x) along body
  // -y and image down (y) along body -z.
  const Eigen::Quaterniond q_b_c(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()));
  w.ex << 0.05, -0.02, 0.01, q_b_c.x(), q_b_c.y(), q_b_c.z(), q_b_c.w();
  return w;
}

// Eigen's constructor takes w first although the pose stores it last, hence index 6 before 3, 4,
// 5.
Eigen::Matrix3d rot(const Pose& p) { return Eigen::Quaterniond(p[6], p[3], p[4], p[5]).toRotationMatrix(); }

// Camera-to-world transform of a window slot.
void cameraPose(const Window& w, int k, Eigen::Matrix3d* R_w_c, Eigen::Vector3d* t_w_c) {
  *R_w_c = rot(w.poses[k]) * rot(w.ex);
  *t_w_c = rot(w.poses[k]) * w.ex.head<3>() + w.poses[k].head<3>();
}

const int kPool = 512;

// Entry m of the three vectors belongs together: both twins are evaluated at params[m], whose
// block order must match their declared sizes. The cost functions are owned here; the parameter
// pointers are borrowed from Bench.
struct CostPool {
  std::vector<std::unique_ptr<ceres::CostFunction>> analytic, autodiff;
  std::vector<std::vector<double*>> params;
};

// The vectors get their full size up front and are only assigned by index afterwards, because
// params keeps pointers into them and into window. Growing them, or using a copy of a Bench, would
// leave those pointers aimed at the wrong storage.
struct Bench {
  Window window = makeWindow();
  std::vector<double> inv_deps = std::vector<double>(kPool);
  std::vector<Eigen::Vector4d> lines_w = std::vector<Eigen::Vector4d>(kPool), lines_c = lines_w;
  CostPool point, line_w, line_cam, line_start;

  Bench() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    // Set before the loop, since the twins copy these values when they are built. An offset of
    // 1/460, the pixel used below, weighs 1/1.5 ≈ 0.67.
    ProjectionFactor::sqrt_info = 460.0 / 1.5 * Eigen::Matrix2d::Identity();
    lineProjectionFactor::sqrt_info = 460.0 / 1.5 * Eigen::Matrix2d::Identity();
    for (int m = 0; m < kPool; ++m) {
      // i runs over 0 to 7 and j lies 1 to 3 slots later, so the two differ and j stays within the
      // 11 poses: m = 23 gives i = 7, j = 10.
      const int i = m % 8, j = i + 1 + m % 3;
      Eigen::Matrix3d R_w_ci, R_w_cj;
      Eigen::Vector3d t_w_ci, t_w_cj;
      cameraPose(window, i, &R_w_ci, &t_w_ci);
      cameraPose(window, j, &R_w_cj, &t_w_cj);
      double* pose_i = window.poses[i].data();
      double* pose_j = window.poses[j].data();
      double* ex = window.ex.data();

      // Point ahead of camera i, observed in j with a pixel of noise.
      const Eigen::Vector3d p_ci(u(rng), 0.7 * u(rng), 4.0 + 2.0 * u(rng));
      inv_deps[m] = 1.0 / p_ci.z();
      const Eigen::Vector3d pts_i = p_ci / p_ci.z();
      const Eigen::Vector3d p_cj = R_w_cj.transpose() * (R_w_ci * p_ci + t_w_ci - t_w_cj);
      const Eigen::Vector3d pts_j = p_cj / p_cj.z() + Eigen::Vector3d(u(rng), u(rng), 0) / 460.0;
      auto* pf = new ProjectionFactor(pts_i, pts_j);
      point.analytic.emplace_back(pf);
      // The tangent basis comes from the analytic factor; another basis would rotate the two
      // residual components and the twins would no longer compute the same values.
      auto* pr = new PointResidual{pts_i, pts_j.normalized(), pf->tangent_base, ProjectionFactor::sqrt_info};
      // The sizes after the 2 residuals follow the params order below: two poses, extrinsics,
      // inverse depth. The cost function takes ownership of the functor.
      point.autodiff.emplace_back(new ceres::AutoDiffCostFunction<PointResidual, 2, 7, 7, 7, 1>(pr));
      point.params.push_back({pose_i, pose_j, ex, &inv_deps[m]});

      // Segment ahead of camera i, observed by camera j.
      const Eigen::Vector3d a_ci(u(rng), 0.7 * u(rng), 4.0 + u(rng));
      const Eigen::Vector3d d_ci(u(rng), u(rng), 0.3 * u(rng));
      const Eigen::Vector3d a_w = R_w_ci * a_ci + t_w_ci, d_w = R_w_ci * d_ci;
      Vector6d lw, lc;
      // Point first, then direction; the direction was only rotated, as translation doesn't affect
      // it.
      lw << a_w, d_w;
      lc << a_ci, d_ci;
      lines_w[m] = line_to_orth(lw);
      lines_c[m] = line_to_orth(lc);
      const Eigen::Vector3d e1 = R_w_cj.transpose() * (a_w - t_w_cj);
      const Eigen::Vector3d e2 = R_w_cj.transpose() * (a_w + 0.8 * d_w - t_w_cj);
      const Eigen::Vector4d obs(e1.x() / e1.z(), e1.y() / e1.z(), e2.x() / e2.z(), e2.y() / e2.z());

      line_w.analytic.emplace_back(new lineProjectionFactor(obs));
      line_w.autodiff.emplace_back(new ceres::AutoDiffCostFunction<LineWorldResidual, 2, 7, 7, 4>(
          new LineWorldResidual{obs, lineProjectionFactor::sqrt_info}));
      line_w.params.push_back({pose_j, ex, lines_w[m].data()});

      line_cam.analytic.emplace_back(new lineProjectionFactor_incamera(obs));
      line_cam.autodiff.emplace_back(
          new ceres::AutoDiffCostFunction<LineInCameraResidual, 2, 7, 7, 7, 4>(new LineInCameraResidual{obs}));
      // Shares lines_c[m] with line_start below, but needs both poses to reach camera j.
      line_cam.params.push_back({pose_i, pose_j, ex, lines_c[m].data()});

      // Observed in the line's own camera.
      const Eigen::Vector3d f1 = a_ci, f2 = a_ci + 0.8 * d_ci;
      const Eigen::Vector4d obs_i(f1.x() / f1.z(), f1.y() / f1.z(), f2.x() / f2.z(), f2.y() / f2.z());
      line_start.analytic.emplace_back(new lineProjectionFactor_instartframe(obs_i));
      line_start.autodiff.emplace_back(
          new ceres::AutoDiffCostFunction<LineInStartFrameResidual, 2, 4>(new LineInStartFrameResidual{obs_i}));
      line_start.params.push_back({lines_c[m].data()});
    }
  }
};

Bench& bench() {
  // Built on the first call, which main makes before any benchmark runs, so construction is never
  // timed.
  static Bench b;
  return b;
}

void run(benchmark::State& state, const CostPool& pool, bool autodiff) {
  const bool with_jacobians = state.range(0) != 0;
  double residuals[2];
  // Each block gets room for 2 rows of 7, the widest case; narrower blocks such as the inverse
  // depth fill only the front.
  double jac[4][2 * 7];
  double* jacobians[4] = {jac[0], jac[1], jac[2], jac[3]};
  const auto& costs = autodiff ? pool.autodiff : pool.analytic;
  size_t m = 0;
  for (auto _ : state) {
    costs[m]->Evaluate(pool.params[m].data(), residuals, with_jacobians ? jacobians : nullptr);
    benchmark::DoNotOptimize(residuals);
    benchmark::DoNotOptimize(jac);
    benchmark::ClobberMemory();
    if (++m == costs.size()) m = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// The point factor from 1 and 4 threads at once: every evaluation adds to the shared sum_t.
void runThreads(benchmark::State& state) {
  const CostPool& pool = bench().point;
  double residuals[2];
  double jac[4][2 * 7];
  double* jacobians[4] = {jac[0], jac[1], jac[2], jac[3]};
  // Threads start 97 factors apart (0, 97, 194, 291) so that they don't walk the pool in step. The
  // output arrays are local to each thread.
  size_t m = static_cast<size_t>(state.thread_index()) * 97 % pool.analytic.size();
  for (auto _ : state) {
    pool.analytic[m]->Evaluate(pool.params[m].data(), residuals, jacobians);
    benchmark::DoNotOptimize(residuals);
    benchmark::DoNotOptimize(jac);
    if (++m == pool.analytic.size()) m = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Records each run's time to print the ratios after the tables.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the run; otherwise the single run does.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        times[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Keyed by full run name, such as ProjectionFactor/analytic/1, which main rebuilds to look the
  // times up.
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  bench();
  const struct {
    const char* name;
    CostPool* pool;
    double target;
  } factors[] = {{"ProjectionFactor", &bench().point, 3.0},
                 {"lineProjectionFactor", &bench().line_w, 2.0},
                 {"lineProjectionFactor_incamera", &bench().line_cam, 2.0},
                 {"lineProjectionFactor_instartframe", &bench().line_start, 2.0}};
  for (const auto& f : factors) {
    for (bool autodiff : {false, true}) {
      const std::string name = std::string(f.name) + (autodiff ? "/autodiff" : "/analytic");
      CostPool* pool = f.pool;
      // Captured by value, because the loop variables are gone by the time the benchmarks run.
      benchmark::RegisterBenchmark(name.c_str(), [pool, autodiff](benchmark::State& s) { run(s, *pool, autodiff); })
          ->Arg(0)
          ->Arg(1)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("ProjectionFactor/analytic_jacobians_threads", runThreads)
      ->Threads(1)
      ->Threads(4)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nautodiff / analytic time (residual only | residual and all Jacobians; target with Jacobians)\n");
  for (const auto& f : factors) {
    const std::string base(f.name);
    // Stays NaN when a filter skipped either twin, which the verdict below reports as not run.
    double ratio[2] = {NAN, NAN};
    for (int arg = 0; arg < 2; ++arg) {
      const auto an = reporter.times.find(base + "/analytic/" + std::to_string(arg));
      const auto ad = reporter.times.find(base + "/autodiff/" + std::to_string(arg));
      // 2 µs for autodiff against 0.5 µs for analytic gives 4x. Only the ratio with Jacobians is
      // held against the target.
      if (an != reporter.times.end() && ad != reporter.times.end()) ratio[arg] = ad->second / an->second;
    }
    std::printf("  %-34s %6.2fx | %6.2fx  (target >= %.0fx: %s)\n", f.name, ratio[0], ratio[1], f.target,
                std::isnan(ratio[1]) ? "not run" : ratio[1] >= f.target ? "met" : "NOT met");
  }
  // A missed target shows only in the printed text; the exit code remains 0.
  return 0;
}
