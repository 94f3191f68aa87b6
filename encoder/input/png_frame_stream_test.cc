/*
 * Checks where the splitter cuts a byte stream and what the header probe reads from an image, on
 * inputs built in memory. For the splitter, a case's input goes through a source into the detached
 * task, and the images popped from its queue are compared with the expected list, first as short
 * descriptions and then byte for byte. The probe tests call getPNGDimensions directly on
 * hand-built headers and expect either an exact error message or both dimensions. Case tables
 * drive both suites, and separate tests cover large images and a read error.
 */
#include "encoder/input/png_frame_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/input/testing/fake_png.h"
#include "encoder/input/testing/memory_source.h"

namespace encoder {
namespace {

using testutil::EndMode;
using testutil::FakePNG;
using testutil::MemorySource;

const std::string kSig(kPNGSignature);

// Pops while the splitter is still running, because its queue holds only 5 images and a longer
// stream would leave it waiting for room. The loop ends when the queue is closed and drained.
std::vector<std::string> splitAll(std::string input, std::size_t piece_size,
                                  EndMode end = EndMode::kSeparate) {
  auto images = splitPNGFrames(std::make_unique<MemorySource>(std::move(input), piece_size, end));
  std::vector<std::string> out;
  while (auto image = images->Pop()) out.push_back(std::move(*image));
  return out;
}

// Short descriptions of images, so that a failure shows which cut went wrong.
std::vector<std::string> describe(const std::vector<std::string>& images) {
  std::vector<std::string> out;
  for (const auto& image : images) {
    // substr clamps, so an image of only the 8 signature bytes is fine here. PrintToString escapes
    // the unprintable bytes.
    out.push_back(std::to_string(image.size()) + " bytes, starts " +
                  testing::PrintToString(image.substr(0, 12)));
  }
  return out;
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// characters gtest accepts there.
struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> images;
};

// gtest finds this by argument-dependent lookup and prints the name instead of dumping the
// object's bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

std::vector<SplitCase> splitCases() {
  const std::string a = FakePNG(640, 480, 300, 1);
  const std::string b = FakePNG(32, 16, 1000, 2);
  const std::string c = FakePNG(1, 1, 40, 3);
  // 196731 bytes: even full 65536-byte reads need at least four to deliver it, so its end is
  // searched for across several appends.
  const std::string large = FakePNG(1920, 1080, 3 * kPNGReadSize + 123, 4);
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(500, 'j') + "\xFF\xD9";
  // A PNG whose data happens to hold the signature: it is cut there.
  const std::string false_cut_head = FakePNG(7, 9, 100, 5);
  const std::string false_cut_tail = kSig + std::string(60, 'z');
  std::vector<SplitCase> cases = {
      {"Empty", "", {}},
      {"SignatureMinusOneByte", kSig.substr(0, 7), {}},
      {"OneByte", "\x89", {}},
      {"NoSignature", std::string(200000, 'x'), {}},
      {"JpegStream", jpeg + jpeg + jpeg, {}},
      {"ExactlySignature", kSig, {kSig}},
      {"SinglePng", a, {a}},
      {"BytesBeforeFirstPngDropped", "garbage\x89PN" + a, {a}},
      {"SignaturePrefixRightBeforeSignature", "\x89\x89PNG\r\n" + a, {a}},
      {"BackToBack", a + b + c, {a, b, c}},
      {"StrayBytesStayWithEarlierImage", a + "stray" + b + "tail", {a + "stray", b + "tail"}},
      {"FalseSignatureInsideImage",
       false_cut_head + false_cut_tail + c,
       {false_cut_head, false_cut_tail, c}},
      {"TruncatedLastImage", a + b.substr(0, 30), {a, b.substr(0, 30)}},
      {"LastImageOnlySignature", a + kSig, {a, kSig}},
      {"LargerThanOneRead", a + large + b, {a, large, b}},
      {"JunkAfterJunkThenPng", std::string(70000, 'q') + "\x89PNG\r\n" + a, {a}},
  };
  // Many images within one read.
  SplitCase many{"ManySmallImagesInOneRead", "", {}};
  // Sizes run from 24 bytes (header only, no filler) to 73, 2425 bytes in all, so one full read
  // holds all 50 and a single Append must cut 49 of them; Finish hands on the last.
  for (std::uint32_t i = 0; i < 50; ++i) {
    many.images.push_back(FakePNG(i, i, 24 + i, i));
    many.input += many.images.back();
  }
  cases.push_back(std::move(many));
  return cases;
}

// Where the reads cut the input must not matter: every case runs with several piece sizes
// (one byte per read, sizes around the signature's length, a full read buffer) and with each
// way the input may end.
class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CutsAtEverySignatureAndNowhereElse) {
  const SplitCase& c = GetParam();
  for (const std::size_t piece_size :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{9},
        std::size_t{4093}, kPNGReadSize}) {
    for (const EndMode end :
         {EndMode::kSeparate, EndMode::kWithLastBytes, EndMode::kErrorWithLast}) {
      SCOPED_TRACE("piece size " + std::to_string(piece_size) + ", end mode " +
                   std::to_string(static_cast<int>(end)));
      const auto images = splitAll(c.input, piece_size, end);
      EXPECT_EQ(describe(images), describe(c.images));
      // The descriptions cover only size and first 12 bytes, so this catches damage further in.
      // EXPECT_TRUE keeps gtest from printing whole images on failure.
      EXPECT_TRUE(images == c.images);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, SplitTest, ::testing::ValuesIn(splitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitLargeTest, SeveralMebibyteImagesArriveWhole) {
  std::vector<std::string> want;
  std::string input;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // With full reads the first image, 5242880 bytes, ends exactly on a read boundary (80 *
    // 65536), while the second ends 77 bytes past one. Both a cut between reads and a cut inside
    // one are met.
    want.push_back(FakePNG(1000 + i, 2000 + i, (5 << 20) + 77 * i, 10 + i));
    input += want.back();
  }
  EXPECT_TRUE(splitAll(input, kPNGReadSize) == want);
}

TEST(SplitLargeTest, OneMebibyteImagesOneBytePerRead) {
  std::vector<std::string> want = {FakePNG(5, 6, 1 << 20, 20), FakePNG(7, 8, 1 << 20, 21)};
  // Over two million reads. This stays quick only because the search for an image's end resumes
  // near the new byte; rescanning the pending image after each read would make the cost quadratic.
  EXPECT_TRUE(splitAll(want[0] + want[1], 1) == want);
}

TEST(SplitTest, ReadErrorEndsInputAndKeepsItsBytes) {
  // An error that comes with the full signature of the next image still hands on both images.
  const std::string a = FakePNG(3, 4, 100);
  const std::string b = FakePNG(5, 6, 100);
  // The piece size is the whole 200-byte input, so the error arrives together with the data. The
  // splitter must append a piece's bytes before it looks at the state, or both images would be
  // lost.
  EXPECT_TRUE(splitAll(a + b, a.size() + b.size(), EndMode::kErrorWithLast) ==
              (std::vector<std::string>{a, b}));
}

struct ProbeCase {
  const char* name;
  std::string image;
  std::string error;  // empty: width and height are expected
  std::int64_t width = 0;
  std::int64_t height = 0;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// Builds exactly the 24 bytes the probe needs: signature at 0, chunk length at 8, type at 12,
// width at 16, height at 20. Unlike FakePNG it lets a case put in a wrong signature or type.
std::string header(std::string signature, std::string type, std::uint32_t w, std::uint32_t h) {
  std::string out = signature;
  testutil::AppendBigEndian32(out, 13);
  out += type;
  testutil::AppendBigEndian32(out, w);
  testutil::AppendBigEndian32(out, h);
  return out;
}

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, ReadsTheHeader) {
  const ProbeCase& c = GetParam();
  const auto size = getPNGDimensions(c.image);
  if (!c.error.empty()) {
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().message(), c.error);
    // A failed result holds no dimensions, so the checks below must not be reached.
    return;
  }
  ASSERT_TRUE(size.has_value()) << size.error().message();
  EXPECT_EQ(size->width, c.width);
  EXPECT_EQ(size->height, c.height);
}

// The short and wrong-magic cases also pin the order of the tests: 23 bytes of 'x' fail both, and
// the length error must win. The values from 0x80000000 up would turn negative if read as signed
// 32-bit numbers.
INSTANTIATE_TEST_SUITE_P(
    Headers, ProbeTest,
    ::testing::Values(
        ProbeCase{"Exactly24Bytes", header(kSig, "IHDR", 640, 480), "", 640, 480},
        ProbeCase{"WholeImage", FakePNG(1920, 1080, 5000), "", 1920, 1080},
        ProbeCase{"Empty", "", "png data too short"},
        ProbeCase{"OnlySignature", kSig, "png data too short"},
        ProbeCase{"TwentyThreeBytes", header(kSig, "IHDR", 1, 1).substr(0, 23),
                  "png data too short"},
        ProbeCase{"BadMagicEvenWithIHDR", header("\x89PNG\r\n\x1a\x0b", "IHDR", 1, 1),
                  "invalid png magic"},
        ProbeCase{"BadMagicAndShortGivesShort", std::string(23, 'x'), "png data too short"},
        ProbeCase{"FirstChunkNotIHDR", header(kSig, "IDAT", 1, 1), "first chunk is not IHDR"},
        ProbeCase{"LowerCaseIhdr", header(kSig, "ihdr", 1, 1), "first chunk is not IHDR"},
        ProbeCase{"ZeroSize", header(kSig, "IHDR", 0, 0), "", 0, 0},
        ProbeCase{"AboveSignedLimit", header(kSig, "IHDR", 0xFFFFFFFFu, 0x80000000u), "",
                  4294967295, 2147483648},
        ProbeCase{"ChunkLengthNotExamined",
                  [] {
                    std::string h = header(kSig, "IHDR", 2, 3);
                    // Overwrites the length 13 with 0xFF bytes; the probe skips offsets 8 to 11,
                    // so 2 by 3 is still expected.
                    h[8] = h[9] = h[10] = h[11] = '\xFF';
                    return h;
                  }(),
                  "", 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace encoder
