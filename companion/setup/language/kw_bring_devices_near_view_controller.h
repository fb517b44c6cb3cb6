#pragma once
// The welcome screen of a fresh setup: the wrist device and the phone move
// next to each other while the instruction to bring them near cycles
// through the guessed languages, padded with other system languages to
// five. The phone's setup push hands over to the pairing-code screen; the
// info button leads to the language list instead. Its animations freeze in
// the background and go on from where they stood.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify/center.h"
#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

class KWBringDevicesNearViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWBringDevicesNearViewController, platform::ui::UIViewController)
    Id init();
    ~KWBringDevicesNearViewController() override;
    void setDelegate(const Id &d) { delegate_ = d; }
    void viewDidLoad();
    void viewWillLayoutSubviews();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    // The phone's setup push hands over after a pause of half a second (the
    // user default "KWSetupPushDelay", in seconds, when set).
    static constexpr double kPushDelay = 0.5;
    static constexpr const char *kPushDelayKey = "KWSetupPushDelay";
    void pushToMagicCodeScreen();
    void continueToLegacyFlow(const Id &sender);
    bool controllerAllowsNavigatingBack() { return allowsNavigatingBack_; }
    static bool controllerNeedsToRun() { return true; }
    void guessedLanguagesChanged();

    void updateDisplayLanguages();
    std::vector<std::string> localizedInstructionStrings() const;
    void incrementLanguageIndex();
    void refreshLanguageText();
    platform::ui::CGSize _maxInstructionsSizeForAllLanguages();
    void introduceZidiz();
    void introduceCompanion();
    void cycleCompanionLanguage();
    void pauseAnimations();
    void resumeAnimations();
    static void pauseAnimationsForLayer(const std::shared_ptr<platform::ui::CALayer> &layer);
    static void resumeAnimationsForLayer(const std::shared_ptr<platform::ui::CALayer> &layer);

    const std::vector<std::string> &displayLanguages() const { return displayLanguages_; }
    size_t languageIndex() const { return languageIndex_; }
    bool paused() const { return paused_; }
    size_t queuedContinuations() const { return animationQueue_.size(); }
    std::shared_ptr<platform::ui::UILabel> localizedInstructions() const { return localizedInstructions_; }
    std::shared_ptr<platform::ui::UIImageView> zidizImage() const { return zidizImage_; }
    std::shared_ptr<platform::ui::UIImageView> companionImage() const { return companionImage_; }
    std::shared_ptr<platform::ui::UIButton> infoButton() const { return infoButton_; }
    // Tests: all base system languages instead of five.
    static void _setTestAllLanguages(std::optional<bool> all);

  private:
    // Runs the continuation now, or keeps it for the resume while paused.
    void then(std::function<void()> continuation);
    void stopObservingAppAndPush();

    Id delegate_;
    std::shared_ptr<platform::ui::UIView> containerView_;
    std::shared_ptr<platform::ui::UIImageView> zidizImage_, companionImage_;
    std::shared_ptr<platform::ui::UILabel> localizedInstructions_;
    std::shared_ptr<platform::ui::UIButton> infoButton_;
    size_t languageIndex_ = 0;
    std::vector<std::string> guessedLanguages_, displayLanguages_;
    bool hasIntroducedZidiz_ = false, paused_ = false, allowsNavigatingBack_ = false;
    std::vector<std::function<void()>> animationQueue_;
    platform::notify::Center::Token guessToken_ = 0;
    std::vector<Id> appTokens_;
    int pushToken_ = -1;
};

}  // namespace companion
