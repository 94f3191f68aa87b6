/*
 * Runs ColourFromColorSpace over a table of reported fields and expected code points, covering
 * full reports, partial ones, empty ones and unknown names.
 */
#include "encoder/common/webcodecs_colour.h"

#include <gtest/gtest.h>

namespace encoder {
namespace {

// Rows fill both structs by position, in the order matrix, range, transfer, primaries, so
// reordering the members of either struct would change what the rows mean.
struct Case {
  const char* name;
  ColorSpaceFields fields;
  ColourInfo want;
};

class ColourFromColorSpaceTable : public testing::TestWithParam<Case> {};

// The name becomes the test's suffix, so it must be unique and made of letters and digits.
// OnlyTheRange tells a reported false, which gives 0, from a missing range, which gives 1.
INSTANTIATE_TEST_SUITE_P(
    All, ColourFromColorSpaceTable,
    testing::Values(
        // What Chromium 156 reports for every codec: the measured conversion itself.
        Case{"AsReported", {"bt709", true, "iec61966-2-1", "bt709"}, {1, 1, 13, 1}},
        Case{"NothingReported", {"", std::nullopt, "", ""}, {1, 1, 13, 1}},
        Case{"Bt601Limited", {"smpte170m", false, "smpte170m", "smpte170m"}, {6, 0, 6, 6}},
        Case{"Bt470bgHlg", {"bt470bg", false, "hlg", "bt470bg"}, {5, 0, 18, 5}},
        Case{"IdentityAndWideGamut", {"rgb", true, "pq", "bt2020"}, {0, 1, 16, 9}},
        Case{"OnlyTheRange", {"", false, "", ""}, {1, 0, 13, 1}},
        // Names this build does not know keep the measured values, field by field.
        Case{"UnknownNames", {"ycgco", std::nullopt, "gamma22curve", "film"}, {1, 1, 13, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// EXPECT rather than ASSERT lets one run show every field that differs.
TEST_P(ColourFromColorSpaceTable, Maps) {
  const ColourInfo got = ColourFromColorSpace(GetParam().fields);
  const ColourInfo& want = GetParam().want;
  EXPECT_EQ(got.matrix, want.matrix);
  EXPECT_EQ(got.full_range, want.full_range);
  EXPECT_EQ(got.transfer, want.transfer);
  EXPECT_EQ(got.primaries, want.primaries);
}

}  // namespace
}  // namespace encoder
