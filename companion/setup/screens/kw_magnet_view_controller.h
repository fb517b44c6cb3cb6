#pragma once
// The pairing screen: the pairing movie plays behind it while it waits for
// the phone. It follows the registry's and the advertising controller's
// pairing events, plays the locked-on sequence once, and offers the two
// alternate paths presented over the movie: the PIN path (the information
// button, or by itself when the registry asks for a passcode) and the
// manual path (only through the automation button of internal installs).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/setup/pairing/kw_out_of_band_key_manager.h"
#include "companion/setup/screens/kw_alternate_path_view_controller.h"
#include "companion/setup/views/shared_views.h"
#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"

namespace companion {

inline constexpr const char *KWMagicCodePairingDidShowUHP = "KWMagicCodePairingDidShowUHP";
inline constexpr const char *KWMagicCodePairingDidHideUHP = "KWMagicCodePairingDidHideUHP";

// Uppercase hexadecimal, two digits a byte, in byte order.
std::string HexStringFromOOBData(const platform::Bytes &data);

// The screens that take the registry's passcode requests: each request's
// user info reaches gotPin on the main queue. The token is the observer's.
platform::notify::Center::Token KWObservePasscodeRequests(std::function<void(const platform::Value &userInfo)> gotPin);

class KWPinFlowView;
class SetupController;
class KWAdvertisingController;
class KWPairingRegistry;
class KWMagnetManualFlowView;
class KWPinPathViewController;
class KWManualPathViewController;

class KWMagnetViewController : public KWCenteredTextViewController,
                               public KWAlternatePathViewControllerDelegate,
                               public KWOOBKeyObserver {
  public:
    PLATFORM_RUNTIME_CLASS(KWMagnetViewController, KWCenteredTextViewController)
    Id init();
    ~KWMagnetViewController() override;

    bool controllerAllowsNavigatingBack() const { return false; }
    std::string titleString() { return {}; }
    std::string buttonTitle();
    void buttonPressed(const Id &sender);
    void showHelp(const Id &sender);
    void enterPinFlow();
    void hideAlternatePath() override;
    std::string setupIdentifier() override;
    bool isInUHPFlow() const { return manualPathController_ || pinPathController_; }
    void showLockOn();
    void showLockOnIfMagicPair();
    void _showLockOn();
    void paneDone() {}
    void oobKeyDidChange(const platform::Bytes &key) override;
    void checkIfShouldNotifyAutomationReadyToPair();
    void toggleMagicCodeType(const Id &sender);

    void viewDidLoad();
    void viewWillAppear(bool animated);
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    void updateLayout();
    void dismissViewControllerAnimatedCompletion(bool animated, const std::function<void()> &completion);

    void gotPinAndDevice(const platform::Value &userInfo);
    void incomingPairingRequest(const platform::Value &userInfo);
    void beginSetupTransactionIfAwaited();
    void generatedName();
    void tikoRegistryStatusChanged();

    // A PIN and a device that came before the PIN path could show.
    static void setPopIntoUHPWithPinAndDevice(std::optional<int32_t> pin, std::shared_ptr<platform::pairing::TRDevice> device);
    static bool hasPendingPinAndDevice();

    static std::string documentationDescription() {
        return "The movie plays on this screen, so there aren't any buttons to press (don't worry about (i) right now)";
    }
    static std::string radixComponent() { return "THIS IS THE RADIX COMPONENT"; }

    Id securePairingButton() const { return securePairingButton_; }
    std::shared_ptr<KWPinPathViewController> pinPathController() const { return pinPathController_; }
    std::shared_ptr<KWManualPathViewController> manualPathController() const { return manualPathController_; }
    bool alreadyShowedLockOn() const { return alreadyShowedLockOn_; }
    std::shared_ptr<platform::ui::UITapGestureRecognizer> magicCodeToggle() const { return magicCodeToggle_; }

  private:
    std::shared_ptr<SetupController> setupFlow() const;
    std::shared_ptr<KWAdvertisingController> pairingAdvertising() const;
    std::shared_ptr<KWPairingRegistry> pairingRegistry() const;
    void updateSecurePairingButton(const char *why);
    void observe(const char *name, std::function<void(KWMagnetViewController &, const platform::Value &)> handler,
                 bool onMain);

    std::shared_ptr<platform::ui::UIButton> securePairingButton_;
    std::shared_ptr<KWManualPathViewController> manualPathController_;
    std::shared_ptr<KWPinPathViewController> pinPathController_;
    std::shared_ptr<platform::ui::UITapGestureRecognizer> magicCodeToggle_;
    bool alreadyShowedLockOn_ = false;
    bool setupTransactionAwaitsPairing_ = false;  // a pairing request came, its pairing has not
    std::vector<platform::notify::Center::Token> tokens_;
    platform::notify::Center::Token passcodeToken_ = 0;
    std::shared_ptr<KWOutOfBandKeyManager> keys_;
};

// The PIN path: the device's name, then the pairing's 6-digit PIN, which it
// confirms to the registry by itself.
class KWPinPathViewController : public KWAlternatePathViewController, public KWAlternatePathViewControllerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(KWPinPathViewController, KWAlternatePathViewController)
    Id init();
    Id initWithPinAndDevice(std::optional<int32_t> pin, std::shared_ptr<platform::pairing::TRDevice> device);
    ~KWPinPathViewController() override;
    void setAlternatePathDelegate(KWAlternatePathViewControllerDelegate *d) override;
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    void gotPinAndDevice(const platform::Value &userInfo);
    void processIncomingPinAndDevice();
    bool answersAcceptPIN() const override { return true; }
    void acceptPIN(const Id &sender) override;
    void hideAlternatePath() override { KWAlternatePathViewController::hideAlternatePath(); }
    std::string setupIdentifier() override;
    std::shared_ptr<KWPinFlowView> pinFlow() const { return pinFlow_; }

  private:
    std::shared_ptr<KWPinFlowView> pinFlow_;
    std::optional<int32_t> pinCodeValue_;
    std::string pinText_;
    std::shared_ptr<platform::pairing::TRDevice> incomingDevice_;
    platform::notify::Center::Token passcodeToken_ = 0;
};

class KWPinFlowView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWPinFlowView, platform::ui::UIView)
    Id initWithFrame(platform::ui::CGRect frame);
    void switchToPinDisplayModeWithText(const std::string &text);
    void setAlternatePathDelegate(KWAlternatePathViewControllerDelegate *d);
    void setDelegate(KWAlternatePathViewControllerDelegate *d) { delegate_ = d; }
    void pressedCancel(const Id &sender);
    void beginPairing();
    void layoutSubviews();
    std::shared_ptr<platform::ui::UILabel> descriptionLabel() const { return descriptionLabel_; }
    std::shared_ptr<platform::ui::UILabel> bluetoothCodeLabel() const { return bluetoothCodeLabel_; }
    std::shared_ptr<platform::ui::UILabel> pinCodeLabel() const { return pinCodeLabel_; }
    std::shared_ptr<platform::ui::UIButton> cancelButton() const { return cancelButton_; }

  private:
    std::shared_ptr<platform::ui::UILabel> descriptionLabel_, bluetoothCodeLabel_, pinCodeLabel_;
    std::shared_ptr<platform::ui::UIButton> cancelButton_;
    std::shared_ptr<platform::ui::UIActivityIndicatorView> activitySpinner_;
    KWAlternatePathViewControllerDelegate *alternatePathDelegate_ = nullptr;
    KWAlternatePathViewControllerDelegate *delegate_ = nullptr;
};

// The manual path: the advertised name and the out-of-band key as text.
class KWManualPathViewController : public KWAlternatePathViewController, public KWAlternatePathViewControllerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(KWManualPathViewController, KWAlternatePathViewController)
    Id init();
    void viewDidLoad();
    void setDeviceNameString(const std::string &name);
    void setBtDataString(const std::string &data);
    void hideAlternatePath() override { KWAlternatePathViewController::hideAlternatePath(); }
    std::string setupIdentifier() override;
    std::shared_ptr<KWMagnetManualFlowView> manualView() const { return manualView_; }

  private:
    std::shared_ptr<KWMagnetManualFlowView> manualView_;
};

class KWMagnetManualFlowView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWMagnetManualFlowView, platform::ui::UIView)
    Id initWithFrame(platform::ui::CGRect frame);
    void setDeviceNameString(const std::string &name);
    void setBtDataString(const std::string &data);
    void setManualPathDelegate(KWAlternatePathViewControllerDelegate *d) { manualPathDelegate_ = d; }
    void pressedCancel(const Id &sender);
    void layoutSubviews();
    std::shared_ptr<platform::ui::UILabel> instructions() const { return instructions_; }
    std::shared_ptr<platform::ui::UILabel> deviceName() const { return deviceName_; }
    std::shared_ptr<platform::ui::UILabel> btData() const { return btData_; }

  private:
    std::shared_ptr<platform::ui::UILabel> instructions_, deviceName_, btData_;
    std::shared_ptr<platform::ui::UIButton> cancelButton_;
    KWAlternatePathViewControllerDelegate *manualPathDelegate_ = nullptr;
};

}  // namespace companion
