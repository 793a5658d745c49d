// Simulated scenes: textured rectangles (surfaces) with 3-D points at texture corners and
// 3-D line segments along painted edges and room edges. Every scene is convex as seen from
// where the camera goes (a box seen from inside, or a single plane), so a feature is visible
// when it is in front of the camera, in the image, within range and within the view angle of
// its surface; no occlusion test is needed.
//
// A surface is the rectangle origin + a · axis_u + b · axis_v, a ∈ [0, width], b ∈ [0, height]
// (metres), seen from the side of normal = axis_u × axis_v. Its texture has one texel per
// texel × texel square: surface (a, b) is at texel coordinates (a / texel, b / texel), texel
// boundaries at whole values, so texel (col, row) has its centre at ((col + ½) · texel,
// (row + ½) · texel).
//
// Scenes (world z up; the trajectory circles inside |x| ≤ 2.45, |y| ≤ 1.8, 0.95 ≤ z ≤ 1.85):
//   ROOM         box x ∈ [−5, 5], y ∈ [−4, 4], z ∈ [0, 3]; textures rich in corners at many
//                scales, pictures, doors and windows on the walls (their frames are
//                segments), light panels on the ceiling, skirting and the room edges.
//   CORRIDOR     long box x ∈ [−8, 8], y ∈ [−3.5, 3.5], z ∈ [0, 3]: panelled walls with rails,
//                skirting and cornices, a tiled floor, ceiling lights; many segments, few points.
//   PLANE        one wall-like plane x = 3 facing −x, y ∈ [−2, 2], z ∈ [−0.5, 3.5], finely
//                textured (5 mm texels), dense points and a few framed pictures.
//   SECOND_ROOM  box x ∈ [−6, 4.5], y ∈ [−3.5, 4.5], z ∈ [0, 3.3] with another layout and
//                another texture seed, for training a vocabulary apart from ROOM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/core.hpp>

namespace sim {

enum class SceneKind { ROOM, CORRIDOR, PLANE, SECOND_ROOM };

/// "room", "corridor", "plane", "second_room".
const char* sceneName(SceneKind kind);
/// The kind named by `name` (as sceneName gives it); nullopt for any other text.
std::optional<SceneKind> sceneFromName(const std::string& name);

struct Surface {
  std::string name;
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Vector3d axis_u = Eigen::Vector3d::UnitX();  ///< unit, along texture columns
  Eigen::Vector3d axis_v = Eigen::Vector3d::UnitY();  ///< unit, along texture rows
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();  ///< axis_u × axis_v, towards the viewer
  double width = 0.0, height = 0.0;                   ///< metres
  double texel = 0.01;                                ///< metres per texel
  cv::Mat texture;                                    ///< CV_8UC1, width / texel × height / texel

  /// World point of surface coordinates (a, b) in metres.
  Eigen::Vector3d point(double a, double b) const { return origin + a * axis_u + b * axis_v; }
  /// Surface coordinates (a, b) of a world point (its projection onto the plane).
  Eigen::Vector2d coordinates(const Eigen::Vector3d& p_w) const {
    return {(p_w - origin).dot(axis_u), (p_w - origin).dot(axis_v)};
  }
  /// Texture value at surface coordinates (a, b), bilinear between texel centres.
  double intensity(double a, double b) const;
};

/// A 3-D point feature: a corner of the texture of one surface.
struct Landmark {
  Eigen::Vector3d p_w = Eigen::Vector3d::Zero();
  int surface = -1;
  Eigen::Vector2d ab = Eigen::Vector2d::Zero();  ///< surface coordinates (metres)
};

/// A 3-D line segment feature: a painted edge on a surface, or an edge between two surfaces.
struct Segment {
  Eigen::Vector3d a = Eigen::Vector3d::Zero(), b = Eigen::Vector3d::Zero();
  int surface = -1;  ///< its surface; −1 for an edge between surfaces
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();  ///< side it is seen from (unit)
};

struct Scene {
  SceneKind kind = SceneKind::ROOM;
  std::uint64_t seed = 0;
  std::vector<Surface> surfaces;
  std::vector<Landmark> points;
  std::vector<Segment> segments;
};

/// The default texture seed of each kind (ROOM and SECOND_ROOM differ).
std::uint64_t defaultSceneSeed(SceneKind kind);

/// Builds a scene; everything random comes from `seed` (default: defaultSceneSeed(kind)), so
/// the same kind and seed give the same scene, texel for texel.
Scene makeScene(SceneKind kind, std::optional<std::uint64_t> seed = std::nullopt);

}  // namespace sim
