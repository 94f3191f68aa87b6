#include "encoder/command/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace encoder {
namespace {

GetEnv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsTest, UnsetAndEmptyGiveTheDefaults) {
  for (const std::string blank : {"<unset>", ""}) {
    std::map<std::string, std::string> vars;
    if (blank.empty()) {
      for (const char* name :
           {"QEL_FRAME_RATE", kFrameFeedVariable, kVideoBitrateVariable, kKeyframeIntervalVariable,
            kCodecVariable, kBrowserSessionsVariable, kConnectTimeoutVariable, kProgressVariable,
            kParallelVariable, kSegmentFramesVariable}) {
        vars[name] = "";
      }
    }
    auto settings = parseSettings(envOf(vars));
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_FALSE(settings->frame_rate);
    EXPECT_EQ(settings->frame_route, FrameRoute::kAuto);
    EXPECT_FALSE(settings->video_bitrate);
    EXPECT_FALSE(settings->keyframe_interval);
    EXPECT_EQ(settings->codec, Codec::kVP9);
    EXPECT_EQ(settings->browser_sessions, BrowserSessions::kAuto);
    EXPECT_EQ(settings->connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(settings->progress, Progress::kAuto);
    EXPECT_EQ(settings->parallel, 1);
    EXPECT_FALSE(settings->segment_frames);
  }
}

TEST(SettingsTest, GoodValues) {
  auto settings = parseSettings(envOf({{"QEL_FRAME_RATE", "29.97"},
                                       {kFrameFeedVariable, "http"},
                                       {kVideoBitrateVariable, "2500k"},
                                       {kKeyframeIntervalVariable, "0.5"},
                                       {kCodecVariable, "av1"},
                                       {kBrowserSessionsVariable, "flatten"},
                                       {kConnectTimeoutVariable, "2.5"},
                                       {kProgressVariable, "1"},
                                       {kParallelVariable, "4"},
                                       {kSegmentFramesVariable, "45"}}));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->frame_rate, 29.97);
  EXPECT_EQ(settings->frame_route, FrameRoute::kHttp);
  EXPECT_EQ(settings->video_bitrate, 2'500'000);
  EXPECT_EQ(settings->keyframe_interval, 0.5);
  EXPECT_EQ(settings->codec, Codec::kAV1);
  EXPECT_EQ(settings->browser_sessions, BrowserSessions::kFlatten);
  EXPECT_EQ(settings->connect_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(settings->progress, Progress::kOn);
  EXPECT_EQ(settings->parallel, 4);
  EXPECT_EQ(settings->segment_frames, 45);

  EXPECT_EQ(parseSettings(envOf({{kVideoBitrateVariable, "8M"}}))->video_bitrate, 8'000'000);
  EXPECT_EQ(parseSettings(envOf({{kVideoBitrateVariable, "300000"}}))->video_bitrate, 300'000);
  // The ends of the range are taken.
  EXPECT_EQ(parseSettings(envOf({{kVideoBitrateVariable, "75k"}}))->video_bitrate, 75'000);
  EXPECT_EQ(parseSettings(envOf({{kVideoBitrateVariable, "2000M"}}))->video_bitrate,
            2'000'000'000);
  EXPECT_EQ(parseSettings(envOf({{kFrameFeedVariable, "devtools"}}))->frame_route,
            FrameRoute::kDevTools);
  EXPECT_EQ(parseSettings(envOf({{kCodecVariable, "vp8"}}))->codec, Codec::kVP8);
  EXPECT_EQ(parseSettings(envOf({{kBrowserSessionsVariable, "page"}}))->browser_sessions,
            BrowserSessions::kPage);
  EXPECT_EQ(parseSettings(envOf({{kProgressVariable, "0"}}))->progress, Progress::kOff);
}

struct BadCase {
  std::map<std::string, std::string> vars;
  std::string message;
};

class SettingsBadValueTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(SettingsBadValueTest, NamesTheVariableTheValueAndWhy) {
  auto settings = parseSettings(envOf(GetParam().vars));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), GetParam().message);
}

constexpr char kNotBitrate[] =
    "not a positive whole number of bits per second (such as 8M or 2500k)";
constexpr char kBitrateRange[] =
    "outside the recorder's range of 75k to 2000M bits per second";

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsBadValueTest,
    ::testing::Values(
        BadCase{{{"QEL_FRAME_RATE", "0"}},
                "QEL_FRAME_RATE=\"0\": not a positive number of frames per second"},
        BadCase{{{kFrameFeedVariable, "HTTP"}},
                "QEL_FRAME_FEED=\"HTTP\": not one of devtools, http"},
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
        BadCase{{{kCodecVariable, "h265"}}, "QEL_CODEC=\"h265\": not one of vp9, vp8, av1"},
        BadCase{{{kCodecVariable, "VP9"}}, "QEL_CODEC=\"VP9\": not one of vp9, vp8, av1"},
        BadCase{{{kBrowserSessionsVariable, "auto"}},
                "QEL_BROWSER_SESSIONS=\"auto\": not one of page, flatten"},
        BadCase{{{kConnectTimeoutVariable, "-1"}},
                "QEL_CONNECT_TIMEOUT=\"-1\": not a positive number of seconds up to a year"},
        BadCase{{{kConnectTimeoutVariable, "2s"}},
                "QEL_CONNECT_TIMEOUT=\"2s\": not a positive number of seconds up to a year"},
        BadCase{{{kProgressVariable, "yes"}}, "QEL_PROGRESS=\"yes\": not 0 (off) or 1 (on)"},
        BadCase{{{kParallelVariable, "0"}},
                "QEL_PARALLEL=\"0\": not a whole number of recorders from 1 to 64"},
        BadCase{{{kParallelVariable, "2"}},
                "QEL_PARALLEL=\"2\": more than one recorder needs QEL_FRAME_RATE, since the "
                "video's timeline then comes from frame numbers"},
        BadCase{{{kSegmentFramesVariable, "1e3"}},
                "QEL_SEGMENT_FRAMES=\"1e3\": not a whole number of frames from 1 to 1000000"},
        // The first bad variable in the record's order decides.
        BadCase{{{kCodecVariable, "x"}, {kFrameFeedVariable, "y"}},
                "QEL_FRAME_FEED=\"y\": not one of devtools, http"}));

TEST(SettingsTest, BrowserTransportIsPipeUnlessPortIsAskedFor) {
  EXPECT_EQ(parseSettings(envOf({}))->browser_transport, BrowserTransport::kPipe);
  EXPECT_EQ(parseSettings(envOf({{kBrowserTransportVariable, ""}}))->browser_transport,
            BrowserTransport::kPipe);
  EXPECT_EQ(parseSettings(envOf({{kBrowserTransportVariable, "pipe"}}))->browser_transport,
            BrowserTransport::kPipe);
  EXPECT_EQ(parseSettings(envOf({{kBrowserTransportVariable, "port"}}))->browser_transport,
            BrowserTransport::kPort);
  for (const char* bad : {"tcp", "PORT", " pipe"}) {
    auto settings = parseSettings(envOf({{kBrowserTransportVariable, bad}}));
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().message(),
              std::string("QEL_BROWSER_TRANSPORT=\"") + bad + "\": not one of pipe, port");
  }
}

TEST(SettingsTest, ParallelWithAFrameRate) {
  auto settings = parseSettings(envOf({{"QEL_FRAME_RATE", "30"}, {kParallelVariable, "3"}}));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->parallel, 3);
}

TEST(SettingsTest, CodecMimeTypes) {
  EXPECT_EQ(codecMimeType(Codec::kVP9), "video/webm;codecs=vp9");
  EXPECT_EQ(codecMimeType(Codec::kVP8), "video/webm;codecs=vp8");
  EXPECT_EQ(codecMimeType(Codec::kAV1), "video/webm;codecs=av1");
}

}  // namespace
}  // namespace encoder
