// Camera-model layer: factory, calibration-file errors, pinhole projection with
// radial-tangential distortion and its inverse.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_model/camera.h"
#include "camera_model/pinhole_camera.h"

namespace {

using camera_model::CalibrationError;
using camera_model::CameraFactory;
using camera_model::CameraPtr;
using camera_model::PinholeCamera;

// A complete calibration file; the error cases edit one line of it.
const char* const kCalibration =
    "%YAML:1.0\n"
    "model_type: PINHOLE\n"
    "camera_name: test_camera\n"
    "image_width: 640\n"
    "image_height: 400\n"
    "distortion_parameters:\n"
    "   k1: -0.28\n"
    "   k2: 0.07\n"
    "   p1: 1.5e-04\n"
    "   p2: -3.0e-04\n"
    "projection_parameters:\n"
    "   fx: 455.5\n"
    "   fy: 452.25\n"
    "   cx: 318.0\n"
    "   cy: 201.5\n";

// Owns one fresh directory for the length of a test. The destructor removes it with all its
// contents, so paths returned by write() are valid only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/camera_model_test.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    // The name sits in the local array, so it is copied into the string before the constructor
    // returns.
    path_ = made;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }

  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. The caller can therefore load the returned path at once.
    std::ofstream(file) << text;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Edits a private copy of the text and changes only the first match, so a search string has to be
// specific enough to hit the intended line first.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // A search string that no longer matches kCalibration stops the test here. Without the throw,
  // text.replace would get npos as its position.
  if (at == std::string::npos) throw std::runtime_error("no \"" + from + "\" in the calibration text");
  return text.replace(at, from.size(), to);
}

TEST(CameraFactory, InstanceIsOneNonNullFactory) {
  const boost::shared_ptr<CameraFactory> a = CameraFactory::instance();
  const boost::shared_ptr<CameraFactory> b = CameraFactory::instance();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
}

TEST(CameraFactory, BuildsPinholeCameraWithTheFileValues) {
  TempDir dir;
  const CameraPtr camera = CameraFactory::instance()->generateCameraFromYamlFile(dir.write("cam.yaml", kCalibration));
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->modelType(), camera_model::Camera::PINHOLE);
  EXPECT_EQ(camera->cameraName(), "test_camera");
  EXPECT_EQ(camera->imageWidth(), 640);
  EXPECT_EQ(camera->imageHeight(), 400);
  // parameters() is reached through the concrete type, so the cast both checks which class the
  // factory built and gives access to the coefficients.
  const auto* pinhole = dynamic_cast<const PinholeCamera*>(camera.get());
  ASSERT_NE(pinhole, nullptr);
  const PinholeCamera::Parameters& c = pinhole->parameters();
  // Exact comparison is intended: the number read from the file must be the same double the
  // compiler makes from the same decimal literal.
  EXPECT_EQ(c.k1, -0.28);
  EXPECT_EQ(c.k2, 0.07);
  EXPECT_EQ(c.p1, 1.5e-04);
  EXPECT_EQ(c.p2, -3.0e-04);
  EXPECT_EQ(c.fx, 455.5);
  EXPECT_EQ(c.fy, 452.25);
  EXPECT_EQ(c.cx, 318.0);
  EXPECT_EQ(c.cy, 201.5);

  // Integer-valued coefficients are numbers too.
  const CameraPtr integral = CameraFactory::instance()->generateCameraFromYamlFile(
      dir.write("int.yaml", replaced(replaced(kCalibration, "k2: 0.07", "k2: 0"), "cx: 318.0", "cx: 318")));
  // This second file has "k2: 0" and "cx: 318", without decimal points. A reader that accepts only
  // floating-point nodes would fail here.
  const auto* integral_pinhole = dynamic_cast<const PinholeCamera*>(integral.get());
  ASSERT_NE(integral_pinhole, nullptr);
  EXPECT_EQ(integral_pinhole->parameters().k2, 0.0);
  EXPECT_EQ(integral_pinhole->parameters().cx, 318.0);
}

TEST(CameraFactory, ReadsTheExampleSettingsFile) {
  const char* source = std::getenv("MIRTAL_SOURCE_DIR");
  // GTEST_SKIP returns from the test body, so the null pointer never reaches the std::string
  // constructor below.
  if (!source) GTEST_SKIP() << "MIRTAL_SOURCE_DIR not set";
  const std::string path = std::string(source) + "/config/mirtal_config.yaml";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not present";
  const CameraPtr camera = CameraFactory::instance()->generateCameraFromYamlFile(path);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->imageWidth(), 752);
  EXPECT_EQ(camera->imageHeight(), 480);
}

// One edit of kCalibration and the error it must cause. The edit is applied by replaced(), so from
// has to occur in the text.
struct BadFileCase {
  const char* name;
  const char* from;  // text of kCalibration to replace; nullptr: the file is not written
  const char* to;
  const char* key;   // expected key(); "" when the file itself is unreadable
};

TEST(CameraFactory, RejectsBadFilesNamingPathAndKey) {
  // Cases that drop a key include its newline in from, so the whole line disappears. "distortion
  // not a map" turns the key into the scalar 3 and puts the four coefficients under "unused",
  // which keeps the YAML well formed and leaves the wrong node type as the only error.
  const BadFileCase cases[] = {
      {"missing file", nullptr, nullptr, ""},
      {"malformed yaml", "camera_name: test_camera\n", "camera_name: [unclosed\n", ""},
      {"not yaml at all", "%YAML:1.0\n", "\x01\x02 garbage {{{\n", ""},
      {"other model", "model_type: PINHOLE", "model_type: KANNALA_BRANDT", "model_type"},
      {"lower-case model", "model_type: PINHOLE", "model_type: pinhole", "model_type"},
      {"no model", "model_type: PINHOLE\n", "", "model_type"},
      {"no camera name", "camera_name: test_camera\n", "", "camera_name"},
      {"no width", "image_width: 640\n", "", "image_width"},
      {"width not integer", "image_width: 640", "image_width: wide", "image_width"},
      {"width fractional", "image_width: 640", "image_width: 640.5", "image_width"},
      {"height zero", "image_height: 400", "image_height: 0", "image_height"},
      {"no height", "image_height: 400\n", "", "image_height"},
      {"no distortion map", "distortion_parameters:\n", "distortion_parameters_x:\n", "distortion_parameters"},
      {"distortion not a map", "distortion_parameters:\n", "distortion_parameters: 3\nunused:\n",
       "distortion_parameters"},
      {"no k1", "   k1: -0.28\n", "", "distortion_parameters/k1"},
      {"no k2", "   k2: 0.07\n", "", "distortion_parameters/k2"},
      {"no p1", "   p1: 1.5e-04\n", "", "distortion_parameters/p1"},
      {"no p2", "   p2: -3.0e-04\n", "", "distortion_parameters/p2"},
      {"k1 a string", "k1: -0.28", "k1: strong", "distortion_parameters/k1"},
      {"k2 not finite", "k2: 0.07", "k2: .inf", "distortion_parameters/k2"},
      {"no projection map", "projection_parameters:\n", "projection:\n", "projection_parameters"},
      {"no fx", "   fx: 455.5\n", "", "projection_parameters/fx"},
      {"no fy", "   fy: 452.25\n", "", "projection_parameters/fy"},
      {"no cx", "   cx: 318.0\n", "", "projection_parameters/cx"},
      {"no cy", "   cy: 201.5\n", "", "projection_parameters/cy"},
      {"fx zero", "fx: 455.5", "fx: 0.0", "projection_parameters/fx"},
      {"fy negative", "fy: 452.25", "fy: -452.25", "projection_parameters/fy"},
      {"cy not finite", "cy: 201.5", "cy: .nan", "projection_parameters/cy"},
  };
  TempDir dir;
  for (const BadFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, for example "no k1.yaml", so cases do not overwrite
    // each other. With a null from, nothing is written and the path points to a file that does not
    // exist.
    const std::string path = c.from ? dir.write(std::string(c.name) + ".yaml", replaced(kCalibration, c.from, c.to))
                                    : dir.path() + "/absent.yaml";
    try {
      const CameraPtr camera = CameraFactory::instance()->generateCameraFromYamlFile(path);
      // Reached only when loading returned normally. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << "no error; camera " << camera.get();
    } catch (const CalibrationError& e) {
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(e.key(), c.key);
      const std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      // For unreadable files the expected key is empty and there is nothing to search for.
      // Otherwise the message must hold the key in double quotes, such as
      // "projection_parameters/fx", with its parent map.
      if (*c.key) {
        EXPECT_NE(what.find(std::string("\"") + c.key + "\""), std::string::npos) << what;
      }
    }
  }
}

TEST(CameraFactory, RejectsEmptyPathAndDirectory) {
  TempDir dir;
  // Both elements have to be std::string for the list type to be deduced, hence std::string()
  // instead of a literal. The list lives until the loop ends.
  for (const std::string& path : {std::string(), dir.path()}) {
    SCOPED_TRACE("path \"" + path + "\"");
    try {
      CameraFactory::instance()->generateCameraFromYamlFile(path);
      ADD_FAILURE() << "no error";
    } catch (const CalibrationError& e) {
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(e.key(), "");
      // The quotes are part of the search, so for the empty path the message must still show a
      // pair of adjacent quotes.
      EXPECT_NE(std::string(e.what()).find("\"" + path + "\""), std::string::npos) << e.what();
    }
  }
}

// Round intrinsics keep the expected pixels easy to work out by hand. fx and fy differ, as do cx
// and cy, so a mix-up of the axes changes the result.
PinholeCamera::Parameters makeParameters(double k1, double k2, double p1, double p2) {
  PinholeCamera::Parameters c;
  c.camera_name = "cam";
  c.image_width = 640;
  c.image_height = 480;
  c.k1 = k1;
  c.k2 = k2;
  c.p1 = p1;
  c.p2 = p2;
  c.fx = 400.0;
  c.fy = 300.0;
  c.cx = 320.0;
  c.cy = 240.0;
  return c;
}

// Pixels worked out by hand from x_d = ρx + 2p1xy + p2(r² + 2x²), y_d = ρy + p1(r² + 2y²) + 2p2xy,
// ρ = 1 + k1r² + k2r⁴, u = 400 x_d + 320, v = 300 y_d + 240.
struct ProjectionCase {
  const char* name;
  double k1, k2, p1, p2;
  // The point need not lie at z = 1. The first case, (0.2, −0.3, 2), is divided by its depth to
  // (0.1, −0.15), which gives u = 400 · 0.1 + 320 = 360 and v = 300 · (−0.15) + 240 = 195.
  Eigen::Vector3d P;
  Eigen::Vector2d pixel;
};

TEST(PinholeCamera, ProjectsKnownPixels) {
  const ProjectionCase cases[] = {
      // x = 0.1, y = −0.15
      {"no distortion, z = 2", 0, 0, 0, 0, {0.2, -0.3, 2.0}, {360.0, 195.0}},
      {"principal point", -0.3, 0.1, 0.01, 0.02, {0.0, 0.0, 5.0}, {320.0, 240.0}},
      // r² = 0.25, ρ = 1.025, x_d = 0.5125
      {"k1 only", 0.1, 0, 0, 0, {0.5, 0.0, 1.0}, {525.0, 240.0}},
      // r² = 0.5, ρ = 1 + 0.2 · 0.25 = 1.05, x_d = y_d = 0.525
      {"k2 only", 0, 0.2, 0, 0, {0.5, 0.5, 1.0}, {530.0, 397.5}},
      // r² = 0.2, x_d = 0.2 + 0.02 · 0.08 = 0.2016, y_d = 0.4 + 0.01 · 0.52 = 0.4052
      {"p1 only", 0, 0, 0.01, 0, {0.2, 0.4, 1.0}, {400.64, 361.56}},
      // x_d = 0.2 + 0.02 · 0.28 = 0.2056, y_d = 0.4 + 0.04 · 0.08 = 0.4032
      {"p2 only", 0, 0, 0, 0.02, {0.2, 0.4, 1.0}, {402.24, 360.96}},
      // x = 0.2, y = 0.4, ρ = 1.028: x_d = 0.2056 + 0.0016 + 0.0056 = 0.2128,
      // y_d = 0.4112 + 0.0052 + 0.0032 = 0.4196
      {"all four, z = 2", 0.1, 0.2, 0.01, 0.02, {0.4, 0.8, 2.0}, {405.12, 365.88}},
  };
  for (const ProjectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PinholeCamera camera(makeParameters(c.k1, c.k2, c.p1, c.p2));
    Eigen::Vector2d pixel;
    camera.projectPointToPixel(c.P, pixel);
    // Expected values such as 400.64 have no exact binary form, so the comparison allows a tiny
    // rounding error.
    EXPECT_NEAR(pixel.x(), c.pixel.x(), 1e-9);
    EXPECT_NEAR(pixel.y(), c.pixel.y(), 1e-9);
  }
}

struct DistortionCase {
  const char* name;
  PinholeCamera::Parameters parameters;
};

// googletest finds this overload by argument-dependent lookup and prints the case name on failure.
// Without it the struct would be dumped as raw bytes.
void PrintTo(const DistortionCase& c, std::ostream* os) { *os << c.name; }

PinholeCamera::Parameters cameraOf752x480(double k1, double k2, double p1, double p2) {
  PinholeCamera::Parameters c;
  c.camera_name = "cam";
  c.image_width = 752;
  c.image_height = 480;
  c.k1 = k1;
  c.k2 = k2;
  c.p1 = p1;
  c.p2 = p2;
  c.fx = 461.2;
  c.fy = 460.4;
  c.cx = 372.5;
  c.cy = 241.8;
  return c;
}

// Strong cases keep the radial map r(1 + k1r² + k2r⁴) monotonic (its derivative
// 1 + 3k1r² + 5k2r⁴ has no real root), so every pixel has exactly one undistorted point.
class LiftRoundTrip : public testing::TestWithParam<DistortionCase> {};

// Walks a grid of undistorted points at z = 1, projects each one and lifts the pixel back. The
// grid is wider than the undistorted image, whose left edge is at −372.5 / 461.2 ≈ −0.81, because
// barrel distortion pulls farther points into view.
TEST_P(LiftRoundTrip, LiftOfProjectedPointIsItsRayAcrossTheImage) {
  const PinholeCamera camera(GetParam().parameters);
  const double w = camera.imageWidth(), h = camera.imageHeight();
  // Each minimum starts at the far end and each maximum at zero, so pixels inside the image can
  // only tighten them.
  double min_u = w, max_u = 0, min_v = h, max_v = 0;
  int inside = 0;
  double worst = 0.0;
  for (double x = -3.0; x <= 3.0; x += 0.01) {
    for (double y = -2.0; y <= 2.0; y += 0.01) {
      Eigen::Vector2d pixel;
      camera.projectPointToPixel(Eigen::Vector3d(x, y, 1.0), pixel);
      // Only pixels between the first and last pixel centres count, here 0 to 751 and 0 to 479.
      // The rest of the grid is skipped without being lifted.
      if (pixel.x() < 0 || pixel.x() > w - 1 || pixel.y() < 0 || pixel.y() > h - 1) continue;
      ++inside;
      min_u = std::min(min_u, pixel.x());
      max_u = std::max(max_u, pixel.x());
      min_v = std::min(min_v, pixel.y());
      max_v = std::max(max_v, pixel.y());
      Eigen::Vector3d ray;
      camera.liftPixelToRay(pixel, ray);
      ASSERT_NE(ray.z(), 0.0);
      // Dividing by z makes the check independent of the ray's length. The error is in normalized
      // units, where 1e-9 is roughly 5e-7 pixels.
      const double error = (ray.head<2>() / ray.z() - Eigen::Vector2d(x, y)).norm();
      worst = std::max(worst, error);
      ASSERT_LE(error, 1e-9) << "point (" << x << ", " << y << ") pixel " << pixel.transpose() << " ray "
                             << ray.transpose();
    }
  }
  // The grid reached every border of the image, corners included.
  EXPECT_GT(inside, 1000);
  // Without distortion, neighbouring grid points land 0.01 · 461.2 ≈ 4.6 pixels apart, so the
  // outermost one inside lies less than 5 pixels from the border. These limits, with the count
  // above, keep the test from passing on a nearly empty set.
  EXPECT_LT(min_u, 5.0);
  EXPECT_GT(max_u, w - 6.0);
  EXPECT_LT(min_v, 5.0);
  EXPECT_GT(max_v, h - 6.0);
  RecordProperty("worst_error", std::to_string(worst));
}

// The opposite direction to the test above: it starts from pixels, so it covers the exact corners,
// which the point grid only comes near.
TEST_P(LiftRoundTrip, ProjectionOfLiftedPixelIsThePixel) {
  const PinholeCamera camera(GetParam().parameters);
  // 48 x 32 pixels from corner to corner.
  for (int i = 0; i < 48; ++i) {
    for (int j = 0; j < 32; ++j) {
      // The last indices give the last pixel centres: i = 47 yields u = 751 and j = 31 yields v =
      // 479.
      const double u = i * (camera.imageWidth() - 1) / 47.0, v = j * (camera.imageHeight() - 1) / 31.0;
      Eigen::Vector3d ray;
      camera.liftPixelToRay(Eigen::Vector2d(u, v), ray);
      Eigen::Vector2d pixel;
      // Any point on the ray projects to the same pixel.
      camera.projectPointToPixel(2.5 * ray, pixel);
      ASSERT_LE((pixel - Eigen::Vector2d(u, v)).norm(), 1e-8) << "pixel (" << u << ", " << v << ")";
    }
  }
}

// The derivative has no real root in r² when 9k1² < 20k2. For strong_barrel this is 1.59 < 3.6 and
// for mild 0.62 < 1.22; with both coefficients positive, as in strong_pincushion, the derivative
// never falls below 1. New cases should be checked the same way. The names become test-name
// suffixes, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Distortions, LiftRoundTrip,
    testing::Values(DistortionCase{"none", cameraOf752x480(0, 0, 0, 0)},
                    DistortionCase{"mild", cameraOf752x480(-0.262, 0.061, 4.1e-4, -2.3e-4)},
                    DistortionCase{"strong_barrel", cameraOf752x480(-0.42, 0.18, 2e-3, -1.5e-3)},
                    DistortionCase{"strong_pincushion", cameraOf752x480(0.45, 0.2, -1.8e-3, 2.2e-3)}),
    [](const testing::TestParamInfo<DistortionCase>& info) { return std::string(info.param.name); });

TEST(PinholeCamera, LiftStaysFiniteWhereDistortionHasNoInverse) {
  // r(1 − 0.6r²) peaks at r_d ≈ 0.497: farther pixels have no undistorted point at all.
  const PinholeCamera camera(cameraOf752x480(-0.6, 0.0, 0.0, 0.0));
  // Only the principal point (372.5, 241.8) has an inverse here. Even the nearest other row, v =
  // 479, is (479 − 241.8) / 460.4 ≈ 0.515 away, beyond the peak. No particular direction is
  // expected for those pixels, just finite numbers.
  for (double u : {-2000.0, 0.0, 372.5, 751.0, 3000.0}) {
    for (double v : {-1500.0, 0.0, 241.8, 479.0, 2500.0}) {
      Eigen::Vector3d ray;
      camera.liftPixelToRay(Eigen::Vector2d(u, v), ray);
      EXPECT_TRUE(ray.allFinite()) << u << ", " << v << ": " << ray.transpose();
      // Exact equality: the ray is expected on the z = 1 plane, not scaled to unit length.
      EXPECT_EQ(ray.z(), 1.0);
    }
  }
}

}  // namespace
