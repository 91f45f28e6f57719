#include "platform/control_channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

ChangeRequest Request(ControlCode cmd, uint32_t context = 0) {
  ChangeRequest r;
  r.cmd = cmd;
  r.context = context;
  return r;
}

TEST(ControlChannelTest, HandsOutInOrderThenEmptyAfterClose) {
  ControlChannel channel;
  ASSERT_TRUE(channel.Send(Request(ControlCode::kInterrogate, 1)));
  ASSERT_TRUE(channel.Send(Request(ControlCode::kPause, 2)));
  channel.Close();
  EXPECT_FALSE(channel.Send(Request(ControlCode::kStop, 3)));

  auto first = channel.Next();
  auto second = channel.Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->cmd, ControlCode::kInterrogate);
  EXPECT_EQ(first->context, 1u);
  EXPECT_EQ(second->cmd, ControlCode::kPause);
  EXPECT_FALSE(channel.Next().has_value());
  EXPECT_FALSE(channel.Next().has_value());
}

TEST(ControlChannelTest, NextWaitsForAnotherThread) {
  ControlChannel channel;
  std::optional<ChangeRequest> got;
  std::thread reader([&] { got = channel.Next(); });
  channel.Send(Request(ControlCode::kStop, 15));
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->cmd, ControlCode::kStop);
  EXPECT_EQ(got->context, 15u);
}

TEST(ControlChannelTest, CloseWakesAWaitingReader) {
  ControlChannel channel;
  std::optional<ChangeRequest> got = Request(ControlCode::kStop);
  std::thread reader([&] { got = channel.Next(); });
  channel.Close();
  reader.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace platform
