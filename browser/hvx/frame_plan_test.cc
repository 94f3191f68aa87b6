/*
 * Checks the sizes at which a masked header grows and at which a message goes compressed, plain or
 * not at all, mostly with pairs one byte apart.
 */
#include "browser/hvx/internal/frame_plan.h"

#include <gtest/gtest.h>

namespace hvx::internal {
namespace {

TEST(FramePlanTest, HeaderSizesOfMaskedFrames) {
  EXPECT_EQ(ClientFrameHeaderSize(0), 6u);
  EXPECT_EQ(ClientFrameHeaderSize(125), 6u);
  EXPECT_EQ(ClientFrameHeaderSize(126), 8u);
  EXPECT_EQ(ClientFrameHeaderSize(65535), 8u);
  EXPECT_EQ(ClientFrameHeaderSize(65536), 14u);
}

TEST(FramePlanTest, PlainFramesFitExactlyUpToTheLimit) {
  constexpr std::size_t kLimit = 103809024;
  EXPECT_EQ(PlanFrame(kLimit - 14, false, 0, kLimit), false);
  auto over = PlanFrame(kLimit - 13, false, 0, kLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "message too large: 103809011 bytes do not fit in one WebSocket frame of at most "
            "103809024 bytes (use a larger write buffer or compression)");
  // The same bytes at the smaller header sizes.
  EXPECT_EQ(PlanFrame(119, false, 0, 125), false);
  // Tests the result for an error, not for the value false: 120 bytes and a 6-byte header make
  // 126, one over the limit.
  EXPECT_FALSE(PlanFrame(120, false, 0, 125));
}

TEST(FramePlanTest, CompressesOnlyUpToTheThresholdAndOnlyWhenItSurelyFits) {
  EXPECT_EQ(PlanFrame(1000, true, 1000, 1 << 20), true);
  EXPECT_EQ(PlanFrame(1001, true, 1000, 1 << 20), false);
  EXPECT_EQ(PlanFrame(1000, false, 1000, 1 << 20), false);
  // Deflate might make it larger than the frame allows; plain still fits.
  EXPECT_EQ(PlanFrame(1000, true, 1 << 20, 1010), false);
  // The bound is 1000 + 125 + 16 + 17 = 1158, so with its 8-byte header it passes the 1010 above,
  // while the plain frame needs 1008.
  EXPECT_GE(DeflateBound(1000), 1000u + 5 + 6);
}

}  // namespace
}  // namespace hvx::internal
