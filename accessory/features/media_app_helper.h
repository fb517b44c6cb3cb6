#pragma once
// Which of the device's media apps are present (music, podcasts, audio
// books, lectures), whether radio may be offered, and media-type masks
// narrowed to what the present apps can play. One object serves the
// process; the media library feature refreshes its list when it posts
// "com.ovrin.acpd.mlNeedFilterChange".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "accessory/session/nbx/workspace_observer.h"

namespace accessory {

enum : uint32_t {
    kAcp2MediaTypeMusic = 0x1,
    kAcp2MediaTypePodcast = 0x2,
    kAcp2MediaTypeAudioBook = 0x4,
    kAcp2MediaTypeAudioLecture = 0x8,
    kAcp2MediaTypeVideoPodcast = 0x400,
    kAcp2MediaTypeMusicVideo = 0x800,
    kAcp2MediaTypeVideoLecture = 0x1000,
    kAcp2MediaTypeAll = 0x1CFF,
};

inline constexpr const char *kAcp2MusicAppBundleID = "com.ovrin.Music";
inline constexpr const char *kAcp2PodcastsAppBundleID = "com.ovrin.podcasts";
inline constexpr const char *kAcp2AudioBooksAppBundleID = "com.ovrin.Leafel";
inline constexpr const char *kAcp2LecturesAppBundleID = "com.ovrin.melistou";

inline constexpr const char *kAcp2MusicAppInstalledNotification = "com.ovrin.acpd.musicAppInstalled";
inline constexpr const char *kAcp2MusicAppUninstalledNotification = "com.ovrin.acpd.musicAppUninstalled";
inline constexpr const char *kAcp2MLNeedFilterChangeNotification = "com.ovrin.acpd.mlNeedFilterChange";

// The daemon's installed-app test: true when the app of the bundle
// identifier is installed.
using Acp2InstalledApplicationTest = std::function<bool(const std::string &bundleID)>;

class MediaLibraryHelper : public ACPWorkspaceObserverDelegate,
                           public std::enable_shared_from_this<MediaLibraryHelper> {
  public:
    // The process's helper, made on first use with the installed-app test
    // set at that time.
    static std::shared_ptr<MediaLibraryHelper> sharedInstance();
    // Replaces the app registry's answer (tests); set before the first use.
    static void setInstalledApplicationTest(Acp2InstalledApplicationTest test);

    // A helper of its own (tests): reads the preferences and asks the test.
    // It follows the workspace once startObserving() is called.
    explicit MediaLibraryHelper(const Acp2InstalledApplicationTest &isApplicationInstalled);
    ~MediaLibraryHelper() override;
    void startObserving();

    bool showMusic() const { return showMusic_.load(); }
    bool showPodcasts() const { return showPodcasts_.load(); }
    bool showAudioBooks() const { return showAudioBooks_.load(); }
    bool showMelistoU() const { return showMelistoU_.load(); }
    // Recomputed on every call; radioLibraryEnabled is the platform's own answer.
    bool MelistoRadioEnabled(bool radioLibraryEnabled);
    uint32_t getFilteredMediaTypesMask(uint32_t mask) const;

    void handleAppInstall(const std::string &bundleID);
    void handleAppUninstall(const std::string &bundleID);

    void applicationsDidInstall(const platform::Value::Array &apps) override;
    void applicationsWillUninstall(const platform::Value::Array &apps) override;
    void applicationsDidUninstall(const platform::Value::Array &apps) override;

  private:
    std::atomic<bool> *flagFor(const std::string &bundleID, uint32_t *overrideBit);

    uint32_t accessOverride_ = 0;
    int64_t overrideRadio_ = 0;
    std::atomic<bool> showMusic_{false}, showPodcasts_{false}, showAudioBooks_{false}, showMelistoU_{false};
    std::atomic<bool> MelistoRadioEnabled_{false};
    std::shared_ptr<ACPWorkspaceObserver> workspaceObserver_;
};

}  // namespace accessory
