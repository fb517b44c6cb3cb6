// The finished screen's sync trap: progress from the sync service, the
// plain progress view on the chip without the tour, the crown press after
// completion, attention wandering, the watchdog and the haptic fallback.

#include <gtest/gtest.h>

#include <filesystem>

#include "companion/setup/app/application.h"
#include "companion/setup/app/kw_button_event_override_controller.h"
#include "companion/setup/finish/kw_initial_sync_progress_controller.h"
#include "companion/setup/finish/kw_passcode_creation_manager.h"
#include "companion/setup/finish/kw_welko_finished_view_controller.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/medialib/system_sounds.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace companion {

// The tour's stand-in: a screen the finished screen embeds, told progress.
class KWGuidedTourViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWGuidedTourViewController, platform::ui::UIViewController)
    void setProgress(float p) { progress = p; }
    float progress = -1;
};
PLATFORM_RUNTIME_REGISTER(KWGuidedTourViewController) { c.method<&KWGuidedTourViewController::setProgress>("setProgress:"); }

namespace {

using namespace platform;
using namespace platform::ui;
using platform::runtime::Id;
using testing::FakeRegistry;
namespace sounds = platform::medialib::systemsounds;

struct Observer : KWInitialSyncProgressDelegate {
    void progressDidChange(float p) override { calls.push_back("progress " + std::to_string(int(p * 100 + 0.5f))); }
    void syncDidComplete() override { calls.push_back("complete"); }
    std::vector<std::string> calls;
};

TEST(InitialSyncProgress, PercentReachesObserversAsAFractionAndStateThreeAsCompletionOnly) {
    corvel::testing::TempRoot root;  // the controller observes the paired sync state through the relay
    auto controller = KWInitialSyncProgressController::sharedController();
    auto observer = std::make_shared<Observer>();
    controller->addObserver(observer);
    controller->progressDidChangeWithState(57, 1);
    controller->progressDidChangeWithState(100, 3);
    EXPECT_EQ(observer->calls, (std::vector<std::string>{"progress 57", "complete"}));
    EXPECT_TRUE(controller->complete());
    controller->removeObserver(observer.get());
    controller->progressDidChangeWithState(10, 1);
    EXPECT_EQ(observer->calls.size(), 2u);
    EXPECT_FALSE(controller->complete());
}

class FinishedScreenTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        sounds::resetForTesting();
        registry = std::make_shared<FakeRegistry>();
        flow = SetupController::createWithPairing(registry, nullptr, nullptr);
        flow->setSuspendHandler([this] { ++suspended; });
        KWRegisterFinishClasses();
    }
    void TearDown() override {
        screen.reset();
        flow.reset();
        sounds::resetForTesting();
        UITestCase::TearDown();
    }
    void setChip(int64_t chip) {
        Value facts = Value::dictionary();
        facts.set("ChipID", chip);
        const std::string path = devicefacts::factsFilePath();
        ASSERT_TRUE(paths::makeDirectories(std::filesystem::path(path).parent_path()));
        ASSERT_TRUE(plist::writeFileAtomically(path, facts, plist::Format::Xml));
    }
    void make() {
        screen = runtime::cast<KWWelkoFinishedViewController>(
            send<Id>(Id(KWWelkoFinishedViewController::runtimeClass()->createInstance()), runtime::selector("init")));
        ASSERT_TRUE(screen);
        screen->view();
    }
    void progress(int32_t p, uint32_t state) {
        KWInitialSyncProgressController::sharedController()->progressDidChangeWithState(p, state);
    }
    void crown() { notify::Center::defaultCenter().post(KWCrownButtonTappedEventNotification); }
    size_t played() {
        const auto all = sounds::played();
        return size_t(std::count(all.begin(), all.end(), 1488u));
    }
    bool completed() { return sink.contains("_completeAndDismissSetup"); }

    corvel::testing::TempRoot root;
    log::MemorySink sink;
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<SetupController> flow;
    std::shared_ptr<KWWelkoFinishedViewController> screen;
    int suspended = 0;
};

TEST_F(FinishedScreenTest, TheChipWithoutTheTourShowsProgressAndFinishesWithoutTheCrown) {
    setChip(KWWelkoFinishedViewController::kChipWithoutTour);
    make();
    ASSERT_TRUE(screen->progressViewController());
    EXPECT_FALSE(screen->tourViewController());
    progress(57, 1);
    ASSERT_TRUE(screen->progressViewController()->progressView());
    EXPECT_FLOAT_EQ(screen->progressViewController()->progressView()->currentProgress(), 0.57f);
    const uint64_t before = relay::RLYInitialLocalSyncCompletedCount();
    progress(100, 3);
    EXPECT_TRUE(sink.contains("Legacy sync-trap- let's exit"));
    EXPECT_EQ(played(), 1u);
    advance(1.5);  // the sound's completion
    EXPECT_TRUE(completed());
    EXPECT_EQ(relay::RLYInitialLocalSyncCompletedCount(), before + 1);
    advance(3);  // the fallback was stopped: setup completes once
    EXPECT_EQ(relay::RLYInitialLocalSyncCompletedCount(), before + 1);
}

TEST_F(FinishedScreenTest, WithTheTourOnlyACrownPressAfterCompletionFinishes) {
    setChip(0x8006);
    make();
    auto tour = runtime::cast<KWGuidedTourViewController>(screen->tourViewController());
    ASSERT_TRUE(tour);
    progress(40, 1);
    EXPECT_FLOAT_EQ(tour->progress, 0.4f);
    crown();  // before completion: does not count
    progress(100, 3);
    EXPECT_FLOAT_EQ(tour->progress, 1.f);
    EXPECT_TRUE(sink.contains("Still waiting for user to press crown..."));
    EXPECT_EQ(played(), 0u);
    crown();
    EXPECT_TRUE(sink.contains("User pressed Crown let's exit!"));
    EXPECT_EQ(played(), 1u);
    advance(1.5);
    EXPECT_TRUE(completed());
}

TEST_F(FinishedScreenTest, ThirtySecondsAwayLetsCompletionFinishAndTwoSecondsBackClearsIt) {
    setChip(0x8006);
    make();
    notify::Center::defaultCenter().post(UIApplicationDidEnterBackgroundNotification);
    advance(30);
    EXPECT_TRUE(screen->userAttentionHasWandered());
    notify::Center::defaultCenter().post(UIApplicationWillEnterForegroundNotification);
    advance(1);
    EXPECT_TRUE(screen->userAttentionHasWandered());
    advance(1.5);
    EXPECT_FALSE(screen->userAttentionHasWandered());
    progress(100, 3);
    EXPECT_EQ(played(), 0u);  // back: the crown is needed again

    notify::Center::defaultCenter().post(UIApplicationDidEnterBackgroundNotification);
    advance(30);
    EXPECT_TRUE(sink.contains("Sync Completed While User was Distracted."));
    EXPECT_EQ(played(), 1u);
}

TEST_F(FinishedScreenTest, NoProgressFor480SecondsMakesTheTransportUnreachableAndProgressRearms) {
    setChip(0x8006);
    make();
    advance(400);
    progress(10, 1);  // re-arms the watchdog
    advance(400);
    EXPECT_FALSE(sink.contains("Transport Became Unreachable!"));
    advance(90);
    EXPECT_TRUE(testing::pumpMainUntil([&] { return sink.contains("Transport Became Unreachable!"); }));
}

TEST_F(FinishedScreenTest, ASoundThatNeverEndsIsCoveredByTheThreeSecondFallback) {
    sounds::setPlaybackForTesting(std::chrono::milliseconds(1000), false);
    setChip(KWWelkoFinishedViewController::kChipWithoutTour);
    make();
    progress(100, 3);
    advance(2.5);
    EXPECT_FALSE(completed());
    advance(1);
    EXPECT_TRUE(sink.contains("hapticFallbackFired:"));
    EXPECT_TRUE(completed());
}

TEST_F(FinishedScreenTest, FinishingTheTourBeforeTheSyncWaitsForTheSync) {
    setChip(0x8006);
    make();
    screen->didCompleteTour();
    EXPECT_EQ(played(), 0u);
    EXPECT_FALSE(completed());
    EXPECT_TRUE(sink.contains("Sync Trap is on-going"));
    progress(100, 3);  // the tour counted as the crown press
    EXPECT_EQ(played(), 1u);
    advance(1.5);
    EXPECT_TRUE(completed());
}

}  // namespace
}  // namespace companion
