/*
 * Checks which launch image the provider names for the stopwatch and timer apps, and that the
 * shell's host finds the provider by bundle ID. Each case drives real state: the style goes
 * through preferences, the timer through service commands and the stopwatch through its shared
 * model. The helper placeholder() then reduces the returned item to an image name, with "" for no
 * image. The preferences, service, model and artwork must be in place before the provider is
 * asked, because its answer depends on them at that moment.
 */
#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>

#include "apps/clock/placeholder/placeholder_provider.h"
#include "apps/clock/shared/support.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/placeholder.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/timeapps/stopwatch_model.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace apps;
using namespace platform::runtime::literals;
namespace timeapps = platform::timeapps;
using platform::Value;
using platform::shell::WUISApplicationPlaceholderContext;
using platform::shell::WUISApplicationPlaceholderHost;
using platform::shell::WUISApplicationPlaceholderItem;

namespace {

// The provider over the stopwatch and timer served in process, with
// artwork of every name in its folder.
class PlaceholderTest : public UITestCase {
  protected:
    // The service is opened and served before the shared model is reset, so a model made during
    // the case finds this service in place. The ASSERT stops the set-up early if the store can't
    // be opened.
    void SetUp() override {
        UITestCase::SetUp();
        platform::Error error;
        service_ = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        ASSERT_TRUE(service_) << error.description();
        timeapps::serveInProcessForTesting(service_);
        timeapps::TKSStopwatchModel::_resetShared();
        artwork_ = root_.path() + "/artwork";
        std::filesystem::create_directories(artwork_);
        // Four faces times three states gives twelve images, so in the stopwatch cases an empty
        // answer can't come from artwork that was never written.
        for (const char *base : {"AnalogDefault", "DigitalDefault", "GraphDefault", "HybridDefault"})
            for (const char *state : {"-running", "-paused", "-stopped"}) writeImage(std::string(base) + state);
        writeImage("TikoTimerRunningDefault");
        writeImage("TikoTimerPausedDefault");
        provider_ = platform::ui::make<TikoClockActivateViewProvider>(TikoClockActivateViewProvider::runtimeClass(),
                                                                     "init"_sel);
        provider_->_setArtworkFolder(artwork_);
    }
    // Undoes SetUp from the provider outwards: the provider and the host's sources go first, then
    // the shared model, then the service, and the base fixture last. The host and the model are
    // process-wide, so anything left in them would reach the next case.
    void TearDown() override {
        provider_.reset();
        WUISApplicationPlaceholderHost::sharedHost()->removeAllDataSources();
        timeapps::TKSStopwatchModel::_resetShared();
        timeapps::serveInProcessForTesting(nullptr);
        UITestCase::TearDown();
    }
    // The pixels are left blank, as the cases compare only image names; the file just has to be a
    // readable PNG.
    void writeImage(const std::string &name) {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 5);
        cairo_surface_write_to_png(s, (artwork_ + "/" + name + ".png").c_str());
        cairo_surface_destroy(s);
    }
    // The image name of the item given for the launch, or "" for none.
    std::string placeholder(const std::string &bundleID, bool resume = false) {
        // A missing item, missing content and a missing image all come back as "", so a case can't
        // tell from this value alone at which step the image was lacking.
        auto item = platform::runtime::cast<WUISApplicationPlaceholderItem>(provider_->placeholderItemForContext(
            WUISApplicationPlaceholderContext::contextWithBundleIDResume(bundleID, resume)));
        if (!item || !item->content() || !item->content()->image()) return "";
        return item->content()->image()->name();
    }
    // Builds the request as a dictionary and hands it straight to the service. Duration is added
    // only when above zero, so "pause" or "dismiss" goes out without one, while "start" with 60
    // carries it.
    void command(const char *operation, const char *command, double duration = 0) {
        Value::Dictionary d{{"Operation", Value(operation)}, {"Command", Value(command)}};
        if (duration > 0) d["Duration"] = Value(duration);
        Value reply = service_->handle(Value(d), {true, true});
        ASSERT_FALSE(reply.get("Error")) << reply.description();
        // The models hear of the change on the main queue.
        platform::ui::input::settle();
    }
    void storeStyle(Value v) { ASSERT_TRUE(platform::prefs::setValue(kLapTimerAppDomain, kStopwatchStyleKey, v)); }
    corvel::testing::TempRoot root_;
    std::shared_ptr<timeapps::TimeAppsService> service_;
    std::shared_ptr<TikoClockActivateViewProvider> provider_;
    std::string artwork_;
};

TEST_F(PlaceholderTest, TheStopwatchsPlaceholderFollowsTheStoredFaceAndTheState) {
    // Nothing stored, stopped.
    EXPECT_EQ(placeholder(kLapTimerAppAppBundleID), "AnalogDefault-stopped");
    // The rows run in order on one stopwatch, and each starts from the state the row before it
    // left: "stop" gives "-paused" only because "start" came first. Styles 4 and -1 lie just
    // outside the range 0 to 3 and give no name. The text "2" is not an integer, so it counts as
    // nothing stored and falls back to style 0, the analog face.
    struct Case {
        Value style;
        const char *command;
        const char *name;
    } cases[] = {
        {Value(int64_t{2}), "start", "GraphDefault-running"},
        {Value(int64_t{2}), "stop", "GraphDefault-paused"},
        {Value(int64_t{1}), "reset", "DigitalDefault-stopped"},
        {Value(int64_t{3}), "start", "HybridDefault-running"},
        {Value(int64_t{4}), "stop", ""},
        {Value(int64_t{-1}), "reset", ""},
        {Value("2"), "reset", "AnalogDefault-stopped"},
    };
    auto model = timeapps::TKSStopwatchModel::sharedStopwatchModel();
    for (const Case &c : cases) {
        storeStyle(c.style);
        std::string what = c.command;
        if (what == "start") model->start();
        else if (what == "stop") model->stop();
        else model->reset();
        EXPECT_EQ(placeholder(kLapTimerAppAppBundleID), c.name) << c.style.description() << " " << c.command;
    }
    // Missing artwork gives none.
    storeStyle(Value(int64_t{0}));
    // The last row reset the stopwatch, so with style 0 the name asked for is
    // "AnalogDefault-stopped", and exactly that file is removed.
    std::filesystem::remove(artwork_ + "/AnalogDefault-stopped.png");
    EXPECT_EQ(placeholder(kLapTimerAppAppBundleID), "");
}

TEST_F(PlaceholderTest, TheTimersPlaceholderShowsOnlyARunningOrPausedTimer) {
    EXPECT_EQ(placeholder(kTikoTimerAppBundleID), "") << "no timer";
    command("Timer", "start", 60);
    EXPECT_EQ(placeholder(kTikoTimerAppBundleID), "TikoTimerRunningDefault");
    command("Timer", "pause");
    EXPECT_EQ(placeholder(kTikoTimerAppBundleID), "TikoTimerPausedDefault");
    // The paused timer is resumed before it is made to fire, and dismissing it then ends it, which
    // brings back the answer given when there was no timer.
    command("Timer", "resume");
    command("Timer", "fire");
    command("Timer", "dismiss");
    EXPECT_EQ(placeholder(kTikoTimerAppBundleID), "") << "stopped";
}

TEST_F(PlaceholderTest, AResumeNeverHasAPlaceholder) {
    platform::log::MemorySink sink;
    // The timer is running, so a cold launch would have an image here; the empty answer therefore
    // comes from the resume flag.
    command("Timer", "start", 60);
    for (const char *app : {kTikoTimerAppBundleID, kLapTimerAppAppBundleID}) EXPECT_EQ(placeholder(app, true), "") << app;
    // One line for each of the two apps asked, and none yet from the cold-launch path. The cold
    // launch below then logs the name it chose.
    EXPECT_EQ(sink.count("Clock activate provider running logic for resume launch case"), 2u);
    EXPECT_EQ(sink.count("Clock activate provider running logic for cold launch case"), 0u);
    placeholder(kLapTimerAppAppBundleID);
    EXPECT_TRUE(sink.contains("Clock activate provider is specifying to use default PNG named AnalogDefault-stopped"));
}

TEST_F(PlaceholderTest, TheShellAsksTheSourceThatSupportsTheApp) {
    auto host = WUISApplicationPlaceholderHost::sharedHost();
    // A plain object that is not a placeholder data source is refused, while the provider is
    // accepted.
    EXPECT_FALSE(host->addDataSource(std::make_shared<platform::runtime::QFObject>()));
    ASSERT_TRUE(host->addDataSource(provider_));
    storeStyle(Value(int64_t{2}));
    timeapps::TKSStopwatchModel::sharedStopwatchModel()->start();
    auto item = host->placeholderItemForLaunch(kLapTimerAppAppBundleID, false);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->content()->image()->name(), "GraphDefault-running");
    // No registered source lists this bundle ID, so the host has nobody to ask and returns no
    // item.
    EXPECT_FALSE(host->placeholderItemForLaunch("com.ovrin.other", false));
    // The order is part of the check: the timer's ID comes first, then the stopwatch's.
    auto ids = platform::ui::objectsOf(provider_->supportedBundleIdentifiers());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(platform::runtime::cast<platform::runtime::QFString>(ids[0])->string(), kTikoTimerAppBundleID);
    EXPECT_EQ(platform::runtime::cast<platform::runtime::QFString>(ids[1])->string(), kLapTimerAppAppBundleID);
}

}  // namespace
