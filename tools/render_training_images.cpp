// render_training_images: renders views of the simulator's second room (a room of its own
// layout and textures, apart from the room of the test sequences) through the camera of a
// settings file and writes them as 8-bit grey PNG files view_000.png, view_001.png, ... into a
// folder, as training images for train_vocabulary.
//
// Views: camera positions spread over the middle of the room (golden-ratio sequences, so any
// number of views covers it evenly), heights 1.0 to 2.2 m, headings all round; the tilt cycles
// through level, a little up, a little down, down at the floor and up at the ceiling, with a
// small roll, so the walls, the floor and the ceiling are all seen from 1 to 6 m. The same
// arguments give the same images. Exit status 0 on success, 1 when the settings cannot be read
// or an image cannot be written, 2 on bad arguments.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "sim/renderer.h"
#include "sim/scene.h"
#include "sim/settings.h"

namespace {

namespace fs = std::filesystem;

const int kDefaultViews = 60;
const int kMaxViews = 1000;

// Tilt of the body's x axis (the camera's optical axis with the settings' extrinsic) above the
// horizon, radians, cycling with the view number.
const double kTilts[] = {0.0, 0.3, -0.3, -0.95, 0.9};

// The middle of the second room (box x ∈ [−6, 4.5], y ∈ [−3.5, 4.5], z ∈ [0, 3.3]) where the
// cameras stand, at least 1.5 m from every wall.
const double kXMin = -4.5, kXMax = 3.0, kYMin = -2.0, kYMax = 3.0, kZMin = 1.0, kZMax = 2.2;

void usage(std::ostream& out) {
  out << "usage: render_training_images --settings FILE --output DIR [--views N]\n"
         "  Renders N views (default " << kDefaultViews << ", at most " << kMaxViews
      << ") of the simulator's second room through the camera of the\n"
         "  settings FILE and writes them to DIR (created if missing) as view_000.png, ...\n";
}

int fail(const std::string& message, int status) {
  std::cerr << "render_training_images: " << message << "\n";
  if (status == 2) usage(std::cerr);
  return status;
}

bool parseViews(const std::string& text, int& views) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || v < 1 || v > kMaxViews) return false;
  views = static_cast<int>(v);
  return true;
}

// Fractional part of a · i + b: a low-discrepancy sequence in [0, 1) for irrational a.
double sequence(double a, int i, double b = 0.0) {
  const double v = a * i + b;
  return v - std::floor(v);
}

// Body-to-world rotation Rz(yaw) · Ry(−tilt) · Rx(roll): body x turned up by tilt.
Eigen::Matrix3d bodyRotation(double yaw, double tilt, double roll) {
  return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(-tilt, Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

}  // namespace

int main(int argc, char** argv) {
  std::string settings_path, output;
  int views = kDefaultViews;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    }
    if (arg != "--settings" && arg != "--output" && arg != "--views") return fail("unknown argument \"" + arg + "\"", 2);
    if (i + 1 >= argc) return fail(arg + " needs a value", 2);
    const std::string value = argv[++i];
    if (arg == "--settings") {
      settings_path = value;
    } else if (arg == "--output") {
      output = value;
    } else if (!parseViews(value, views)) {
      return fail("view count \"" + value + "\" is not an integer in [1, " + std::to_string(kMaxViews) + "]", 2);
    }
  }
  if (settings_path.empty()) return fail("--settings is missing", 2);
  if (output.empty()) return fail("--output is missing", 2);

  sim::Settings settings;
  try {
    settings = sim::Settings::load(settings_path);
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec || !fs::is_directory(output, ec)) return fail("cannot create the folder \"" + output + "\"", 1);

  const sim::Scene scene = sim::makeScene(sim::SceneKind::SECOND_ROOM);
  const sim::Renderer renderer(*settings.camera);
  const double golden = 0.5 * (std::sqrt(5.0) - 1.0);  // 0.618…
  for (int i = 0; i < views; ++i) {
    const Eigen::Vector3d p_w_b(kXMin + (kXMax - kXMin) * sequence(golden, i, 0.5),
                                kYMin + (kYMax - kYMin) * sequence(std::sqrt(2.0) - 1.0, i, 0.25),
                                kZMin + (kZMax - kZMin) * sequence(std::sqrt(3.0) - 1.0, i, 0.4));
    const double yaw = 2 * M_PI * sequence(golden * golden, i, 0.1);
    const double tilt = kTilts[i % (sizeof(kTilts) / sizeof(kTilts[0]))];
    const double roll = 0.2 * std::sin(2.3 * i);
    const Eigen::Matrix3d R_w_b = bodyRotation(yaw, tilt, roll);
    const Eigen::Matrix3d R_w_c = R_w_b * settings.R_b_c;
    const Eigen::Vector3d p_w_c = R_w_b * settings.p_b_c + p_w_b;
    const cv::Mat image = renderer.render(scene, R_w_c, p_w_c);

    char name[32];
    std::snprintf(name, sizeof(name), "view_%03d.png", i);
    const std::string path = (fs::path(output) / name).string();
    bool written = false;
    try {
      written = cv::imwrite(path, image);
    } catch (const cv::Exception& e) {
      return fail("writing \"" + path + "\" failed: " + e.what(), 1);
    }
    if (!written) return fail("cannot write \"" + path + "\"", 1);
  }
  std::cout << "render_training_images: wrote " << views << " views of " << sim::sceneName(scene.kind) << " ("
            << renderer.width() << " x " << renderer.height() << ") to " << output << "\n";
  return 0;
}
