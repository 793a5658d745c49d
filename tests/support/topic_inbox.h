// Receiving side of the topic tests: an Inbox records every message of one topic in order;
// waitForConnection polls until publisher and subscriber see each other; takeUntilSentinel
// publishes a recognisable sentinel on the same publisher after the call under test and spins
// until it arrives, so everything before it is exactly what the call published (one
// publisher's messages arrive in order), and "published nothing" needs no waiting on a clock.
// Needs the test fixture's master (MIRTAL_USE_ROS_MASTER()).
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ros/ros.h>
#include <tf2_msgs/TFMessage.h>
#include <visualization_msgs/MarkerArray.h>

namespace mirtal_test {

/// Generous bound for a loopback round trip; never reached when things work.
constexpr std::chrono::seconds kTopicTimeout{30};
constexpr const char* kSentinel = "__sentinel__";

template <class M>
class Inbox {
 public:
  Inbox(ros::NodeHandle& n, const std::string& topic)
      : sub_(n.subscribe<M>(topic, 100000, &Inbox::onMessage, this)) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  const ros::Subscriber& subscriber() const { return sub_; }

  std::vector<M> messages;

 private:
  void onMessage(const typename M::ConstPtr& m) { messages.push_back(*m); }
  ros::Subscriber sub_;
};

// Sentinels: a header frame id, or the marker namespace / child frame for the types without
// a header of their own.
template <class M>
void markSentinel(M& m) {
  m.header.frame_id = kSentinel;
}
template <class M>
bool isSentinel(const M& m) {
  return m.header.frame_id == kSentinel;
}
inline void markSentinel(visualization_msgs::MarkerArray& m) {
  m.markers.resize(1);
  m.markers[0].ns = kSentinel;
}
inline bool isSentinel(const visualization_msgs::MarkerArray& m) {
  return m.markers.size() == 1 && m.markers[0].ns == kSentinel;
}
inline void markSentinel(tf2_msgs::TFMessage& m) {
  m.transforms.resize(1);
  m.transforms[0].child_frame_id = kSentinel;
}
inline bool isSentinel(const tf2_msgs::TFMessage& m) {
  return m.transforms.size() == 1 && m.transforms[0].child_frame_id == kSentinel;
}

/// Spins until `pub` counts a subscriber and `inbox` a publisher; false on timeout.
template <class M>
bool waitForConnection(const ros::Publisher& pub, const Inbox<M>& inbox) {
  const auto deadline = std::chrono::steady_clock::now() + kTopicTimeout;
  while (pub.getNumSubscribers() == 0 || inbox.subscriber().getNumPublishers() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ros::spinOnce();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/// Publishes a sentinel on `pub`, spins until it reaches `inbox`, and returns (and removes)
/// the messages received before it. A missing sentinel fails the test.
template <class M>
std::vector<M> takeUntilSentinel(Inbox<M>& inbox, const ros::Publisher& pub) {
  M sentinel;
  markSentinel(sentinel);
  pub.publish(sentinel);
  const auto deadline = std::chrono::steady_clock::now() + kTopicTimeout;
  for (;;) {
    ros::spinOnce();
    for (size_t i = 0; i < inbox.messages.size(); ++i) {
      if (!isSentinel(inbox.messages[i])) continue;
      std::vector<M> before(inbox.messages.begin(), inbox.messages.begin() + i);
      inbox.messages.erase(inbox.messages.begin(), inbox.messages.begin() + i + 1);
      return before;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "sentinel never arrived on " << pub.getTopic();
      std::vector<M> all;
      all.swap(inbox.messages);
      return all;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace mirtal_test
