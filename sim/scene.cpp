/*
 * Builds a synthetic scene from a kind and a seed: painted rectangles in 3-D, line segments on
 * their painted edges, and points at their texture corners. makeScene hands an empty Scene to a
 * Builder, and one of buildRoom, buildCorridor or buildPlane adds surfaces and paints over them
 * layer by layer. While painting, the Builder collects candidate corners for the surface; finish
 * then picks points among them by looking at the final texture, so it has to run after the last
 * paint call. One random generator serves the whole build, so adding, removing or reordering a
 * random draw changes what a given seed produces from there on.
 */
#include "sim/scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "sim/random.h"
#include "sim/texture.h"

namespace sim {

double Surface::intensity(double a, double b) const {
  // The sampler counts texel centres as whole numbers, while a / texel counts texel boundaries,
  // hence the half-texel shift. With 0.01 m texels, a = 0.025 gives 2.5 - 0.5 = 2, the centre of
  // column 2.
  return sampleBilinear(texture, a / texel - 0.5, b / texel - 0.5);
}

const char* sceneName(SceneKind kind) {
  switch (kind) {
    case SceneKind::ROOM: return "room";
    case SceneKind::CORRIDOR: return "corridor";
    case SceneKind::PLANE: return "plane";
    case SceneKind::SECOND_ROOM: return "second_room";
  }
  return "room";
}

std::optional<SceneKind> sceneFromName(const std::string& name) {
  // The match is exact and case-sensitive because it compares against sceneName. A new kind has to
  // be added to this list as well as to the switches, or its name is not recognised.
  for (SceneKind k : {SceneKind::ROOM, SceneKind::CORRIDOR, SceneKind::PLANE, SceneKind::SECOND_ROOM})
    if (name == sceneName(k)) return k;
  return std::nullopt;
}

std::uint64_t defaultSceneSeed(SceneKind kind) {
  switch (kind) {
    case SceneKind::ROOM: return 101;
    case SceneKind::CORRIDOR: return 202;
    case SceneKind::PLANE: return 303;
    case SceneKind::SECOND_ROOM: return 404;
  }
  return 101;
}

namespace {

// Box faces in the order addBox makes them.
enum Face { FLOOR = 0, CEILING, WALL_Y0, WALL_Y1, WALL_X0, WALL_X1 };

// What fills the inside of a frame.
enum class Interior { PICTURE, DOOR, WINDOW, LIGHT };

// Texel rectangle [x0, x1) × [y0, y1) on one surface.
struct TexelRect {
  int x0, y0, x1, y1;
};

// Builds a scene: surfaces with painted textures, decorations with their segments, and at the
// end the points, chosen among the clean texture corners of each surface.
class Builder {
 public:
  Builder(Scene& scene, std::uint64_t seed) : scene_(scene), rng_(makeRng(seed, RandomSource::SCENE)) {}

  // Returned by reference so that the build functions advance the Builder's own sequence; drawing
  // from a copy would repeat the same numbers later.
  std::mt19937_64& rng() { return rng_; }

  // A surface whose texture is painted with `style`; sizes are rounded to whole texels.
  int addSurface(const std::string& name, const Eigen::Vector3d& origin, const Eigen::Vector3d& u,
                 const Eigen::Vector3d& v, double width, double height, double texel, const TextureStyle& style,
                 double density, double spacing) {
    Surface s;
    s.name = name;
    s.origin = origin;
    s.axis_u = u.normalized();
    s.axis_v = v.normalized();
    // The order of u and v decides which side the surface is seen from, so callers choose the axes
    // to make this cross product point at the viewer.
    s.normal = s.axis_u.cross(s.axis_v);
    s.texel = texel;
    // The stored width and height follow from the whole texel counts, not from the request: 0.996
    // m at 0.01 m per texel becomes 100 columns and a width of 1.0 m. This keeps the texture and
    // the rectangle exactly the same size.
    const int cols = static_cast<int>(std::lround(width / texel));
    const int rows = static_cast<int>(std::lround(height / texel));
    s.width = cols * texel;
    s.height = rows * texel;
    s.texture = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(128));
    scene_.surfaces.push_back(s);
    corners_.emplace_back();
    density_.push_back(density);
    spacing_.push_back(spacing);
    occupied_.emplace_back();
    // Painting goes through back(), after the push, and the corners that paintTexture reports land
    // in the list just added for this surface.
    paintTexture(scene_.surfaces.back().texture, cv::Rect(0, 0, cols, rows), style, rng_, &corners_.back());
    return static_cast<int>(scene_.surfaces.size()) - 1;
  }

  // The six inner faces of the box [lo, hi] (normals inward) and its twelve edges.
  std::vector<int> addBox(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, double texel,
                          const TextureStyle& floor, const TextureStyle& ceiling, const TextureStyle& walls,
                          double density, double spacing) {
    const Eigen::Vector3d X = Eigen::Vector3d::UnitX(), Y = Eigen::Vector3d::UnitY(), Z = Eigen::Vector3d::UnitZ();
    const Eigen::Vector3d d = hi - lo;
    std::vector<int> f(6);
    // Each origin is the corner from which the two axes span the face with an inward normal. The
    // ceiling, for example, starts at hi.y and runs along -Y, since X × -Y = -Z points down. On
    // the walls, b is the height above the floor and a runs left to right for a viewer inside the
    // box.
    f[FLOOR] = addSurface("floor", lo, X, Y, d.x(), d.y(), texel, floor, density, spacing);
    f[CEILING] = addSurface("ceiling", {lo.x(), hi.y(), hi.z()}, X, -Y, d.x(), d.y(), texel, ceiling, density, spacing);
    f[WALL_Y0] = addSurface("wall y-", {hi.x(), lo.y(), lo.z()}, -X, Z, d.x(), d.z(), texel, walls, density, spacing);
    f[WALL_Y1] = addSurface("wall y+", {lo.x(), hi.y(), lo.z()}, X, Z, d.x(), d.z(), texel, walls, density, spacing);
    f[WALL_X0] = addSurface("wall x-", lo, Y, Z, d.y(), d.z(), texel, walls, density, spacing);
    f[WALL_X1] = addSurface("wall x+", {hi.x(), hi.y(), lo.z()}, -Y, Z, d.y(), d.z(), texel, walls, density, spacing);

    // Edges: every pair of adjacent faces meets along one box edge, seen from its bisector.
    const Eigen::Vector3d c[8] = {{lo.x(), lo.y(), lo.z()}, {hi.x(), lo.y(), lo.z()}, {lo.x(), hi.y(), lo.z()},
                                  {hi.x(), hi.y(), lo.z()}, {lo.x(), lo.y(), hi.z()}, {hi.x(), lo.y(), hi.z()},
                                  {lo.x(), hi.y(), hi.z()}, {hi.x(), hi.y(), hi.z()}};
    // In a corner index, bit 0 selects hi.x, bit 1 hi.y and bit 2 hi.z, so corner 5 is (hi.x,
    // lo.y, hi.z). The first four edges run along x, the next four along y and the last four along
    // z.
    const int edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                              {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (const auto& e : edges) {
      Segment s;
      s.a = c[e[0]];
      s.b = c[e[1]];
      // Inward normals of the two faces the edge lies on.
      Eigen::Vector3d n = Eigen::Vector3d::Zero();
      const Eigen::Vector3d m = 0.5 * (s.a + s.b);
      // The axis along which the edge runs is skipped. Each of the other two adds +1 on the lo
      // side or -1 on the hi side: edge {0, 1} lies at lo.y and lo.z, so n = (0, 1, 1) before it
      // is normalised.
      for (int k = 0; k < 3; ++k) {
        if (std::abs(s.a(k) - s.b(k)) > 1e-9) continue;
        n(k) += std::abs(m(k) - lo(k)) < 1e-9 ? 1.0 : -1.0;
      }
      s.normal = n.normalized();
      s.surface = -1;
      scene_.segments.push_back(s);
    }
    return f;
  }

  // The reference stays valid until the next addSurface, which may reallocate the vector. The
  // build functions therefore add all their surfaces before they hold on to one.
  Surface& surface(int s) { return scene_.surfaces[s]; }
  // Rounds to the nearest texel boundary. Painting and segments both go through this, so a segment
  // lies on the painted edge even when the requested metres do not fall on a boundary.
  int toTexel(double metres, int s) const { return static_cast<int>(std::lround(metres / scene_.surfaces[s].texel)); }

  // A segment between two texel-boundary points of surface s.
  void segment(int s, double x0, double y0, double x1, double y1) {
    const Surface& f = scene_.surfaces[s];
    Segment g;
    g.a = f.point(x0 * f.texel, y0 * f.texel);
    g.b = f.point(x1 * f.texel, y1 * f.texel);
    g.surface = s;
    g.normal = f.normal;
    scene_.segments.push_back(g);
  }

  // The four edges of a texel rectangle; the bottom one (y0) only when `bottom`.
  void rectSegments(int s, const TexelRect& r, bool bottom = true) {
    if (bottom) segment(s, r.x0, r.y0, r.x1, r.y0);
    segment(s, r.x0, r.y1, r.x1, r.y1);
    segment(s, r.x0, r.y0, r.x0, r.y1);
    segment(s, r.x1, r.y0, r.x1, r.y1);
  }

  void rectCorners(int s, const TexelRect& r) {
    // These are candidates at texel boundaries, not yet points. Duplicates and corners painted
    // over later are allowed here, because finish removes the first and tests the rest.
    for (const cv::Point& p : {cv::Point(r.x0, r.y0), cv::Point(r.x1, r.y0), cv::Point(r.x0, r.y1), cv::Point(r.x1, r.y1)})
      corners_[s].push_back(p);
  }

  void fill(int s, const TexelRect& r, int value) {
    // x1 and y1 are exclusive, so the brightness changes exactly at boundary x1, which is where
    // segment and rectCorners put the edge and the corners.
    cv::rectangle(surface(s).texture, cv::Rect(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0), cv::Scalar(value), cv::FILLED);
  }

  // True when the rectangle (metres), grown by `gap`, meets nothing placed on surface s before.
  bool isFree(int s, double a0, double b0, double a1, double b1, double gap) const {
    // Two rectangles clash only if they overlap along both axes, so a clear gap along one axis is
    // enough. With a gap of 0.5 and an occupied rectangle ending at a = 2.0, a start at 2.25
    // clashes (1.75 < 2.0) but a start at 2.5 does not, as the comparison is strict.
    for (const auto& o : occupied_[s])
      if (a0 - gap < o[2] && o[0] < a1 + gap && b0 - gap < o[3] && o[1] < b1 + gap) return false;
    return true;
  }

  // A framed decoration on surface s over [a0, a1] × [b0, b1] metres with a frame `frame` wide.
  // Doors stand on b0 = 0 and have no bottom bar. Segments: the outer and inner frame edges
  // (and a door's two panels); corners: the frame's.
  void decoration(int s, double a0, double b0, double a1, double b1, double frame, Interior interior,
                  bool mark_occupied = true) {
    // choosePictures has already reserved the rectangles it returns, so pictureFrame passes false
    // to avoid entering them twice.
    if (mark_occupied) occupied_[s].push_back({a0, b0, a1, b1});
    const TexelRect outer{toTexel(a0, s), toTexel(b0, s), toTexel(a1, s), toTexel(b1, s)};
    // At least two texels, so that the outer and inner edges of a thin frame on a coarse surface
    // do not fall together.
    const int f = std::max(2, toTexel(frame, s));
    const bool door = interior == Interior::DOOR;
    const TexelRect inner{outer.x0 + f, door ? outer.y0 : outer.y0 + f, outer.x1 - f, outer.y1 - f};
    // This choice is reused for the door below: a dark frame (15 to 45) gets a light leaf (150 to
    // 190), a light frame (210 to 240) a darker one (60 to 100). The two therefore differ by at
    // least 105 grey levels.
    const bool dark_frame = uniformInt(rng_, 0, 1) == 1;
    fill(s, outer, dark_frame ? uniformInt(rng_, 15, 45) : uniformInt(rng_, 210, 240));
    TextureStyle rich;
    rich.base_min = 40;
    rich.base_max = 215;
    rich.min_size = std::max(3, toTexel(0.03, s));
    // The largest shape is half the shorter inner side, but never below min_size, so the size
    // range stays valid in a very small frame.
    rich.max_size = std::max(rich.min_size, std::min(inner.x1 - inner.x0, inner.y1 - inner.y0) / 2);
    rich.coverage = 0.7;
    const cv::Rect inside(inner.x0, inner.y0, inner.x1 - inner.x0, inner.y1 - inner.y0);
    switch (interior) {
      case Interior::PICTURE:
        paintTexture(surface(s).texture, inside, rich, rng_, &corners_[s]);
        break;
      case Interior::DOOR: {
        fill(s, inner, dark_frame ? uniformInt(rng_, 150, 190) : uniformInt(rng_, 60, 100));
        // Two inset panels, upper and lower.
        const int w = inner.x1 - inner.x0, h = inner.y1 - inner.y0;
        // A 0.9 × 2.1 m door at 0.01 m texels with a 6-texel frame has w = 78 and h = 204. Then m
        // = 13, the lower panel covers rows 20 to 91 and the upper one rows 112 to 184, counted
        // from the bottom of the leaf.
        const int m = std::max(2, w / 6);
        const TexelRect lower{inner.x0 + m, inner.y0 + h / 10, inner.x1 - m, inner.y0 + h * 9 / 20};
        const TexelRect upper{inner.x0 + m, inner.y0 + h * 11 / 20, inner.x1 - m, inner.y1 - h / 10};
        for (const TexelRect& p : {lower, upper}) {
          fill(s, p, dark_frame ? uniformInt(rng_, 90, 120) : uniformInt(rng_, 130, 170));
          rectSegments(s, p);
          rectCorners(s, p);
        }
        break;
      }
      case Interior::WINDOW:
        fill(s, inner, uniformInt(rng_, 225, 250));
        break;
      case Interior::LIGHT:
        fill(s, inner, 250);
        break;
    }
    // A door's bottom edges are left out because its frame and leaf run down to the border of the
    // surface, where no painted edge exists.
    rectSegments(s, outer, !door);
    rectSegments(s, inner, !door);
    rectCorners(s, inner);
    if (!door) rectCorners(s, outer);
    else {
      corners_[s].push_back({outer.x0, outer.y1});
      corners_[s].push_back({outer.x1, outer.y1});
    }
  }

  // A horizontal band b ∈ [b0, b1] across surface s with an edge segment on each side that is
  // inside the surface, interrupted over the a-intervals in `gaps` (metres).
  void band(int s, double b0, double b1, int value, const std::vector<std::pair<double, double>>& gaps) {
    const Surface& f = surface(s);
    const int y0 = toTexel(b0, s), y1 = toTexel(b1, s), cols = f.texture.cols, rows = f.texture.rows;
    // Starts with one interval over the full width and cuts the gaps out one by one. On an
    // 800-column wall, a door from 1.5 to 2.4 m leaves [0, 150) and [240, 800). A gap that covers
    // a piece completely removes it, and one that merely touches its end leaves it whole.
    std::vector<std::pair<int, int>> pieces{{0, cols}};
    for (const auto& g : gaps) {
      std::vector<std::pair<int, int>> next;
      const int g0 = toTexel(g.first, s), g1 = toTexel(g.second, s);
      for (const auto& p : pieces) {
        if (g1 <= p.first || g0 >= p.second) next.push_back(p);
        else {
          if (g0 > p.first) next.push_back({p.first, g0});
          if (g1 < p.second) next.push_back({g1, p.second});
        }
      }
      pieces = next;
    }
    for (const auto& p : pieces) {
      fill(s, {p.first, y0, p.second, y1}, value);
      // Pieces shorter than 10 texels are still painted but get no segments, which keeps tiny
      // stubs out of the segment list.
      if (p.second - p.first < 10) continue;
      // A side on the surface border is skipped: the paint has no edge there, and on a box the
      // room edge already supplies a segment.
      if (y0 > 0) segment(s, p.first, y0, p.second, y0);
      if (y1 < rows) segment(s, p.first, y1, p.second, y1);
    }
  }

  void addCorner(int s, const cv::Point& p) { corners_[s].push_back(p); }
  std::vector<cv::Point>& corners(int s) { return corners_[s]; }

  // Points: per surface, clean corners in random order, at least `spacing` apart, up to
  // density · area.
  void finish() {
    for (size_t s = 0; s < scene_.surfaces.size(); ++s) {
      const Surface& f = scene_.surfaces[s];
      std::vector<cv::Point>& c = corners_[s];
      // Sorting brings equal corners together, which std::unique needs to remove them. The shuffle
      // then spreads the choice over the surface; without it the quota would be filled from the
      // lowest rows first.
      std::sort(c.begin(), c.end(), [](const cv::Point& p, const cv::Point& q) { return p.y != q.y ? p.y < q.y : p.x < q.x; });
      c.erase(std::unique(c.begin(), c.end()), c.end());
      std::shuffle(c.begin(), c.end(), rng_);
      const long want = std::lround(density_[s] * f.width * f.height);
      // A cell is at least as wide as the spacing, so any point that is too close lies in the same
      // cell or one of its eight neighbours. The lower limit of 1 prevents a division by zero when
      // the spacing is 0.
      const int cell = std::max(1, static_cast<int>(std::ceil(spacing_[s] / f.texel)));
      const double min_d2 = std::pow(spacing_[s] / f.texel, 2);
      // A multimap, since one cell can hold several accepted points. With a spacing of 5 texels,
      // (0, 0) and (4, 4) share a cell, yet their squared distance of 32 exceeds the minimum of
      // 25.
      std::unordered_multimap<long long, cv::Point> grid;
      // Cells from −1 on (neighbours of the first cell): shift to non-negative before packing.
      auto key = [](long long gx, long long gy) { return ((gx + 1) << 32) | (gy + 1); };
      long taken = 0;
      for (const cv::Point& p : c) {
        // The quota is an upper limit: a surface that runs out of clean, well-spaced corners ends
        // with fewer points. A 10 × 3 m wall at 22 points per m² asks for 660.
        if (taken >= want) break;
        // The test reads the finished texture, so a corner recorded early is judged by what
        // surrounds it now, after panels, frames and bands have been painted over it.
        if (!cleanCorner(f.texture, p)) continue;
        const long long gx = p.x / cell, gy = p.y / cell;
        bool near = false;
        for (long long dx = -1; dx <= 1 && !near; ++dx)
          for (long long dy = -1; dy <= 1 && !near; ++dy) {
            auto range = grid.equal_range(key(gx + dx, gy + dy));
            for (auto it = range.first; it != range.second; ++it) {
              const double ex = it->second.x - p.x, ey = it->second.y - p.y;
              if (ex * ex + ey * ey < min_d2) {
                near = true;
                break;
              }
            }
          }
        if (near) continue;
        grid.emplace(key(gx, gy), p);
        Landmark l;
        l.surface = static_cast<int>(s);
        // No half-texel shift here, because corners sit on texel boundaries: p.x = 250 at 0.01 m
        // is a = 2.5 m.
        l.ab = Eigen::Vector2d(p.x * f.texel, p.y * f.texel);
        l.p_w = f.point(l.ab.x(), l.ab.y());
        scene_.points.push_back(l);
        ++taken;
      }
    }
  }

  // Rectangles (metres) for up to `count` pictures on surface s where they fit, marked as
  // occupied; pictureFrame paints them.
  std::vector<std::array<double, 4>> choosePictures(int s, int count, double b_lo, double b_hi, double top, double gap) {
    const Surface& f = surface(s);
    std::vector<std::array<double, 4>> chosen;
    // The limit of 400 tries ends the search on a crowded surface, so the result may hold fewer
    // than `count` rectangles, or none.
    for (int tries = 0; static_cast<int>(chosen.size()) < count && tries < 400; ++tries) {
      const double w = uniformReal(rng_, 0.4, 1.3), h = uniformReal(rng_, 0.3, 0.9);
      // The left edge is drawn so that 0.2 m stays free on both sides, and this requires more than
      // 0.2 m of play for it. On a 4 m surface a picture 1.3 m wide leaves 2.3 m, so a0 lies
      // between 0.2 and 2.5.
      if (f.width - 0.4 - w <= 0.2) continue;
      const double a0 = uniformReal(rng_, 0.2, f.width - 0.2 - w);
      const double b0 = uniformReal(rng_, b_lo, b_hi);
      if (b0 + h > top) continue;
      if (!isFree(s, a0, b0, a0 + w, b0 + h, gap)) continue;
      // Reserved at once, so that the next candidate in this loop already keeps its distance from
      // it.
      occupied_[s].push_back({a0, b0, a0 + w, b0 + h});
      chosen.push_back({a0, b0, a0 + w, b0 + h});
    }
    return chosen;
  }

  void pictureFrame(int s, const std::array<double, 4>& r) {
    decoration(s, r[0], r[1], r[2], r[3], uniformReal(rng_, 0.025, 0.06), Interior::PICTURE, false);
  }

  void pictures(int s, int count, double b_lo, double b_hi, double top, double gap) {
    // Choosing and painting are separate steps because buildCorridor needs the places before it
    // lays out its panels, and paints the pictures after them.
    for (const auto& r : choosePictures(s, count, b_lo, b_hi, top, gap)) pictureFrame(s, r);
  }

 private:
  Scene& scene_;
  std::mt19937_64 rng_;
  // The outer index of these vectors is the index into scene_.surfaces. addSurface extends all of
  // them together, and nothing may add a surface without doing the same.
  std::vector<std::vector<cv::Point>> corners_;
  std::vector<double> density_, spacing_;
  std::vector<std::vector<std::array<double, 4>>> occupied_;
};

// a0 is measured from the origin of the wall, so its world direction depends on the face: on
// WALL_Y0 it runs from hi.x towards lo.x. buildRoom uses b0 for windows and places doors at 0
// regardless.
struct Opening {
  int face;
  double a0, width, b0, height;
};

struct RoomLayout {
  Eigen::Vector3d lo, hi;
  std::vector<Opening> doors, windows;
  int pictures_per_long_wall, pictures_per_short_wall;
};

void buildRoom(Builder& b, const RoomLayout& layout) {
  const double texel = 0.01;
  TextureStyle walls;  // corners from 5 cm to 1.6 m
  walls.min_size = 5;
  walls.max_size = 160;
  walls.coverage = 0.55;
  TextureStyle floor = walls;
  floor.base_min = 50;
  floor.base_max = 120;
  TextureStyle ceiling = walls;
  ceiling.base_min = 170;
  ceiling.base_max = 220;
  ceiling.coverage = 0.35;
  const std::vector<int> f = b.addBox(layout.lo, layout.hi, texel, floor, ceiling, walls, 22.0, 0.05);

  std::vector<std::vector<std::pair<double, double>>> door_gaps(6);
  // Doors and windows come before the pictures, because decoration marks them as occupied and
  // choosePictures then keeps clear of them.
  for (const Opening& d : layout.doors) {
    b.decoration(f[d.face], d.a0, 0.0, d.a0 + d.width, d.height, 0.06, Interior::DOOR);
    door_gaps[d.face].push_back({d.a0, d.a0 + d.width});
  }
  for (const Opening& w : layout.windows)
    b.decoration(f[w.face], w.a0, w.b0, w.a0 + w.width, w.b0 + w.height, 0.07, Interior::WINDOW);
  for (int face : {WALL_Y0, WALL_Y1, WALL_X0, WALL_X1}) {
    const Surface& s = b.surface(f[face]);
    // Separates the walls along x (10 and 10.5 m in the two rooms) from those along y (8 m in
    // both).
    const bool long_wall = s.width >= 9.0;
    // Picture tops stay at or below 2.35 m, under the upper band at 2.45 m, and their bottoms
    // start at 0.4 m, above the skirting. The bands painted next therefore do not cut into them.
    // Doors do reach into the skirting, hence its gaps.
    b.pictures(f[face], long_wall ? layout.pictures_per_long_wall : layout.pictures_per_short_wall, 0.4, 1.4, 2.35, 0.2);
    b.band(f[face], 0.0, 0.1, uniformInt(b.rng(), 25, 60), door_gaps[face]);
    b.band(f[face], 2.45, 2.5, uniformInt(b.rng(), 200, 235), {});
  }
  // Ceiling lights on a grid over the middle of the room.
  const Surface& c = b.surface(f[CEILING]);
  // For the 10 × 8 m ceiling, a takes 1.0, 3.4 and 5.8 and v takes 1.2, 3.4 and 5.6, which makes
  // nine lights. A light that would come too close to the far side is dropped, not shortened.
  for (double a = 1.0; a + 1.2 <= c.width - 1.0; a += 2.4)
    for (double v = 1.2; v + 0.6 <= c.height - 1.2; v += 2.2) b.decoration(f[CEILING], a, v, a + 1.2, v + 0.6, 0.04, Interior::LIGHT);
}

void buildCorridor(Builder& b) {
  const double texel = 0.01;
  TextureStyle sparse;  // a few small marks: the corridor is poor in point features
  sparse.base_min = 120;
  sparse.base_max = 170;
  sparse.min_size = 4;
  sparse.max_size = 16;
  sparse.coverage = 0.02;
  sparse.blob_coverage = 0.01;
  const std::vector<int> f = b.addBox({-8.0, -3.5, 0.0}, {8.0, 3.5, 3.0}, texel, sparse, sparse, sparse, 3.0, 0.1);
  TextureStyle marks = sparse;
  // Panels and tiles are filled before these marks are painted, so the base fill is off to keep
  // their brightness.
  marks.fill_base = false;

  // Walls: posters first (their a-intervals keep the panel joints away), panels between the
  // skirting, the rail and the cornice, then the bands on top.
  for (int face : {WALL_Y0, WALL_Y1, WALL_X0, WALL_X1}) {
    const int s = f[face];
    const double width = b.surface(s).width;
    // The walls are 16 m and 7 m wide. The 7 m end walls get a centred door at 3.05 to 3.95 m and
    // the long ones get posters instead.
    const bool end_wall = width < 10.0;
    std::vector<std::pair<double, double>> keep_out, door_gap;
    const int cols = b.surface(s).texture.cols;
    std::vector<std::array<double, 4>> posters;
    const double door_a0 = 0.5 * width - 0.45;
    if (end_wall) {
      door_gap.push_back({door_a0, door_a0 + 0.9});
      keep_out.push_back({door_a0 - 0.15, door_a0 + 1.05});
    } else {
      posters = b.choosePictures(s, 4, 1.35, 1.6, 2.65, 0.5);
      for (const auto& p : posters) keep_out.push_back({p[0] - 0.1, p[2] + 0.1});
    }
    // Panels: vertical strips of alternating brightness, joints 0.5 to 1 m apart, none behind a
    // door or a poster.
    const int base = uniformInt(b.rng(), 110, 150);
    std::vector<double> joints;
    // A blocked joint is dropped but the walk goes on from its position, so the panel behind a
    // door or poster can be wider than 1 m.
    for (double a = uniformReal(b.rng(), 0.3, 0.8); a < width - 0.3; a += uniformReal(b.rng(), 0.5, 1.0)) {
      bool blocked = false;
      for (const auto& k : keep_out) blocked = blocked || (a > k.first && a < k.second);
      if (!blocked) joints.push_back(a);
    }
    double prev = 0.0;
    // There is one more panel than joints, the last one ending at the wall's width; without joints
    // a single panel covers the wall. Neighbours differ by 35 with a jitter of at most 5 each, so
    // by at least 25 grey levels.
    for (size_t k = 0; k <= joints.size(); ++k) {
      const double next = k < joints.size() ? joints[k] : width;
      const int value = base + ((k % 2) ? 35 : 0) + uniformInt(b.rng(), -5, 5);
      const TexelRect strip{b.toTexel(prev, s), b.toTexel(0.12, s), std::min(cols, b.toTexel(next, s)), b.toTexel(2.75, s)};
      b.fill(s, strip, value);
      paintTexture(b.surface(s).texture, cv::Rect(strip.x0, strip.y0, strip.x1 - strip.x0, strip.y1 - strip.y0), marks,
                   b.rng(), &b.corners(s));
      prev = next;
    }
    for (double a : joints) {
      const int x = b.toTexel(a, s);
      // The rail painted later covers 0.95 to 1.05 m, so the visible joint is two segments. The
      // four corners added below are where the joint meets the skirting, both sides of the rail,
      // and the cornice.
      b.segment(s, x, b.toTexel(0.12, s), x, b.toTexel(0.95, s));
      b.segment(s, x, b.toTexel(1.05, s), x, b.toTexel(2.75, s));
      for (double y : {0.12, 0.95, 1.05, 2.75}) b.addCorner(s, cv::Point(x, b.toTexel(y, s)));
    }
    // Door and posters go over the panels, and the bands come last with a gap at the door, which
    // they would otherwise paint over. The cornice needs no gap, as it starts at 2.75 m, above the
    // 2.1 m door.
    if (end_wall) b.decoration(s, door_a0, 0.0, door_a0 + 0.9, 2.1, 0.06, Interior::DOOR);
    for (const auto& p : posters) b.pictureFrame(s, p);
    b.band(s, 0.0, 0.12, uniformInt(b.rng(), 30, 60), door_gap);
    b.band(s, 0.95, 1.05, uniformInt(b.rng(), 60, 90), door_gap);
    b.band(s, 2.75, 3.0, uniformInt(b.rng(), 190, 215), {});
  }

  // Floor: 0.6 m tiles, alternating brightness; every tile boundary is a segment across the floor.
  {
    const int s = f[FLOOR];
    const Surface& fl = b.surface(s);
    const int tile = b.toTexel(0.6, s), cols = fl.texture.cols, rows = fl.texture.rows;
    // Tiles are 60 texels wide, so on the 1600 × 700 floor the last column and row are cut to 40
    // texels. Neighbouring tiles differ by 55 with up to 8 of jitter each, so by at least 39.
    for (int y = 0, j = 0; y < rows; y += tile, ++j)
      for (int x = 0, i = 0; x < cols; x += tile, ++i)
        b.fill(s, {x, y, std::min(cols, x + tile), std::min(rows, y + tile)},
               ((i + j) % 2 ? 95 : 150) + uniformInt(b.rng(), -8, 8));
    paintTexture(b.surface(s).texture, cv::Rect(0, 0, cols, rows), marks, b.rng(), &b.corners(s));
    // Starts at the first inner boundary, because the floor's outline is already covered by the
    // box edges.
    for (int x = tile; x < cols; x += tile) b.segment(s, x, 0, x, rows);
    for (int y = tile; y < rows; y += tile) b.segment(s, 0, y, cols, y);
    for (int y = tile; y < rows; y += tile)
      for (int x = tile; x < cols; x += tile) b.addCorner(s, cv::Point(x, y));
  }
  // Ceiling: two rows of lights along the corridor.
  const Surface& c = b.surface(f[CEILING]);
  for (double a = 0.8; a + 1.2 <= c.width - 0.5; a += 2.0)
    for (double v : {2.0, 4.7}) b.decoration(f[CEILING], a, v, a + 1.2, v + 0.3, 0.03, Interior::LIGHT);
}

void buildPlane(Builder& b) {
  TextureStyle rich;
  rich.min_size = 4;
  rich.max_size = 160;
  rich.coverage = 0.6;
  // -Y × Z = -X, so the plane faces the origin side, with a running from y = 2 down to y = -2. At
  // 0.005 m per texel the texture is 800 × 800, and 60 points per m² asks for up to 960.
  const int s = b.addSurface("plane", {3.0, 2.0, -0.5}, -Eigen::Vector3d::UnitY(), Eigen::Vector3d::UnitZ(), 4.0, 4.0,
                             0.005, rich, 60.0, 0.02);
  b.pictures(s, 4, 0.3, 2.8, 3.8, 0.2);
}

}  // namespace

Scene makeScene(SceneKind kind, std::optional<std::uint64_t> seed) {
  Scene scene;
  scene.kind = kind;
  // Tests whether a seed was given, not its value, so an explicit seed of 0 is used as it is. The
  // seed is stored so that the scene can be built again.
  scene.seed = seed ? *seed : defaultSceneSeed(kind);
  Builder b(scene, scene.seed);
  switch (kind) {
    case SceneKind::ROOM: {
      RoomLayout room;
      room.lo = {-5.0, -4.0, 0.0};
      room.hi = {5.0, 4.0, 3.0};
      room.doors = {{WALL_X0, 1.5, 0.9, 0.0, 2.1}, {WALL_Y1, 6.5, 0.9, 0.0, 2.1}};
      // WALL_Y0 runs from x = 5 towards -x, so the window at a0 = 2.0 spans x = 3.0 down to 1.6.
      room.windows = {{WALL_Y0, 2.0, 1.4, 1.0, 1.1}, {WALL_Y0, 6.5, 1.4, 1.0, 1.1}};
      room.pictures_per_long_wall = 8;
      room.pictures_per_short_wall = 5;
      buildRoom(b, room);
      break;
    }
    case SceneKind::SECOND_ROOM: {
      RoomLayout room;
      room.lo = {-6.0, -3.5, 0.0};
      room.hi = {4.5, 4.5, 3.3};
      room.doors = {{WALL_X1, 3.0, 1.0, 0.0, 2.2}, {WALL_Y0, 2.0, 0.9, 0.0, 2.1}};
      room.windows = {{WALL_Y1, 1.5, 1.2, 1.1, 1.2}, {WALL_Y1, 4.6, 1.2, 1.1, 1.2}, {WALL_Y1, 7.7, 1.2, 1.1, 1.2}};
      room.pictures_per_long_wall = 7;
      room.pictures_per_short_wall = 5;
      buildRoom(b, room);
      break;
    }
    case SceneKind::CORRIDOR:
      buildCorridor(b);
      break;
    case SceneKind::PLANE:
      buildPlane(b);
      break;
  }
  b.finish();
  return scene;
}

}  // namespace sim
