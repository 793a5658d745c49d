// Generated grayscale textures of the simulated surfaces. A texture is an 8-bit image whose
// texel (col, row) covers the surface square [col, col + 1) × [row, row + 1) in texel units;
// its value belongs to the texel's centre (col + ½, row + ½), as in OpenCV's pixel convention.
// Texel boundaries are at whole texel coordinates: every painted rectangle starts and ends on
// them, so its corners and edges lie at exactly known surface positions.
//
// Painting: random axis-aligned rectangles at several scales (larger first, smaller on top) and
// a few round blobs, random intensities, all from the caller's generator. Rectangles report
// their corners; cleanCorner keeps those that the finished texture shows as a corner (not
// covered, not a straight edge, enough contrast), which is where the scene puts its points.
#pragma once

#include <random>
#include <vector>

#include <opencv2/core.hpp>

namespace sim {

struct TextureStyle {
  int base_min = 60, base_max = 190;  ///< background intensity range
  int min_size = 5;                   ///< smallest rectangle side, texels
  int max_size = 80;                  ///< largest rectangle side, texels
  double coverage = 0.6;              ///< area share covered by the rectangles of one scale
  double blob_coverage = 0.05;        ///< area share covered by round blobs
  bool fill_base = true;              ///< false: paint over what the region holds
};

/// Fills `region` of `texture` (CV_8UC1) with a background and rectangles at the scales
/// min_size, 2 · min_size, ... up to max_size (sides in [s, 2s)), then blobs. Appends the
/// corners of every rectangle that lie at least 4 texels inside the region to `corners`
/// (texel-boundary coordinates).
void paintTexture(cv::Mat& texture, const cv::Rect& region, const TextureStyle& style, std::mt19937_64& rng,
                  std::vector<cv::Point>* corners);

/// Uniform random integer in [lo, hi].
int uniformInt(std::mt19937_64& rng, int lo, int hi);
/// Uniform random real in [lo, hi).
double uniformReal(std::mt19937_64& rng, double lo, double hi);

/// True when the four 3 × 3 texel quadrants around the boundary point c are each uniform
/// (spread ≤ 6), neighbouring quadrants are either alike (< 10 apart) or differ by at least
/// `contrast`, and the four do not form a flat patch or a straight edge.
bool cleanCorner(const cv::Mat& texture, const cv::Point& c, int contrast = 30);

/// Bilinear value at continuous texel coordinates (x, y) with texel centres at whole values
/// (x = col, y = row); coordinates outside are clamped to the border texels.
inline double sampleBilinear(const cv::Mat& texture, double x, double y) {
  const int cols = texture.cols, rows = texture.rows;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x > cols - 1) x = cols - 1;
  if (y > rows - 1) y = rows - 1;
  int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  if (x0 > cols - 2) x0 = cols > 1 ? cols - 2 : 0;
  if (y0 > rows - 2) y0 = rows > 1 ? rows - 2 : 0;
  const double fx = x - x0, fy = y - y0;
  const int x1 = cols > 1 ? x0 + 1 : x0, y1 = rows > 1 ? y0 + 1 : y0;
  const unsigned char* r0 = texture.ptr<unsigned char>(y0);
  const unsigned char* r1 = texture.ptr<unsigned char>(y1);
  const double top = r0[x0] + fx * (r0[x1] - r0[x0]);
  const double bottom = r1[x0] + fx * (r1[x1] - r1[x0]);
  return top + fy * (bottom - top);
}

}  // namespace sim
