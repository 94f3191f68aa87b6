/*
 * Checks how environment values become settings, with the variables given as maps, so the
 * process's own environment plays no part in the results. Two tables feed parseFrameRate directly,
 * one of rates it takes and one of texts it refuses; a third feeds whole sets of variables to
 * parseSettings and expects a refusal. The refusal tables compare the entire message, so a change
 * of wording, of quoting or of the order of the checks shows up as a failed row. The plain tests
 * cover the defaults, the stored values and the settings that depend on one another, such as codec
 * with container or parallel with frame rate.
 */
#include "encoder/command/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace encoder {
namespace {

// Both fields are optional for different reasons: an absent `value` stands for an unset variable,
// an absent `rate` for a good answer that asks for no fixed rate.
struct RateCase {
  std::optional<std::string> value;
  std::optional<double> rate;
};

class GoodFrameRateTest : public testing::TestWithParam<RateCase> {};

TEST_P(GoodFrameRateTest, Parses) {
  const auto& c = GetParam();
  // The view points into the parameter's own string, which outlives the call. Wrapping it by hand
  // keeps unset apart from an empty string, so both ways into the same answer are tried.
  auto rate = parseFrameRate(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(rate.has_value()) << rate.error().message();
  // Compares two optionals, so two absent rates are equal. Exact equality is right for the
  // numbers: from_chars and the compiler both round "29.97" to the nearest double.
  EXPECT_EQ(*rate, c.rate);
}

// ".5" and "60." show that a digit on one side of the point is enough. "1e-320" is below the
// normal range of a double but still not zero, so it is kept; the table of bad values has
// "1e-400", of which nothing is left.
INSTANTIATE_TEST_SUITE_P(
    Values, GoodFrameRateTest,
    testing::Values(RateCase{std::nullopt, std::nullopt},  // unset: frames go as they come
                    RateCase{"", std::nullopt},            // empty counts as unset
                    RateCase{"30", 30.0}, RateCase{"29.97", 29.97}, RateCase{"0.5", 0.5},
                    RateCase{".5", 0.5}, RateCase{"60.", 60.0}, RateCase{"2.5e1", 25.0},
                    RateCase{"1e-320", 1e-320}));

// `message` is the whole error text, with the value quoted as the error quotes it.
struct BadRateCase {
  std::string value;
  std::string message;
};

class BadFrameRateTest : public testing::TestWithParam<BadRateCase> {};

TEST_P(BadFrameRateTest, NamesTheVariableAndWhy) {
  const auto& c = GetParam();
  auto rate = parseFrameRate(c.value);
  ASSERT_FALSE(rate.has_value()) << c.value;
  EXPECT_EQ(rate.error().message(), c.message);
}

// The two endings stand for the two kinds of refusal; each row below adds the variable and its
// quoted value in front.
constexpr char kNotPositive[] = ": not a positive number of frames per second";
constexpr char kNotFinite[] = ": not a finite number of frames per second";

// Most rows fail for one of three reasons. Zeros, negatives and "nan" parse but are not above 0.
// "30fps", "30 ", "30,5" and "0x1e" stop before the end, the last one at the "x" after reading 0.
// " 30" and "+30" do not start as a number for from_chars. The out-of-range pair "1e-400" and
// "1e400" must get different messages, which depends on the sign of the exponent.
INSTANTIATE_TEST_SUITE_P(
    Values, BadFrameRateTest,
    testing::Values(
        BadRateCase{"0", std::string("QEL_FRAME_RATE=\"0\"") + kNotPositive},
        BadRateCase{"0.0", std::string("QEL_FRAME_RATE=\"0.0\"") + kNotPositive},
        BadRateCase{"-0", std::string("QEL_FRAME_RATE=\"-0\"") + kNotPositive},
        BadRateCase{"-1", std::string("QEL_FRAME_RATE=\"-1\"") + kNotPositive},
        BadRateCase{"abc", std::string("QEL_FRAME_RATE=\"abc\"") + kNotPositive},
        BadRateCase{"30fps", std::string("QEL_FRAME_RATE=\"30fps\"") + kNotPositive},
        BadRateCase{" 30", std::string("QEL_FRAME_RATE=\" 30\"") + kNotPositive},
        BadRateCase{"30 ", std::string("QEL_FRAME_RATE=\"30 \"") + kNotPositive},
        BadRateCase{"+30", std::string("QEL_FRAME_RATE=\"+30\"") + kNotPositive},
        BadRateCase{"0x1e", std::string("QEL_FRAME_RATE=\"0x1e\"") + kNotPositive},
        BadRateCase{"30,5", std::string("QEL_FRAME_RATE=\"30,5\"") + kNotPositive},
        BadRateCase{"nan", std::string("QEL_FRAME_RATE=\"nan\"") + kNotPositive},
        BadRateCase{"-inf", std::string("QEL_FRAME_RATE=\"-inf\"") + kNotPositive},
        BadRateCase{"1e-400", std::string("QEL_FRAME_RATE=\"1e-400\"") + kNotPositive},
        BadRateCase{"inf", std::string("QEL_FRAME_RATE=\"inf\"") + kNotFinite},
        BadRateCase{"infinity", std::string("QEL_FRAME_RATE=\"infinity\"") + kNotFinite},
        BadRateCase{"1e400", std::string("QEL_FRAME_RATE=\"1e400\"") + kNotFinite},
        // The value is quoted with escapes, so the line says exactly what was set.
        BadRateCase{"3\"0\n", std::string("QEL_FRAME_RATE=\"3\\\"0\\n\"") + kNotPositive}));

// Builds a lookup that owns its map: the argument is moved into the lambda, so the result may be
// used after the caller's map is gone.
GetEnv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // A missing name is unset, while a name mapped to "" is set but empty. The tests need both, as
    // the two must give the same defaults.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs the same checks twice, first with no variables at all and then with the listed ones set to
// empty text.
TEST(SettingsTest, UnsetAndEmptyGiveTheDefaults) {
  // "<unset>" is a label for the first pass and is not given to any variable: it is not empty, so
  // the map stays empty.
  for (const std::string blank : {"<unset>", ""}) {
    std::map<std::string, std::string> vars;
    if (blank.empty()) {
      for (const char* name :
           {"QEL_FRAME_RATE", kFrameFeedVariable, kVideoBitrateVariable, kKeyframeIntervalVariable,
            kCodecVariable, kContainerVariable, kBrowserSessionsVariable, kConnectTimeoutVariable,
            kProgressVariable, kParallelVariable, kSegmentFramesVariable, kBrowserWSURLVariable,
            kParallelMemoryVariable, kRecorderVariable, kQualityVariable}) {
        vars[name] = "";
      }
    }
    auto settings = parseSettings(envOf(vars));
    ASSERT_TRUE(settings) << settings.error().message();
    // Settings without a fixed default stay absent or kAuto here, so a blank variable can be told
    // from a choice that was named. Codec, container, timeout and recorder count have real
    // defaults instead.
    EXPECT_FALSE(settings->recording.frame_rate);
    EXPECT_EQ(settings->recording.frame_route, FrameRoute::kAuto);
    EXPECT_FALSE(settings->recording.video_bitrate);
    EXPECT_FALSE(settings->recording.keyframe_interval);
    EXPECT_EQ(settings->recording.codec, Codec::kVP9);
    EXPECT_EQ(settings->container, Container::kWebM);
    EXPECT_EQ(settings->recording.browser_sessions, BrowserSessions::kAuto);
    EXPECT_EQ(settings->connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(settings->progress, Progress::kAuto);
    EXPECT_FALSE(settings->verbose);
    EXPECT_EQ(settings->parallel, 1);
    EXPECT_FALSE(settings->segment_frames);
    EXPECT_EQ(settings->recording.recorder, Recorder::kAuto);
    EXPECT_FALSE(settings->recording.quality);
  }
}

// Sets many variables at once to show that they don't disturb one another. The frame rate is
// needed for the rest to pass, since QEL_PARALLEL is 4.
TEST(SettingsTest, GoodValues) {
  auto settings = parseSettings(envOf({{"QEL_FRAME_RATE", "29.97"},
                                       {kFrameFeedVariable, "http"},
                                       {kVideoBitrateVariable, "2500k"},
                                       {kKeyframeIntervalVariable, "0.5"},
                                       {kCodecVariable, "av1"},
                                       {kBrowserSessionsVariable, "flatten"},
                                       {kConnectTimeoutVariable, "2.5"},
                                       {kProgressVariable, "1"},
                                       {kVerboseVariable, "1"},
                                       {kParallelVariable, "4"},
                                       {kSegmentFramesVariable, "45"}}));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->recording.frame_rate, 29.97);
  EXPECT_EQ(settings->recording.frame_route, FrameRoute::kHttp);
  // 2500 with the suffix "k" is 2500 * 1000 bits per second.
  EXPECT_EQ(settings->recording.video_bitrate, 2'500'000);
  EXPECT_EQ(settings->recording.keyframe_interval, 0.5);
  EXPECT_EQ(settings->recording.codec, Codec::kAV1);
  EXPECT_EQ(settings->recording.browser_sessions, BrowserSessions::kFlatten);
  // 2.5 s is held in nanoseconds, and chrono compares it with 2500 ms in a common unit, so the
  // check is exact.
  EXPECT_EQ(settings->connect_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(settings->progress, Progress::kOn);
  EXPECT_TRUE(settings->verbose);
  EXPECT_EQ(settings->parallel, 4);
  EXPECT_EQ(settings->segment_frames, 45);

  // From here on each call sets one variable and leaves the others at their defaults.
  EXPECT_EQ(parseSettings(envOf({{kVideoBitrateVariable, "8M"}}))->recording.video_bitrate,
            8'000'000);
  // Without a suffix the number is taken as bits per second.
  EXPECT_EQ(parseSettings(envOf({{kVideoBitrateVariable, "300000"}}))->recording.video_bitrate,
            300'000);
  // The ends of the range are taken.
  EXPECT_EQ(parseSettings(envOf({{kVideoBitrateVariable, "75k"}}))->recording.video_bitrate,
            75'000);
  // 2000 equals the limit divided by the unit, 2,000,000,000 / 1,000,000, and so is still
  // accepted. The table of bad values has the neighbours just outside the range, 74999 and
  // 2000000001.
  EXPECT_EQ(parseSettings(envOf({{kVideoBitrateVariable, "2000M"}}))->recording.video_bitrate,
            2'000'000'000);
  EXPECT_EQ(parseSettings(envOf({{kFrameFeedVariable, "devtools"}}))->recording.frame_route,
            FrameRoute::kDevTools);
  EXPECT_EQ(parseSettings(envOf({{kFrameDecodeVariable, "browser"}}))->recording.frame_decode,
            FrameDecode::kBrowser);
  EXPECT_EQ(parseSettings(envOf({{kFrameDecodeVariable, "encoder"}}))->recording.frame_decode,
            FrameDecode::kEncoder);
  // Empty text must leave the automatic choice standing and not count as an unknown name.
  EXPECT_EQ(parseSettings(envOf({{kFrameDecodeVariable, ""}}))->recording.frame_decode,
            FrameDecode::kAuto);
  // Passes without a container because the default, WebM, is the one that holds VP8.
  EXPECT_EQ(parseSettings(envOf({{kCodecVariable, "vp8"}}))->recording.codec, Codec::kVP8);
  EXPECT_EQ(parseSettings(envOf({{kContainerVariable, "webm"}}))->container, Container::kWebM);
  EXPECT_EQ(parseSettings(envOf({{kBrowserSessionsVariable, "page"}}))->recording.browser_sessions,
            BrowserSessions::kPage);
  EXPECT_EQ(parseSettings(envOf({{kProgressVariable, "0"}}))->progress, Progress::kOff);
  EXPECT_FALSE(parseSettings(envOf({{kVerboseVariable, "0"}}))->verbose);
  EXPECT_EQ(parseSettings(envOf({{kRecorderVariable, "webcodecs"}}))->recording.recorder,
            Recorder::kWebCodecs);
  // Accepted because the container is WebM by default and no quality is set; either MP4 or a
  // quality beside it is refused in the table below.
  EXPECT_EQ(parseSettings(envOf({{kRecorderVariable, "mediarecorder"}}))->recording.recorder,
            Recorder::kMediaRecorder);
}

// Tries the ends of each coder's range: 0 and 63 for VP9, 1 and 63 for AV1, with one value from
// the middle.
TEST(SettingsTest, QualityTakesEachCodersQuantizerRange) {
  struct Case {
    const char* codec;
    const char* quality;
    std::int64_t quantizer;
  };
  // The first row leaves the codec blank, which means VP9, so 0 is in range. The same 0 with av1
  // is refused in the table below.
  for (const Case& c : {Case{"", "0", 0}, Case{"vp9", "63", 63}, Case{"av1", "1", 1},
                        Case{"av1", "63", 63}, Case{"vp9", "30", 30}}) {
    auto settings = parseSettings(
        envOf({{kCodecVariable, c.codec}, {kQualityVariable, c.quality}, {kRecorderVariable, ""}}));
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->recording.quality, c.quantizer) << c.codec << " " << c.quality;
  }
  // Naming webcodecs must be as good as leaving the recorder blank: of the recorder's settings,
  // mediarecorder alone rules out a quality.
  auto forced = parseSettings(envOf({{kRecorderVariable, "webcodecs"}, {kQualityVariable, "20"}}));
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->recording.quality, 20);
}

// `vars` is the whole environment of the case: a variable not in it is unset and takes its
// default, which can matter to the outcome.
struct BadCase {
  std::map<std::string, std::string> vars;
  std::string message;
};

class SettingsBadValueTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(SettingsBadValueTest, NamesTheVariableTheValueAndWhy) {
  auto settings = parseSettings(envOf(GetParam().vars));
  ASSERT_FALSE(settings);
  // The whole text is compared, so a message changed in the parser needs its row changed too.
  EXPECT_EQ(settings.error().message(), GetParam().message);
}

// Shared by the rows whose text is not a whole number once its suffix is removed.
constexpr char kNotBitrate[] =
    "not a positive whole number of bits per second (such as 8M or 2500k)";
// The parser works these figures out from its limits, 75,000 / 1000 and 2,000,000,000 / 1,000,000.
// They are written out here, so changing a limit fails these rows.
constexpr char kBitrateRange[] =
    "outside the recorder's range of 75k to 2000M bits per second";

// Some rows look alike but take different paths. "4294967396" is 2^32 + 100: it fits 64 bits and
// is refused by the range, while twenty nines do not fit and are refused as no number. "M" leaves
// no digits after its suffix. "h264" fails both with no container and with webm named, as these
// are the same setting. A quality of "00" is not the text "0", so it counts as no number. In the
// row with two endpoints the query after "?" must be absent from the message. In the last row the
// frame feed wins because it is read before the codec.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsBadValueTest,
    ::testing::Values(
        BadCase{{{"QEL_FRAME_RATE", "0"}},
                "QEL_FRAME_RATE=\"0\": not a positive number of frames per second"},
        BadCase{{{kFrameFeedVariable, "HTTP"}},
                "QEL_FRAME_FEED=\"HTTP\": not one of devtools, http"},
        BadCase{{{kFrameDecodeVariable, "page"}},
                "QEL_FRAME_DECODE=\"page\": not one of encoder, browser"},
        BadCase{{{kVideoBitrateVariable, "0"}}, std::string("QEL_VIDEO_BITRATE=\"0\": ") + kNotBitrate},
        BadCase{{{kVideoBitrateVariable, "-1"}},
                std::string("QEL_VIDEO_BITRATE=\"-1\": ") + kNotBitrate},
        BadCase{{{kVideoBitrateVariable, "8G"}},
                std::string("QEL_VIDEO_BITRATE=\"8G\": ") + kNotBitrate},
        BadCase{{{kVideoBitrateVariable, "abc"}},
                std::string("QEL_VIDEO_BITRATE=\"abc\": ") + kNotBitrate},
        BadCase{{{kVideoBitrateVariable, "1.5M"}},
                std::string("QEL_VIDEO_BITRATE=\"1.5M\": ") + kNotBitrate},
        BadCase{{{kVideoBitrateVariable, "M"}}, std::string("QEL_VIDEO_BITRATE=\"M\": ") + kNotBitrate},
        BadCase{{{kVideoBitrateVariable, "+5M"}},
                std::string("QEL_VIDEO_BITRATE=\"+5M\": ") + kNotBitrate},
        BadCase{{{kVideoBitrateVariable, "74999"}},
                std::string("QEL_VIDEO_BITRATE=\"74999\": ") + kBitrateRange},
        BadCase{{{kVideoBitrateVariable, "2000000001"}},
                std::string("QEL_VIDEO_BITRATE=\"2000000001\": ") + kBitrateRange},
        BadCase{{{kVideoBitrateVariable, "4294967396"}},
                std::string("QEL_VIDEO_BITRATE=\"4294967396\": ") + kBitrateRange},
        BadCase{{{kVideoBitrateVariable, "99999999999999999999"}},
                std::string("QEL_VIDEO_BITRATE=\"99999999999999999999\": ") + kNotBitrate},
        BadCase{{{kKeyframeIntervalVariable, "0"}},
                "QEL_KEYFRAME_INTERVAL=\"0\": not a positive number of seconds up to 86400"},
        BadCase{{{kKeyframeIntervalVariable, "1.5.2"}},
                "QEL_KEYFRAME_INTERVAL=\"1.5.2\": not a positive number of seconds up to 86400"},
        BadCase{{{kKeyframeIntervalVariable, "inf"}},
                "QEL_KEYFRAME_INTERVAL=\"inf\": not a positive number of seconds up to 86400"},
        BadCase{{{kCodecVariable, "h265"}}, "QEL_CODEC=\"h265\": not one of vp9, vp8, av1, h264"},
        BadCase{{{kCodecVariable, "VP9"}}, "QEL_CODEC=\"VP9\": not one of vp9, vp8, av1, h264"},
        BadCase{{{kContainerVariable, "mkv"}}, "QEL_CONTAINER=\"mkv\": not one of webm, mp4"},
        BadCase{{{kContainerVariable, "MP4"}}, "QEL_CONTAINER=\"MP4\": not one of webm, mp4"},
        // The pairs no container takes.
        BadCase{{{kCodecVariable, "h264"}}, "QEL_CODEC=\"h264\": only in MP4 (QEL_CONTAINER=mp4)"},
        BadCase{{{kCodecVariable, "h264"}, {kContainerVariable, "webm"}},
                "QEL_CODEC=\"h264\": only in MP4 (QEL_CONTAINER=mp4)"},
        BadCase{{{kCodecVariable, "vp8"}, {kContainerVariable, "mp4"}},
                "QEL_CODEC=\"vp8\": only in WebM, not with QEL_CONTAINER=mp4"},
        BadCase{{{kBrowserSessionsVariable, "auto"}},
                "QEL_BROWSER_SESSIONS=\"auto\": not one of page, flatten"},
        BadCase{{{kConnectTimeoutVariable, "-1"}},
                "QEL_CONNECT_TIMEOUT=\"-1\": not a positive number of seconds up to a year"},
        BadCase{{{kConnectTimeoutVariable, "2s"}},
                "QEL_CONNECT_TIMEOUT=\"2s\": not a positive number of seconds up to a year"},
        BadCase{{{kProgressVariable, "yes"}}, "QEL_PROGRESS=\"yes\": not 0 (off) or 1 (on)"},
        BadCase{{{kVerboseVariable, "true"}}, "QEL_VERBOSE=\"true\": not 0 (off) or 1 (on)"},
        BadCase{{{kParallelVariable, "0"}},
                "QEL_PARALLEL=\"0\": not a whole number of recorders from 1 to 64"},
        BadCase{{{kParallelVariable, "2"}},
                "QEL_PARALLEL=\"2\": more than one recorder needs QEL_FRAME_RATE, since the "
                "video's timeline then comes from frame numbers"},
        BadCase{{{kSegmentFramesVariable, "1e3"}},
                "QEL_SEGMENT_FRAMES=\"1e3\": not a whole number of frames from 1 to 1000000"},
        BadCase{{{kBrowserWSURLVariable, " \t "}},
                "QEL_BROWSER_WS_URL=\" \\t \": no endpoint in it"},
        BadCase{{{kBrowserWSURLVariable, "ws://a/devtools/browser/1 http://b:1/x?token=hush"}},
                "QEL_BROWSER_WS_URL=\"ws://a/devtools/browser/1 http://b:1/x\": endpoint 2, "
                "\"http://b:1/x\", is not a ws:// or wss:// URL"},
        BadCase{{{kParallelMemoryVariable, "3"}},
                "QEL_PARALLEL_MEMORY_MB=\"3\": not a whole number of MiB from 4 to 1048576"},
        BadCase{{{kRecorderVariable, "WebCodecs"}},
                "QEL_RECORDER=\"WebCodecs\": not one of webcodecs, mediarecorder"},
        BadCase{{{kCodecVariable, "vp8"}, {kQualityVariable, "30"}},
                "QEL_QUALITY=\"30\": VP8 has no constant-quality mode (QEL_CODEC=vp9 or av1 "
                "has)"},
        BadCase{{{kRecorderVariable, "mediarecorder"}, {kQualityVariable, "30"}},
                "QEL_QUALITY=\"30\": the mediarecorder route has no constant-quality mode"},
        BadCase{{{kQualityVariable, "64"}},
                "QEL_QUALITY=\"64\": not a whole quantizer from 0 to 63 for vp9 (lower is "
                "better)"},
        BadCase{{{kCodecVariable, "av1"}, {kQualityVariable, "0"}},
                "QEL_QUALITY=\"0\": not a whole quantizer from 1 to 63 for av1 (lower is "
                "better)"},
        BadCase{{{kQualityVariable, "-1"}},
                "QEL_QUALITY=\"-1\": not a whole quantizer from 0 to 63 for vp9 (lower is "
                "better)"},
        BadCase{{{kQualityVariable, "00"}},
                "QEL_QUALITY=\"00\": not a whole quantizer from 0 to 63 for vp9 (lower is "
                "better)"},
        BadCase{{{kCodecVariable, "h264"}, {kContainerVariable, "mp4"}, {kQualityVariable, "20"}},
                "QEL_QUALITY=\"20\": the browser's H.264 coder has no constant-quality mode "
                "(QEL_CODEC=vp9 or av1 has)"},
        BadCase{{{kContainerVariable, "mp4"}, {kRecorderVariable, "mediarecorder"}},
                "QEL_RECORDER=\"mediarecorder\": the browser's recorder writes no MP4 "
                "(QEL_CONTAINER=mp4 needs webcodecs)"},
        // The first bad variable in the record's order decides.
        BadCase{{{kCodecVariable, "x"}, {kFrameFeedVariable, "y"}},
                "QEL_FRAME_FEED=\"y\": not one of devtools, http"}));

// Covers the codecs that MP4 accepts; the fourth, VP8, is in the table of refusals.
TEST(SettingsTest, Mp4TakesH264Vp9AndAv1) {
  // std::pair turns each name into a plain pointer, so names of different lengths still give pairs
  // of one type, which the braced list needs.
  for (const auto& [name, codec] : {std::pair{"h264", Codec::kH264}, std::pair{"vp9", Codec::kVP9},
                                    std::pair{"av1", Codec::kAV1}}) {
    auto settings = parseSettings(envOf({{kCodecVariable, name}, {kContainerVariable, "mp4"}}));
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->recording.codec, codec);
    // The container is stored twice, in the settings and in the recording, and both copies must
    // agree; this checks the first.
    EXPECT_EQ(settings->container, Container::kMp4);
    // The recording is told, so that the automatic choice takes the page's coder.
    EXPECT_EQ(settings->recording.container, Container::kMp4);
  }
}

// Covers unset, empty, both names and then near misses.
TEST(SettingsTest, BrowserTransportIsPipeUnlessPortIsAskedFor) {
  EXPECT_EQ(parseSettings(envOf({}))->browser_transport, BrowserTransport::kPipe);
  EXPECT_EQ(parseSettings(envOf({{kBrowserTransportVariable, ""}}))->browser_transport,
            BrowserTransport::kPipe);
  EXPECT_EQ(parseSettings(envOf({{kBrowserTransportVariable, "pipe"}}))->browser_transport,
            BrowserTransport::kPipe);
  EXPECT_EQ(parseSettings(envOf({{kBrowserTransportVariable, "port"}}))->browser_transport,
            BrowserTransport::kPort);
  // Names are matched exactly: neither upper case nor a leading space is forgiven.
  for (const char* bad : {"tcp", "PORT", " pipe"}) {
    auto settings = parseSettings(envOf({{kBrowserTransportVariable, bad}}));
    ASSERT_FALSE(settings) << bad;
    // None of these values has a character that needs escaping, so plain quotes around it match
    // the parser's quoting.
    EXPECT_EQ(settings.error().message(),
              std::string("QEL_BROWSER_TRANSPORT=\"") + bad + "\": not one of pipe, port");
  }
}

// The counterpart of the refused QEL_PARALLEL=2 without a rate. The order of the entries in the
// map has no effect, because the parser asks for each variable by name and reads the rate first.
TEST(SettingsTest, ParallelWithAFrameRate) {
  auto settings = parseSettings(envOf({{"QEL_FRAME_RATE", "30"}, {kParallelVariable, "3"}}));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->parallel, 3);
}

// White space of any kind separates the endpoints; one alone is taken as it is, so that its dial
// says what is wrong with it, as it always has.
TEST(SettingsTest, BrowserEndpoints) {
  // White space at the front, a mixed run in the middle and blanks at the end must give two
  // endpoints and no empty ones. The stored endpoint keeps its query, which the browser's address
  // needs; the display form is for messages.
  auto several = parseSettings(
      envOf({{kBrowserWSURLVariable, " ws://a:1/devtools/browser/x\n\twss://b/y?token=t  "}}));
  ASSERT_TRUE(several) << several.error().message();
  EXPECT_EQ(several->browser_endpoints,
            (std::vector<std::string>{"ws://a:1/devtools/browser/x", "wss://b/y?token=t"}));
  // The same scheme is refused when it is one of several endpoints, as a row of the table above
  // shows.
  auto one = parseSettings(envOf({{kBrowserWSURLVariable, "http://not-checked-here"}}));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->browser_endpoints, (std::vector<std::string>{"http://not-checked-here"}));
  // Empty text means no endpoints and is no error, unlike " \t ", which is refused because
  // something was set but names nothing.
  auto none = parseSettings(envOf({{kBrowserWSURLVariable, ""}}));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->browser_endpoints.empty());
}

// Compares the whole strings, since the container and the codecs parameter both have to be right.
// These are the three codecs that the settings allow in WebM.
TEST(SettingsTest, CodecMimeTypes) {
  EXPECT_EQ(codecMimeType(Codec::kVP9), "video/webm;codecs=vp9");
  EXPECT_EQ(codecMimeType(Codec::kVP8), "video/webm;codecs=vp8");
  EXPECT_EQ(codecMimeType(Codec::kAV1), "video/webm;codecs=av1");
}

}  // namespace
}  // namespace encoder
