/*
 * Checks playback under a test clock, the readers of movie files and AMR recordings, and the audio
 * session. The fixture installs the clock before the test body, writes movies into a temporary
 * directory and joins them into a composition; run then turns the main run loop for a given span,
 * so positions, ticks and notifications can be compared with worked-out times. Damaged input is
 * followed from the decoder up to the status of item and player. The audio session is one object
 * for the whole process, so its tests set the category they rely on.
 */
#include "platform/medialib/player/av_player.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/dispatch/clock.h"
#include "platform/medialib/player/amr_recording.h"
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
    // Installed before the test body, so that no player is created under another clock, and held
    // by the fixture until the test is over.
    void SetUp() override { clock = dispatch::TestClock::install(); }
    // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
    // returns one; a failed write still yields the path.
    std::string movie(const std::string &name, const MovieFile &m) {
        std::string path = root.path() + "/" + name + ".mov";
        EXPECT_TRUE(corvel::testing::writeTestMovie(path, m));
        return path;
    }
    // Lays the movies end to end on one video track, the cursor being the sum of the durations so
    // far: lengths of 1, 2 and 2 seconds start at 0, 1 and 3 and end at 5.
    std::shared_ptr<AVPlayer> playerOf(const std::vector<std::string> &paths) {
        auto composition = AVMutableComposition::composition();
        auto track = composition->addMutableTrackWithMediaType(AVMediaTypeVideo);
        double cursor = 0;
        for (auto &p : paths) {
            auto asset = AVAsset::assetWithURL(p);
            Error error;
            // Each path must be a readable movie with a video track, since front() on an empty
            // list is undefined.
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
    // Each change is made to a fresh copy of the good bytes, so one case cannot hide or cause the
    // failure of another. True means that decoding refused.
    auto broken = [&](auto change) {
        Bytes b = good;
        change(b);
        return !MovieFileDecode(b.data(), b.size()).has_value();
    };
    EXPECT_TRUE(broken([](Bytes &b) { b[0] = 'X'; }));
    // The length must match exactly: one byte too few is refused, and so is one too many in the
    // next case.
    EXPECT_TRUE(broken([](Bytes &b) { b.resize(b.size() - 1); }));
    EXPECT_TRUE(broken([](Bytes &b) { b.push_back(0); }));
    EXPECT_TRUE(broken([](Bytes &b) { b[20] = 0xFF; }));  // frame count far beyond the bytes
    EXPECT_TRUE(broken([](Bytes &b) { b.resize(24); }));
    // A frame must begin before the movie ends; a time equal to the duration is already too late.
    MovieFile late = m;
    late.frames[1].time = late.duration;
    Bytes l = MovieFileEncode(late);
    EXPECT_FALSE(MovieFileDecode(l.data(), l.size()));
    // Frame times have to rise, and a second frame put at 0 does not come after the first.
    MovieFile backwards = m;
    backwards.frames[1].time = 0;
    Bytes bw = MovieFileEncode(backwards);
    EXPECT_FALSE(MovieFileDecode(bw.data(), bw.size()));
    // A null pointer is refused even though the length claims ten bytes.
    EXPECT_FALSE(MovieFileDecode(nullptr, 10));
}

TEST_F(PlayerTest, ACompositionPlaysOnTheClockWithObserversSeeksAndEnd) {
    auto intro = movie("intro", corvel::testing::testMovie(1, 10, 8, 8, 0));
    auto loop = movie("loop", corvel::testing::testMovie(2, 10, 8, 8, 20));
    // The same file is used twice, and each use is inserted as a span of its own: 1 + 2 + 2 gives
    // the 5 seconds checked below.
    auto player = playerOf({intro, loop, loop});
    ASSERT_EQ(player->status(), AVPlayerStatusReadyToPlay);
    EXPECT_NEAR(player->currentItem()->duration().seconds(), 5, 1e-6);

    auto layer = std::static_pointer_cast<AVPlayerLayer>(AVPlayerLayer::runtimeClass()->createInstance());
    layer->setPlayer(player);
    // The layer has an image as soon as it gets its player, before play is called.
    ASSERT_TRUE(runtime::cast<ui::UIImage>(layer->contents()));

    // One tick each 0.05 seconds makes 20 in the second that is run; the tolerance of 2 leaves
    // room at both ends.
    int ticks = 0;
    auto token = player->addPeriodicTimeObserverForIntervalQueueUsingBlock(CMTime::withSeconds(0.05), [&](CMTime) { ++ticks; });
    int ended = 0;
    auto end = notify::Center::defaultCenter().addObserver(std::string(AVPlayerItemDidPlayToEndTimeNotification), nullptr,
                                                           nullptr, [&](const notify::Notification &) { ++ended; });
    player->play();
    // Kept to compare by pointer after a second of playing: a different image object shows that
    // the layer moved on to another frame.
    auto first = layer->contents();
    run(1000ms);
    EXPECT_NEAR(player->currentTime().seconds(), 1.0, 0.02);
    EXPECT_NEAR(ticks, 20, 2);
    EXPECT_NE(layer->contents(), first);

    // The second seek is made before the run loop turns, so it supersedes the first, whose handler
    // gets false; only the last one finishes with true.
    std::vector<bool> seeks;
    player->seekToTimeCompletionHandler(CMTime::withSeconds(0.5), [&](bool f) { seeks.push_back(f); });
    player->seekToTimeCompletionHandler(CMTime::withSeconds(4.5), [&](bool f) { seeks.push_back(f); });
    run(100ms);
    EXPECT_EQ(seeks, (std::vector<bool>{false, true}));
    // From 4.5 seconds, the 1.1 seconds run in all would reach 5.6, past the end. The player stops
    // at 5 with rate 0 and reports the end once.
    run(1000ms);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(player->rate(), 0);
    EXPECT_NEAR(player->currentTime().seconds(), 5, 1e-6);
    player->removeTimeObserver(token);
    // The center outlives this test and the block refers to a local counter, so the observer has
    // to be removed before returning.
    notify::Center::defaultCenter().removeObserver(end);
}

TEST_F(PlayerTest, UnreadableMoviesAndFramesFail) {
    // The stream is written in a block of its own, which closes the file before the asset reads
    // it.
    std::string junk = root.path() + "/junk.mov";
    { std::ofstream(junk) << "not a movie"; }
    auto asset = AVAsset::assetWithURL(junk);
    EXPECT_FALSE(asset->isPlayable());
    EXPECT_TRUE(asset->tracksWithMediaType(AVMediaTypeVideo).empty());
    auto composition = AVMutableComposition::composition();
    auto track = composition->addMutableTrackWithMediaType(AVMediaTypeVideo);
    Error error;
    // A missing source track makes the insertion return false and fill in the error. The
    // composition stays empty, and an item made from it has failed from the start.
    EXPECT_FALSE(track->insertTimeRangeOfTrackAtTimeError({CMTime::withSeconds(0), CMTime::withSeconds(1)}, nullptr,
                                                          CMTime::withSeconds(0), &error));
    EXPECT_EQ(error.domain(), AVErrorDomain);
    EXPECT_EQ(AVPlayerItem::playerItemWithAsset(composition)->status(), AVPlayerStatusFailed);

    // Only the picture data of the second frame is bad. The movie file itself still decodes, so
    // the player is built normally and the failure comes during playback.
    MovieFile m = corvel::testing::testMovie(1, 2, 8, 8);
    m.frames[1].png = Bytes{1, 2, 3};  // not a PNG
    auto player = playerOf({movie("bad", m)});
    std::vector<AVPlayerStatus> seen;
    player->addStatusObserver([&](AVPlayerStatus s) { seen.push_back(s); });
    player->play();
    // Long enough to reach the second frame, yet short of the movie's one-second end.
    run(800ms);
    EXPECT_EQ(player->status(), AVPlayerStatusFailed);
    EXPECT_EQ(player->currentItem()->status(), AVPlayerStatusFailed);
    // The failure is reported exactly once, with no other status before it.
    EXPECT_EQ(seen, std::vector<AVPlayerStatus>{AVPlayerStatusFailed});
}

TEST(AudioSession, KeepsTheProcessCategory) {
    auto &session = AVAudioSession::sharedInstance();
    EXPECT_TRUE(session.setCategory(AVAudioSessionCategoryAmbient));
    EXPECT_EQ(session.category(), AVAudioSessionCategoryAmbient);
    // An unknown category is refused and leaves the earlier one in force.
    EXPECT_FALSE(session.setCategory("loud"));
    EXPECT_EQ(session.category(), AVAudioSessionCategoryAmbient);
}

// A recording of frames of the types given (their speech bytes zero).
Bytes recording(const std::vector<int> &types) {
    // How many bytes follow the header of a frame, looked up by its type. There is no range check,
    // so callers must pass types from 0 to 15.
    static const int kBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
    Bytes out{'#', '!', 'A', 'M', 'R', '\n'};
    for (int type : types) {
        // The type sits above the three lowest bits and 0x04 marks a good frame: type 7 gives
        // 0x3C, followed by 31 bytes.
        out.push_back(uint8_t(type << 3 | 0x04));
        out.insert(out.end(), size_t(kBytes[type]), 0);
    }
    return out;
}

TEST(AMRRecording, MeasuresWholeRecordingsAndRefusesDamagedOnes) {
    // Fifty frames of 20 ms make one second. The comfort noise and no-data frames put in below
    // still take up their full 20 ms.
    std::vector<int> second(50, 7);
    second[10] = 8;   // comfort noise
    second[11] = 15;  // no data
    EXPECT_NEAR(*AMRRecordingDuration(recording(second)), 1.0, 1e-9);
    // Seven frames of seven different sizes last 7 × 20 ms, so the length comes from the number of
    // frames, not of bytes.
    EXPECT_NEAR(*AMRRecordingDuration(recording({0, 1, 2, 3, 4, 5, 6})), 0.14, 1e-9);

    Bytes truncated = recording({7, 7});
    truncated.pop_back();
    Bytes padding = recording({7});
    // Index 6 is the first frame header, right after the six bytes of the magic; its top bit is
    // padding and must be zero.
    padding[6] |= 0x80;
    struct Case {
        const char *name;
        Bytes bytes;
    };
    // A single bad frame refuses the whole recording, even between two good ones, and a recording
    // with no frames is refused rather than given a length of 0.
    for (const Case &c : {Case{"no magic", Bytes(40, 0)}, Case{"no frames", recording({})},
                          Case{"reserved type", recording({7, 9, 7})}, Case{"truncated", truncated},
                          Case{"padding bit", padding}})
        EXPECT_FALSE(AMRRecordingDuration(c.bytes)) << c.name;
}

TEST_F(PlayerTest, ARecordingPlaysSilentlyOnTheClockAndADamagedOneFailsItsItem) {
    const std::string good = root.path() + "/17.amr", bad = root.path() + "/18.amr";
    Bytes bytes = recording(std::vector<int>(100, 7));  // 2 s
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // any asset opens it.
    std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // Cuts three bytes off the last frame only; the 99 whole frames before it do not make the
    // recording playable.
    bytes.resize(bytes.size() - 3);
    std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));

    auto asset = AVAsset::assetWithURL(good);
    ASSERT_TRUE(asset->isAudio());
    auto item = AVPlayerItem::playerItemWithAsset(AVMutableComposition::compositionWithAsset(asset));
    EXPECT_EQ(item->status(), AVPlayerStatusReadyToPlay);
    EXPECT_NEAR(item->duration().seconds(), 2.0, 1e-6);
    auto player = AVPlayer::playerWithPlayerItem(item);
    int ended = 0;
    auto end = notify::Center::defaultCenter().addObserver(std::string(AVPlayerItemDidPlayToEndTimeNotification), nullptr,
                                                           nullptr, [&](const notify::Notification &) { ++ended; });
    player->play();
    run(1000ms);
    EXPECT_NEAR(player->currentTime().seconds(), 1.0, 0.02);
    // Brings the total to 2.5 seconds, past the 2-second end, which must be reported once.
    run(1500ms);
    EXPECT_EQ(ended, 1);
    notify::Center::defaultCenter().removeObserver(end);

    auto damaged = AVAsset::assetWithURL(bad);
    EXPECT_FALSE(damaged->isPlayable());
    // Building an item from a damaged asset still returns an item; the failure is found in its
    // status.
    EXPECT_EQ(AVPlayerItem::playerItemWithAsset(AVMutableComposition::compositionWithAsset(damaged))->status(),
              AVPlayerStatusFailed);
    EXPECT_FALSE(AVAsset::assetWithURL(root.path() + "/none.amr")->isPlayable());
}

TEST(AudioSession, ActivatesAndIsToldOfAMediaServicesReset) {
    auto &session = AVAudioSession::sharedInstance();
    EXPECT_TRUE(session.setCategory(AVAudioSessionCategoryVoicemail));
    EXPECT_TRUE(session.setActiveWithOptions(true, 0));
    EXPECT_TRUE(session.isActive());
    int resets = 0;
    auto token = notify::Center::defaultCenter().addObserver(std::string(AVAudioSessionMediaServicesWereResetNotification),
                                                             nullptr, nullptr,
                                                             [&](const notify::Notification &) { ++resets; });
    // The notification arrives before this call returns, so the count is checked without turning
    // the run loop. The reset also leaves the session inactive.
    AVAudioSession::resetMediaServices();
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(session.isActive());
    // The session is already inactive after the reset, yet deactivating it succeeds and its
    // options are recorded.
    EXPECT_TRUE(session.setActiveWithOptions(false, AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation));
    EXPECT_EQ(session.lastDeactivationOptions(), AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation);
    notify::Center::defaultCenter().removeObserver(token);
}

}  // namespace
