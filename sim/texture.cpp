/*
 * Paints random rectangles and blobs into a grayscale texture and tells which reported rectangle
 * corners can still be seen. Corners are recorded while later shapes may yet cover them, so they
 * are only candidates until cleanCorner has checked them against the finished image. The random
 * draws come from the caller's generator in a fixed sequence, so adding or removing one changes
 * everything painted after it.
 */
#include "sim/texture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

namespace sim {

// The distribution is made anew for each call and keeps no state between calls. Requires lo ≤ hi.
int uniformInt(std::mt19937_64& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

double uniformReal(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

void paintTexture(cv::Mat& texture, const cv::Rect& region, const TextureStyle& style, std::mt19937_64& rng,
                  std::vector<cv::Point>* corners) {
  const cv::Rect r = region & cv::Rect(0, 0, texture.cols, texture.rows);
  // Returns before any draw, so an empty region leaves the generator untouched.
  if (r.width <= 0 || r.height <= 0) return;
  if (style.fill_base) texture(r).setTo(uniformInt(rng, style.base_min, style.base_max));
  const double area = static_cast<double>(r.width) * r.height;

  std::vector<int> scales;
  // Starts at half of max_size because sides reach 2s − 1. Sizes 5 to 80 give scales 40, 20, 10,
  // 5, hence sides from 79 down to 5.
  for (int s = std::max(1, style.max_size / 2); s >= style.min_size; s /= 2) scales.push_back(s);
  // Adds the smallest scale when halving steps over it: with min_size 6 the loop stops at 10, and
  // 6 is appended.
  if (scales.empty() || scales.back() > style.min_size) scales.push_back(std::max(1, style.min_size));

  for (int s : scales) {
    // A side averages about 1.5 s, so a rectangle covers about 2.25 s². For s = 40, coverage 0.6
    // and a 600 × 600 region: 216000 / 3600 = 60 rectangles. Overlaps are not deducted.
    const long count = std::lround(style.coverage * area / (2.25 * s * s));
    for (long i = 0; i < count; ++i) {
      const int w = uniformInt(rng, s, 2 * s - 1), h = uniformInt(rng, s, 2 * s - 1);
      // The offset of w / 2 lets rectangles hang over either side, so the region's margins are
      // painted too; the overhang is clipped below.
      const int x = uniformInt(rng, r.x - w / 2, r.x + r.width - w / 2);
      const int y = uniformInt(rng, r.y - h / 2, r.y + r.height - h / 2);
      const cv::Rect rect = cv::Rect(x, y, w, h) & r;
      if (rect.width <= 0 || rect.height <= 0) continue;
      cv::rectangle(texture, rect, cv::Scalar(uniformInt(rng, 0, 255)), cv::FILLED);
      if (!corners) continue;
      for (const cv::Point& c : {rect.tl(), cv::Point(rect.x + rect.width, rect.y),
                                 cv::Point(rect.x, rect.y + rect.height), rect.br()}) {
        // The margin drops the false corners made by clipping at the region's border, and keeps
        // the 3-texel quadrants of cleanCorner inside the region.
        if (c.x >= r.x + 4 && c.y >= r.y + 4 && c.x <= r.x + r.width - 4 && c.y <= r.y + r.height - 4)
          corners->push_back(c);
      }
    }
  }

  // Round blobs: texture without reported corners, so the points stay on true corners.
  const int blob_r_min = std::max(2, style.min_size / 2), blob_r_max = std::max(blob_r_min, style.max_size / 4);
  const double mean_r = 0.5 * (blob_r_min + blob_r_max);
  const long blobs = std::lround(style.blob_coverage * area / (3.14159 * mean_r * mean_r));
  // A view on the same pixels: circles are cut off at the region's edge, and their centres are
  // relative to its corner.
  cv::Mat view = texture(r);
  for (long i = 0; i < blobs; ++i) {
    const cv::Point c(uniformInt(rng, 0, r.width - 1), uniformInt(rng, 0, r.height - 1));
    cv::circle(view, c, uniformInt(rng, blob_r_min, blob_r_max), cv::Scalar(uniformInt(rng, 0, 255)), cv::FILLED,
               cv::LINE_AA);
  }
}

bool cleanCorner(const cv::Mat& texture, const cv::Point& c, int contrast) {
  // The quadrants cover columns c.x − 3 to c.x + 2, so c.x = cols − 3 is the last position with
  // room to spare; rows likewise.
  if (c.x < 3 || c.y < 3 || c.x > texture.cols - 3 || c.y > texture.rows - 3) return false;
  // Quadrant q = (dx, dy), dx, dy ∈ {0: before c, 1: from c on}.
  double mean[2][2];
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const int x0 = dx ? c.x : c.x - 3, y0 = dy ? c.y : c.y - 3;
      int lo = 255, hi = 0, sum = 0;
      for (int y = y0; y < y0 + 3; ++y) {
        const unsigned char* row = texture.ptr<unsigned char>(y);
        for (int x = x0; x < x0 + 3; ++x) {
          lo = std::min<int>(lo, row[x]);
          hi = std::max<int>(hi, row[x]);
          sum += row[x];
        }
      }
      // One uneven quadrant is enough to refuse, for example where a blob or another edge passes
      // close by.
      if (hi - lo > 6) return false;
      mean[dy][dx] = sum / 9.0;
    }
  }
  auto alike = [](double a, double b) { return std::abs(a - b) < 10; };
  auto apart = [contrast](double a, double b) { return std::abs(a - b) >= contrast; };
  const double a = mean[0][0], b = mean[0][1], cc = mean[1][0], d = mean[1][1];
  // Neighbours: a-b, cc-d (along x), a-cc, b-d (along y).
  for (const auto& [p, q] : {std::pair<double, double>{a, b}, {cc, d}, {a, cc}, {b, d}})
    if (!alike(p, q) && !apart(p, q)) return false;
  const bool flat = alike(a, b) && alike(cc, d) && alike(a, cc);
  const bool edge_x = alike(a, b) && alike(cc, d);   // edge along x (rows differ)
  const bool edge_y = alike(a, cc) && alike(b, d);   // edge along y (columns differ)
  // Means of 100, 100, 100 and 180 pass: the lower pair and the right pair differ, so neither edge
  // test holds.
  return !flat && !edge_x && !edge_y;
}

}  // namespace sim
