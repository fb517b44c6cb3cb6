#include "accessory/features/media_app_helper.h"

#include <mutex>

#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "accessory/session/shared_helpers.h"
#include "platform/notify/center.h"

namespace accessory {
namespace {

constexpr int kCategory = kAcp2LogCategoryMediaLibrary;
constexpr const char *kTag = "#media";

// Function-local, so that a test set during static initialisation stays set.
struct InstalledTest {
    std::mutex mutex;
    Acp2InstalledApplicationTest test;
};
InstalledTest &installedTest() {
    static InstalledTest *test = new InstalledTest();
    return *test;
}

int64_t intPreference(const char *key) {
    return Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, key).intValue(0);
}

std::string bundleIDOf(const platform::Value &app) {
    if (auto text = app.asString()) return *text;
    return {};
}

}  // namespace

void MediaLibraryHelper::setInstalledApplicationTest(Acp2InstalledApplicationTest test) {
    std::lock_guard lock(installedTest().mutex);
    installedTest().test = std::move(test);
}

std::shared_ptr<MediaLibraryHelper> MediaLibraryHelper::sharedInstance() {
    // Never released: it observes the workspace for the life of the process,
    // and must not stop observing after the notification broker went at exit.
    static const auto *helper = new std::shared_ptr<MediaLibraryHelper>([] {
        Acp2InstalledApplicationTest test;
        {
            std::lock_guard lock(installedTest().mutex);
            test = installedTest().test;
        }
        if (!test) test = [](const std::string &bundleID) { return isApplicationInstalled(bundleID.c_str()); };
        auto made = std::make_shared<MediaLibraryHelper>(test);
        made->startObserving();
        return made;
    }());
    return *helper;
}

MediaLibraryHelper::MediaLibraryHelper(const Acp2InstalledApplicationTest &isApplicationInstalled)
    : accessOverride_(static_cast<uint32_t>(intPreference("MediaLibraryAccessOverride"))),
      overrideRadio_(intPreference("overrideRadioEnabled")) {
    auto present = [&](const char *bundleID, uint32_t bit) {
        return (accessOverride_ & bit) != 0 || (isApplicationInstalled && isApplicationInstalled(bundleID));
    };
    showMusic_ = present(kAcp2MusicAppBundleID, 0x1);
    showPodcasts_ = present(kAcp2PodcastsAppBundleID, 0x2);
    showAudioBooks_ = present(kAcp2AudioBooksAppBundleID, 0x4);
    showMelistoU_ = present(kAcp2LecturesAppBundleID, 0x8);
    Acp2Log(kCategory, kTag, "MediaLibraryHelper init: M=%d P=%d B=%d U=%d", showMusic(), showPodcasts(),
            showAudioBooks(), showMelistoU());
}

MediaLibraryHelper::~MediaLibraryHelper() {
    if (workspaceObserver_) {
        workspaceObserver_->stopObserving();
        workspaceObserver_->setDelegate({});
    }
}

void MediaLibraryHelper::startObserving() {
    if (workspaceObserver_) return;
    workspaceObserver_ = std::make_shared<ACPWorkspaceObserver>();
    workspaceObserver_->setDelegate(weak_from_this());
    workspaceObserver_->startObserving();
}

bool MediaLibraryHelper::MelistoRadioEnabled(bool radioLibraryEnabled) {
    const bool enabled = overrideRadio_ != 0 ? overrideRadio_ == 1 : showMusic() && radioLibraryEnabled;
    MelistoRadioEnabled_ = enabled;
    return enabled;
}

uint32_t MediaLibraryHelper::getFilteredMediaTypesMask(uint32_t mask) const {
    if (showMusic())
        mask = mask == 0 ? kAcp2MediaTypeAll : mask;
    else
        mask = mask == 0 ? 0x14FE : mask & ~0x801u;
    if (!showPodcasts()) mask &= ~0x402u;
    if (!showAudioBooks()) mask &= ~0x4u;
    if (!showMelistoU()) mask &= ~0x1008u;
    return mask;
}

std::atomic<bool> *MediaLibraryHelper::flagFor(const std::string &bundleID, uint32_t *overrideBit) {
    struct Row {
        const char *bundleID;
        std::atomic<bool> *flag;
        uint32_t bit;
    };
    const Row rows[] = {{kAcp2MusicAppBundleID, &showMusic_, 0x1},
                        {kAcp2PodcastsAppBundleID, &showPodcasts_, 0x2},
                        {kAcp2AudioBooksAppBundleID, &showAudioBooks_, 0x4},
                        {kAcp2LecturesAppBundleID, &showMelistoU_, 0x8}};
    for (const Row &row : rows)
        if (bundleID == row.bundleID) {
            *overrideBit = row.bit;
            return row.flag;
        }
    return nullptr;
}

void MediaLibraryHelper::handleAppInstall(const std::string &bundleID) {
    uint32_t bit = 0;
    std::atomic<bool> *flag = flagFor(bundleID, &bit);
    const bool changed = flag && !flag->exchange(true);
    const bool musicChanged = changed && flag == &showMusic_;
    Acp2Log(kCategory, kTag,
            "MediaLibraryHelper handleAppInstall: M=%d P=%d B=%d U=%d sendMusicNotification=%d sendNotification=%d",
            showMusic(), showPodcasts(), showAudioBooks(), showMelistoU(), musicChanged, changed);
    auto &center = platform::notify::Center::defaultCenter();
    if (musicChanged) center.post(kAcp2MusicAppInstalledNotification);
    if (changed) center.post(kAcp2MLNeedFilterChangeNotification);
}

void MediaLibraryHelper::handleAppUninstall(const std::string &bundleID) {
    uint32_t bit = 0;
    std::atomic<bool> *flag = flagFor(bundleID, &bit);
    // An app kept present by the override stays.
    const bool now = (accessOverride_ & bit) != 0;
    const bool changed = flag && flag->exchange(now) != now;
    const bool musicChanged = changed && flag == &showMusic_;
    Acp2Log(kCategory, kTag,
            "MediaLibraryHelper handleAppUninstall: M=%d P=%d B=%d U=%d sendMusicNotification=%d sendNotification=%d",
            showMusic(), showPodcasts(), showAudioBooks(), showMelistoU(), musicChanged, changed);
    auto &center = platform::notify::Center::defaultCenter();
    if (musicChanged) center.post(kAcp2MusicAppUninstalledNotification);
    if (changed) center.post(kAcp2MLNeedFilterChangeNotification);
}

void MediaLibraryHelper::applicationsDidInstall(const platform::Value::Array &apps) {
    for (const auto &app : apps) handleAppInstall(bundleIDOf(app));
}

void MediaLibraryHelper::applicationsWillUninstall(const platform::Value::Array &apps) {
    for (const auto &app : apps) handleAppUninstall(bundleIDOf(app));
}

void MediaLibraryHelper::applicationsDidUninstall(const platform::Value::Array &apps) {
    for (const auto &app : apps) handleAppUninstall(bundleIDOf(app));
}

}  // namespace accessory
