/*
 * Exercises the clock apps' shared helpers: log handles, time text, the style preference,
 * localized images and the compact-device check. The image cases run on a fixture that points the
 * main bundle at a temporary folder, sets the locale through LC_ALL and keeps a sentinel alive.
 * Since the loaders and the image map live as long as the process, a case has to post a locale
 * change after altering the locale or the zone, or they would keep working with the earlier one.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "apps/clock/shared/localized_images.h"
#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

using namespace apps;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

TEST(TTALoggingTest, CategoriesHaveTheirHandles) {
    EXPECT_EQ(TTALogForCategory(8).category(), "Tool");
    EXPECT_EQ(TTALogForCategory(4).category(), "LapTimerApp");
    EXPECT_EQ(TTALogForCategory(4).subsystem(), "com.ovrin.tikotimeapps");
    // Comparing addresses shows that a second call returns the same handle and doesn't make
    // another.
    EXPECT_EQ(&TTALogForCategory(3), &TTALogForCategory(3));
}

TEST(TTALoggingDeathTest, ACategoryOutOfRangeStopsTheProcess) {
    // Nine categories are numbered 0 to 8, so 9 is the first value out of range.
    EXPECT_DEATH(TTALogForCategory(9), "category < TTALoggingCategoryCount");
}

TEST(TSWFormatStopwatchTimeTest, HoursShowFromTheFirstHour) {
    EXPECT_EQ(TSWFormatStopwatchTime(3599.99), "59:59.99");
    EXPECT_EQ(TSWFormatStopwatchTime(3600), "1:00:00.00");
    EXPECT_EQ(TSWFormatStopwatchTime(9.5), "0:09.50");
}

TEST(StopwatchStylePrefTest, AnAbsentKeyIsStyleZero) {
    corvel::testing::TempRoot root;
    // Starts as true so that the check below proves the call wrote false and didn't just leave the
    // variable alone.
    bool exists = true;
    EXPECT_EQ(StopwatchStylePref(&exists), 0);
    EXPECT_FALSE(exists);
    ASSERT_TRUE(SetStopwatchStylePref(StopwatchFaceStyleDigital));
    EXPECT_EQ(StopwatchStylePref(&exists), 1);
    EXPECT_TRUE(exists);
}

class LocalizedImagesTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        folder_ = root_.path() + "/bundle";
        std::filesystem::create_directories(folder_);
        setMainBundlePath(folder_);
        // An unset LC_ALL is remembered as "", which TearDown turns back into an unset variable.
        saved_ = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
        setenv("LC_ALL", "en_US.UTF-8", 1);
        // The map is shared by the whole process, so it is emptied in case an earlier test left
        // images in it.
        TTALocalizedImageMap::_handleClearCachedLocalizedAssets(nullptr);
        sentinel_ = make<TTALocaleSentinel>(TTALocaleSentinel::runtimeClass(), "init"_sel);
        changeLocale();  // the shared loaders take up this case's locale and zone
    }
    void TearDown() override {
        if (saved_.empty()) unsetenv("LC_ALL");
        else setenv("LC_ALL", saved_.c_str(), 1);
        // The sentinel goes before the bundle path is put back, so from here on a locale notice no
        // longer sets off a clear and rebuild.
        sentinel_.reset();
        setMainBundlePath("");
        UITestCase::TearDown();
    }
    void png(const std::string &name) {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
        ASSERT_EQ(cairo_surface_write_to_png(s, (folder_ + "/" + name + ".png").c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(s);
    }
    // Posts the system's notice by hand, since changing LC_ALL announces nothing by itself. The
    // sentinel answers it, and the loaders then read the locale and the zone anew.
    static void changeLocale() {
        QFNotificationCenter::defaultCenter()->postNotificationNameObject(QFCurrentLocaleDidChangeNotification, nullptr);
    }
    corvel::testing::TempRoot root_;
    std::string folder_, saved_;
    std::shared_ptr<TTALocaleSentinel> sentinel_;
};

TEST_F(LocalizedImagesTest, TheSuffixedImageComesFirstThenTheBaseName) {
    png("Hybrid_dial_minutes-30");
    png("Hybrid_dial_minutes");
    png("Plain");
    auto image = TTALocalizedAssetUtilities::imageWithBaseNameSuffixNumeral("Hybrid_dial_minutes", 30);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->name(), "Hybrid_dial_minutes-30");
    // Cached under the base name while held.
    EXPECT_EQ(TTALocalizedImageMap::imageForKey("Hybrid_dial_minutes"), image);
    // The test still holds the image, so the weak entry is alive and the second request returns
    // the very same object.
    EXPECT_EQ(TTALocalizedAssetUtilities::imageWithBaseNameSuffixNumeral("Hybrid_dial_minutes", 30), image);
    // The base loader's suffix is empty: "Plain-", then "Plain".
    auto base = make<TTABaseLocalizedImageLoader>(TTABaseLocalizedImageLoader::runtimeClass(), "init"_sel);
    auto plain = base->loadImageWithBaseName("Plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->name(), "Plain");
    EXPECT_FALSE(base->loadImageWithBaseName("Missing"));
    // Let go of, the image leaves the cache.
    image.reset();
    plain.reset();
    EXPECT_FALSE(TTALocalizedImageMap::imageForKey("Plain"));
}

TEST_F(LocalizedImagesTest, ALocaleChangeClearsTheCacheThenRebuilds) {
    png("Hybrid_dial_minutes-30");
    // The two escapes are the Arabic-Indic digits three and zero, the way 30 is written in the
    // ar_EG locale set below.
    png("Hybrid_dial_minutes-\u0663\u0660");
    auto latin = TTALocalizedAssetUtilities::imageWithBaseNameSuffixNumeral("Hybrid_dial_minutes", 30);
    ASSERT_TRUE(latin);
    std::vector<std::string> order;
    // With no name given the observer hears every notice, so the callback keeps only the two of
    // interest and records their order.
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::nullopt, nullptr, nullptr, [&](const platform::notify::Notification &n) {
            if (n.name == TTAClearCachedLocalizedAssets || n.name == TTARebuildLocalizedUI) {
                order.push_back(n.name);
                if (n.name == TTARebuildLocalizedUI) {
                    // The test still holds the Latin image at this point, so a count of zero shows
                    // that the map was cleared and not that its entry had expired.
                    EXPECT_EQ(TTALocalizedImageMap::_count(), 0u);
                }
            }
        });
    setenv("LC_ALL", "ar_EG.UTF-8", 1);
    changeLocale();
    platform::notify::Center::defaultCenter().removeObserver(token);
    EXPECT_EQ(order, (std::vector<std::string>{TTAClearCachedLocalizedAssets, TTARebuildLocalizedUI}));
    // The same base name and number as before now lead to the other file, because both the cache
    // and the loader's locale were renewed.
    auto arabic = TTALocalizedAssetUtilities::imageWithBaseNameSuffixNumeral("Hybrid_dial_minutes", 30);
    ASSERT_TRUE(arabic);
    EXPECT_EQ(arabic->name(), "Hybrid_dial_minutes-\u0663\u0660");
}

TEST_F(LocalizedImagesTest, AHalfHourZoneShowsItsMinutesInTheSuffix) {
    // India is five and a half hours ahead of GMT, so a reference date on a full GMT hour reads
    // half past there, and its minutes and seconds are "30:00". The locale notice on the next line
    // is what makes the loader read the new zone.
    ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Kolkata"), 0);
    changeLocale();
    png("Pressel_stopwatch_digital-30:00");
    // This one exists only without a suffix, so it shows the fallback to the base name.
    png("Pressel_stopwatch_hybrid");
    auto digital = LapTimerAppLocalizedAssetUtilities::minutesAndSecondsImageWithBaseName("Pressel_stopwatch_digital");
    ASSERT_TRUE(digital);
    EXPECT_EQ(digital->name(), "Pressel_stopwatch_digital-30:00");
    auto hybrid = LapTimerAppLocalizedAssetUtilities::minutesAndSecondsImageWithBaseName("Pressel_stopwatch_hybrid");
    ASSERT_TRUE(hybrid);
    EXPECT_EQ(hybrid->name(), "Pressel_stopwatch_hybrid");
}

TEST_F(LocalizedImagesTest, TheCompactCheckFollowsTheDeviceVariant) {
    // An earlier test may already have asked, and the kept answer would hide the variant set here.
    KUICResetDeviceIsCompactForTesting();
    setDeviceVariant(0);
    EXPECT_TRUE(KUICDeviceIsCompact());
    setDeviceVariant(1);
    EXPECT_TRUE(KUICDeviceIsCompact());  // asked once per process
    KUICResetDeviceIsCompactForTesting();
    EXPECT_FALSE(KUICDeviceIsCompact());
}

}  // namespace
