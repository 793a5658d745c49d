// Loop-detection front of the host: the vocabulary, the bag-of-words database and the loop
// detector for BRIEF descriptors. The n-th keyframe handed to startLoopClosure (from 0) becomes
// detector entry n; old indices it returns and indices eraseIndex takes are entry ids. One
// thread at a time; nothing here locks.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core/core.hpp>
#include <opencv2/features2d/features2d.hpp>

#include "loop-closure/BoW/FBrief.h"
#include "loop-closure/BoW/TemplatedVocabulary.h"
#include "loop-closure/TemplatedLoopDetector.h"
#include "loop-closure/demoDetector.h"

typedef BoW::TemplatedVocabulary<BoW::FBrief::TDescriptor, BoW::FBrief> BriefVocabulary;
typedef LoopDetect::TemplatedLoopDetector<BoW::FBrief::TDescriptor, BoW::FBrief> BriefLoopDetector;

class LoopClosure {
 public:
  /// Loads the binary vocabulary voc_file and builds the detector for images of image_w ×
  /// image_h pixels; prints " loop closure init finish\n" on standard output. A vocabulary file
  /// that cannot be read leaves an empty vocabulary (logged), which never detects a loop.
  LoopClosure(const char* voc_file, int _image_w, int _image_h);

  /// Camera model of the geometric check, from a YAML calibration file; call before the first
  /// startLoopClosure. Calibration errors propagate (camera_model::CalibrationError).
  void initCameraModel(const std::string& calib_file);

  /// Adds the keyframe (keys and their BRIEF descriptors, same order) as the next entry. On a
  /// loop, old_index becomes the old entry's id, cur_pts and old_pts the keypoint pixels of the
  /// geometric inliers, and the answer is true; otherwise old_index is untouched. A string
  /// thrown during detection is printed after "Error: " on standard output and gives false.
  bool startLoopClosure(std::vector<cv::KeyPoint>& keys, std::vector<BoW::FBrief::TDescriptor>& descriptors,
                        std::vector<cv::Point2f>& cur_pts, std::vector<cv::Point2f>& old_pts,
                        int& old_index);

  /// Drops the entries from the detector's database for good (ids stay; ids that are negative
  /// or not below the entry count are skipped with a warning).
  void eraseIndex(std::vector<int>& erase_index);

  demoDetector<BriefVocabulary, BriefLoopDetector, BoW::FBrief::TDescriptor> demo;
  int IMAGE_W;
  int IMAGE_H;
};
