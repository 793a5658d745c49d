// Line geometry: planes, Plücker lines, point-direction lines and the orthonormal form.
// Lines are built from a point p and a direction v, so every reference (moment p × v, the
// closest point p − (p · v̂) v̂, transformed points) is computed without the converters.
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "utility/line_geometry.h"

namespace {

const double kPi = 3.141592653589793;

// Moment first, direction last, neither normalised: the length of v scales both halves, so p = (0,
// -2, 0) with v = (1, 0, 0) gives (0, 0, 2, 1, 0, 0).
Vector6d plucker(const Eigen::Vector3d& p, const Eigen::Vector3d& v) {
  Vector6d L;
  L << p.cross(v), v;
  return L;
}

Vector6d pointDirection(const Eigen::Vector3d& p, const Eigen::Vector3d& v) {
  Vector6d line;
  line << p, v;
  return line;
}

// Subtracts the part of p along the line, so the result does not depend on which point of the line
// p is. v must be nonzero, but its length drops out: p = (0.6, -0.8, 1.6) with v = (0.3, -0.4,
// 0.8) gives the origin up to rounding.
Eigen::Vector3d closestPoint(const Eigen::Vector3d& p, const Eigen::Vector3d& v) {
  const Eigen::Vector3d u = v.normalized();
  return p - p.dot(u) * u;
}

// Plücker line after the round trip through the orthonormal form, and the checks every
// valid line (n · v = 0, v ≠ 0) must pass: unit-norm L, closest point, unit direction.
void expectOrthRoundTrip(const Eigen::Vector3d& p, const Eigen::Vector3d& v, double scale, double tolerance) {
  // scale has to be positive. A negative one would reverse L, while the direction check below
  // still compares against v as given.
  const Vector6d L = scale * plucker(p, v);
  const Eigen::Vector4d orth = plk_to_orth(L);
  // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
  ASSERT_TRUE(orth.allFinite()) << orth.transpose();
  // φ splits the unit norm between moment (cos φ) and direction (sin φ). Both shares are lengths
  // and so not negative, which confines φ to [0, π/2].
  EXPECT_GE(orth(3), 0.0);
  EXPECT_LE(orth(3), kPi / 2);
  const Vector6d back = orth_to_plk(orth);
  EXPECT_LE((back - L / L.norm()).norm(), tolerance)
      << "L " << L.transpose() << "\north " << orth.transpose() << "\nback " << back.transpose();
  const Vector6d line = orth_to_line(orth);
  const Eigen::Vector3d q = closestPoint(p, v);
  // The bound is absolute for points within distance 1 of the origin and relative beyond that:
  // with q at distance 40 and tolerance 1e-12 the point may be off by 4e-11.
  EXPECT_LE((line.head<3>() - q).norm(), tolerance * std::max(1.0, q.norm()))
      << "point " << line.head<3>().transpose() << " want " << q.transpose();
  EXPECT_LE((line.tail<3>() - v.normalized()).norm(), tolerance)
      << "direction " << line.tail<3>().transpose() << " want " << v.normalized().transpose();
}

struct WorkedExample {
  const char* name;
  // Each case converts its result to a VectorXd before returning. That gives results of different
  // fixed sizes one type, and copies segments such as tail<3>() while the temporary they refer to
  // still exists.
  std::function<Eigen::VectorXd()> got;
  Eigen::VectorXd expected;
};

Eigen::VectorXd values(std::initializer_list<double> list) {
  Eigen::VectorXd v(list.size());
  int i = 0;
  for (double x : list) v(i++) = x;
  return v;
}

TEST(LineGeometry, WorkedExamples) {
  // Both cos(π/4) and sin(π/4), the equal shares of moment and direction at φ = π/4.
  const double h = std::sqrt(0.5);
  // A plane (a, b, c, d) holds the points with ax + by + cz + d = 0, so z = 1 is written (0, 0, 1,
  // -1).
  const Eigen::Vector4d plane_z1(0, 0, 1, -1), plane_y2(0, 1, 0, -2), plane_z3(0, 0, 1, -3);
  // The expected values can be checked by hand. For (0, 0, 0, π/4) the rotation is the identity,
  // so the moment lies along x and the direction along y; the point (0, 0, -1) fits because (0, 0,
  // -1) × (0, 1, 0) = (1, 0, 0).
  const WorkedExample cases[] = {
      {"plane through the unit points",
       [] { return Eigen::VectorXd(pi_from_ppp({1, 0, 0}, {0, 1, 0}, {0, 0, 1})); }, values({1, 1, 1, -1})},
      {"collinear points through the origin",
       [] { return Eigen::VectorXd(pi_from_ppp({0, 0, 0}, {1, 1, 1}, {2, 2, 2})); }, values({0, 0, 0, 0})},
      {"collinear points off the origin",
       [] { return Eigen::VectorXd(pi_from_ppp({1, 0, 0}, {1, 1, 0}, {1, 2, 0})); }, values({0, 0, 0, 0})},
      {"closest point of planes z = 1 and y = 2",
       [&] {
         const Vector6d L = pipi_plk(plane_z1, plane_y2);
         return Eigen::VectorXd(plucker_origin(L.head<3>(), L.tail<3>()));
       },
       values({0, 2, 1})},
      {"parallel planes meet nowhere", [&] { return Eigen::VectorXd(pipi_plk(plane_z1, plane_z3).tail<3>()); },
       values({0, 0, 0})},
      {"orthonormal (0, 0, 0, pi/4) to Plücker", [] { return Eigen::VectorXd(orth_to_plk({0, 0, 0, kPi / 4})); },
       values({h, 0, 0, 0, h, 0})},
      {"orthonormal (0, 0, 0, pi/4) to point-direction",
       [] { return Eigen::VectorXd(orth_to_line({0, 0, 0, kPi / 4})); }, values({0, 0, -1, 0, 1, 0})},
      {"Plücker x-moment y-direction to orthonormal",
       [] { return Eigen::VectorXd(plk_to_orth((Vector6d() << 3, 0, 0, 0, 3, 0).finished())); },
       values({0, 0, 0, kPi / 4})},
      {"skew-symmetric matrix", [] {
         // S needs a name because the Map only views its storage; the VectorXd built from the Map
         // copies the nine entries before S goes out of scope.
         const Eigen::Matrix3d S = skew_symmetric({1, 2, 3});
         return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(S.data(), 9));
       },
       values({0, 3, -2, -3, 0, 1, 2, -1, 0})},  // column-major
  };
  for (const WorkedExample& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::VectorXd got = c.got();
    // Sizes are compared first because Eigen requires equal sizes for the subtraction that
    // follows.
    ASSERT_EQ(got.size(), c.expected.size());
    EXPECT_LE((got - c.expected).norm(), 1e-15) << got.transpose();
  }
}

// googletest builds a new fixture for each test, so every test starts from the same seed and its
// draws do not depend on which tests ran before it.
class RandomLines : public testing::Test {
 protected:
  Eigen::Vector3d vector(double scale = 1.0) {
    return scale * Eigen::Vector3d(uniform_(rng_), uniform_(rng_), uniform_(rng_));
  }
  Eigen::Matrix3d rotation() {
    // Four independent normal draws have no preferred direction, so the normalised quaternion is
    // spread evenly over all rotations.
    const Eigen::Quaterniond q(normal_(rng_), normal_(rng_), normal_(rng_), normal_(rng_));
    return q.normalized().toRotationMatrix();
  }

  std::mt19937 rng_{20240611};
  std::uniform_real_distribution<double> uniform_{-1.0, 1.0};
  std::normal_distribution<double> normal_;
};

TEST_F(RandomLines, PlaneFromThreePointsContainsThem) {
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d x1 = vector(5), x2 = vector(5), x3 = vector(5);
    const Eigen::Vector4d pi = pi_from_ppp(x1, x2, x3);
    // The plane is not normalised, so its residual grows with the length of its coefficients;
    // multiplying the bound by pi.norm() makes the check independent of that scale.
    for (const Eigen::Vector3d& x : {x1, x2, x3}) ASSERT_NEAR(pi.head<3>().dot(x) + pi(3), 0.0, 1e-12 * pi.norm());
  }
}

TEST_F(RandomLines, TwoPlanesThroughAPointGiveTheLineThroughIt) {
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d p = vector(5);
    const Eigen::Vector3d a = vector(), b = vector();
    // Both planes are built through p, so their intersection must contain p. The other points are
    // random, which leaves the line's direction to be checked against the two normals only.
    const Eigen::Vector4d pi1 = pi_from_ppp(p, p + a, p + vector());
    const Eigen::Vector4d pi2 = pi_from_ppp(p, p + b, p + vector());
    const Vector6d L = pipi_plk(pi1, pi2);
    const Eigen::Vector3d n = L.head<3>(), v = L.tail<3>();
    const double scale = n.norm() + v.norm();
    // n = p × v holds for any point p on the line, so this ties the sign and scale of the moment
    // to those of the direction.
    EXPECT_LE((n - p.cross(v)).norm(), 1e-12 * scale);
    EXPECT_NEAR(v.dot(pi1.head<3>()), 0.0, 1e-12 * scale * pi1.norm());
    EXPECT_NEAR(v.dot(pi2.head<3>()), 0.0, 1e-12 * scale * pi2.norm());
    // The closest point lies on both planes.
    const Eigen::Vector3d q = plucker_origin(n, v);
    EXPECT_NEAR(pi1.head<3>().dot(q) + pi1(3), 0.0, 1e-10 * pi1.norm());
    EXPECT_NEAR(pi2.head<3>().dot(q) + pi2(3), 0.0, 1e-10 * pi2.norm());
    EXPECT_LE((q - closestPoint(p, v)).norm(), 1e-10);
  }
}

TEST_F(RandomLines, PoseMapsAgreeWithMovedPointsAndInvert) {
  for (int i = 0; i < 200; ++i) {
    // The pose takes world coordinates to frame c as x_c = R_c_w x + t_c_w. The inverse functions
    // receive this same pose, not its inverse.
    const Eigen::Matrix3d R_c_w = rotation();
    const Eigen::Vector3d t_c_w = vector(10);
    const Eigen::Vector3d p = vector(5), v = vector();

    EXPECT_LE((point_to_pose(R_c_w, t_c_w, p) - (R_c_w * p + t_c_w)).norm(), 1e-12);
    EXPECT_LE((poit_from_pose(R_c_w, t_c_w, point_to_pose(R_c_w, t_c_w, p)) - p).norm(), 1e-12);

    // Two points of the line, moved into c, span the moved line.
    const Eigen::Vector3d p_c = R_c_w * p + t_c_w, q_c = R_c_w * (p + v) + t_c_w;
    const Vector6d L_c = plk_to_pose(plucker(p, v), R_c_w, t_c_w);
    // q_c - p_c is the rotated v at its full length, so the mapped line must keep its scale; a
    // normalising plk_to_pose would not match.
    EXPECT_LE((L_c - plucker(p_c, q_c - p_c)).norm(), 1e-12);
    EXPECT_LE((plk_from_pose(L_c, R_c_w, t_c_w) - plucker(p, v)).norm(), 1e-12);

    const Vector6d line_c = line_to_pose(pointDirection(p, v), R_c_w, t_c_w);
    // The point itself must be carried along, since another point of the same line, such as the
    // closest one, would not compare equal.
    EXPECT_LE((line_c - pointDirection(p_c, q_c - p_c)).norm(), 1e-12);
    EXPECT_LE((line_from_pose(line_c, R_c_w, t_c_w) - pointDirection(p, v)).norm(), 1e-12);
  }
}

TEST_F(RandomLines, OrthonormalRoundTripKeepsLineClosestPointAndDirection) {
  for (int i = 0; i < 500; ++i) {
    SCOPED_TRACE(i);
    const Eigen::Vector3d p = vector(20), v = vector(3);
    expectOrthRoundTrip(p, v, 1.0, 1e-12);
  }
}

TEST_F(RandomLines, OrthonormalFormIgnoresScaleAndPointChoice) {
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d p = vector(20), v = vector(3);
    const Eigen::Vector4d orth = plk_to_orth(plucker(p, v));
    // The four numbers are compared directly, so equal lines must also yield the same choice among
    // equivalent angle triples.
    EXPECT_LE((plk_to_orth(2.0 * plucker(p, v)) - orth).norm(), 1e-12);
    // Sliding p along v leaves the moment unchanged since v × v = 0, and the factor 0.25 then
    // scales moment and direction alike. The sum p + 3.7 v is rounded, hence the wider bound.
    EXPECT_LE((plk_to_orth(plucker(p + 3.7 * v, 0.25 * v)) - orth).norm(), 1e-10);
    EXPECT_LE((line_to_orth(pointDirection(p, v)) - orth).norm(), 1e-15);
  }
}

TEST_F(RandomLines, OrthonormalAnglesReadBackTheRotation) {
  for (int i = 0; i < 500; ++i) {
    const Eigen::Vector3d theta = vector(kPi);
    const Eigen::Matrix3d reference = (Eigen::AngleAxisd(theta.z(), Eigen::Vector3d::UnitZ()) *
                                       Eigen::AngleAxisd(theta.y(), Eigen::Vector3d::UnitY()) *
                                       Eigen::AngleAxisd(theta.x(), Eigen::Vector3d::UnitX()))
                                          .toRotationMatrix();
    const Eigen::Matrix3d U = orth_rotation(theta.x(), theta.y(), theta.z());
    ASSERT_LE((U - reference).norm(), 1e-14);
    const Eigen::Vector3d angles = orth_angles_from_rotation(U);
    // Rotations are compared instead of angles because (θx, θy, θz) and (θx + π, π - θy, θz + π)
    // give the same matrix, and θy is drawn here from the full turn.
    ASSERT_LE((orth_rotation(angles(0), angles(1), angles(2)) - U).norm(), 1e-14) << theta.transpose();

    // Any orthonormal vector names a line: back and forth gives the same unit Plücker line.
    const Eigen::Vector4d orth(theta.x(), theta.y(), theta.z(), 0.05 + 0.75 * (uniform_(rng_) + 1.0));
    EXPECT_LE((orth_to_plk(plk_to_orth(orth_to_plk(orth))) - orth_to_plk(orth)).norm(), 1e-14);
    EXPECT_NEAR(orth_to_plk(orth).norm(), 1.0, 1e-15);
  }
}

TEST(LineGeometry, OrthonormalAnglesAtAndNearTheSingularSet) {
  // θy = ±π/2 puts u1 on ±z; offsets from it down to rounding.
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> uniform(-kPi, kPi);
  for (double sign : {1.0, -1.0}) {
    for (double offset : {0.0, 1e-15, 1e-12, 1e-9, 1e-7, 1e-5, 1e-3}) {
      for (int i = 0; i < 100; ++i) {
        // At θy = π/2 the matrix depends only on θx - θz, and at -π/2 only on θx + θz, so the
        // drawn angles cannot be recovered, only the matrix. Even offset 0 leaves cos θy near
        // 6e-17 instead of zero, because kPi / 2 is rounded.
        const Eigen::Matrix3d U = orth_rotation(uniform(rng), sign * (kPi / 2 - offset), uniform(rng));
        const Eigen::Vector3d angles = orth_angles_from_rotation(U);
        ASSERT_LE((orth_rotation(angles(0), angles(1), angles(2)) - U).norm(), 1e-14)
            << "sign " << sign << " offset " << offset << "\n" << U;
      }
    }
  }
}

// Lines in the plane z = 0 of their frame have n = p × v along ±z, where the regular angle
// reading sees atan2(0, 0) twice.
struct SingularLine {
  const char* name;
  // v need not have unit length, and p may be any point of the line.
  Eigen::Vector3d p, v;
};

TEST(LineGeometry, OrthonormalRoundTripOnLinesInThePlaneZZero) {
  const SingularLine cases[] = {
      {"floor line along x, moment +z", {0, -2, 0}, {1, 0, 0}},
      {"floor line along x, moment -z", {0, 2, 0}, {1, 0, 0}},
      {"floor line along y, moment +z", {1.5, 0, 0}, {0, 1, 0}},
      {"floor line along -y, moment -z", {1.5, 0, 0}, {0, -1, 0}},
      {"floor line along -x, moment +z", {0, 3, 0}, {-2, 0, 0}},
      {"diagonal, moment +z", {1, 2, 0}, {1, -0.5, 0}},
      {"diagonal, moment -z", {1, 2, 0}, {-1, 0.5, 0}},
      {"far, oblique", {-40, 15, 0}, {0.3, 0.9, 0}},
      {"close to the origin", {1e-6, 0, 0}, {0.6, 0.8, 0}},
  };
  for (const SingularLine& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector3d n = c.p.cross(c.v);
    // Exact zeros are required so that each case really lands on the singular set; with p.z and
    // v.z both zero, every product in these two components is zero.
    ASSERT_EQ(n.x(), 0.0);
    ASSERT_EQ(n.y(), 0.0);
    expectOrthRoundTrip(c.p, c.v, 1.0, 1e-12);
    expectOrthRoundTrip(c.p, c.v, 7.5, 1e-12);
  }
  // Every direction in the plane, both sides of the origin.
  for (double angle = -kPi; angle < kPi; angle += kPi / 36) {
    const Eigen::Vector3d v(std::cos(angle), std::sin(angle), 0.0);
    for (double offset : {-2.0, 0.5}) {
      SCOPED_TRACE(angle);
      // The point lies on the left-hand normal of v, so the moment is (0, 0, -offset): -2 gives +2
      // along z and 0.5 gives -0.5, covering both signs.
      expectOrthRoundTrip(offset * Eigen::Vector3d(-v.y(), v.x(), 0.0), v, 1.0, 1e-12);
    }
  }
}

TEST(LineGeometry, OrthonormalRoundTripOnLinesThroughTheOrigin) {
  const SingularLine cases[] = {
      {"along x", {0, 0, 0}, {1, 0, 0}},
      {"along +z", {0, 0, 0}, {0, 0, 1}},
      {"along -z", {0, 0, 0}, {0, 0, -2}},
      {"oblique", {0, 0, 0}, {0.3, -0.4, 0.8}},
      {"oblique, point on the line", {0.6, -0.8, 1.6}, {0.3, -0.4, 0.8}},
  };
  for (const SingularLine& c : cases) {
    SCOPED_TRACE(c.name);
    const Vector6d L = plucker(c.p, c.v);
    // The moment must vanish exactly. In the last case p is 2v, and doubling is exact in floating
    // point, so the products in p × v cancel without a remainder.
    ASSERT_EQ(L.head<3>().norm(), 0.0);
    const Eigen::Vector4d orth = plk_to_orth(L);
    ASSERT_TRUE(orth.allFinite()) << orth.transpose();
    // With no moment the whole norm belongs to the direction, which puts φ at π/2. The moment then
    // gives no direction for u1, yet the round trip must still return v.
    EXPECT_NEAR(orth(3), kPi / 2, 1e-15);
    expectOrthRoundTrip(c.p, c.v, 1.0, 1e-12);
  }
}

TEST(LineGeometry, OrthonormalRoundTripCloseToTheSingularSets) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // Planes of the line tilted by ε out of z = 0, so u1 is ε away from ±z.
  for (double tilt : {1e-14, 1e-11, 1e-9, 1e-8, 1e-7, 1e-6, 1e-4}) {
    for (int i = 0; i < 200; ++i) {
      const Eigen::Vector3d v = Eigen::Vector3d(uniform(rng), uniform(rng), 0.0).normalized();
      const Eigen::Vector3d p(uniform(rng), uniform(rng), 0.0);
      // The rotation axis is v itself, so v stays in z = 0 and only the line's plane turns about
      // it. The factor 1.5 + uniform spreads the angle over 0.5 to 2.5 times tilt.
      const Eigen::AngleAxisd tilted(tilt * (1.5 + uniform(rng)), v);
      SCOPED_TRACE("tilt " + std::to_string(tilt));
      // Alternating the sign of the direction also flips the moment, so u1 is tested near both +z
      // and -z.
      expectOrthRoundTrip(tilted * p, (i % 2 ? 1.0 : -1.0) * (tilted * v), 1.0, 1e-12);
    }
  }
  // Lines passing at distance δ from the origin, where |n| / |v| = δ.
  for (double distance : {1e-12, 1e-10, 1e-8, 1e-6, 1e-4}) {
    for (int i = 0; i < 200; ++i) {
      const Eigen::Vector3d v = Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng)).normalized();
      Eigen::Vector3d q(uniform(rng), uniform(rng), uniform(rng));
      // Removing the part along v before rescaling makes q the line's closest point, at the wanted
      // distance, so it serves directly as the reference below.
      q = (q - q.dot(v) * v).normalized() * distance;
      SCOPED_TRACE("distance " + std::to_string(distance));
      // expectOrthRoundTrip is too coarse for these lines: its point bound never drops below the
      // tolerance, and 1e-12 would allow an error as large as the smallest distance tested.
      const Vector6d L = plucker(q, v);
      const Vector6d back = orth_to_plk(plk_to_orth(L));
      EXPECT_LE((back - L / L.norm()).norm(), 1e-15);
      // φ near π/2 holds cos φ to an absolute 1e-16 (the spacing of doubles there), and the
      // closest point inherits exactly that, however close the line passes.
      EXPECT_LE((orth_to_line(plk_to_orth(L)).head<3>() - q).norm(), 4e-16 + 1e-12 * distance);
    }
  }
}

}  // namespace
