/*
 * Checks where the splitter cuts a stream and what the header probe reads, using small tables of
 * named inputs with the expected result beside each. The cutting cases run to the end of input
 * through one helper that drains the queue, and so are repeated cheaply over many read sizes and
 * endings. A second group holds the input open with a pair of signals, to show which images leave
 * the splitter before the end is known. The probe cases need no stream: they hand header bytes
 * straight to the parser.
 */
#include "encoder/input/png_frame_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "encoder/input/testing/fake_png.h"
#include "encoder/input/testing/memory_source.h"

namespace encoder {
namespace {

using testutil::ChunkedPNG;
using testutil::EndMode;
using testutil::FakePNG;
using testutil::MemorySource;
using testutil::PNGChunk;

// A std::string rather than a view, so that the cases can join it to other strings with +.
const std::string kSig(kPNGSignature);

// Takes images while the splitter task is still running, which the longer cases need: the queue
// holds 5, so the task would wait for room if nothing were popped. The loop ends when the queue is
// closed and empty.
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
    // Twelve bytes cover the 8-byte signature and the 4 after it. Equal descriptions do not prove
    // equal images, so the tests compare the full bytes as well.
    out.push_back(std::to_string(image.size()) + " bytes, starts " +
                  testing::PrintToString(image.substr(0, 12)));
  }
  return out;
}

struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> images;
};

// GoogleTest finds this overload by argument type and prints the case name in place of a dump of
// the struct's bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

std::vector<SplitCase> splitCases() {
  // The FakePNG images have no chunks that walk to an IEND, so only the next signature or the end
  // of input ends them. That is why "stray" stays attached to the first image below.
  const std::string a = FakePNG(640, 480, 300, 1);
  const std::string b = FakePNG(32, 16, 1000, 2);
  const std::string c = FakePNG(1, 1, 40, 3);
  // 3 * 65536 + 123 = 196731 bytes, so even full reads need several pieces for this image.
  const std::string large = FakePNG(1920, 1080, 3 * kPNGReadSize + 123, 4);
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(500, 'j') + "\xFF\xD9";
  // A PNG whose data happens to hold the signature: it is cut there.
  const std::string false_cut_head = FakePNG(7, 9, 100, 5);
  const std::string false_cut_tail = kSig + std::string(60, 'z');
  // Partial signatures must neither start an image nor hide a real one right behind them. In the
  // last case 70000 filler bytes exceed one 65536-byte read, so with full reads the partial and
  // the real signature both arrive in the second.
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
  // Images made of whole chunks end at their IEND chunk.
  const std::string p1 = ChunkedPNG(64, 48, {300, 5000}, 30);
  const std::string p2 = ChunkedPNG(8, 8, {1}, 40);
  // The first IDAT holds 65553 bytes, more than one full read, so the chunk walk has to carry on
  // across reads.
  const std::string p3 = ChunkedPNG(1920, 1080, {kPNGReadSize + 17, 9000, kPNGReadSize}, 50);
  // A chunk of data that holds the signature, whole (its CRC holds) or not.
  const std::string embedded = kSig + std::string(40, 'e');
  const auto with_chunk = [&](const std::string& chunk) {
    // 33 is the 8-byte signature plus the 25-byte IHDR chunk: 4 length, 4 type, 13 data and 4 CRC.
    return p1.substr(0, 33) + chunk + p1.substr(33);  // after the signature and IHDR
  };
  const std::string holds_signature = with_chunk(PNGChunk("prVt", embedded));
  const std::string bad_crc_head = with_chunk(PNGChunk("prVt", embedded, /*bad_crc=*/true));
  // Searching from 1 skips the image's own signature. The embedded one is at 33 + 8 = 41, just
  // after the inserted chunk's length and type, so the first expected piece is 41 bytes long.
  const std::size_t cut_at = bad_crc_head.find(kSig, 1);
  // An image cut short inside its first IDAT, whose length reaches far past what follows or not.
  const std::string cut_short = p1.substr(0, 33 + 8 + 100);
  // The IDAT declares 614400 bytes of data but only 4992 follow its 8-byte header. Its declared
  // end is therefore 614412 - 5000 = 609412 bytes past the next signature, beyond the 256 KiB
  // within which a chunk is still read to its CRC.
  const std::string cut_long =
      kSig + p1.substr(8, 25) + PNGChunk("IDAT", std::string(600 << 10, 'd')).substr(0, 5000);
  // A chunk whose CRC field begins the next image's signature.
  const std::string crc_is_signature_head =
      p1.substr(0, 33) + PNGChunk("abCd", "12345").substr(0, 13);
  // An IEND chunk of another form leaves the cut at the next signature.
  const std::string long_iend = p1.substr(0, p1.size() - 12) + PNGChunk("IEND", "oops");
  // Here the bytes after an IEND chunk vanish, while those after an IEND that carries data stay
  // with the image. In SignatureAcrossChunkEnd the 5-byte chunk lacks its CRC, so the first 4
  // bytes of the next image fall in that field; they do not match, and the cut comes at the
  // signature.
  cases.insert(
      cases.end(),
      {
          {"WholePngsBackToBack", p1 + p2 + p3 + p1, {p1, p2, p3, p1}},
          {"BytesAfterIendDropped", "x" + p1 + "between" + p2 + "\x89PNG after", {p1, p2}},
          {"SignaturePrefixAfterIendDropped", p2 + "\x89PNG\r\n" + p3, {p2, p3}},
          {"SignatureInsideWholeChunkDoesNotCut", holds_signature + p2, {holds_signature, p2}},
          {"SignatureInsideChunkWithBadCrcCuts",
           bad_crc_head + p2,
           {bad_crc_head.substr(0, cut_at), bad_crc_head.substr(cut_at), p2}},
          {"CutShortInsideChunkThenImage", cut_short + p2 + p1, {cut_short, p2, p1}},
          {"CutShortInsideLongChunkThenImage", cut_long + p3, {cut_long, p3}},
          {"CutShortInsideChunkAtEnd", p1 + cut_short, {p1, cut_short}},
          {"CutShortInsideChunkThenSignatureAtEnd", cut_short + embedded, {cut_short, embedded}},
          {"SignatureAcrossChunkEnd", crc_is_signature_head + p2, {crc_is_signature_head, p2}},
          {"IendOfAnotherFormCutsAtSignature", long_iend + "x" + p2, {long_iend + "x", p2}},
          {"FakeThenWholePng", a + p2 + "tail", {a, p2}},
      });
  // Many images within one read.
  SplitCase many{"ManySmallImagesInOneRead", "", {}};
  // Sizes run from 24 to 73 bytes, 2425 in all, so one full read holds all 50 images, ten times
  // what the queue has room for.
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

TEST_P(SplitTest, CutsAtEachImagesEnd) {
  const SplitCase& c = GetParam();
  for (const std::size_t piece_size :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{9},
        std::size_t{4093}, kPNGReadSize}) {
    for (const EndMode end :
         {EndMode::kSeparate, EndMode::kWithLastBytes, EndMode::kErrorWithLast}) {
      // The 7 piece sizes and 3 endings give 21 runs per case through the same assertions, so the
      // trace is what tells them apart.
      SCOPED_TRACE("piece size " + std::to_string(piece_size) + ", end mode " +
                   std::to_string(static_cast<int>(end)));
      const auto images = splitAll(c.input, piece_size, end);
      EXPECT_EQ(describe(images), describe(c.images));
      // Compared inside EXPECT_TRUE so that a mismatch does not print whole images; the line above
      // gives the readable difference.
      EXPECT_TRUE(images == c.images);
    }
  }
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Streams, SplitTest, ::testing::ValuesIn(splitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitLargeTest, SeveralMebibyteImagesArriveWhole) {
  std::vector<std::string> want;
  std::string input;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Each image is at least 5242880 bytes, 80 full reads. The sizes differ by 77 so that a
    // swapped or shifted cut shows.
    want.push_back(FakePNG(1000 + i, 2000 + i, (5 << 20) + 77 * i, 10 + i));
    input += want.back();
  }
  EXPECT_TRUE(splitAll(input, kPNGReadSize) == want);
}

// Also guards the cost: a search restarted from the image's beginning after each one-byte read
// would look at roughly 2^39 bytes per image.
TEST(SplitLargeTest, OneMebibyteImagesOneBytePerRead) {
  std::vector<std::string> want = {FakePNG(5, 6, 1 << 20, 20), FakePNG(7, 8, 1 << 20, 21)};
  EXPECT_TRUE(splitAll(want[0] + want[1], 1) == want);
}

TEST(SplitTest, ReadErrorEndsInputAndKeepsItsBytes) {
  // An error that comes with the full signature of the next image still hands on both images.
  const std::string a = FakePNG(3, 4, 100);
  const std::string b = FakePNG(5, 6, 100);
  // The piece size is the whole input, so both images and the error come from a single read.
  EXPECT_TRUE(splitAll(a + b, a.size() + b.size(), EndMode::kErrorWithLast) ==
              (std::vector<std::string>{a, b}));
}

// A live producer: the bytes, then no end until released. Each read after the bytes says so by
// `waiting`, by which time the splitter has handed on all it could.
class PausedSource : public ByteSource {
 public:
  // The test keeps copies of both signals, and closing one copy is seen through the other.
  PausedSource(std::string data, base::Signal waiting, base::Signal release)
      : data_(std::move(data)), waiting_(std::move(waiting)), release_(std::move(release)) {}
  Piece Read(char* buffer, std::size_t size) override {
    if (!data_.empty()) {
      const std::size_t n = std::min(size, data_.size());
      std::memcpy(buffer, data_.data(), n);
      data_.erase(0, n);
      return {n, State::kMore};
    }
    // Must come before the wait: the test closes `release` only after it has seen `waiting`, so
    // the opposite order would block both sides for good.
    waiting_.Close();
    release_.Wait();
    return {0, State::kEnd};
  }

 private:
  std::string data_;
  const base::Signal waiting_;
  const base::Signal release_;
};

struct PauseCase {
  const char* name;
  std::string input;
  // Must not exceed the queue's capacity of 5. The test takes nothing until `waiting` closes, and
  // a splitter stuck on a sixth image would never make the read that closes it.
  std::vector<std::string> before_pause;  // handed on while the input waits
  std::vector<std::string> at_end;        // handed on only once it ends
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class PauseTest : public ::testing::TestWithParam<PauseCase> {};

TEST_P(PauseTest, WholeImagesAreHandedOnBeforeThePauseEnds) {
  const PauseCase& c = GetParam();
  base::Signal waiting;
  base::Signal release;
  auto images = splitPNGFrames(std::make_unique<PausedSource>(c.input, waiting, release));
  // Without this wait the TryPop loop could run before the splitter had handed on its images and
  // find the queue empty.
  waiting.Wait();
  std::vector<std::string> before;
  std::optional<std::string> image;
  while (images->TryPop(image) == ImageQueue::TryStatus::kDone) before.push_back(*image);
  // Only after the loop above, which uses TryPop because Pop would block on a queue that is still
  // open. Released earlier, images ended by the end of input could be counted as handed on during
  // the pause.
  release.Close();
  std::vector<std::string> after;
  while (auto rest = images->Pop()) after.push_back(std::move(*rest));
  EXPECT_EQ(describe(before), describe(c.before_pause));
  EXPECT_TRUE(before == c.before_pause);
  EXPECT_EQ(describe(after), describe(c.at_end));
  EXPECT_TRUE(after == c.at_end);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, PauseTest, ::testing::ValuesIn([] {
      const std::string p1 = ChunkedPNG(64, 48, {300, 5000}, 30);
      // The first IDAT chunk ends at 33 + 65536 + 12 = 65581, so the 70000-byte prefix used below
      // stops 4419 bytes into the second one and cannot be complete.
      const std::string p2 = ChunkedPNG(1280, 720, {kPNGReadSize, 3 * kPNGReadSize + 5}, 31);
      const std::string fake = FakePNG(32, 16, 1000, 2);
      return std::vector<PauseCase>{
          {"OneImage", p1, {p1}, {}},
          {"SeveralImages", p1 + p2 + p1, {p1, p2, p1}, {}},
          {"BytesAfterTheLastImage", p1 + p2 + "\x89PN", {p1, p2}, {}},
          {"LastImageCutShort", p1 + p2.substr(0, 70000), {p1}, {p2.substr(0, 70000)}},
          // Without chunks to walk, only the next signature or the end of input ends an image.
          {"ImageWithoutChunks", p1 + fake, {p1}, {fake}},
      };
    }()),
    [](const auto& info) { return std::string(info.param.name); });

struct ProbeCase {
  const char* name;
  std::string image;
  std::string error;  // empty: width and height are expected
  std::int64_t width = 0;
  std::int64_t height = 0;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// Builds 8 + 4 + 4 + 4 + 4 = 24 bytes, the least the probe accepts, given an 8-byte signature and
// a 4-byte type. The rest of the IHDR data and its CRC are left out.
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
    // ASSERT rather than EXPECT, because reading error() makes sense only when there is no value;
    // the success branch guards its dereferences the same way.
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(size.has_value()) << size.error().message();
  EXPECT_EQ(size->width, c.width);
  EXPECT_EQ(size->height, c.height);
}

// Inputs with two faults pin the order of the checks: 23 bytes of 'x' are both short and without a
// signature, and short wins. 0xFFFFFFFF and 0x80000000 must come back as 4294967295 and
// 2147483648, which a signed 32-bit read would make negative.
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
                    // Bytes 8 to 11 are the chunk length, 13 until now. With 0xFFFFFFFF there the
                    // probe must still return 2 by 3.
                    h[8] = h[9] = h[10] = h[11] = '\xFF';
                    return h;
                  }(),
                  "", 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace encoder
