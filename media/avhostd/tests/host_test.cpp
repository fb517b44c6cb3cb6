// The host's parts in process: orientation forwarding as the audio toolbox
// drives it, the sub-servers with and without the media framework's
// library, and the stop port's callback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "media/avhostd/audio_file_connection.h"
#include "media/avhostd/host.h"
#include "media/avhostd/orientation_forwarding.h"
#include "media/avhostd/sub_servers.h"
#include "platform/audio/audio_server.h"
#include "platform/dispatch/runloop.h"
#include "platform/motion/device_orientation.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace media {
namespace {

namespace motion = platform::motion;
using namespace std::chrono_literals;

// Updates arrive on the main queue, which runs while the main run loop does
// (gtest runs the cases on the main thread).
bool spinUntil(const std::function<bool()> &condition) {
    // Each poll runs the main run loop for 5 ms before it looks at the condition. Sleeping on this
    // thread instead would stall the loop that delivers the update being waited for.
    return corvel::testing::waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(5ms);
        return condition();
    });
}

TEST(OrientationForwardingTest, StartPauseAndStopAsTheToolboxCommands) {
    corvel::testing::processTempRoot();
    setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
    ASSERT_TRUE(motion::setSimulatedDeviceOrientation(motion::CMDeviceOrientationLandscapeLeft));
    // No orientation in this test is -1, so the next check proves that "strt" writes the current
    // orientation before it returns.
    int32_t word = -1;
    orientationDetectorCallback(fourCC("strt"), &word);
    EXPECT_EQ(word, motion::CMDeviceOrientationLandscapeLeft);
    EXPECT_TRUE(orientationUpdatesOn());
    word = 99;
    orientationDetectorCallback(fourCC("strt"), &word);  // already on: nothing new
    EXPECT_EQ(word, 99);

    // Nobody passes &word here. The pointer given with "strt" was kept, and the update is written
    // through it later from the main queue, so word has to live until the target is dropped.
    ASSERT_TRUE(motion::setSimulatedDeviceOrientation(motion::CMDeviceOrientationFaceUp));
    EXPECT_TRUE(spinUntil([&] { return word == motion::CMDeviceOrientationFaceUp; }));
    word = 77;
    publishOrientation(motion::CMDeviceOrientationFaceUp);  // the same again: no write
    EXPECT_EQ(word, 77);

    // Pausing writes 0 and turns updates off but leaves the manager in place. The second pause
    // finds updates already off and writes nothing, which the 42 shows.
    orientationDetectorCallback(fourCC("paus"), &word);
    EXPECT_EQ(word, 0);
    EXPECT_FALSE(orientationUpdatesOn());
    EXPECT_TRUE(orientationManagerExists());
    word = 42;
    orientationDetectorCallback(fourCC("paus"), &word);
    EXPECT_EQ(word, 42);

    // Quitting also drops the manager and the kept pointer, so the publish that follows leaves
    // word at 42.
    orientationDetectorCallback(fourCC("quit"), &word);
    EXPECT_FALSE(orientationManagerExists());
    publishOrientation(motion::CMDeviceOrientationFaceDown);  // no target any more
    EXPECT_EQ(word, 42);

    // Through the toolbox itself, and a null target stops as well.
    platform::audio::AudioServerRegisterOrientationDetector(orientationDetectorCallback);
    // The simulated orientation is still face up: the face-down value above was published by hand
    // and did not change the simulation.
    platform::audio::AudioServerSendOrientationCommand(fourCC("strt"));
    EXPECT_EQ(platform::audio::AudioServerPublishedOrientation(), motion::CMDeviceOrientationFaceUp);
    platform::audio::AudioServerSendOrientationCommand(fourCC("strt"), false);
    EXPECT_FALSE(orientationManagerExists());
    // The detector and the simulated orientation outlive this test's locals, so they are put back
    // for whatever runs next in the process.
    platform::audio::AudioServerRegisterOrientationDetector(nullptr);
    motion::setSimulatedDeviceOrientation(motion::CMDeviceOrientationUnknown);
    publishOrientation(0);
}

TEST(SubServerTest, TheAudioToolboxStartsInTwoPhasesAndNeverRuns) {
    // Phases add up over the whole process, so the checks count from what had already run.
    const size_t before = platform::audio::AudioServerPhasesRun().size();
    AudioServer_SubServer server;
    server.start();
    EXPECT_FALSE(server.running());
    const auto phases = platform::audio::AudioServerPhasesRun();
    ASSERT_EQ(phases.size(), before + 2);
    EXPECT_EQ(phases[before], 0);
    EXPECT_EQ(phases[before + 1], 1);
}

TEST(SubServerTest, TheMediaFrameworkIsStartedFromTheRootsFrameworkFolderOrMissedQuietly) {
    auto &root = corvel::testing::processTempRoot();
    const std::string installed = root.resolve(kOrbitonLibraryPath);
    std::filesystem::remove(installed);
    {
        // With no library to load, the constructor leaves serverStarted() false, yet start() and
        // stop() still work as usual.
        Zorp_SubServer missing;
        EXPECT_FALSE(missing.serverStarted());
        missing.start();
        EXPECT_TRUE(missing.running());
        missing.stop();
    }
    // The text before the last slash is the folder: "/a/b/lib" gives "/a/b".
    ASSERT_TRUE(platform::paths::makeDirectories(installed.substr(0, installed.rfind('/'))));
    std::filesystem::copy_file(ORBITON_PATH, installed, std::filesystem::copy_options::overwrite_existing);
    {
        // The capture spans the inner block because the start message comes with the constructor
        // and the stop message with the destructor; start() is not called.
        testing::internal::CaptureStderr();
        {
            Zorp_SubServer present;
            EXPECT_TRUE(present.serverStarted());
        }
        const std::string said = testing::internal::GetCapturedStderr();
        const size_t start = said.find("Orbiton: ZorpMediaServerStart\n");
        EXPECT_NE(start, std::string::npos) << said;
        // Searching from the start message onward makes the order count too.
        EXPECT_NE(said.find("Orbiton: ZorpMediaServerStop\n", start), std::string::npos) << said;
    }
    std::filesystem::remove(installed);
}

TEST(StopPortTest, OnlyMessageFifteenStops) {
    clearStopRequest();
    // 14 and 16 are the neighbours of the one identifier that stops; 0 and the largest value cover
    // the ends of the range.
    for (uint32_t id : {0u, 14u, 16u, 0xFFFFFFFFu}) stopPortCallback(id);
    EXPECT_FALSE(stopRequested());
    stopPortCallback(kStopMessageID);
    EXPECT_TRUE(stopRequested());
    clearStopRequest();
}

}  // namespace
}  // namespace media
