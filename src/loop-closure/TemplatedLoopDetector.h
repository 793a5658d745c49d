// Bag-of-words loop detector. Every keyframe handed to detectLoop becomes one database entry
// (entry ids count from 0 in call order). Entries more than `dislocal` ids in the past are
// queried, their scores normalised by the similarity of the current entry to the previous one,
// grouped into islands of neighbouring ids, required to agree over consecutive queries, and
// the best entry of the best island is checked geometrically: descriptors are matched inside
// shared vocabulary nodes (direct index, nearest-neighbour ratio) and a fundamental matrix is
// fitted by RANSAC to the matched keypoints, lifted through the camera model and mapped to a
// fixed virtual pinhole camera (focal length 460, principal point (376, 240)).
//
// One thread at a time; nothing here locks. The camera model must be set (m_camera) before the
// first geometric check.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/calib3d/calib3d.hpp>
#include <opencv2/core/core.hpp>
#include <opencv2/features2d/features2d.hpp>
#include <ros/assert.h>
#include <ros/console.h>

#include "camera_model/camera.h"
#include "loop-closure/BoW/BowVector.h"
#include "loop-closure/BoW/FeatureVector.h"
#include "loop-closure/BoW/QueryResults.h"
#include "loop-closure/BoW/TemplatedDatabase.h"
#include "loop-closure/BoW/TemplatedVocabulary.h"

namespace LoopDetect {

/// Outcome of one detectLoop call.
enum DetectionStatus {
  LOOP_DETECTED,               ///< match is the old entry
  CLOSE_MATCHES_ONLY,          ///< entry id not above dislocal: added without a query
  NO_DB_RESULTS,               ///< the query returned nothing
  LOW_NSS_FACTOR,              ///< similarity to the previous entry below min_nss_factor
  LOW_SCORES,                  ///< no result reaches alpha times that similarity
  NO_GROUPS,                   ///< no island formed
  NO_TEMPORAL_CONSISTENCY,     ///< the consistency count does not exceed k
  NO_GEOMETRICAL_CONSISTENCY   ///< the geometric check failed
};

struct DetectionResult {
  DetectionStatus status;
  BoW::EntryId query;  ///< entry id of the current keyframe
  BoW::EntryId match;  ///< entry id of the loop candidate

  bool detection() const { return status == LOOP_DETECTED; }
};

/// Only GEOM_DI has a check; any other value accepts a candidate without one.
enum GeometricalCheck { GEOM_EXHAUSTIVE = 0, GEOM_DI = 1, GEOM_FLANN = 2, GEOM_NONE = 3 };

template <class TDescriptor, class F>
class TemplatedLoopDetector {
 public:
  struct Parameters {
    int image_rows;
    int image_cols;
    bool use_nss;
    float alpha;
    int k;
    GeometricalCheck geom_check;
    int di_levels;
    int dislocal;
    int max_db_results;
    float min_nss_factor;
    int min_matches_per_group;
    int max_intragroup_gap;
    int max_distance_between_groups;
    int max_distance_between_queries;
    int min_Fpoints;
    int max_ransac_iterations;
    double ransac_probability;
    double max_reprojection_error;
    double max_neighbor_ratio;

    /// The values the loop-closure front uses, for an image of height × width pixels.
    Parameters(int height = 0, int width = 0)
        : image_rows(height),
          image_cols(width),
          use_nss(true),
          alpha(0.3f),
          k(1),
          geom_check(GEOM_DI),
          di_levels(2),
          dislocal(20),
          max_db_results(50),
          min_nss_factor(0.005f),
          min_matches_per_group(1),
          max_intragroup_gap(3),
          max_distance_between_groups(3),
          max_distance_between_queries(2),
          min_Fpoints(12),
          max_ransac_iterations(500),
          ransac_probability(0.99),
          max_reprojection_error(2.0),
          max_neighbor_ratio(0.6) {}
  };

  /// Builds the database on a copy of voc, with the direct index exactly when geom_check is
  /// GEOM_DI, at params.di_levels levels up.
  TemplatedLoopDetector(const BoW::TemplatedVocabulary<TDescriptor, F>& voc,
                        const Parameters& params = Parameters());
  virtual ~TemplatedLoopDetector();
  TemplatedLoopDetector(const TemplatedLoopDetector&) = delete;
  TemplatedLoopDetector& operator=(const TemplatedLoopDetector&) = delete;

  /// Adds the keyframe (keys and their descriptors, same order) as the next entry and looks
  /// for a loop; match receives the status and ids. On LOOP_DETECTED, cur_pts and old_pts hold
  /// the keypoint pixels of the fundamental-matrix inliers (current, old). True exactly for
  /// LOOP_DETECTED.
  bool detectLoop(const std::vector<cv::KeyPoint>& keys, const std::vector<TDescriptor>& descriptors,
                  DetectionResult& match, std::vector<cv::Point2f>& cur_pts,
                  std::vector<cv::Point2f>& old_pts);

  /// Removes the entries from the database for good and releases their stored keypoints and
  /// descriptors; ids stay (slots are kept, never reused). Ids that are negative or not below
  /// the entry count are skipped with a warning.
  void eraseIndex(const std::vector<int>& erase_index);

  const Parameters& getParameters() const { return m_params; }
  const BoW::TemplatedDatabase<TDescriptor, F>* getDatabase() const { return m_database; }

  /// A run of neighbouring entry ids; compares by score.
  struct tIsland {
    BoW::EntryId first, last;
    double score;  ///< sum of the members' scores
    BoW::EntryId best_entry;
    double best_score;

    tIsland() : first(0), last(0), score(0), best_entry(0), best_score(0) {}
    tIsland(BoW::EntryId f, BoW::EntryId l, double s)
        : first(f), last(l), score(s), best_entry(0), best_score(0) {}
    bool operator<(const tIsland& b) const { return score < b.score; }
    bool operator>(const tIsland& b) const { return score > b.score; }
  };

  struct tTemporalWindow {
    tIsland last_matched_island;
    BoW::EntryId last_query_id;
    int nentries;  ///< consecutive consistent queries

    tTemporalWindow() : last_query_id(0), nentries(0) {}
  };

  /// Camera model of the geometric check; none until the host sets it.
  camera_model::CameraPtr m_camera;

 protected:
  /// Islands of the results (re-sorted by entry id in the process), in increasing id order.
  void computeIslands(BoW::QueryResults& q, std::vector<tIsland>& islands) const;
  void updateTemporalWindow(const tIsland& matched_island, BoW::EntryId entry_id);
  bool isGeometricallyConsistent_DI(BoW::EntryId old_entry, const std::vector<cv::KeyPoint>& keys,
                                    const std::vector<TDescriptor>& descriptors,
                                    const BoW::FeatureVector& bowvec, std::vector<cv::Point2f>& cur_pts,
                                    std::vector<cv::Point2f>& old_pts);
  /// Matches of A's descriptors listed in i_A against B's listed in i_B by the nearest-neighbour
  /// ratio test; each B descriptor keeps at most one (the closest) A descriptor.
  void getMatches_neighratio(const std::vector<TDescriptor>& A, const std::vector<unsigned int>& i_A,
                             const std::vector<TDescriptor>& B, const std::vector<unsigned int>& i_B,
                             std::vector<unsigned int>& i_match_A,
                             std::vector<unsigned int>& i_match_B) const;
  /// Fundamental-matrix RANSAC on virtual-pinhole pixels; more than 20 inliers pass.
  bool checkFoundamental(const std::vector<cv::Point2f>& cur, const std::vector<cv::Point2f>& old,
                         std::vector<cv::Point2f>& cur_pts, std::vector<cv::Point2f>& old_pts) const;

  BoW::TemplatedDatabase<TDescriptor, F>* m_database;
  std::vector<std::vector<cv::KeyPoint>> m_image_keys;
  std::vector<std::vector<TDescriptor>> m_image_descriptors;
  BoW::BowVector m_last_bowvec;
  tTemporalWindow m_window;
  Parameters m_params;
};

// ---------------------------------------------------------------------------------------------

template <class TDescriptor, class F>
TemplatedLoopDetector<TDescriptor, F>::TemplatedLoopDetector(
    const BoW::TemplatedVocabulary<TDescriptor, F>& voc, const Parameters& params)
    : m_database(new BoW::TemplatedDatabase<TDescriptor, F>(voc, params.geom_check == GEOM_DI,
                                                             params.di_levels)),
      m_params(params) {
  m_window.nentries = 0;
}

template <class TDescriptor, class F>
TemplatedLoopDetector<TDescriptor, F>::~TemplatedLoopDetector() {
  delete m_database;
  m_database = nullptr;
}

template <class TDescriptor, class F>
bool TemplatedLoopDetector<TDescriptor, F>::detectLoop(const std::vector<cv::KeyPoint>& keys,
                                                       const std::vector<TDescriptor>& descriptors,
                                                       DetectionResult& match,
                                                       std::vector<cv::Point2f>& cur_pts,
                                                       std::vector<cv::Point2f>& old_pts) {
  const BoW::EntryId entry_id = m_database->size();
  match.query = entry_id;
  match.match = 0;

  BoW::BowVector bowvec;
  BoW::FeatureVector featvec;
  if (m_params.geom_check == GEOM_DI)
    m_database->getVocabulary()->transform(descriptors, bowvec, featvec, m_params.di_levels);
  else
    m_database->getVocabulary()->transform(descriptors, bowvec);

  if (static_cast<int>(entry_id) <= m_params.dislocal) {
    m_database->add(bowvec, std::move(featvec));
    match.status = CLOSE_MATCHES_ONLY;
  } else {
    // Only entries at least dislocal ids back, queried before the current one is added.
    BoW::QueryResults qret;
    const int max_id = static_cast<int>(entry_id) - m_params.dislocal;
    m_database->query(bowvec, qret, m_params.max_db_results, max_id);
    // The feature vector moves into the direct index; the geometric check reads it there.
    const bool stored = m_database->usingDirectIndex();
    m_database->add(bowvec, std::move(featvec));
    const BoW::FeatureVector& cur_featvec = stored ? m_database->retrieveFeatures(entry_id) : featvec;

    if (qret.empty()) {
      match.status = NO_DB_RESULTS;
    } else {
      double ns_factor = 1.0;
      if (m_params.use_nss) ns_factor = m_database->getVocabulary()->score(bowvec, m_last_bowvec);

      if (!m_params.use_nss || ns_factor >= m_params.min_nss_factor) {
        // Results come best first: cut at the first one below alpha · ns (equal stays).
        const double threshold = m_params.alpha * ns_factor;
        qret.erase(std::partition_point(qret.begin(), qret.end(),
                                        [threshold](const BoW::Result& r) { return r.Score >= threshold; }),
                   qret.end());

        if (qret.empty()) {
          match.status = LOW_SCORES;
        } else {
          match.match = qret[0].Id;
          std::vector<tIsland> islands;
          computeIslands(qret, islands);
          if (islands.empty()) {
            match.status = NO_GROUPS;
          } else {
            // Highest score, the first one on ties.
            const tIsland& island = *std::max_element(islands.begin(), islands.end());
            updateTemporalWindow(island, entry_id);
            match.match = island.best_entry;

            if (m_window.nentries <= m_params.k) {
              match.status = NO_TEMPORAL_CONSISTENCY;
            } else if (m_params.geom_check == GEOM_DI) {
              match.status = isGeometricallyConsistent_DI(island.best_entry, keys, descriptors,
                                                          cur_featvec, cur_pts, old_pts)
                                 ? LOOP_DETECTED
                                 : NO_GEOMETRICAL_CONSISTENCY;
            } else {
              match.status = LOOP_DETECTED;
            }
          }
        }
      } else {
        match.status = LOW_NSS_FACTOR;
      }
    }
  }

  // The entry's keypoints and descriptors, for its later geometric checks.
  if (entry_id >= m_image_keys.size()) {
    m_image_keys.resize(entry_id + 1);
    m_image_descriptors.resize(entry_id + 1);
  }
  m_image_keys[entry_id] = keys;
  m_image_descriptors[entry_id] = descriptors;

  // The last use of bowvec: moved, not copied.
  if (m_params.use_nss && static_cast<int>(entry_id) >= m_params.dislocal) m_last_bowvec = std::move(bowvec);

  return match.detection();
}

template <class TDescriptor, class F>
void TemplatedLoopDetector<TDescriptor, F>::eraseIndex(const std::vector<int>& erase_index) {
  const int count = static_cast<int>(m_database->size());
  for (int id : erase_index) {
    if (id < 0 || id >= count) {
      ROS_WARN("loop detector: erase of entry %d skipped: entries are 0 .. %d", id, count - 1);
      continue;
    }
    m_database->delete_entry(static_cast<BoW::EntryId>(id));
    if (id < static_cast<int>(m_image_keys.size())) {
      std::vector<cv::KeyPoint>().swap(m_image_keys[id]);
      std::vector<TDescriptor>().swap(m_image_descriptors[id]);
    }
  }
}

template <class TDescriptor, class F>
void TemplatedLoopDetector<TDescriptor, F>::computeIslands(BoW::QueryResults& q,
                                                           std::vector<tIsland>& islands) const {
  islands.clear();
  if (q.size() == 1) {
    islands.push_back(tIsland(q[0].Id, q[0].Id, q[0].Score));
    islands.back().best_entry = q[0].Id;
    islands.back().best_score = q[0].Score;
    return;
  }
  if (q.empty()) return;

  std::sort(q.begin(), q.end(), BoW::Result::ltId);
  auto close_island = [&](BoW::EntryId first, BoW::EntryId last, double score,
                          BoW::EntryId best_entry, double best_score) {
    if (static_cast<int>(last) - static_cast<int>(first) + 1 >= m_params.min_matches_per_group) {
      islands.push_back(tIsland(first, last, score));
      islands.back().best_entry = best_entry;
      islands.back().best_score = best_score;
    }
  };

  BoW::EntryId first = q[0].Id, last = q[0].Id, best_entry = q[0].Id;
  double best_score = q[0].Score, score = q[0].Score;
  for (size_t i = 1; i < q.size(); i++) {
    if (static_cast<int>(q[i].Id) - static_cast<int>(last) < m_params.max_intragroup_gap) {
      last = q[i].Id;
      score += q[i].Score;
      if (q[i].Score > best_score) {
        best_score = q[i].Score;
        best_entry = q[i].Id;
      }
    } else {
      close_island(first, last, score, best_entry, best_score);
      first = last = best_entry = q[i].Id;
      best_score = score = q[i].Score;
    }
  }
  close_island(first, last, score, best_entry, best_score);
}

template <class TDescriptor, class F>
void TemplatedLoopDetector<TDescriptor, F>::updateTemporalWindow(const tIsland& matched_island,
                                                                 BoW::EntryId entry_id) {
  if (m_window.nentries == 0 || static_cast<int>(entry_id) - static_cast<int>(m_window.last_query_id) >
                                    m_params.max_distance_between_queries) {
    m_window.nentries = 1;
  } else {
    const int a1 = static_cast<int>(m_window.last_matched_island.first);
    const int a2 = static_cast<int>(m_window.last_matched_island.last);
    const int b1 = static_cast<int>(matched_island.first);
    const int b2 = static_cast<int>(matched_island.last);
    bool fit = (b1 <= a1 && a1 <= b2) || (a1 <= b1 && b1 <= a2);
    if (!fit) {
      const int d = std::max(a1 - b2, b1 - a2);
      fit = d <= m_params.max_distance_between_groups;
    }
    if (fit)
      m_window.nentries++;
    else
      m_window.nentries = 1;
  }
  m_window.last_matched_island = matched_island;
  m_window.last_query_id = entry_id;
}

template <class TDescriptor, class F>
bool TemplatedLoopDetector<TDescriptor, F>::isGeometricallyConsistent_DI(
    BoW::EntryId old_entry, const std::vector<cv::KeyPoint>& keys,
    const std::vector<TDescriptor>& descriptors, const BoW::FeatureVector& bowvec,
    std::vector<cv::Point2f>& cur_pts, std::vector<cv::Point2f>& old_pts) {
  const BoW::FeatureVector& oldvec = m_database->retrieveFeatures(old_entry);

  std::vector<unsigned int> i_old, i_cur;
  BoW::FeatureVector::const_iterator old_it = oldvec.begin(), cur_it = bowvec.begin();
  const BoW::FeatureVector::const_iterator old_end = oldvec.end(), cur_end = bowvec.end();
  std::vector<unsigned int> i_old_now, i_cur_now;
  while (old_it != old_end && cur_it != cur_end) {
    if (old_it->first == cur_it->first) {
      getMatches_neighratio(m_image_descriptors[old_entry], old_it->second, descriptors,
                            cur_it->second, i_old_now, i_cur_now);
      i_old.insert(i_old.end(), i_old_now.begin(), i_old_now.end());
      i_cur.insert(i_cur.end(), i_cur_now.begin(), i_cur_now.end());
      ++old_it;
      ++cur_it;
    } else if (old_it->first < cur_it->first) {
      old_it = oldvec.lower_bound(cur_it->first);
    } else {
      cur_it = bowvec.lower_bound(old_it->first);
    }
  }

  if (static_cast<int>(i_old.size()) < m_params.min_Fpoints) return false;

  std::vector<cv::Point2f> old_points, cur_points;
  old_points.reserve(i_old.size());
  cur_points.reserve(i_cur.size());
  const std::vector<cv::KeyPoint>& old_keys = m_image_keys[old_entry];
  for (size_t i = 0; i < i_old.size(); i++) {
    old_points.push_back(old_keys[i_old[i]].pt);
    cur_points.push_back(keys[i_cur[i]].pt);
  }
  return checkFoundamental(cur_points, old_points, cur_pts, old_pts);
}

template <class TDescriptor, class F>
void TemplatedLoopDetector<TDescriptor, F>::getMatches_neighratio(
    const std::vector<TDescriptor>& A, const std::vector<unsigned int>& i_A,
    const std::vector<TDescriptor>& B, const std::vector<unsigned int>& i_B,
    std::vector<unsigned int>& i_match_A, std::vector<unsigned int>& i_match_B) const {
  i_match_A.clear();
  i_match_B.clear();
  i_match_A.reserve(std::min(i_A.size(), i_B.size()));
  i_match_B.reserve(std::min(i_A.size(), i_B.size()));

  // For BRIEF descriptors of one length, the distances of each listed A descriptor to all listed
  // B descriptors come from flat copies in one call: the values of F::distance, in the order of
  // the scan below, without a bitset copy per pair.
  std::vector<uint64_t> a_blocks, b_blocks;
  std::vector<unsigned> row_distances;
  size_t blocks = 0;
  bool flat = false;
  if constexpr (std::is_same<F, BoW::FBrief>::value) {
    if (!i_A.empty() && !i_B.empty()) {
      const size_t bits = B[i_B[0]].size();
      flat = true;
      for (unsigned int a : i_A) flat = flat && A[a].size() == bits;
      for (unsigned int b : i_B) flat = flat && B[b].size() == bits;
      if (flat) {
        blocks = B[i_B[0]].num_blocks();
        b_blocks.reserve(blocks * i_B.size());
        for (unsigned int b : i_B) BoW::FBrief::toBlocks(B[b], b_blocks);
        a_blocks.reserve(blocks);
        row_distances.resize(i_B.size());
      }
    }
  }

  for (unsigned int a : i_A) {
    double best_dist_1 = 1e9, best_dist_2 = 1e9;
    int best_j = -1;
    if constexpr (std::is_same<F, BoW::FBrief>::value) {
      if (flat) {
        a_blocks.clear();
        BoW::FBrief::toBlocks(A[a], a_blocks);
        BoW::FBrief::distances(a_blocks.data(), b_blocks.data(), i_B.size(), blocks, row_distances.data());
      }
    }
    for (size_t j = 0; j < i_B.size(); j++) {
      const double d = flat ? static_cast<double>(row_distances[j]) : F::distance(A[a], B[i_B[j]]);
      if (d < best_dist_1) {
        best_j = static_cast<int>(j);
        best_dist_2 = best_dist_1;
        best_dist_1 = d;
      } else if (d < best_dist_2) {
        best_dist_2 = d;
      }
    }
    // 0 / 0 is not a number and fails the test; no candidate gives 1.
    const double ratio = i_B.empty() ? 1.0 : best_dist_1 / best_dist_2;
    if (ratio <= m_params.max_neighbor_ratio) {
      const unsigned int b = i_B[best_j];
      const std::vector<unsigned int>::iterator bit = std::find(i_match_B.begin(), i_match_B.end(), b);
      if (bit == i_match_B.end()) {
        i_match_B.push_back(b);
        i_match_A.push_back(a);
      } else {
        const size_t p = bit - i_match_B.begin();
        if (best_dist_1 < F::distance(A[i_match_A[p]], B[b])) i_match_A[p] = a;
      }
    }
  }
}

template <class TDescriptor, class F>
bool TemplatedLoopDetector<TDescriptor, F>::checkFoundamental(const std::vector<cv::Point2f>& cur,
                                                              const std::vector<cv::Point2f>& old,
                                                              std::vector<cv::Point2f>& cur_pts,
                                                              std::vector<cv::Point2f>& old_pts) const {
  if (cur.size() < 8) return false;
  ROS_ASSERT_MSG(m_camera, "loop detector: no camera model; initCameraModel comes first");

  std::vector<cv::Point2f> virtual_old(old.size()), virtual_cur(cur.size());
  for (size_t i = 0; i < cur.size(); i++) {
    Eigen::Vector3d ray;
    m_camera->liftPixelToRay(Eigen::Vector2d(old[i].x, old[i].y), ray);
    virtual_old[i] = cv::Point2f(static_cast<float>(460.0 * ray.x() / ray.z() + 376.0),
                                 static_cast<float>(460.0 * ray.y() / ray.z() + 240.0));
    m_camera->liftPixelToRay(Eigen::Vector2d(cur[i].x, cur[i].y), ray);
    virtual_cur[i] = cv::Point2f(static_cast<float>(460.0 * ray.x() / ray.z() + 376.0),
                                 static_cast<float>(460.0 * ray.y() / ray.z() + 240.0));
  }

  std::vector<uchar> mask;
  const cv::Mat F_mat = cv::findFundamentalMat(virtual_old, virtual_cur, cv::FM_RANSAC, 1.0, 0.99, mask);
  // No model found: the mask carries no verdict.
  if (F_mat.empty() || mask.size() != cur.size()) mask.assign(cur.size(), 0);

  cur_pts.clear();
  old_pts.clear();
  for (size_t i = 0; i < mask.size(); i++) {
    if (!mask[i]) continue;
    cur_pts.push_back(cur[i]);
    old_pts.push_back(old[i]);
  }
  return cur_pts.size() > 20;
}

}  // namespace LoopDetect
