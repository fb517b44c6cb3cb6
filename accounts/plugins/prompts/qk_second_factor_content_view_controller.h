#pragma once
// The approving side of a two-factor sign-in: the code display and the
// sign-in location prompts, both remote alerts' content.

#include <memory>
#include <string>
#include <vector>

#include "accounts/plugins/prompts/qk_basic_login_content_view_controller.h"
#include "accounts/plugins/prompts/qk_code_generation_view.h"
#include "platform/authkit/prompt_context.h"
#include "platform/maps/snapshotter.h"
#include "platform/shell/remote_alert.h"

namespace accounts {

// The header's controller class: looked up by name in the kit's UI
// library once per process, the linked one when the library lacks it.
platform::runtime::Class *loginHeaderControllerClass();
// A new header controller of that class; a class that makes no controller
// of the header's kind falls back to the linked one.
std::shared_ptr<QKBasicLoginContentViewController> makeLoginHeaderController();

class QKSecondFactorContentViewController : public platform::shell::WHLSRemoteAlertContentViewController {
  public:
    PLATFORM_RUNTIME_CLASS(QKSecondFactorContentViewController, platform::shell::WHLSRemoteAlertContentViewController)
    static void initialize();

    void loadView();
    void _configureTitleHeaderView();
    void _configureCodeGenView();

    std::shared_ptr<QKCodeGenerationView> codeGeneratorView() const { return codeView_; }
    std::shared_ptr<QKBasicLoginContentViewController> titleHeaderViewController() const { return header_; }
    std::shared_ptr<platform::authkit::AKSecondFactorPromptContext> authenticationContext() const { return context_; }

  private:
    std::shared_ptr<QKCodeGenerationView> codeView_;
    std::shared_ptr<QKBasicLoginContentViewController> header_;
    std::shared_ptr<platform::authkit::AKSecondFactorPromptContext> context_;
};

class QKLocationSignInContentViewController : public platform::shell::WHLSRemoteAlertContentViewController {
  public:
    PLATFORM_RUNTIME_CLASS(QKLocationSignInContentViewController, platform::shell::WHLSRemoteAlertContentViewController)
    static void initialize();

    void loadView();
    void viewDidDisappear(bool animated);
    bool _hasLocationInformation() const;
    // (latitude, longitude); a missing number counts as 0.
    std::pair<double, double> _deviceLocation() const;
    void _configureTitleHeaderView();
    void _configureMapView();
    void _snapshotMapLocation();

    std::shared_ptr<pui::UIImageView> mapView() const { return mapView_; }
    std::shared_ptr<pui::UIActivityIndicatorView> spinnerView() const { return spinner_; }
    std::shared_ptr<platform::maps::MapSnapshotter> mapSnapshotter() const { return snapshotter_; }
    std::shared_ptr<QKBasicLoginContentViewController> titleHeaderViewController() const { return header_; }
    std::shared_ptr<platform::authkit::AKSecondFactorPromptContext> authenticationContext() const { return context_; }

  private:
    std::shared_ptr<pui::UIImageView> mapView_;
    std::shared_ptr<pui::UIActivityIndicatorView> spinner_;
    std::shared_ptr<platform::maps::MapSnapshotter> snapshotter_;
    std::shared_ptr<QKBasicLoginContentViewController> header_;
    std::shared_ptr<platform::authkit::AKSecondFactorPromptContext> context_;
};

inline constexpr double kMapPictureHeight = 120;
inline constexpr double kMapRegionSpan = 0.4;

}  // namespace accounts
