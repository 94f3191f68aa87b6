/*
 * Checks ClockForRate against a table of rates with their exact clocks, then a rate that no small
 * fraction holds, and then rates it must refuse.
 */
#include "encoder/output/mp4_writer/media_clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace encoder::mp4 {
namespace {

struct ClockCase {
  double rate;
  MediaClock clock;
};

class ClockForRateTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockForRateTest, HoldsTheRateExactly) {
  auto clock = ClockForRate(GetParam().rate);
  ASSERT_TRUE(clock) << clock.error().message();
  EXPECT_EQ(*clock, GetParam().clock);
}

// 29.5 is 59/2, and 30000 / 59 rounds down to 508, hence 29972 and 1016. 48000 is already above
// the target timescale and stays unscaled. 29.97 and 30000/1001 must give the same clock.
INSTANTIATE_TEST_SUITE_P(
    Rates, ClockForRateTest,
    ::testing::Values(ClockCase{30, {30000, 1000}}, ClockCase{29.97, {30000, 1001}},
                      ClockCase{30000.0 / 1001, {30000, 1001}}, ClockCase{23.976, {24000, 1001}},
                      ClockCase{59.94, {60000, 1001}}, ClockCase{25, {30000, 1200}},
                      ClockCase{24, {30000, 1250}}, ClockCase{60, {30000, 500}},
                      ClockCase{12.5, {30000, 2400}}, ClockCase{0.5, {30000, 60000}},
                      // Not NTSC: 29.5 is itself, 9.99 is 999/100.
                      ClockCase{29.5, {29972, 1016}}, ClockCase{9.99, {29970, 3000}},
                      ClockCase{1000, {30000, 30}}, ClockCase{48000, {48000, 1}}));

TEST(ClockForRateTest, NearestFractionForOthers) {
  auto clock = ClockForRate(3.14159265358979);
  ASSERT_TRUE(clock);
  // Dividing back gives the rate the clock really runs at; 355/113, for one, is within 3e-7 of
  // this value.
  double rate = static_cast<double>(clock->timescale) / clock->frame_ticks;
  EXPECT_NEAR(rate, 3.14159265358979, 1e-5);
}

TEST(ClockForRateTest, RefusesRatesOutOfRange) {
  // 0.0001 is under the minimum and 1e10 over half the 32-bit range; zero, the negative rate and
  // NaN fail the first check, as does infinity.
  for (double rate : {0.0, -30.0, 0.0001, std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN(), 1e10}) {
    EXPECT_FALSE(ClockForRate(rate)) << rate;
  }
}

}  // namespace
}  // namespace encoder::mp4
