// Keyframe store: adding and path length, lookups, erase, thinning by distance (with its loop
// flags and the optimization lock), loop records and their markers, the display rebuild, the
// locked marker publication (received on the fixture's master) and the debug texts.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <visualization_msgs/MarkerArray.h>

#include "loop-closure/keyframe_database.h"
#include "support/log_capture.h"
#include "support/pose_keyframe.h"
#include "support/ros_master.h"
#include "support/topic_inbox.h"

// Each test builds its own store and fills it with keyframes at hand-picked positions, so path
// lengths, thinning distances and edge endpoints can be worked out on paper. Poses are often
// changed after the keyframe was added, which separates results taken at add time from those read
// from the corrected pose. State is read back through the store's public members and the helpers
// below, mostly on one thread. The publication test goes through a real ROS connection, and the
// locking test uses a second thread that holds the optimization mutex.
MIRTAL_USE_ROS_MASTER();

namespace {

using Eigen::AngleAxisd;
using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;

using mirtal_test::makePoseKeyFrame;

// Starts from an empty vector because getKeyframeIndexList appends, so the result is exactly the
// store's list order.
std::vector<int> indexList(KeyFrameDatabase& db) {
  std::vector<int> ids;
  db.getKeyframeIndexList(ids);
  return ids;
}

Vector3d pointOf(const geometry_msgs::Point& p) { return Vector3d(p.x, p.y, p.z); }

// The two endpoints of every loop-edge marker held by the store, in order.
std::vector<std::pair<Vector3d, Vector3d>> loopEdges(KeyFrameDatabase& db) {
  std::vector<std::pair<Vector3d, Vector3d>> edges;
  // Reads the markers directly without taking a lock, so call it while no other thread is changing
  // the store.
  for (const visualization_msgs::Marker& m : db.getPosegraphVisualization()->m_markers) {
    EXPECT_EQ(m.type, visualization_msgs::Marker::LINE_LIST);
    EXPECT_DOUBLE_EQ(m.scale.x, 0.02) << "loop-edge width";
    EXPECT_EQ(m.points.size(), 2u);
    // The EXPECT above does not stop the function, so this check keeps a malformed marker from
    // being indexed out of range. Its edge is left out, and the caller's count comes up short too.
    if (m.points.size() == 2) edges.push_back({pointOf(m.points[0]), pointOf(m.points[1])});
  }
  return edges;
}

TEST(KeyFrameDatabase, StartsEmptyWithoutDriftOrLoop) {
  KeyFrameDatabase db;
  // ASSERT rather than EXPECT, because the following lines dereference the pointer.
  ASSERT_NE(db.getPosegraphVisualization(), nullptr);
  EXPECT_TRUE(db.getPosegraphVisualization()->m_markers.empty());
  EXPECT_EQ(db.getPosegraphVisualization()->m_scale, 0.1);
  EXPECT_EQ(db.getPosegraphVisualization()->m_line_width, 0.01);
  EXPECT_EQ(db.getPosegraphVisualization()->m_image_boundary_color.b, 1.0f);
  EXPECT_EQ(db.getPosegraphVisualization()->m_image_boundary_color.r, 0.0f);
  EXPECT_EQ(db.size(), 0);
  // -1 stands for no loop yet; 0 could not, since keyframe 0 can be a loop partner.
  EXPECT_EQ(db.earliest_loop_index, -1);
  EXPECT_EQ(db.t_drift, Vector3d::Zero());
  EXPECT_EQ(db.yaw_drift, 0.0);
  EXPECT_EQ(db.r_drift, Matrix3d::Identity());
  EXPECT_EQ(db.total_length, 0.0);
  EXPECT_EQ(db.last_P, Vector3d::Zero());
  EXPECT_TRUE(db.getPath().poses.empty());
}

TEST(KeyFrameDatabase, AddMeasuresThePathFromTheOrigin) {
  KeyFrameDatabase db;
  const std::vector<Vector3d> positions{Vector3d(3, 4, 0), Vector3d(3, 4, 2), Vector3d(0, 0, 2)};
  for (size_t k = 0; k < positions.size(); k++) db.add(makePoseKeyFrame(k, positions[k]));
  EXPECT_EQ(db.size(), 3);
  // The first keyframe is measured from the initial last_P at zero: |(3,4,0)| = 5, then 2 straight
  // up, then 5 back to (0,0,2), 12 in all.
  EXPECT_DOUBLE_EQ(db.total_length, 5.0 + 2.0 + 5.0);
  EXPECT_EQ(db.last_P, Vector3d(0, 0, 2));
}

TEST(KeyFrameDatabase, LookupsByIndexAndFromTheNewest) {
  KeyFrameDatabase db;
  std::vector<KeyFrame*> kfs;
  // The indices have gaps, so a lookup by list position would not pass: keyframe 9 sits at
  // position 2, and 3 falls between two stored ones.
  for (int id : {2, 5, 9, 14}) {
    kfs.push_back(makePoseKeyFrame(id, Vector3d(id, 0, 0)));
    db.add(kfs.back());
  }
  EXPECT_EQ(db.getKeyframe(9), kfs[2]);
  EXPECT_EQ(db.getKeyframe(2), kfs[0]);
  EXPECT_EQ(db.getKeyframe(3), nullptr) << "not stored";
  EXPECT_EQ(db.getKeyframe(-1), nullptr);
  EXPECT_EQ(db.getLastKeyframe(), kfs[3]);
  EXPECT_EQ(db.getLastKeyframe(0), kfs[3]);
  EXPECT_EQ(db.getLastKeyframe(1), kfs[2]);
  // size() - 1 is the largest valid offset from the newest; one more runs off the list and stops
  // the process, as the death test checks.
  EXPECT_EQ(db.getLastKeyframe(db.size() - 1), kfs[0]);

  std::vector<int> ids{-7};
  db.getKeyframeIndexList(ids);
  EXPECT_EQ(ids, (std::vector<int>{-7, 2, 5, 9, 14})) << "appended, not cleared";
}

TEST(KeyFrameDatabase, EraseUnlinksWithoutDeleting) {
  KeyFrameDatabase db;
  KeyFrame* a = makePoseKeyFrame(0, Vector3d::Zero());
  KeyFrame* b = makePoseKeyFrame(1, Vector3d::UnitX());
  db.add(a);
  db.add(b);
  db.erase(a);
  EXPECT_EQ(indexList(db), (std::vector<int>{1}));
  // Reads through the pointer after the erase, so the keyframe must still be allocated here. The
  // delete below is then this test's duty.
  EXPECT_EQ(a->global_index, 0) << "still a live keyframe, now the caller's";
  delete a;
}

// googletest runs suites named *DeathTest before the others, and each EXPECT_DEATH statement
// executes in a child process, so the stores in this process stay as they were. The (.|\n)* in the
// patterns lets the match span several lines of the assertion text.
TEST(KeyFrameDatabaseDeathTest, PreconditionsStopTheProcessWithTheirCondition) {
  KeyFrameDatabase empty;
  EXPECT_DEATH(empty.getLastKeyframe(), "ASSERTION FAILED(.|\n)*cond = rit != keyFrameList.rend\\(\\)");
  EXPECT_DEATH(empty.getLastKeyframe(0), "ASSERTION FAILED(.|\n)*cond = rit != keyFrameList.rend\\(\\)");

  KeyFrameDatabase db;
  db.add(makePoseKeyFrame(0, Vector3d::Zero()));
  db.add(makePoseKeyFrame(1, Vector3d::UnitX()));
  // Two keyframes allow offsets 0 and 1, so 2 is the first to fail.
  EXPECT_DEATH(db.getLastKeyframe(2), "ASSERTION FAILED(.|\n)*cond = rit != keyFrameList.rend\\(\\)");
  // Never added to a store, so the test keeps ownership through the unique_ptr.
  std::unique_ptr<KeyFrame> stranger(makePoseKeyFrame(7, Vector3d::Zero()));
  EXPECT_DEATH(db.erase(stranger.get()), "ASSERTION FAILED(.|\n)*cond = it != keyFrameList.end\\(\\)");
}

// With every keyframe at one point, distance can keep none after the first. Keyframes 3, 5 and 6
// each carry a different loop mark, so each mark must be enough on its own to survive the
// thinning.
TEST(KeyFrameDatabase, DownsampleAtOnePlaceKeepsTheFirstAndTheLoopKeyframes) {
  KeyFrameDatabase db;
  for (int id = 0; id < 8; id++) {
    KeyFrame* kf = makePoseKeyFrame(id, Vector3d(1, 1, 1));
    if (id == 3) kf->detectLoop(0);
    if (id == 5) kf->is_looped = true;
    if (id == 6) kf->updateLoopConnection(Vector3d::Zero(), Quaterniond::Identity(), 0.0);
    db.add(kf);
  }
  std::vector<int> erased{42};
  db.downsample(erased);
  EXPECT_EQ(erased, (std::vector<int>{1, 2, 4, 7})) << "list order, cleared first";
  EXPECT_EQ(indexList(db), (std::vector<int>{0, 3, 5, 6}));
}

TEST(KeyFrameDatabase, DownsampleMeasuresStrictlyFromTheLastKeptKeyframe) {
  // Path 0 → 10 → 0 → 10 along x (length 30 from the origin, 4 keyframes): min_dis is
  // 30 / (4 · 0.7) ≈ 10.71. The corrected positions are then set to make the distances.
  KeyFrameDatabase db;
  std::vector<KeyFrame*> kfs;
  for (int id = 0; id < 4; id++) {
    kfs.push_back(makePoseKeyFrame(id, Vector3d(id % 2 ? 10 : 0, 0, 0)));
    db.add(kfs.back());
  }
  // Checked before the poses are moved, because updatePose acts on the keyframe and the threshold
  // must still come from the length that add summed up: 0 + 10 + 10 + 10.
  ASSERT_DOUBLE_EQ(db.total_length, 30.0);
  const double min_dis = 30.0 / (4 * 0.7);
  kfs[1]->updatePose(Vector3d(min_dis, 0, 0), Matrix3d::Identity());          // exactly min_dis: dropped
  kfs[2]->updatePose(Vector3d(0, std::nextafter(min_dis, 100.0), 0), Matrix3d::Identity());  // kept
  // Just over min_dis from #0 but 0.5 from #2, so it is dropped only if the reference has moved on
  // to the last kept keyframe.
  kfs[3]->updatePose(Vector3d(0.5, std::nextafter(min_dis, 100.0), 0), Matrix3d::Identity());  // 0.5 from #2
  std::vector<int> erased;
  db.downsample(erased);
  EXPECT_EQ(erased, (std::vector<int>{1, 3}));
  EXPECT_EQ(indexList(db), (std::vector<int>{0, 2}));
}

TEST(KeyFrameDatabase, DownsampleOfAnEmptyStoreDoesNothing) {
  KeyFrameDatabase db;
  std::vector<int> erased{1, 2};
  db.downsample(erased);
  // An empty store still clears the output, unlike a run skipped because of the optimization lock,
  // which leaves it as it was.
  EXPECT_TRUE(erased.empty());
  EXPECT_EQ(db.size(), 0);
}

TEST(KeyFrameDatabase, DownsampleSkipsItsWorkWhileAnOptimizationRuns) {
  KeyFrameDatabase db;
  for (int id = 0; id < 5; id++) db.add(makePoseKeyFrame(id, Vector3d::Zero()));

  // Another thread holds the optimization lock, as the pose graph does for its whole run.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread optimizer([&] {
    // Held by a second thread because trying a std::mutex that the calling thread already owns is
    // undefined behaviour. It stays locked during the wait below, which gives up just m.
    std::lock_guard<std::mutex> opt(db.mOptimiazationPosegraph);
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // Without this wait, downsample could run before the optimizer has the lock. The predicate
    // also covers a notification sent before the wait began.
    cv.wait(lock, [&] { return held; });
  }
  mirtal_test::LogCapture log;
  std::vector<int> erased{42};
  // Must return without waiting for the lock: release is set further down, so a blocking lock here
  // would hang the test.
  db.downsample(erased);
  EXPECT_EQ(erased, (std::vector<int>{42})) << "untouched";
  EXPECT_EQ(db.size(), 5);
  EXPECT_TRUE(log.contains(ros::console::levels::Debug, "resample keyframe begin!"));
  EXPECT_FALSE(log.contains(ros::console::levels::Debug, "resample keyframe end!"));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  // The thread drops the optimization lock as it ends, so after the join the next downsample is
  // sure to get it.
  optimizer.join();

  db.downsample(erased);
  // The path length is 0, so min_dis is 0 too, and a distance of 0 is not strictly greater:
  // everything after the first goes.
  EXPECT_EQ(erased, (std::vector<int>{1, 2, 3, 4})) << "works again once the lock is free";
  EXPECT_TRUE(log.contains(ros::console::levels::Debug, "resample keyframe end!"));
}

TEST(KeyFrameDatabase, AddLoopKeepsTheEarliestPartner) {
  KeyFrameDatabase db;
  for (int id = 0; id < 20; id++) db.add(makePoseKeyFrame(id, Vector3d(id, 0, 0)));
  // The cases run in order on one store, so each starts from the previous result. The first must
  // replace -1, which a plain minimum would keep; the second 12 and the 19 must leave the smaller
  // value alone.
  struct Case {
    int loop_index;
    int earliest_after;
  } cases[] = {{12, 12}, {7, 7}, {12, 7}, {3, 3}, {19, 3}};
  for (const Case& c : cases) {
    db.addLoop(c.loop_index);
    EXPECT_EQ(db.earliest_loop_index, c.earliest_after) << "after addLoop(" << c.loop_index << ")";
  }
}

TEST(KeyFrameDatabase, AddLoopDrawsAnEdgeFromTheNewestKeyframeToItsPartner) {
  KeyFrameDatabase db;
  for (int id = 0; id < 6; id++) db.add(makePoseKeyFrame(id, Vector3d(id, 2 * id, 0)));
  db.getKeyframe(5)->updatePose(Vector3d(0.5, 0.5, 0.5), Matrix3d::Identity());  // corrected pose counts
  // Takes just the partner's index; the other end is whichever keyframe is newest, so the looping
  // keyframe has to be added before this call.
  db.addLoop(1);
  const auto edges = loopEdges(db);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].first, Vector3d(0.5, 0.5, 0.5));
  EXPECT_EQ(edges[0].second, Vector3d(1, 2, 0));
}

TEST(KeyFrameDatabase, UpdateVisualizationDrawsTwoEdgesPerVerifiedLoop) {
  KeyFrameDatabase db;
  for (int id = 0; id < 8; id++) db.add(makePoseKeyFrame(id, Vector3d(id, 0, 0)));
  db.addLoop(0);  // an edge from before the rebuild, dropped by it
  db.getKeyframe(4)->detectLoop(1);  // a candidate only: no edge
  db.getKeyframe(6)->detectLoop(2);
  // The connection is what turns the candidate into a verified loop; keyframe 4 stops at
  // detectLoop and gets no edge.
  db.getKeyframe(6)->updateLoopConnection(Vector3d::Zero(), Quaterniond::Identity(), 0.0);
  db.getKeyframe(7)->detectLoop(0);
  db.getKeyframe(7)->updateLoopConnection(Vector3d::Zero(), Quaterniond::Identity(), 0.0);
  db.updateVisualization();
  const auto edges = loopEdges(db);
  // Two verified loops, 6 and 7, give two edges each, in list order with the partner edge first.
  // The count would be 5 if the edge from addLoop had survived.
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0], std::make_pair(Vector3d(6, 0, 0), Vector3d(2, 0, 0))) << "to the partner";
  EXPECT_EQ(edges[1], std::make_pair(Vector3d(6, 0, 0), Vector3d(5, 0, 0))) << "to the keyframe before";
  EXPECT_EQ(edges[2], std::make_pair(Vector3d(7, 0, 0), Vector3d(0, 0, 0)));
  EXPECT_EQ(edges[3], std::make_pair(Vector3d(7, 0, 0), Vector3d(6, 0, 0)));
  EXPECT_EQ(db.getPosegraphVisualization()->m_markers.front().id, 1) << "ids restart after the reset";
}

TEST(KeyFrameDatabase, PublishPosegraphSendsTheLoopEdgesAsOneArray) {
  ros::NodeHandle n("/keyframe_database_test");
  ros::Publisher pub = n.advertise<visualization_msgs::MarkerArray>("pose_graph", 10);
  mirtal_test::Inbox<visualization_msgs::MarkerArray> inbox(n, "pose_graph");
  // A ROS publisher does not deliver earlier messages to a subscriber that connects later, unless
  // it latches, so the connection must stand before publishing.
  ASSERT_TRUE(mirtal_test::waitForConnection(pub, inbox));

  KeyFrameDatabase db;
  for (int id = 0; id < 3; id++) db.add(makePoseKeyFrame(id, Vector3d(id, 1, 0)));
  db.addLoop(0);
  std_msgs::Header header;
  header.stamp = ros::Time(42, 7);
  header.frame_id = "world";
  db.publishPosegraph(pub, header);
  // Reading up to a sentinel makes the size check meaningful in both directions: a second array
  // would be seen as well as a missing one.
  const auto got = mirtal_test::takeUntilSentinel(inbox, pub);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].markers.size(), 1u);
  // The markers were drawn before this header existed, so the frame and stamp must be filled in
  // when publishing.
  EXPECT_EQ(got[0].markers[0].header.frame_id, "world");
  EXPECT_EQ(got[0].markers[0].header.stamp, ros::Time(42, 7));
  EXPECT_EQ(pointOf(got[0].markers[0].points[0]), Vector3d(2, 1, 0));
  EXPECT_EQ(pointOf(got[0].markers[0].points[1]), Vector3d(0, 1, 0));
}

TEST(KeyFrameDatabase, UpdateVisualizationRebuildsPathAndLengthFromCorrectedPoses) {
  KeyFrameDatabase db;
  std::vector<KeyFrame*> kfs;
  for (int id = 0; id < 4; id++) {
    // Quarter-second steps are exact in binary and in nanoseconds, so the stamps survive the
    // conversion to ros::Time.
    kfs.push_back(makePoseKeyFrame(id, Vector3d(id, 0, 0), Matrix3d::Identity(), 100.0 + 0.25 * id));
    db.add(kfs.back());
  }
  // Yaw combined with roll, so a path that kept just the heading, or inverted the rotation, would
  // fail the comparison below.
  const Matrix3d R = (AngleAxisd(0.7, Vector3d::UnitZ()) * AngleAxisd(-0.2, Vector3d::UnitX())).toRotationMatrix();
  kfs[2]->updatePose(Vector3d(1, 3, 0), R);  // corrected: path 0 → 1 → (1,3) → 3
  db.updateVisualization();
  // add had summed 3.0 from the original positions; the rebuild must replace that with about 7.61
  // rather than add to it.
  EXPECT_DOUBLE_EQ(db.total_length, 1.0 + 3.0 + std::sqrt(4.0 + 9.0));
  EXPECT_EQ(db.last_P, Vector3d(3, 0, 0));

  const nav_msgs::Path path = db.getPath();
  ASSERT_EQ(path.poses.size(), 4u);
  for (int id = 0; id < 4; id++) {
    SCOPED_TRACE(id);
    const geometry_msgs::PoseStamped& p = path.poses[id];
    EXPECT_EQ(p.header.frame_id, "world");
    EXPECT_EQ(p.header.seq, 0u);
    EXPECT_DOUBLE_EQ(p.header.stamp.toSec(), 100.0 + 0.25 * id);
  }
  EXPECT_EQ(path.poses[2].pose.position.y, 3.0);
  // Eigen's constructor takes w first. Matrices are compared because q and -q describe the same
  // rotation.
  const Quaterniond q(path.poses[2].pose.orientation.w, path.poses[2].pose.orientation.x,
                      path.poses[2].pose.orientation.y, path.poses[2].pose.orientation.z);
  EXPECT_LT((q.toRotationMatrix() - R).norm(), 1e-12);
  EXPECT_EQ(path.header.stamp, path.poses.back().header.stamp);
  EXPECT_EQ(path.header.frame_id, "world");

  // Thinned and rebuilt: one pose per stored keyframe.
  db.erase(kfs[1]);
  // Deleted after the erase and before the rebuild, which reads the pose of each keyframe still in
  // the list.
  delete kfs[1];
  db.updateVisualization();
  EXPECT_EQ(db.getPath().poses.size(), 3u);
  // With #1 gone the path runs (0,0) → (1,3) → (3,0): √10 + √13 ≈ 6.77.
  EXPECT_DOUBLE_EQ(db.total_length, std::sqrt(10.0) + std::sqrt(13.0));
}

TEST(KeyFrameDatabase, DebugTextsOfAddThinningAndDisplay) {
  // Capturing starts before the store is built and the whole list is compared, so an extra debug
  // text from the constructor or these calls fails the test, as does a changed order.
  mirtal_test::LogCapture log;
  KeyFrameDatabase db;
  db.add(makePoseKeyFrame(0, Vector3d::Zero()));
  std::vector<int> erased;
  db.downsample(erased);
  db.updateVisualization();
  EXPECT_EQ(log.texts(ros::console::levels::Debug),
            (std::vector<std::string>{"add keyframe begin!", "add keyframe end!",
                                      "resample keyframe begin!", "resample keyframe end!",
                                      "updateVisualization begin", "updateVisualization end"}));
}

}  // namespace
