#include "camera_model/camera.h"

namespace camera_model {

boost::shared_ptr<CameraFactory> CameraFactory::instance() {
  static boost::shared_ptr<CameraFactory> factory(new CameraFactory);
  return factory;
}

CameraPtr CameraFactory::generateCameraFromYamlFile(const std::string& filename) {
  throw CalibrationError(filename + ": camera models are not built yet");
}

}  // namespace camera_model
