#include "platform/medialib/player/av_player.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/notify/center.h"
#include "platform/ui/graphics.h"
#include "tests/support/test_movies.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::medialib;
using namespace std::chrono_literals;

namespace {

class PlayerTest : public ::testing::Test {
  protected:
    void SetUp() override { clock = dispatch::TestClock::install(); }
    std::string movie(const std::string &name, const MovieFile &m) {
        std::string path = root.path() + "/" + name + ".mov";
        EXPECT_TRUE(corvel::testing::writeTestMovie(path, m));
        return path;
    }
    std::shared_ptr<AVPlayer> playerOf(const std::vector<std::string> &paths) {
        auto composition = AVMutableComposition::composition();
        auto track = composition->addMutableTrackWithMediaType(AVMediaTypeVideo);
        double cursor = 0;
        for (auto &p : paths) {
            auto asset = AVAsset::assetWithURL(p);
            Error error;
            EXPECT_TRUE(track->insertTimeRangeOfTrackAtTimeError({CMTime::withSeconds(0), asset->duration()},
                                                                 asset->tracksWithMediaType(AVMediaTypeVideo).front(),
                                                                 CMTime::withSeconds(cursor), &error));
            cursor += asset->duration().seconds();
        }
        return AVPlayer::playerWithPlayerItem(AVPlayerItem::playerItemWithAsset(composition));
    }
    void run(std::chrono::milliseconds d) { dispatch::RunLoop::main().runFor(d); }

    corvel::testing::TempRoot root;
    std::unique_ptr<dispatch::TestClock> clock;
};

TEST(MovieFile, RefusesWhatBreaksTheFormat) {
    MovieFile m = corvel::testing::testMovie(1, 2, 4, 4);
    Bytes good = MovieFileEncode(m);
    ASSERT_TRUE(MovieFileDecode(good.data(), good.size()));
    auto broken = [&](auto change) {
        Bytes b = good;
        change(b);
        return !MovieFileDecode(b.data(), b.size()).has_value();
    };
    EXPECT_TRUE(broken([](Bytes &b) { b[0] = 'X'; }));
    EXPECT_TRUE(broken([](Bytes &b) { b.resize(b.size() - 1); }));
    EXPECT_TRUE(broken([](Bytes &b) { b.push_back(0); }));
    EXPECT_TRUE(broken([](Bytes &b) { b[20] = 0xFF; }));  // frame count far beyond the bytes
    EXPECT_TRUE(broken([](Bytes &b) { b.resize(24); }));
    MovieFile late = m;
    late.frames[1].time = late.duration;
    Bytes l = MovieFileEncode(late);
    EXPECT_FALSE(MovieFileDecode(l.data(), l.size()));
    MovieFile backwards = m;
    backwards.frames[1].time = 0;
    Bytes bw = MovieFileEncode(backwards);
    EXPECT_FALSE(MovieFileDecode(bw.data(), bw.size()));
    EXPECT_FALSE(MovieFileDecode(nullptr, 10));
}

TEST_F(PlayerTest, ACompositionPlaysOnTheClockWithObserversSeeksAndEnd) {
    auto intro = movie("intro", corvel::testing::testMovie(1, 10, 8, 8, 0));
    auto loop = movie("loop", corvel::testing::testMovie(2, 10, 8, 8, 20));
    auto player = playerOf({intro, loop, loop});
    ASSERT_EQ(player->status(), AVPlayerStatusReadyToPlay);
    EXPECT_NEAR(player->currentItem()->duration().seconds(), 5, 1e-6);

    auto layer = std::static_pointer_cast<AVPlayerLayer>(AVPlayerLayer::runtimeClass()->createInstance());
    layer->setPlayer(player);
    ASSERT_TRUE(runtime::cast<ui::UIImage>(layer->contents()));

    int ticks = 0;
    auto token = player->addPeriodicTimeObserverForIntervalQueueUsingBlock(CMTime::withSeconds(0.05), [&](CMTime) { ++ticks; });
    int ended = 0;
    auto end = notify::Center::defaultCenter().addObserver(std::string(AVPlayerItemDidPlayToEndTimeNotification), nullptr,
                                                           nullptr, [&](const notify::Notification &) { ++ended; });
    player->play();
    auto first = layer->contents();
    run(1000ms);
    EXPECT_NEAR(player->currentTime().seconds(), 1.0, 0.02);
    EXPECT_NEAR(ticks, 20, 2);
    EXPECT_NE(layer->contents(), first);

    std::vector<bool> seeks;
    player->seekToTimeCompletionHandler(CMTime::withSeconds(0.5), [&](bool f) { seeks.push_back(f); });
    player->seekToTimeCompletionHandler(CMTime::withSeconds(4.5), [&](bool f) { seeks.push_back(f); });
    run(100ms);
    EXPECT_EQ(seeks, (std::vector<bool>{false, true}));
    run(1000ms);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(player->rate(), 0);
    EXPECT_NEAR(player->currentTime().seconds(), 5, 1e-6);
    player->removeTimeObserver(token);
    notify::Center::defaultCenter().removeObserver(end);
}

TEST_F(PlayerTest, UnreadableMoviesAndFramesFail) {
    std::string junk = root.path() + "/junk.mov";
    { std::ofstream(junk) << "not a movie"; }
    auto asset = AVAsset::assetWithURL(junk);
    EXPECT_FALSE(asset->isPlayable());
    EXPECT_TRUE(asset->tracksWithMediaType(AVMediaTypeVideo).empty());
    auto composition = AVMutableComposition::composition();
    auto track = composition->addMutableTrackWithMediaType(AVMediaTypeVideo);
    Error error;
    EXPECT_FALSE(track->insertTimeRangeOfTrackAtTimeError({CMTime::withSeconds(0), CMTime::withSeconds(1)}, nullptr,
                                                          CMTime::withSeconds(0), &error));
    EXPECT_EQ(error.domain(), AVErrorDomain);
    EXPECT_EQ(AVPlayerItem::playerItemWithAsset(composition)->status(), AVPlayerStatusFailed);

    MovieFile m = corvel::testing::testMovie(1, 2, 8, 8);
    m.frames[1].png = Bytes{1, 2, 3};  // not a PNG
    auto player = playerOf({movie("bad", m)});
    std::vector<AVPlayerStatus> seen;
    player->addStatusObserver([&](AVPlayerStatus s) { seen.push_back(s); });
    player->play();
    run(800ms);
    EXPECT_EQ(player->status(), AVPlayerStatusFailed);
    EXPECT_EQ(player->currentItem()->status(), AVPlayerStatusFailed);
    EXPECT_EQ(seen, std::vector<AVPlayerStatus>{AVPlayerStatusFailed});
}

TEST(AudioSession, KeepsTheProcessCategory) {
    auto &session = AVAudioSession::sharedInstance();
    EXPECT_TRUE(session.setCategory(AVAudioSessionCategoryAmbient));
    EXPECT_EQ(session.category(), AVAudioSessionCategoryAmbient);
    EXPECT_FALSE(session.setCategory("loud"));
    EXPECT_EQ(session.category(), AVAudioSessionCategoryAmbient);
}

}  // namespace
