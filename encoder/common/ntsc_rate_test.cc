/*
 * Pins the exact integer results of the frame-length and NTSC-rate functions: a table drives the
 * nanosecond lengths, and a separate test covers which rates become fractions and which are
 * refused.
 */
#include "encoder/common/ntsc_rate.h"

#include <gtest/gtest.h>

namespace encoder {
namespace {

struct DurationCase {
  double rate;
  std::uint64_t ns;
};

class FrameDurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(FrameDurationTest, IsOneFrameInWholeNanoseconds) {
  // Compared with no tolerance, so truncating instead of rounding fails: 24 gives 41666666.67,
  // expected as 41666667.
  EXPECT_EQ(FrameDurationNs(GetParam().rate), GetParam().ns) << GetParam().rate;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FrameDurationTest,
    testing::Values(DurationCase{30, 33'333'333}, DurationCase{25, 40'000'000},
                    DurationCase{24, 41'666'667}, DurationCase{60, 16'666'667},
                    // The NTSC rates exactly, not their decimals (29.97 would give 33366700).
                    DurationCase{29.97, 33'366'667}, DurationCase{23.976, 41'708'333},
                    DurationCase{59.94, 16'683'333}, DurationCase{30000.0 / 1001, 33'366'667},
                    // Near an NTSC rate but not one of them.
                    DurationCase{29.9, 33'444'816}, DurationCase{0.5, 2'000'000'000}));

TEST(NtscRate, OnlyTheDecimalsOfTheNtscRates) {
  // An assertion, because the next lines dereference the optional.
  ASSERT_TRUE(NtscRate(29.97));
  EXPECT_EQ(NtscRate(29.97)->numerator, 30000u);
  EXPECT_EQ(NtscRate(29.97)->denominator, 1001u);
  EXPECT_EQ(NtscRate(119.88)->numerator, 120000u);
  // 29.9 * 1.001 = 29.9299 rounds to 30 but misses it by 0.07, over the 0.002 allowed; zero and
  // negatives stop at the first check.
  for (double rate : {30.0, 29.0, 29.9, 25.0, 12.5, 0.0, -29.97}) {
    EXPECT_FALSE(NtscRate(rate)) << rate;
  }
}

}  // namespace
}  // namespace encoder
