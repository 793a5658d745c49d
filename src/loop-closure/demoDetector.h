// Holder of the loop-closure front's vocabulary and detector: the vocabulary loaded from the
// binary file, and the detector (whose database copies it) with the front's parameters.
#pragma once

#include <string>

template <class TVocabulary, class TDetector, class TDescriptor>
class demoDetector {
 public:
  /// Loads the vocabulary from vocfile and builds the detector on it with the parameters of an
  /// image of width × height pixels.
  demoDetector(const std::string& vocfile, int width, int height)
      : m_vocfile(vocfile),
        m_width(width),
        m_height(height),
        params(height, width),
        voc(vocfile),
        detector(voc, params) {}

  demoDetector(const demoDetector&) = delete;
  demoDetector& operator=(const demoDetector&) = delete;

  std::string m_vocfile;
  int m_width;
  int m_height;
  typename TDetector::Parameters params;
  TVocabulary voc;
  TDetector detector;
};
