// Marginalization of the oldest frame of a realistic window: 11 poses, 11 speed-biases, the
// extrinsic, 200 inverse depths and 60 lines (all anchored in the oldest frame, so they leave
// with it), about 1,500 residuals offered: the previous prior, the motion link of frames 0 and
// 1, 1,000 point factors (5 observations per point), 480 line factors (frames 1 to 8) and 60
// start-frame line factors, points and lines under a Huber loss.
//
// Timed:
//   Marginalize            MarginalizationInfo::marginalize alone (records added and evaluated
//                          outside the timing); target under 3 ms.
//   MarginalizeSequence    what the host pays: add, preMarginalize, marginalize,
//                          getParameterBlocks.
//   NormalEquations/4      the normal-equation build of marginalize: NUM_THREADS workers
//                          copying the maps, zeroing their accumulators and running
//                          ThreadsConstructA, joined and summed on the runs of rows they touched
//                          (worker 3's sums taken as they are), as marginalize does.
//   NormalEquations/1      the same build with one ThreadsConstructA call over all records on
//                          the calling thread; target: /1 at least 2 times /4.
//   EigenDecomposition/0   the symmetric eigen-decomposition of the reduced n x n system with
//                          Eigen's SelfAdjointEigenSolver (what marginalize used before LAPACK);
//   EigenDecomposition/1   the same with LAPACK's dsyevd (what marginalize uses from 64 unknowns);
//   EigenDecomposition/2   the same with LAPACK's dsyevr, the other candidate driver.
//   SquareRootPrior/0, /1  the whole factorisation step (decomposition, threshold, J and r)
//                          through squareRootPrior with Eigen and with LAPACK.
// Printed before the tables: the cost of record 0 (the previous prior, always on worker 0) and
// the speed-up it leaves possible; after them, the ratios of the twins.
// Inputs: a pool of windows from the synthetic scene, built once and cycled.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/loss_function.h>
#include <lapack.h>
#include <ros/console.h>

#include "factor/line_projection_factor.h"
#include "factor/marginalization_factor.h"
#include "factor/projection_factor.h"
#include "support/window_scene.h"
#include "utility/line_geometry.h"

namespace {

typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> RowMatrix;

// r = Σ_k J_k (x_k − x0_k) + c with fixed row-major J_k: stands for the motion link and for the
// residual that produced the previous prior.
class LinearCost : public ceres::CostFunction {
 public:
  LinearCost(std::vector<RowMatrix> J, std::vector<std::vector<double>> x0, Eigen::VectorXd c)
      : J_(std::move(J)), x0_(std::move(x0)), c_(std::move(c)) {
    set_num_residuals(static_cast<int>(c_.size()));
    for (const RowMatrix& Jk : J_) mutable_parameter_block_sizes()->push_back(static_cast<int>(Jk.cols()));
  }
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    Eigen::Map<Eigen::VectorXd> r(residuals, c_.size());
    r = c_;
    for (size_t k = 0; k < J_.size(); ++k) {
      for (int c = 0; c < J_[k].cols(); ++c) r += J_[k].col(c) * (parameters[k][c] - x0_[k][c]);
      if (jacobians && jacobians[k]) Eigen::Map<RowMatrix>(jacobians[k], J_[k].rows(), J_[k].cols()) = J_[k];
    }
    return true;
  }

 private:
  std::vector<RowMatrix> J_;
  std::vector<std::vector<double>> x0_;
  Eigen::VectorXd c_;
};

RowMatrix randomMatrix(std::mt19937& rng, int rows, int cols, double scale) {
  std::normal_distribution<double> nd(0.0, scale);
  RowMatrix M(rows, cols);
  for (int i = 0; i < M.size(); ++i) M.data()[i] = nd(rng);
  return M;
}

struct Record {
  std::function<ceres::CostFunction*()> make;
  ceres::LossFunction* loss;
  std::vector<double*> blocks;
  std::vector<int> drop;
};

// One window: the host's parameter arrays and the residuals that touch frame 0.
struct Window {
  double para_Pose[WINDOW_SIZE + 1][SIZE_POSE];
  double para_SpeedBias[WINDOW_SIZE + 1][SIZE_SPEEDBIAS];
  double para_Ex_Pose[SIZE_POSE];
  double para_Feature[200][SIZE_FEATURE];
  double para_LineFeature[60][SIZE_LINE];
  std::unique_ptr<MarginalizationInfo> previous;  // the prior offered as a residual
  std::vector<Record> records;
  std::unique_ptr<MarginalizationInfo> evaluated;  // records added, evaluated, positions set
  int pos = 0;

  void fill(MarginalizationInfo& info) const {
    for (const Record& r : records) info.addResidualBlockInfo(new ResidualBlockInfo(r.make(), r.loss, r.blocks, r.drop));
  }
};

ceres::HuberLoss g_huber(1.0);

void storePose(double* x, const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  Eigen::Quaterniond q(R);
  double v[7] = {p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w()};
  std::copy(v, v + 7, x);
}

std::unique_ptr<Window> makeWindow(unsigned seed) {
  ProjectionFactor::sqrt_info = FOCAL_LENGTH / 1.5 * Eigen::Matrix2d::Identity();
  mirtal_test::SceneOptions options;
  options.num_points = 200;
  options.num_segments = 60;
  options.observation_noise = 0.002;
  options.structure_seed = seed;
  options.noise_seed = seed + 100;
  mirtal_test::WindowScene scene(options);
  auto w = std::make_unique<Window>();
  std::mt19937 rng(seed);

  for (int k = 0; k <= WINDOW_SIZE; ++k) {
    storePose(w->para_Pose[k], scene.R_w_b(k), scene.p_w_b(k));
    for (int c = 0; c < SIZE_SPEEDBIAS; ++c) w->para_SpeedBias[k][c] = 0.01 * c + 0.1 * k;
  }
  storePose(w->para_Ex_Pose, scene.ric, scene.tic);

  // The previous prior: poses and speed-biases of slots 0 to 9 and the extrinsic, dense.
  {
    std::vector<double*> blocks;
    std::vector<RowMatrix> J;
    std::vector<std::vector<double>> x0;
    const int rows = 10 * 15 + 6;
    auto add = [&](double* x, int size) {
      blocks.push_back(x);
      J.push_back(randomMatrix(rng, rows, size, 1.0));
      if (size == 7) J.back().col(6).setZero();
      x0.emplace_back(x, x + size);
    };
    for (int k = 0; k < WINDOW_SIZE; ++k) {
      add(w->para_Pose[k], SIZE_POSE);
      add(w->para_SpeedBias[k], SIZE_SPEEDBIAS);
    }
    add(w->para_Ex_Pose, SIZE_POSE);
    static double dummy[1] = {0.0};
    blocks.push_back(dummy);
    J.push_back(randomMatrix(rng, rows, 1, 1.0));
    x0.emplace_back(dummy, dummy + 1);
    w->previous = std::make_unique<MarginalizationInfo>();
    w->previous->addResidualBlockInfo(new ResidualBlockInfo(
        new LinearCost(J, x0, randomMatrix(rng, rows, 1, 0.1)), nullptr, blocks, {static_cast<int>(blocks.size()) - 1}));
    w->previous->preMarginalize();
    w->previous->marginalize();
    std::unordered_map<long, double*> same;
    for (const auto& it : w->previous->parameter_block_idx) same[it.first] = reinterpret_cast<double*>(it.first);
    std::vector<double*> prior_blocks = w->previous->getParameterBlocks(same);
    std::vector<int> drop;
    for (size_t i = 0; i < prior_blocks.size(); ++i) {
      if (prior_blocks[i] == w->para_Pose[0] || prior_blocks[i] == w->para_SpeedBias[0]) drop.push_back(static_cast<int>(i));
    }
    MarginalizationInfo* previous = w->previous.get();
    w->records.push_back({[previous] { return new MarginalizationFactor(previous); }, nullptr, prior_blocks, drop});
  }

  // Motion link of frames 0 and 1.
  {
    std::vector<double*> blocks = {w->para_Pose[0], w->para_SpeedBias[0], w->para_Pose[1], w->para_SpeedBias[1]};
    std::vector<RowMatrix> J;
    std::vector<std::vector<double>> x0;
    for (int k = 0; k < 4; ++k) {
      const int size = k % 2 == 0 ? SIZE_POSE : SIZE_SPEEDBIAS;
      J.push_back(randomMatrix(rng, 15, size, 10.0));
      if (size == 7) J.back().col(6).setZero();
      x0.emplace_back(blocks[k], blocks[k] + size);
    }
    Eigen::VectorXd c = randomMatrix(rng, 15, 1, 0.1);
    w->records.push_back({[J, x0, c] { return new LinearCost(J, x0, c); }, nullptr, blocks, {0, 1}});
  }

  // Points anchored in frame 0, seen in frames 1 to 5.
  for (int p = 0; p < 200; ++p) {
    const Eigen::Vector3d P_w = scene.points[p];
    const Eigen::Vector3d P_c0 = scene.toCamera(P_w, 0);
    w->para_Feature[p][0] = (1.0 + 0.02 * scene.noise() / 0.002) / P_c0.z();
    const Eigen::Vector3d pts_i = scene.project(P_w, 0) + Eigen::Vector3d(scene.noise(), scene.noise(), 0.0);
    for (int j = 1; j <= 5; ++j) {
      const Eigen::Vector3d pts_j = scene.project(P_w, j) + Eigen::Vector3d(scene.noise(), scene.noise(), 0.0);
      w->records.push_back({[pts_i, pts_j] { return new ProjectionFactor(pts_i, pts_j); }, &g_huber,
                            {w->para_Pose[0], w->para_Pose[j], w->para_Ex_Pose, w->para_Feature[p]}, {0, 3}});
    }
  }

  // Lines anchored in the camera of frame 0, seen there and in frames 1 to 8.
  for (int l = 0; l < 60; ++l) {
    const mirtal_test::Segment& s = scene.segments[l];
    const Eigen::Vector3d a = scene.toCamera(s.a, 0), b = scene.toCamera(s.b, 0);
    Vector6d plk;
    plk << a.cross(b - a), b - a;
    const Eigen::Vector4d orth = plk_to_orth(plk);
    for (int c = 0; c < 4; ++c) w->para_LineFeature[l][c] = orth[c] + 0.005 * scene.noise() / 0.002;
    auto noisy = [&](int frame) {
      Eigen::Vector4d obs = scene.projectSegment(s, frame);
      for (int c = 0; c < 4; ++c) obs[c] += scene.noise();
      return obs;
    };
    const Eigen::Vector4d obs_0 = noisy(0);
    w->records.push_back({[obs_0] { return new lineProjectionFactor_instartframe(obs_0); }, &g_huber,
                          {w->para_LineFeature[l]}, {0}});
    for (int j = 1; j <= 8; ++j) {
      const Eigen::Vector4d obs = noisy(j);
      w->records.push_back({[obs] { return new lineProjectionFactor_incamera(obs); }, &g_huber,
                            {w->para_Pose[0], w->para_Pose[j], w->para_Ex_Pose, w->para_LineFeature[l]}, {0, 3}});
    }
  }

  w->evaluated = std::make_unique<MarginalizationInfo>();
  w->fill(*w->evaluated);
  w->evaluated->preMarginalize();
  w->evaluated->marginalize();
  w->pos = w->evaluated->m + w->evaluated->n;
  return w;
}

struct Pool {
  std::vector<std::unique_ptr<Window>> windows;
  // The reduced n x n system of each window as its prior carries it: Jᵀ J of linearized_jacobians
  // (equal to the reduced A but for the directions at or below eps, which it sets to zero), and
  // Jᵀ r.
  std::vector<Eigen::MatrixXd> reduced_A;
  std::vector<Eigen::VectorXd> reduced_b;
  Pool() {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      windows.push_back(makeWindow(seed));
      const MarginalizationInfo& info = *windows.back()->evaluated;
      reduced_A.push_back(info.linearized_jacobians.transpose() * info.linearized_jacobians);
      reduced_b.push_back(info.linearized_jacobians.transpose() * info.linearized_residuals);
    }
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

// The build as marginalize does it: record k to worker k mod NUM_THREADS, each worker copying
// the two maps and zeroing its own A and b on its thread and summing its records with
// ThreadsConstructA; meanwhile the caller lists, per worker, the runs of rows per block column
// that its records touch; joined from the last, worker 3's A and b taken as they are, and after
// each later join only the runs of that worker's A added (the rest of it is +0).
struct WorkerStart {
  ThreadsStruct* work;
  const std::unordered_map<long, int>* parameter_block_size;
  const std::unordered_map<long, int>* parameter_block_idx;
  int pos;
};

void* startWorker(void* arg) {
  WorkerStart* start = static_cast<WorkerStart*>(arg);
  start->work->parameter_block_size = *start->parameter_block_size;
  start->work->parameter_block_idx = *start->parameter_block_idx;
  start->work->A.setZero(start->pos, start->pos);
  start->work->b.setZero(start->pos);
  return ThreadsConstructA(start->work);
}

struct Run {
  int row, rows, col, cols;
};

long keyOf(const double* x) { return reinterpret_cast<long>(x); }

void buildWithWorkers(const MarginalizationInfo& info, int pos, Eigen::MatrixXd& A, Eigen::VectorXd& b) {
  pthread_t tids[NUM_THREADS];
  ThreadsStruct threadsstruct[NUM_THREADS];
  WorkerStart starts[NUM_THREADS];
  for (size_t k = 0; k < info.factors.size(); ++k) threadsstruct[k % NUM_THREADS].sub_factors.push_back(info.factors[k]);
  for (int i = 0; i < NUM_THREADS; ++i) {
    starts[i] = {&threadsstruct[i], &info.parameter_block_size, &info.parameter_block_idx, pos};
    if (pthread_create(&tids[i], NULL, startWorker, &starts[i]) != 0) std::abort();
  }
  const int num_slots = static_cast<int>(info.parameter_block_idx.size());
  std::unordered_map<long, int> slot_of;
  slot_of.reserve(num_slots);
  std::vector<int> slot_pos(num_slots), slot_size(num_slots);
  int s = 0;
  for (const auto& it : info.parameter_block_idx) {
    slot_of[it.first] = s;
    slot_pos[s] = it.second;
    slot_size[s] = info.localSize(info.parameter_block_size.at(it.first));
    ++s;
  }
  std::vector<int> by_rank(num_slots), rank(num_slots);
  std::iota(by_rank.begin(), by_rank.end(), 0);
  std::sort(by_rank.begin(), by_rank.end(), [&](int u, int v) { return slot_pos[u] < slot_pos[v]; });
  for (int r = 0; r < num_slots; ++r) rank[by_rank[r]] = r;
  std::vector<Run> runs[NUM_THREADS];
  std::vector<char> touched(static_cast<size_t>(num_slots) * num_slots);
  std::vector<size_t> ranks;
  for (int i = 0; i < NUM_THREADS; ++i) {
    std::fill(touched.begin(), touched.end(), 0);
    for (size_t k = i; k < info.factors.size(); k += NUM_THREADS) {
      ranks.clear();
      for (double* block : info.factors[k]->parameter_blocks) ranks.push_back(rank[slot_of.at(keyOf(block))]);
      for (size_t u : ranks) {
        for (size_t v : ranks) touched[u * num_slots + v] = 1;
      }
    }
    for (int c = 0; c < num_slots; ++c) {
      const char* column = &touched[static_cast<size_t>(c) * num_slots];
      const int col = slot_pos[by_rank[c]], cols = slot_size[by_rank[c]];
      for (int r = 0; r < num_slots;) {
        if (!column[r]) {
          ++r;
          continue;
        }
        const int row = slot_pos[by_rank[r]];
        int rows = 0;
        for (; r < num_slots && column[r]; ++r) rows += slot_size[by_rank[r]];
        runs[i].push_back({row, rows, col, cols});
      }
    }
  }
  for (int i = NUM_THREADS - 1; i >= 0; --i) {
    pthread_join(tids[i], NULL);
    if (i == NUM_THREADS - 1) {
      A = std::move(threadsstruct[i].A);
      b = std::move(threadsstruct[i].b);
      continue;
    }
    const Eigen::MatrixXd& Ai = threadsstruct[i].A;
    for (const Run& run : runs[i]) {
      A.block(run.row, run.col, run.rows, run.cols) += Ai.block(run.row, run.col, run.rows, run.cols);
    }
    b += threadsstruct[i].b;
  }
}

// The build written out as the rules state it: the caller zeroes all four accumulators, and
// after each join adds the whole of that worker's A and b. Only used to check that the build
// above is bit for bit the same.
void buildAsStated(const MarginalizationInfo& info, int pos, Eigen::MatrixXd& A, Eigen::VectorXd& b) {
  A.setZero(pos, pos);
  b.setZero(pos);
  pthread_t tids[NUM_THREADS];
  ThreadsStruct threadsstruct[NUM_THREADS];
  for (size_t k = 0; k < info.factors.size(); ++k) threadsstruct[k % NUM_THREADS].sub_factors.push_back(info.factors[k]);
  for (int i = 0; i < NUM_THREADS; ++i) {
    threadsstruct[i].A = Eigen::MatrixXd::Zero(pos, pos);
    threadsstruct[i].b = Eigen::VectorXd::Zero(pos);
    threadsstruct[i].parameter_block_size = info.parameter_block_size;
    threadsstruct[i].parameter_block_idx = info.parameter_block_idx;
    if (pthread_create(&tids[i], NULL, ThreadsConstructA, &threadsstruct[i]) != 0) std::abort();
  }
  for (int i = NUM_THREADS - 1; i >= 0; --i) {
    pthread_join(tids[i], NULL);
    A += threadsstruct[i].A;
    b += threadsstruct[i].b;
  }
}

// The same build, all records on the calling thread in one ThreadsConstructA call, straight
// into one zeroed A and b.
void buildOnOneThread(const MarginalizationInfo& info, int pos, Eigen::MatrixXd& A, Eigen::VectorXd& b) {
  ThreadsStruct one;
  one.sub_factors = info.factors;
  one.A = Eigen::MatrixXd::Zero(pos, pos);
  one.b = Eigen::VectorXd::Zero(pos);
  one.parameter_block_size = info.parameter_block_size;
  one.parameter_block_idx = info.parameter_block_idx;
  ThreadsConstructA(&one);
  A = std::move(one.A);
  b = std::move(one.b);
}

void BM_Marginalize(benchmark::State& state) {
  size_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Window& w = *pool().windows[k++ % pool().windows.size()];
    auto info = std::make_unique<MarginalizationInfo>();
    w.fill(*info);
    info->preMarginalize();
    state.ResumeTiming();
    info->marginalize();
    benchmark::DoNotOptimize(info->linearized_jacobians.data());
    benchmark::ClobberMemory();
    state.PauseTiming();
    info.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pool().windows[0]->records.size()));
}

void BM_MarginalizeSequence(benchmark::State& state) {
  size_t k = 0;
  for (auto _ : state) {
    Window& w = *pool().windows[k++ % pool().windows.size()];
    auto info = std::make_unique<MarginalizationInfo>();
    w.fill(*info);
    info->preMarginalize();
    info->marginalize();
    std::unordered_map<long, double*> same;
    for (const auto& it : info->parameter_block_idx) same[it.first] = reinterpret_cast<double*>(it.first);
    std::vector<double*> kept = info->getParameterBlocks(same);
    benchmark::DoNotOptimize(kept.data());
    state.PauseTiming();
    info.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pool().windows[0]->records.size()));
}

void BM_NormalEquations(benchmark::State& state) {
  const bool workers = state.range(0) == NUM_THREADS;
  size_t k = 0;
  for (auto _ : state) {
    // A and b are locals of marginalize: new for every call.
    Eigen::MatrixXd A;
    Eigen::VectorXd b;
    const Window& w = *pool().windows[k++ % pool().windows.size()];
    if (workers) {
      buildWithWorkers(*w.evaluated, w.pos, A, b);
    } else {
      buildOnOneThread(*w.evaluated, w.pos, A, b);
    }
    benchmark::DoNotOptimize(A.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pool().windows[0]->records.size()));
}

// dsyevd or dsyevr on a copy of A (both overwrite their input), workspace sized by a query.
void lapackDsyevd(Eigen::MatrixXd& A, Eigen::VectorXd& w) {
  const lapack_int n = static_cast<lapack_int>(A.rows());
  lapack_int info = 0, query = -1, iwork_size = 0;
  double work_size = 0.0;
  w.resize(n);
  LAPACK_dsyevd("V", "L", &n, A.data(), &n, w.data(), &work_size, &query, &iwork_size, &query, &info);
  std::vector<double> work(static_cast<size_t>(work_size));
  std::vector<lapack_int> iwork(iwork_size);
  const lapack_int lwork = static_cast<lapack_int>(work.size());
  LAPACK_dsyevd("V", "L", &n, A.data(), &n, w.data(), work.data(), &lwork, iwork.data(), &iwork_size, &info);
  if (info != 0) std::abort();
}

void lapackDsyevr(Eigen::MatrixXd& A, Eigen::VectorXd& w, Eigen::MatrixXd& Z) {
  const lapack_int n = static_cast<lapack_int>(A.rows());
  lapack_int info = 0, query = -1, iwork_size = 0, found = 0, none = 0;
  const double unused = 0.0, abstol = 0.0;
  double work_size = 0.0;
  w.resize(n);
  Z.resize(n, n);
  std::vector<lapack_int> support(2 * static_cast<size_t>(n));
  LAPACK_dsyevr("V", "A", "L", &n, A.data(), &n, &unused, &unused, &none, &none, &abstol, &found, w.data(), Z.data(),
                &n, support.data(), &work_size, &query, &iwork_size, &query, &info);
  std::vector<double> work(static_cast<size_t>(work_size));
  std::vector<lapack_int> iwork(iwork_size);
  const lapack_int lwork = static_cast<lapack_int>(work.size());
  LAPACK_dsyevr("V", "A", "L", &n, A.data(), &n, &unused, &unused, &none, &none, &abstol, &found, w.data(), Z.data(),
                &n, support.data(), work.data(), &lwork, iwork.data(), &iwork_size, &info);
  if (info != 0 || found != n) std::abort();
}

void BM_EigenDecomposition(benchmark::State& state) {
  const int solver = static_cast<int>(state.range(0));
  Eigen::MatrixXd A, Z;
  Eigen::VectorXd w;
  size_t k = 0;
  for (auto _ : state) {
    const Eigen::MatrixXd& H = pool().reduced_A[k++ % pool().reduced_A.size()];
    if (solver == 0) {
      Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> saes(H);
      benchmark::DoNotOptimize(saes.eigenvectors().data());
    } else if (solver == 1) {
      A = H;
      lapackDsyevd(A, w);
      benchmark::DoNotOptimize(A.data());
    } else {
      A = H;
      lapackDsyevr(A, w, Z);
      benchmark::DoNotOptimize(Z.data());
    }
    benchmark::ClobberMemory();
  }
}

void BM_SquareRootPrior(benchmark::State& state) {
  const SymmetricEigenSolver solver = state.range(0) == 0 ? SymmetricEigenSolver::EIGEN : SymmetricEigenSolver::LAPACK;
  Eigen::MatrixXd J;
  Eigen::VectorXd r;
  size_t k = 0;
  for (auto _ : state) {
    const size_t i = k++ % pool().reduced_A.size();
    squareRootPrior(pool().reduced_A[i], pool().reduced_b[i], pool().windows[i]->evaluated->eps, solver, J, r);
    benchmark::DoNotOptimize(J.data());
    benchmark::DoNotOptimize(r.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_Marginalize)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MarginalizeSequence)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NormalEquations)->Arg(NUM_THREADS)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EigenDecomposition)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SquareRootPrior)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

double timeOf(const RatioReporter& r, const std::string& name) {
  auto it = r.times.find(name);
  return it == r.times.end() ? NAN : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  // The summary line of every marginalize call would flood the tables.
  ros::console::initialize();
  if (ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Warn)) {
    ros::console::notifyLoggerLevelsChanged();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const Window& w = *pool().windows[0];
  std::printf("window: %zu residuals offered, pos %d, m %d, n %d, %zu blocks\n", w.records.size(), w.pos,
              w.evaluated->m, w.evaluated->n, w.evaluated->parameter_block_idx.size());
  {
    // The build of marginalize is bit for bit the build as stated; on one thread the sums run
    // in another order, so it agrees to rounding.
    Eigen::MatrixXd A4, A1, As;
    Eigen::VectorXd b4, b1, bs;
    buildWithWorkers(*w.evaluated, w.pos, A4, b4);
    buildAsStated(*w.evaluated, w.pos, As, bs);
    buildOnOneThread(*w.evaluated, w.pos, A1, b1);
    const bool identical = A4.cwiseEqual(As).all() && b4.cwiseEqual(bs).all();
    std::printf("4-worker build %s the stated build\n", identical ? "is bit for bit" : "DIFFERS from");
    const double diff = (A4 - A1).norm() / A1.norm() + (b4 - b1).norm() / b1.norm();
    std::printf("4-worker and 1-thread builds differ by %.2e (relative)\n", diff);
    if (!identical || !(diff < 1e-12)) return 1;
  }

  {
    // Record 0, the previous prior (156 rows over 21 blocks), always goes to worker 0, which
    // bounds the speed-up of the four workers whatever the rest costs.
    auto timeRecords = [&](std::vector<ResidualBlockInfo*> records) {
      ThreadsStruct t;
      t.sub_factors = std::move(records);
      t.A = Eigen::MatrixXd::Zero(w.pos, w.pos);
      t.b = Eigen::VectorXd::Zero(w.pos);
      t.parameter_block_size = w.evaluated->parameter_block_size;
      t.parameter_block_idx = w.evaluated->parameter_block_idx;
      const int runs = 50;
      auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < runs; ++k) ThreadsConstructA(&t);
      benchmark::DoNotOptimize(t.A.data());
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
    };
    const std::vector<ResidualBlockInfo*>& all = w.evaluated->factors;
    const double prior = timeRecords({all[0]});
    const double rest = timeRecords(std::vector<ResidualBlockInfo*>(all.begin() + 1, all.end()));
    std::printf("one thread: record 0 (previous prior) %.3f ms, the other %zu records %.3f ms; "
                "best possible 4-worker speed-up %.2fx\n",
                prior, all.size() - 1, rest, (prior + rest) / std::max(prior + rest / 4, rest / 4));
  }

  {
    // The two factorisations agree: the same Jᵀ J and Jᵀ r of the prior.
    Eigen::MatrixXd J_eigen, J_lapack;
    Eigen::VectorXd r_eigen, r_lapack;
    const Eigen::MatrixXd& H = pool().reduced_A[0];
    const Eigen::VectorXd& g = pool().reduced_b[0];
    squareRootPrior(H, g, w.evaluated->eps, SymmetricEigenSolver::EIGEN, J_eigen, r_eigen);
    squareRootPrior(H, g, w.evaluated->eps, SymmetricEigenSolver::LAPACK, J_lapack, r_lapack);
    const Eigen::MatrixXd H_eigen = J_eigen.transpose() * J_eigen;
    const double dH = (J_lapack.transpose() * J_lapack - H_eigen).norm() / H_eigen.norm();
    const Eigen::VectorXd g_eigen = J_eigen.transpose() * r_eigen;
    const double dg = (J_lapack.transpose() * r_lapack - g_eigen).norm() / g_eigen.norm();
    std::printf("LAPACK and Eigen priors of the %d x %d system differ by %.2e (JᵀJ) and %.2e (Jᵀr), relative\n",
                w.evaluated->n, w.evaluated->n, dH, dg);
    if (!(dH < 1e-9 && dg < 1e-9)) return 1;
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double whole = timeOf(reporter, "BM_Marginalize/real_time");
  const double four = timeOf(reporter, "BM_NormalEquations/" + std::to_string(NUM_THREADS) + "/real_time");
  const double one = timeOf(reporter, "BM_NormalEquations/1/real_time");
  std::printf("\nmarginalize, whole call: %.3f ms (target < 3 ms: %s)\n", whole / 1000.0,
              std::isnan(whole) ? "not run" : whole < 3000.0 ? "met" : "NOT met");
  std::printf("normal equations: %.3f ms with %d workers, %.3f ms on one thread: %.2fx (target >= 2x: %s)\n",
              four / 1000.0, NUM_THREADS, one / 1000.0, one / four,
              std::isnan(one / four) ? "not run" : one / four >= 2.0 ? "met" : "NOT met");
  const double eig_eigen = timeOf(reporter, "BM_EigenDecomposition/0");
  const double eig_dsyevd = timeOf(reporter, "BM_EigenDecomposition/1");
  const double eig_dsyevr = timeOf(reporter, "BM_EigenDecomposition/2");
  std::printf("eigen-decomposition of the reduced %d x %d system: Eigen %.3f ms, LAPACK dsyevd %.3f ms (%.2fx), "
              "dsyevr %.3f ms (%.2fx)\n",
              w.evaluated->n, w.evaluated->n, eig_eigen / 1000.0, eig_dsyevd / 1000.0, eig_eigen / eig_dsyevd,
              eig_dsyevr / 1000.0, eig_eigen / eig_dsyevr);
  const double prior_eigen = timeOf(reporter, "BM_SquareRootPrior/0");
  const double prior_lapack = timeOf(reporter, "BM_SquareRootPrior/1");
  std::printf("square-root prior: Eigen %.3f ms, LAPACK %.3f ms: %.2fx\n", prior_eigen / 1000.0,
              prior_lapack / 1000.0, prior_eigen / prior_lapack);
  return 0;
}
