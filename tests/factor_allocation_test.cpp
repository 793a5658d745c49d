// Cost-function evaluations must not touch the heap. This binary replaces the global
// allocation functions with counting ones and counts around each call.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "factor/integration_base.h"
#include "factor/line_parameterization.h"
#include "factor/line_projection_factor.h"
#include "factor/pose_local_parameterization.h"
#include "factor/projection_factor.h"

namespace {
// Atomic because operator new can be called from any thread. The constant initializer makes the
// counter ready before any dynamic initialization that may allocate.
std::atomic<long> g_allocations{0};

// Counts the attempt before allocating. A zero size is raised to 1 because malloc(0) may return
// null, which would be mistaken for running out of memory, while operator new must return a
// non-null pointer.
void* countedAlloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc expects a size that is a multiple of the alignment, so it is rounded up: 50
  // bytes at alignment 32 become 81 / 32 · 32 = 64. Size 0 stays 0 here and is replaced by one
  // full alignment unit below.
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded ? rounded : a)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Replacements must be at global scope, outside any namespace, and apply to the whole program. The
// counter goes up only in the new forms; the delete forms leave it alone.
void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
// Does not use countedAlloc, since an exception leaving a noexcept function would end the program.
// Failure is reported as null instead.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return countedAlignedAlloc(size, align); }
// Memory from malloc and from aligned_alloc is both released with free, so the delete forms can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Heap allocations made while f runs.
template <typename F>
long allocationsDuring(F&& f) {
  // Taking a difference leaves out what was allocated earlier. The counter is shared by all
  // threads, so allocations made by another thread while f runs are included.
  const long before = g_allocations.load();
  f();
  return g_allocations.load() - before;
}

struct Blocks {
  double pose_i[7] = {0.1, -0.2, 0.3, 0.1, -0.05, 0.2, 0.97};
  double pose_j[7] = {0.4, 0.1, 0.2, -0.1, 0.1, 0.1, 0.98};
  double ex[7] = {0.02, 0.01, -0.03, 0.5, -0.5, 0.5, 0.5};
  double inv_dep = 0.3;
  double line[4] = {0.3, -0.2, 0.5, 0.8};
  double r[2];
  // Each array holds two residual rows for the largest block, 2 · 7 = 14 values. The line block
  // needs 8 and the inverse depth 2, so any block can write to any of them.
  double j0[14], j1[14], j2[14], j3[14];
};

// Proves that the counter works; with a dead counter, the zero expectations in the other tests
// would pass without meaning anything.
TEST(FactorAllocation, CounterSeesAllocations) {
  EXPECT_EQ(allocationsDuring([] { delete new int(3); }), 1);
  EXPECT_EQ(allocationsDuring([] { std::vector<double> v(100); }), 1);
}

TEST(FactorAllocation, EvaluateAllocatesNothing) {
  // sqrt_info is a static member shared by all instances, so it is set before any factor is
  // evaluated.
  ProjectionFactor::sqrt_info.setIdentity();
  lineProjectionFactor::sqrt_info.setIdentity();
  Blocks b;
  ProjectionFactor point(Eigen::Vector3d(0.1, -0.2, 1), Eigen::Vector3d(0.15, -0.1, 1));
  lineProjectionFactor line_w(Eigen::Vector4d(0.1, 0.2, -0.3, 0.1));
  lineProjectionFactor_incamera line_cam(Eigen::Vector4d(0.1, 0.2, -0.3, 0.1));
  lineProjectionFactor_instartframe line_start(Eigen::Vector4d(0.1, 0.2, -0.3, 0.1));

  // Each table lists the parameter blocks in the order its factor expects. The counts differ:
  // lineProjectionFactor takes three blocks and the start-frame variant only the line.
  double* point_p[4] = {b.pose_i, b.pose_j, b.ex, &b.inv_dep};
  double* line_w_p[3] = {b.pose_j, b.ex, b.line};
  double* line_cam_p[4] = {b.pose_i, b.pose_j, b.ex, b.line};
  double* line_start_p[1] = {b.line};
  double* jac[4] = {b.j0, b.j1, b.j2, b.j3};
  // Ceres passes null for a block whose Jacobian it does not need, so this mix exercises the
  // per-block checks. A null array, as in the first call below, asks for residuals only.
  double* some[4] = {b.j0, nullptr, b.j2, nullptr};

  struct Case {
    const char* name;
    const ceres::CostFunction* f;
    double** p;
  };
  const Case cases[] = {{"ProjectionFactor", &point, point_p},
                        {"lineProjectionFactor", &line_w, line_w_p},
                        {"lineProjectionFactor_incamera", &line_cam, line_cam_p},
                        {"lineProjectionFactor_instartframe", &line_start, line_start_p}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allocationsDuring([&] { c.f->Evaluate(c.p, b.r, nullptr); }), 0);
    EXPECT_EQ(allocationsDuring([&] { c.f->Evaluate(c.p, b.r, jac); }), 0);
    EXPECT_EQ(allocationsDuring([&] { c.f->Evaluate(c.p, b.r, some); }), 0);
  }
}

TEST(FactorAllocation, ParameterizationsAndIntegrationStepAllocateNothing) {
  PoseLocalParameterization pose_plus;
  LineOrthParameterization line_plus;
  // Jacobians are global size by local size: 7 · 6 = 42 for the pose and 4 · 4 = 16 for the line.
  double x7[7] = {1, 2, 3, 0, 0, 0, 1}, d6[6] = {0.1, 0.2, 0.3, 0.01, 0.02, 0.03}, out7[7], J42[42];
  double x4[4] = {0.3, -0.5, 1.1, 0.7}, d4[4] = {0.1, 0.2, 0.3, 0.1}, out4[4], J16[16];
  // The four calls share one measurement. The counter never goes down, so a total of 0 means that
  // none of them allocated.
  EXPECT_EQ(allocationsDuring([&] {
              pose_plus.Plus(x7, d6, out7);
              pose_plus.ComputeJacobian(x7, J42);
              line_plus.Plus(x4, d4, out4);
              line_plus.ComputeJacobian(x4, J16);
            }),
            0);
  // Built outside the measured call, so only the propagation step has to be free of allocations,
  // not the constructor.
  IntegrationBase pre(Eigen::Vector3d(0, 0, 9.8), Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d::Zero(),
                      Eigen::Vector3d::Zero());
  EXPECT_EQ(allocationsDuring([&] { pre.propagate(0.005, Eigen::Vector3d(0.1, 0, 9.8), Eigen::Vector3d(0.1, 0.1, 0)); }),
            0);
}

}  // namespace
