// The coder script's own conversion of a bitmap the page decoded (a data URL) to I420 at video
// range, with the BT.709 matrix or BT.601's (VP8), under node with stand-ins for the browser's
// bitmaps, VideoFrame and VideoEncoder: the planes it hands the coder equal our process's
// converter's (pixels::I420Converter) on the same matrix within ±1, whatever the pixel order, row
// stride and size (odd ones too), tagged with that matrix at video range; a bitmap whose pixels
// it cannot read that way goes to the coder as it is.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/input/pixels/i420_converter.h"
#include "encoder/page/codec_script.h"
#include "encoder/page/testing/node_dir.h"

namespace encoder {
namespace {

// One image: its size, the VideoFrame format its bitmap gives ("BGRX", "RGBA", ... or one the
// script cannot read, such as "NV12"), the extra bytes at the end of each row, and its pixels as
// R, G, B, A (already multiplied by alpha, as a bitmap's are).
struct Image {
  int width, height;
  std::string format;
  int row_padding;
  std::vector<std::uint8_t> rgba;
};

// The page: every data URL decodes to the next image of argv[3] (JSON); each frame the coder gets
// is printed: {format, colorSpace, data} for an I420 buffer, {bitmap: true} for a bitmap.
constexpr char kHarness[] = R"JS(
const images = JSON.parse(require('fs').readFileSync(process.argv[3], 'utf8'));
const coded = [];
globalThis.window = globalThis;
window.sendWebMChunk = () => {};
globalThis.ImageBitmap = class {
  constructor(image) { Object.assign(this, image); }
  close() {}
};
let taken = 0;
globalThis.createImageBitmap = () => Promise.resolve(new ImageBitmap(images[taken++]));
globalThis.fetch = () => Promise.resolve({ok: true, blob: () => Promise.resolve({})});
globalThis.VideoFrame = class {
  constructor(source, init) {
    this.timestamp = init.timestamp;
    if (source instanceof ImageBitmap) {
      this.bitmap = source;
      this.format = source.format;
      this.visibleRect = {x: 0, y: 0, width: source.width, height: source.height};
    } else {
      this.format = init.format;
      this.init = init;
      this.data = Array.from(source);
    }
  }
  allocationSize() {
    return (this.bitmap.width * 4 + this.bitmap.padding) * this.bitmap.height;
  }
  copyTo(bytes) {
    const {width, height, padding, format, rgba} = this.bitmap;
    const stride = width * 4 + padding;
    const order = format.startsWith('RGB') ? [0, 1, 2, 3] : [2, 1, 0, 3];
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        for (let c = 0; c < 4; c++) bytes[y * stride + x * 4 + c] = rgba[(y * width + x) * 4 + order[c]];
      }
    }
    return Promise.resolve([{offset: 0, stride}]);
  }
  close() {}
};
globalThis.VideoEncoder = class {
  constructor(init) { this.state = 'unconfigured'; this.encodeQueueSize = 0; }
  addEventListener() {}
  configure() { this.state = 'configured'; }
  encode(frame) {
    coded.push(frame.bitmap ? {bitmap: true}
                            : {format: frame.format, colorSpace: frame.init.colorSpace,
                               size: [frame.init.codedWidth, frame.init.codedHeight],
                               data: frame.data});
  }
  flush() { return Promise.resolve(); }
  close() { this.state = 'closed'; }
};
const controller = eval(require('fs').readFileSync(process.argv[2], 'utf8'));
(async () => {
  for (let i = 0; i < images.length; i++) {
    await controller.addFrame('data:image/png;base64,AA==', i, i * 1000);
  }
  await controller.drained();
  console.log(JSON.stringify(coded));
})();
)JS";

class VideoRangeNodeTest : public testutil::NodeDirTest,
                           public testing::WithParamInterface<pixels::YuvMatrix> {
 protected:
  void SetUp() override {
    NodeDirTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string script;
    ASSERT_TRUE(renderCodecScript(
        {.BindingName = "sendWebMChunk",
         .EncoderConfig = R"({"codec":"vp8","width":64,"height":48})",
         .EncodeOptions = "{}",
         .KeyFrames = R"({"frames":2})",
         .FrameMatrix = GetParam() == pixels::YuvMatrix::kBt601 ? "'smpte170m'" : "'bt709'"},
        script));
    script_ = Write("codec.js", script);
    harness_ = Write("harness.js", kHarness);
  }
  // What the coder got for each image.
  boost::json::array Code(const std::vector<Image>& images) {
    boost::json::array list;
    for (const Image& image : images) {
      boost::json::array rgba(image.rgba.begin(), image.rgba.end());
      list.push_back({{"width", image.width},
                      {"height", image.height},
                      {"format", image.format},
                      {"padding", image.row_padding},
                      {"rgba", rgba}});
    }
    const std::string input = Write("images.json", boost::json::serialize(list));
    const testutil::Ran ran = testutil::Shell(std::string(testutil::kNode) + " " + harness_ + " " +
                                              script_ + " " + input);
    EXPECT_EQ(ran.status, 0) << ran.output;
    const std::string& out = ran.output;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
    return ec || !value.is_array() ? boost::json::array{} : value.as_array();
  }

  std::string script_, harness_;
};

// Pixels that take every level, mixing colours inside the 2x2 blocks.
Image Pattern(int width, int height, const std::string& format, int row_padding) {
  Image image{width, height, format, row_padding, {}};
  std::uint32_t seed = 12345;
  for (int i = 0; i < width * height; ++i) {
    for (int c = 0; c < 3; ++c) {
      seed = seed * 1103515245 + 12345;
      image.rgba.push_back(static_cast<std::uint8_t>(seed >> 16));
    }
    image.rgba.push_back(255);
  }
  return image;
}

Image Flat(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image image{width, height, "BGRX", 0, {}};
  for (int i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 255});
  return image;
}

std::vector<std::uint8_t> Reference(const Image& image, pixels::YuvMatrix matrix) {
  pixels::I420Converter converter(matrix);
  pixels::RgbaImage rgba = pixels::MakeRgbaImage(image.width, image.height);
  std::copy(image.rgba.begin(), image.rgba.end(), rgba.pixels.data());
  auto frame = converter.Convert(rgba);
  EXPECT_TRUE(frame) << frame.error().message();
  if (!frame) return {};
  return {frame->planes.data(), frame->planes.data() + frame->planes.size()};
}

TEST_P(VideoRangeNodeTest, PlanesAreOurConvertersWithinOneTaggedWithTheirMatrixAtVideoRange) {
  const bool bt601 = GetParam() == pixels::YuvMatrix::kBt601;
  const std::vector<Image> images = {
      Pattern(64, 48, "BGRX", 0), Pattern(64, 48, "RGBA", 0), Pattern(30, 20, "BGRA", 8),
      Pattern(7, 5, "RGBX", 4),   Pattern(1, 1, "BGRX", 0),   Flat(16, 8, 255, 255, 255),
      Flat(16, 8, 0, 0, 0),       Flat(16, 8, 191, 191, 0),   Flat(16, 8, 0, 0, 255),
      Flat(17, 9, 224, 172, 105),
  };
  const boost::json::array coded = Code(images);
  ASSERT_EQ(coded.size(), images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Image& image = images[i];
    const std::string name = std::to_string(image.width) + "x" + std::to_string(image.height) +
                             " " + image.format + " (image " + std::to_string(i) + ")";
    const boost::json::object& frame = coded[i].as_object();
    ASSERT_EQ(frame.at("format"), "I420") << name;
    EXPECT_EQ(
        boost::json::serialize(frame.at("colorSpace")),
        bt601 ? R"({"primaries":"bt709","transfer":"bt709","matrix":"smpte170m","fullRange":false})"
              : R"({"primaries":"bt709","transfer":"bt709","matrix":"bt709","fullRange":false})")
        << name;
    const auto expected = Reference(image, GetParam());
    const boost::json::array& data = frame.at("data").as_array();
    ASSERT_EQ(data.size(), expected.size()) << name;
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const int d = std::abs(static_cast<int>(data[k].as_int64()) - expected[k]);
      if (d > worst) worst = d, worst_at = k;
    }
    EXPECT_LE(worst, 1) << name << ": sample " << worst_at << " of " << expected.size();
  }
}

TEST_P(VideoRangeNodeTest, ABitmapItCannotReadGoesToTheCoderAsItIs) {
  const boost::json::array coded =
      Code({Pattern(8, 8, "NV12", 0), Pattern(8, 8, "BGRX", 0), Pattern(8, 8, "I420", 0)});
  ASSERT_EQ(coded.size(), 3u);
  EXPECT_EQ(boost::json::serialize(coded[0]), R"({"bitmap":true})");
  EXPECT_EQ(coded[1].as_object().at("format"), "I420");
  EXPECT_EQ(boost::json::serialize(coded[2]), R"({"bitmap":true})");
}

INSTANTIATE_TEST_SUITE_P(Matrices, VideoRangeNodeTest,
                         testing::Values(pixels::YuvMatrix::kBt709, pixels::YuvMatrix::kBt601),
                         [](const testing::TestParamInfo<pixels::YuvMatrix>& info) {
                           return info.param == pixels::YuvMatrix::kBt601 ? "bt601" : "bt709";
                         });

}  // namespace
}  // namespace encoder
