#pragma once
// TvControllerApp: the wrist's remote for media players on the local
// network. The remote UI framework finds the players and drives them; the
// app builds the window and the navigation stack around its screens, shows
// the store's demo list on a store demo device, and carries the hooks
// through which performance tests drive discovery, scrolling and
// reconnecting (trmt_application_ppt.cpp).

#include <functional>
#include <memory>
#include <string>

#include "platform/remoteui/remote_ui.h"
#include "platform/ui/ui.h"

namespace media {

using platform::runtime::Id;

// The store demo's list of devices; its presence (with a demo program set)
// makes the app a demo.
inline constexpr const char *kTRMTDemoPlistPath = "/var/mobile/Library/RetailDemo/Remote/TvControllerApp-Demo.plist";
// Where "TestReconnectAndControl" leaves its start time, the formatted
// time appended.
inline constexpr const char *kTRMTPerformanceTestFilePrefix = "/tmp/TvControllerAppPPT-";
inline constexpr const char *kTRMTPerformanceTestDateFormat = "MMMdd H:mm:ss.SSS";

// Writes the formatted start time to the file named by it, plainly (not
// atomically, as the harness reads it) and never through a link; false
// when it could not.
bool TRMTWritePerformanceTestStartTime(const std::string &formatted);

class TRMTApplication : public platform::ui::KUICApplication {
  public:
    PLATFORM_RUNTIME_CLASS(TRMTApplication, platform::ui::KUICApplication)

    std::shared_ptr<platform::ui::UIWindow> window() const { return window_; }
    void setWindow(const std::shared_ptr<platform::ui::UIWindow> &w) { window_ = w; }
    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);

    bool _isDemoMode() const;
    Id _navigationController() const;
    Id _discoveryViewController() const;
    Id _controlViewController() const;

    // Performance tests (PPT). runTest:options: answers true for every name
    // while the platform's test harness runs (CORVEL_UI_TEST_HOOKS), and
    // false, starting nothing, otherwise.
    bool runTestOptions(const std::string &name, const Id &options);
    void _waitForConnectionWithCompletion(const std::function<void()> &completion);
    void _performBlockAfterDiscoveringFirstDevice(const std::function<void()> &block);
    bool _hasDiscoveredAtLeastOneDevice() const;
    void _connectToFirstDeviceWithCompletion(const std::function<void()> &completion);
    void _sendControlCommand();

  private:
    void runScrollTest(const std::string &name, const Id &options);
    void runReconnectAndControl(const std::string &name);
    std::shared_ptr<platform::ui::UIWindow> window_;
};

}  // namespace media
