#pragma once
// The photos app's delegate: the root screen follows the synced photo count
// (the placeholder while there are none, else the album with the status bar
// hidden), the sync indicator follows the sync, snapshots for the app
// switcher wait for the album's pending updates, and the platform's
// performance tests reach the album while its test harness runs.

#include <functional>
#include <memory>
#include <string>

#include "media/AlbumViewerApp/empty_view_controller.h"
#include "platform/log/log.h"
#include "platform/photos/poster_view_controller.h"
#include "platform/ui/ui.h"

namespace media {

using platform::ui::Id;

// The photos app's log.
platform::log::Handle &tikophotos_log_app();

// Makes the app's classes known to the runtime and gives scroll views the
// zoom test.
void registerAlbumViewerClasses();

class TPTOAppDelegate : public platform::ui::UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOAppDelegate, platform::ui::UIResponder)
    Id init() { return shared_from_this(); }
    ~TPTOAppDelegate() override;

    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    void applicationWillEnterForeground(const Id &application);
    bool applicationRunTestOptions(const Id &application, const std::string &name, const Id &options);
    void prepareForSnapshotWithReasonUserInfoCompletion(int64_t reason, const Id &userInfo,
                                                        const std::function<void()> &completion);

    void _updateZoomOffsetWithLocket(const Id &locket);
    void locketChanged(const Id &notification);
    void syncChanged(const Id &notification);

    std::shared_ptr<platform::ui::UIWindow> window() const { return window_; }
    std::shared_ptr<TPTOEmptyViewController> emptyVC();
    std::shared_ptr<platform::photos::TPTOPosterViewController> zoomVC();
    // Null until something made it.
    std::shared_ptr<platform::photos::TPTOPosterViewController> _existingZoomVC() const { return zoomVC_; }
    // As the last sync status notification said.
    bool _syncInProgress() const { return syncInProgress_; }

  private:
    std::shared_ptr<platform::ui::UIWindow> window_;
    std::shared_ptr<TPTOEmptyViewController> emptyVC_;
    std::shared_ptr<platform::photos::TPTOPosterViewController> zoomVC_;
    bool syncInProgress_ = false;
};

}  // namespace media
