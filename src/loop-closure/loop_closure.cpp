/*
 * Thin layer over the detector held in demo: keyframes, the camera model and removals go straight
 * through, and the detector's result object is reduced to a bool plus an index.
 */
#include "loop-closure/loop_closure.h"

#include <iostream>

LoopClosure::LoopClosure(const char* voc_file, int _image_w, int _image_h)
    : demo(voc_file, _image_w, _image_h), IMAGE_W(_image_w), IMAGE_H(_image_h) {
  std::cout << " loop closure init finish" << std::endl;
}

void LoopClosure::initCameraModel(const std::string& calib_file) {
  demo.detector.m_camera = camera_model::CameraFactory::instance()->generateCameraFromYamlFile(calib_file);
}

bool LoopClosure::startLoopClosure(std::vector<cv::KeyPoint>& keys,
                                   std::vector<BoW::FBrief::TDescriptor>& descriptors,
                                   std::vector<cv::Point2f>& cur_pts, std::vector<cv::Point2f>& old_pts,
                                   int& old_index) {
  try {
    LoopDetect::DetectionResult result;
    demo.detector.detectLoop(keys, descriptors, result, cur_pts, old_pts);
    if (result.detection()) {
      // Assigned on this path alone, so a false answer leaves the caller's previous index
      // standing.
      old_index = static_cast<int>(result.match);
      return true;
    }
    return false;
  } catch (const std::string& ex) {
    // Just thrown std::string values end here; other types, cv::Exception among them, travel on to
    // the caller.
    std::cout << "Error: " << ex << std::endl;
    return false;
  }
}

void LoopClosure::eraseIndex(std::vector<int>& erase_index) { demo.detector.eraseIndex(erase_index); }
