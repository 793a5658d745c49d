// Visual-inertial initialization of the host's full INITIAL window, the WindowEstimator's
// default Initializer. Steps, each of which can fail (the reason goes to init_failure and the
// debug log; the window then slides and a later image tries again):
//   1. reference frame: the oldest slot l whose points, shared with the newest slot (more than
//      20), show enough mean parallax (30 pixels at FOCAL_LENGTH) and give a trusted relative
//      pose (MotionEstimator);
//   2. structure from motion of the window from that pose (GlobalSFM), in the camera frame c0
//      of slot l at the scale of the unit relative translation;
//   3. every frame record (window slots and the frames dropped between them) gets its rotation
//      R (body axes into c0) and camera position T: window slots from the reconstruction, the
//      others by perspective-n-point against the reconstructed points;
//   4. gyroscope bias, velocities, gravity and scale (VisualIMUAlignment);
//   5. the window at metric scale: body positions P_k = s·T_k − R_k·tic − (s·T_0 − R_0·tic),
//      velocities R_k·v_k from the alignment (v_k is in frame k's body axes; the alignment
//      indexes them by the frame's place among all records), zero accelerometer biases,
//      pre-integrations re-propagated at the corrected gyroscope biases; then one rotation
//      R0 = Rz(−yaw) · g2R(g) turns gravity onto +z with the oldest frame's yaw at zero, and the
//      point depths are triangulated again from the metric window.
// The caller (WindowEstimator) turns the state to NON_LINEAR on success.
#pragma once

class WindowEstimator;

/// Initializes the full window of `host` from its tracks and frame records; true on success.
/// On failure the window's states may be partly written (the caller slides and retries) and
/// host.init_failure names the step that failed.
bool initialStructure(WindowEstimator& host);
