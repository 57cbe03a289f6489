// The extractor run and its answer, against a stand-in program (tests/resolve/ytdlp/yt-dlp)
// that prints recorded documents and errors as the real one does.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "resolve/YtDlp.h"
#include "tests/support/TestSupport.h"

namespace {

const std::string kStandIn = std::string(YTDLP_STANDIN_DIR) + "/yt-dlp";

TYtDlpOptions StandIn() {
  TYtDlpOptions o;
  o.Program = kStandIn;
  return o;
}

std::vector<std::string> Names(const TQualityList& list) {
  std::vector<std::string> names;
  for (const auto& q : list) names.push_back(q.Name);
  return names;
}

TEST(YtDlpRun, FailuresGiveTheirReason) {
  struct Case {
    std::string link;
    TYtDlpFailure failure;
    std::string reason;  // part of it
  };
  const std::vector<Case> cases = {
      {"https://a.test/error", TYtDlpFailure::Error,
       "Unable to download webpage: HTTP Error 404: Not Found"},
      {"https://a.test/crash", TYtDlpFailure::Error, "exit code 1: KeyError: 'x'"},
      {"https://a.test/old", TYtDlpFailure::TooOld, "too old"},
      {"https://a.test/huge", TYtDlpFailure::TooLarge, "larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    const TYtDlpAnswer a = RunYtDlp(c.link, StandIn());
    EXPECT_EQ(a.Failure, c.failure) << c.link;
    EXPECT_NE(a.Reason.find(c.reason), std::string::npos) << c.link << ": " << a.Reason;
    EXPECT_TRUE(a.Json.empty());
  }
  // The prefix "[extractor] id: " is gone; an exit 2 names the refused option.
  EXPECT_EQ(RunYtDlp("https://a.test/error", StandIn()).Reason.rfind("Unable", 0), 0u);
  EXPECT_NE(RunYtDlp("https://a.test/old", StandIn()).Reason.find("no such option: --no-playlist"),
            std::string::npos);

  TYtDlpOptions missing;
  missing.Program = "/nonexistent/yt-dlp";
  const TYtDlpAnswer m = RunYtDlp("https://a.test/v", missing);
  EXPECT_EQ(m.Failure, TYtDlpFailure::NotInstalled);
  EXPECT_EQ(m.Reason, kYtDlpMissingText);
}

TEST(YtDlpRun, HangIsKilledAtTheLimitOrOnCancel) {
  TYtDlpOptions o = StandIn();
  o.TimeLimitSec = 1;
  EXPECT_EQ(RunYtDlp("https://a.test/hang", o).Failure, TYtDlpFailure::TimedOut);

  o.TimeLimitSec = 600;
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  TYtDlpAnswer answer;
  std::thread runner([&] {
    answer = RunYtDlp("https://a.test/hang", o, &cancel);
    done = true;
  });
  cancel = true;
  EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); }, std::chrono::seconds(30)));
  runner.join();
  EXPECT_EQ(answer.Failure, TYtDlpFailure::Cancelled);
}

TEST(YtDlpRun, ProxyPasswordOnlyInTheEnvironment) {
  testsupport::TempDir dir;
  const std::string log = dir / "args.txt";
  ::setenv("YTDLP_STANDIN_LOG", log.c_str(), 1);
  ::setenv("no_proxy", "localhost", 1);
  TYtDlpOptions o = StandIn();
  o.Proxy.IsProxy = true;
  o.Proxy.ProxyAdress = "127.0.0.1";
  o.Proxy.ProxyPort = 3128;
  o.Proxy.ProxyUser = "u";
  o.Proxy.ProxyPassword = "p@ss word";
  o.CookiesBrowser = "firefox";
  EXPECT_EQ(RunYtDlp(" https://a.test/v \n", o).Failure, TYtDlpFailure::None);
  ::unsetenv("YTDLP_STANDIN_LOG");
  ::unsetenv("no_proxy");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "ARG --ignore-config\nARG --no-warnings\nARG --socket-timeout\nARG 30\nARG -J\n"
            "ARG --no-playlist\nARG --flat-playlist\nARG --cookies-from-browser\nARG firefox\nARG --\n"
            "ARG https://a.test/v\n"
            "ENV https_proxy=http://u:p%40ss%20word@127.0.0.1:3128\nENV no_proxy=unset\n");
}

TEST(YtDlpResolve, QualitiesNamesAndDefaults) {
  const TYtResolution r = ResolveWithYtDlp("https://video.example.test/v", StandIn(), false);
  ASSERT_TRUE(r.Ok) << r.Reason;
  EXPECT_EQ(r.Title, "Harbour at Dawn \u2014 Timelapse");
  EXPECT_EQ(r.DurationSec, 212);
  EXPECT_EQ(r.WebpageUrl, "https://video.example.test/watch/clip-7");
  // Storyboard and DRM left out; pairs where the video has no sound.
  EXPECT_EQ(Names(r.Qualities),
            (std::vector<std::string>{"WebM 2160p (video + audio)", "MP4 1080p (video + audio)",
                                      "WebM 1080p (video + audio)", "MP4 720p",
                                      "MP4 720p (video + audio)", "MP4 360p", "WebM audio 135k",
                                      "M4A audio 129k", "M4A audio 48k"}));
  ASSERT_EQ(r.QualityIndex, 1);
  const TQuality& q = r.Qualities[1];
  EXPECT_EQ(q.Link.FormatId, "137");
  EXPECT_EQ(q.Audio.FormatId, "140");
  EXPECT_EQ(q.Link.Ext, ".mp4");
  EXPECT_EQ(q.Link.ChunkLimit, 10485760);
  EXPECT_EQ(q.Audio.Headers, (std::vector<THttpHeader>{{"Accept", "*/*"},
                                                       {"User-Agent", "Mozilla/5.0 (standin)"},
                                                       {"Cookie", "VISITOR=abc; PREF=f6=8"}}));
  EXPECT_EQ(r.Qualities[2].Audio.FormatId, "251");  // webm video with webm audio
  EXPECT_TRUE(r.Qualities[3].Link.Hls);

  const TYtResolution audio = ResolveWithYtDlp("https://video.example.test/v", StandIn(), true);
  ASSERT_TRUE(audio.Ok);
  EXPECT_EQ(audio.Qualities[audio.QualityIndex].Name, "WebM audio 135k");
  EXPECT_TRUE(audio.Qualities[audio.QualityIndex].Audio.Url.empty());

  // Text before the document is skipped; a document without a format list is one stream.
  EXPECT_EQ(ResolveWithYtDlp("https://a.test/chatter", StandIn(), false).Qualities.size(), 9u);
  const TYtResolution single = ResolveWithYtDlp("https://a.test/single", StandIn(), true);
  ASSERT_TRUE(single.Ok);
  EXPECT_EQ(Names(single.Qualities), std::vector<std::string>{"MP4"});
  EXPECT_EQ(single.QualityIndex, 0);  // no audio-only stream: the video
}

TEST(YtDlpResolve, UnusableAnswers) {
  const TYtResolution truncated = ResolveWithYtDlp("https://a.test/truncated", StandIn(), false);
  EXPECT_FALSE(truncated.Ok);
  EXPECT_NE(truncated.Reason.find("could not be read"), std::string::npos);
  const TYtResolution nothing = ResolveWithYtDlp("https://a.test/nothing", StandIn(), false);
  EXPECT_FALSE(nothing.Ok);
  EXPECT_NE(nothing.Reason.find("no stream this program can fetch"), std::string::npos)
      << nothing.Reason;
}

TEST(YtDlpResolve, RefreshTakesTheSameFormats) {
  TQuality old;
  old.Name = "MP4 1080p (video + audio)";
  old.Link.FormatId = "137";
  old.Audio.FormatId = "140";
  const TYtRefresh r = RefreshYtQuality("https://video.example.test/watch/clip-7", old, StandIn());
  ASSERT_TRUE(r.Ok) << r.Reason;
  EXPECT_EQ(r.Quality.Link.Url, "https://r3.example.test/video-137?sig=1");
  EXPECT_EQ(r.Quality.Audio.Url, "https://r3.example.test/audio-140?sig=1");
  old.Link.FormatId = "999";
  EXPECT_FALSE(RefreshYtQuality("https://video.example.test/watch/clip-7", old, StandIn()).Ok);
}

}  // namespace

// A flat listing: entries in order, unreadable ones (null in a partial answer,
// exit 1) counted but left out; a link with list= beside its video is read as the
// playlist only when asked to.
TEST(YtDlpPlaylist, ListingsPartialAnswersAndListLinks) {
  TYtResolution r = ResolveWithYtDlp("http://p.example.test/partial", StandIn(), false);
  ASSERT_TRUE(r.Playlist) << r.Reason;
  EXPECT_FALSE(r.Ok);
  ASSERT_EQ(r.Listing.Entries.size(), 2u);
  EXPECT_EQ(r.Listing.Entries[0].Link, "http://p.example.test/one");
  EXPECT_EQ(r.Listing.Entries[1].Title, "Three");
  EXPECT_EQ(r.Listing.Entries[1].Position, 2);
  EXPECT_EQ(r.Listing.Missing, 2);
  EXPECT_EQ(r.Reason, "2 entries are unavailable");

  const std::string both = "http://v.example.test/watch?v=1&list=PL7";
  EXPECT_FALSE(ResolveWithYtDlp(both, StandIn(), false).Playlist);
  TYtDlpOptions whole = StandIn();
  whole.WholePlaylist = true;
  r = ResolveWithYtDlp(both, whole, false);
  ASSERT_TRUE(r.Playlist);
  ASSERT_EQ(r.Listing.Entries.size(), 3u);
  EXPECT_EQ(r.Listing.Entries[2].DurationSec, 3);
  // A document of one video, a bad one, an error without a document: no playlist.
  EXPECT_FALSE(ParseYtDlpPlaylist(R"({"title":"x","formats":[]})").IsPlaylist);
  EXPECT_FALSE(ParseYtDlpPlaylist(R"({"_type":"playlist","entries":[)").IsPlaylist);
  EXPECT_FALSE(ResolveWithYtDlp("https://a.test/error", StandIn(), false).Playlist);

  EXPECT_TRUE(LinkNamesPlaylist(both));
  EXPECT_TRUE(LinkNamesPlaylist("https://h.test/playlist?list=PL7#t"));
  EXPECT_FALSE(LinkNamesPlaylist("https://h.test/watch?v=1&list=&x=2"));
  EXPECT_FALSE(LinkNamesPlaylist("https://h.test/watch?v=1&blacklist=2"));
  EXPECT_FALSE(LinkNamesPlaylist("https://h.test/list=PL7"));
}
