// Simulator scenes: made from their seed alone, points on clean texture corners of their
// surfaces, segments on texel boundaries of theirs, the room edges, and the ground-truth file.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "sim/ground_truth.h"
#include "sim/scene.h"
#include "sim/simulator.h"
#include "sim/texture.h"

namespace {

const std::string SETTINGS = std::string(MIRTAL_SOURCE_DIR) + "/config/mirtal_config.yaml";

// Sizes are compared first so that the loops can index both scenes with one counter. Positions are
// compared exactly, without a tolerance, because one seed has to reproduce the same doubles.
bool sameScene(const sim::Scene& a, const sim::Scene& b) {
  if (a.surfaces.size() != b.surfaces.size() || a.points.size() != b.points.size() ||
      a.segments.size() != b.segments.size())
    return false;
  for (size_t i = 0; i < a.surfaces.size(); ++i) {
    const cv::Mat& x = a.surfaces[i].texture;
    const cv::Mat& y = b.surfaces[i].texture;
    // cv::norm throws on images of different sizes, so the size test has to come first. A largest
    // absolute difference of 0 means that every texel agrees.
    if (x.size() != y.size() || cv::norm(x, y, cv::NORM_INF) != 0) return false;
  }
  for (size_t i = 0; i < a.points.size(); ++i)
    if (a.points[i].p_w != b.points[i].p_w) return false;
  for (size_t i = 0; i < a.segments.size(); ++i)
    if (a.segments[i].a != b.segments[i].a || a.segments[i].b != b.segments[i].b) return false;
  return true;
}

TEST(SimScene, TheSameSeedMakesTheSameSceneAndAnotherSeedAnother) {
  // Leaving the seed out has to give the same room as seed 101, so this also pins the default seed
  // of ROOM.
  EXPECT_TRUE(sameScene(sim::makeScene(sim::SceneKind::ROOM), sim::makeScene(sim::SceneKind::ROOM, 101)));
  EXPECT_FALSE(sameScene(sim::makeScene(sim::SceneKind::ROOM), sim::makeScene(sim::SceneKind::ROOM, 102)));
  EXPECT_NE(sim::defaultSceneSeed(sim::SceneKind::ROOM), sim::defaultSceneSeed(sim::SceneKind::SECOND_ROOM));
  for (sim::SceneKind k : {sim::SceneKind::ROOM, sim::SceneKind::CORRIDOR, sim::SceneKind::PLANE, sim::SceneKind::SECOND_ROOM})
    EXPECT_EQ(sim::sceneFromName(sim::sceneName(k)), k);
  // An unknown name gives an empty result rather than some default kind.
  EXPECT_FALSE(sim::sceneFromName("kitchen"));
}

TEST(SimScene, PointsLieOnCleanTextureCornersOfTheirSurfaces) {
  struct Case {
    sim::SceneKind kind;
    size_t min_points, min_segments;
  };
  for (const Case& c : {Case{sim::SceneKind::ROOM, 4000, 250}, Case{sim::SceneKind::CORRIDOR, 500, 300},
                        Case{sim::SceneKind::PLANE, 500, 30}, Case{sim::SceneKind::SECOND_ROOM, 4000, 250}}) {
    SCOPED_TRACE(sim::sceneName(c.kind));
    const sim::Scene scene = sim::makeScene(c.kind);
    EXPECT_GE(scene.points.size(), c.min_points);
    EXPECT_GE(scene.segments.size(), c.min_segments);
    for (const sim::Surface& s : scene.surfaces) {
      // The normal has to be u × v in that order; swapping the axes would flip it to the other
      // side of the surface.
      EXPECT_LE((s.normal - s.axis_u.cross(s.axis_v)).norm(), 1e-12);
      EXPECT_NEAR(s.axis_u.dot(s.axis_v), 0.0, 1e-12);
      // One texel covers texel metres, so a surface 2 m wide with 5 mm texels needs 400 columns.
      // Rounding absorbs a quotient such as 399.9999999.
      EXPECT_EQ(s.texture.cols, std::lround(s.width / s.texel));
      EXPECT_EQ(s.texture.rows, std::lround(s.height / s.texel));
    }
    for (const sim::Landmark& l : scene.points) {
      const sim::Surface& s = scene.surfaces.at(l.surface);
      // The offset from the surface origin is split along the surface's own axes: nothing may
      // remain along the normal, and the other two parts must be the stored ab.
      const Eigen::Vector3d d = l.p_w - s.origin;
      EXPECT_NEAR(d.dot(s.normal), 0.0, 1e-9);
      EXPECT_NEAR(d.dot(s.axis_u), l.ab.x(), 1e-9);
      EXPECT_NEAR(d.dot(s.axis_v), l.ab.y(), 1e-9);
      // In texel units a whole number is a boundary between texels, while texel centres lie at
      // halves. The two checks below are fatal, so cleanCorner is not asked about a corner that
      // rounding had moved.
      const double cx = l.ab.x() / s.texel, cy = l.ab.y() / s.texel;
      ASSERT_NEAR(cx, std::round(cx), 1e-6);
      ASSERT_NEAR(cy, std::round(cy), 1e-6);
      EXPECT_TRUE(sim::cleanCorner(s.texture, cv::Point(std::lround(cx), std::lround(cy))));
    }
    for (const sim::Segment& g : scene.segments) {
      EXPECT_NEAR(g.normal.norm(), 1.0, 1e-12);
      EXPECT_GT((g.b - g.a).norm(), 0.05);
      // A negative index marks a segment that belongs to no single surface, such as a room edge,
      // so there is no texture grid to check it against.
      if (g.surface < 0) continue;
      const sim::Surface& s = scene.surfaces.at(g.surface);
      for (const Eigen::Vector3d& p : {g.a, g.b}) {
        EXPECT_NEAR((p - s.origin).dot(s.normal), 0.0, 1e-9);
        const double a = (p - s.origin).dot(s.axis_u) / s.texel, b = (p - s.origin).dot(s.axis_v) / s.texel;
        EXPECT_NEAR(a, std::round(a), 1e-6);
        EXPECT_NEAR(b, std::round(b), 1e-6);
        // Both ends of the range are allowed: a texture with n columns has n + 1 boundaries, 0 to
        // n, and a segment may run along the border.
        EXPECT_GE(a, -1e-6);
        EXPECT_GE(b, -1e-6);
        EXPECT_LE(a, s.texture.cols + 1e-6);
        EXPECT_LE(b, s.texture.rows + 1e-6);
      }
    }
  }
}

TEST(SimScene, CleanCornerTellsCornersFromEdgesAndFlatPatches) {
  // Corner (10, 10) is the point between texels 9 and 10 in both directions, so it splits this
  // image into four quadrants of 10 × 10 texels.
  cv::Mat t(20, 20, CV_8UC1, cv::Scalar(100));
  EXPECT_FALSE(sim::cleanCorner(t, {10, 10}));  // flat
  t(cv::Rect(10, 0, 10, 20)).setTo(200);
  EXPECT_FALSE(sim::cleanCorner(t, {10, 10}));  // straight edge
  // The right half is still 200 from the step before, so now only the upper-left quadrant stays at
  // 100.
  t(cv::Rect(0, 10, 10, 10)).setTo(200);
  EXPECT_TRUE(sim::cleanCorner(t, {10, 10}));   // checkerboard crossing
  t.setTo(100);
  t(cv::Rect(10, 10, 10, 10)).setTo(160);
  EXPECT_TRUE(sim::cleanCorner(t, {10, 10}));   // L corner
  // Seen from (11, 10), column 10 falls on the left side, so the lower-left quadrant mixes 160
  // from that column with 100 from the others.
  EXPECT_FALSE(sim::cleanCorner(t, {11, 10}));  // one texel off: not uniform quadrants
  // The shape is the accepted L corner again, but with a step of 15 grey levels instead of 60, so
  // contrast alone decides.
  t(cv::Rect(10, 10, 10, 10)).setTo(115);
  EXPECT_FALSE(sim::cleanCorner(t, {10, 10}));  // too little contrast
}

TEST(SimScene, RoomsAreBoxesWithEveryEdgeASegment) {
  struct Case {
    sim::SceneKind kind;
    Eigen::Vector3d lo, hi;
  };
  for (const Case& c : {Case{sim::SceneKind::ROOM, {-5, -4, 0}, {5, 4, 3}},
                        Case{sim::SceneKind::CORRIDOR, {-8, -3.5, 0}, {8, 3.5, 3}},
                        Case{sim::SceneKind::SECOND_ROOM, {-6, -3.5, 0}, {4.5, 4.5, 3.3}}}) {
    SCOPED_TRACE(sim::sceneName(c.kind));
    const sim::Scene scene = sim::makeScene(c.kind);
    ASSERT_EQ(scene.surfaces.size(), 6u);
    const Eigen::Vector3d centre = 0.5 * (c.lo + c.hi);
    for (const sim::Surface& s : scene.surfaces) {
      // Every face looks inward and its corners are corners of the box.
      EXPECT_GT((centre - s.origin).dot(s.normal), 0.0);
      // The four combinations of 0 and full extent are the face's corners. Each coordinate of a
      // corner must equal the lower or upper limit of the box on that axis.
      for (double a : {0.0, s.width})
        for (double b : {0.0, s.height}) {
          const Eigen::Vector3d p = s.point(a, b);
          for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(std::abs(p(k) - c.lo(k)) < 1e-9 || std::abs(p(k) - c.hi(k)) < 1e-9) << p.transpose();
        }
    }
    int edges = 0;
    for (const sim::Segment& g : scene.segments) {
      if (g.surface >= 0) continue;
      ++edges;
      // Counts the axes on which the segment stays constant at a box limit. In ROOM, an edge from
      // (-5, -4, 0) to (5, -4, 0) counts y and z but not x, which gives 2; a segment in the middle
      // of a wall would give 1.
      int on_faces = 0;
      for (int k = 0; k < 3; ++k)
        on_faces += std::abs(g.a(k) - g.b(k)) < 1e-12 &&
                    (std::abs(g.a(k) - c.lo(k)) < 1e-12 || std::abs(g.a(k) - c.hi(k)) < 1e-12);
      EXPECT_EQ(on_faces, 2);
      // Taken from the middle of the edge, the normal has to point into the room.
      EXPECT_GT((centre - 0.5 * (g.a + g.b)).dot(g.normal), 0.0);
    }
    EXPECT_EQ(edges, 12);
  }
}

TEST(SimGroundTruth, PoseLinesHaveTheResultFilesFormat) {
  struct Case {
    const char* name;
    double t;
    Eigen::Vector3d p;
    Eigen::Quaterniond q;
    const char* line;
  };
  // Eigen's constructor takes w first, but the line ends in x y z w: (0.5, -0.5, 0.5, -0.5) is
  // printed as -0.5 0.5 -0.5 0.5. The expected text also fixes nine decimals for time, five for
  // the rest, and a space before the newline.
  const Case cases[] = {
      {"identity", 12.5, {1, 2, 3}, Eigen::Quaterniond::Identity(),
       "12.500000000 1.00000 2.00000 3.00000 0.00000 0.00000 0.00000 1.00000 \n"},
      {"negative and rounded", 0.05, {-0.5, 1.234567, -7.0000049}, Eigen::Quaterniond(0.5, -0.5, 0.5, -0.5),
       "0.050000000 -0.50000 1.23457 -7.00000 -0.50000 0.50000 -0.50000 0.50000 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sim::poseLine(c.t, c.p, c.q), c.line);
  }
}

TEST(SimGroundTruth, FileHoldsTheTrueBodyPoseOfEveryFrame) {
  sim::Options o;
  o.duration = 1.0;
  const sim::Simulator s(SETTINGS, o);
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/sim_ground_truth.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern, path = dir + "/truth.txt";
  s.writeGroundTruth(path);
  std::ifstream in(path);
  std::string line;
  size_t k = 0;
  while (std::getline(in, line)) {
    ASSERT_LT(k, s.frames().size());
    const sim::Frame& f = s.frames()[k++];
    std::istringstream fields(line);
    double t, px, py, pz, qx, qy, qz, qw;
    fields >> t >> px >> py >> pz >> qx >> qy >> qz >> qw;
    ASSERT_TRUE(fields) << line;
    EXPECT_NEAR(t, f.t, 1e-9);
    // Five decimals leave an error of up to 5e-6 per axis, about 8.7e-6 in length for three axes,
    // which just fits the tolerance.
    EXPECT_LE((Eigen::Vector3d(px, py, pz) - s.trajectory().position(f.t)).norm(), 1e-5);
    const Eigen::Quaterniond q(qw, qx, qy, qz);
    // The rounded quaternion is no longer exactly of unit length, so it is normalized first. The
    // angle of the relative rotation is the same for q and -q, so the sign written to the file
    // does not matter.
    EXPECT_LE(Eigen::AngleAxisd(q.normalized().toRotationMatrix().transpose() * s.trajectory().rotation(f.t)).angle(), 1e-4);
    EXPECT_EQ(line.back(), ' ');
  }
  // The loop passes without a check on an empty file, so the line count is what catches missing
  // frames.
  EXPECT_EQ(k, s.frames().size());
  EXPECT_EQ(k, 21u);
  EXPECT_THROW(s.writeGroundTruth(dir + "/no/such/folder/truth.txt"), std::runtime_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
