#pragma once
// The six-digit field of the code entry prompt: digits from the number pad,
// shown in two groups of three, reported one second after the sixth.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/auto_layout.h"
#include "platform/ui/controls.h"
#include "platform/ui/foundation.h"

namespace accounts {

namespace pui = platform::ui;

inline constexpr const char *kDidEnterCodeNotification =
    "QKSecondFactorCodeEntryContentViewControllerDidEnterCodeNotification";
inline constexpr const char *kGeneratedCodeKey = "generatedCode";
// An empty digit place.
inline constexpr const char *kEmptyDigitGlyph = "\u2013";
inline constexpr size_t kCodeLength = 6;

class QKCodeEntryView : public pui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(QKCodeEntryView, pui::UIView)
    ~QKCodeEntryView() override;

    platform::runtime::Id initWithFrame(pui::CGRect frame);
    static std::shared_ptr<pui::UIFont> generatorFieldFont();

    // Key input.
    void insertText(const std::string &text);
    void deleteBackward();
    bool hasText() const { return !stringValue_.empty(); }
    int64_t keyboardType() const { return 4; }        // the number pad
    int64_t keyboardAppearance() const { return 1; }  // dark
    bool isSecureTextEntry() const { return true; }

    std::string stringValue() const { return stringValue_; }
    void setStringValue(const std::string &value);

    bool canBecomeFirstResponder() const { return !disabled_; }
    // The toolkit's; once first responder, the keyboard's return key goes off.
    bool becomeFirstResponder();
    void passcodeFieldTapped(const platform::runtime::Id &recognizer);
    bool passcodeFieldDisabled() const { return disabled_; }
    void setPasscodeFieldDisabled(bool disabled) { disabled_ = disabled; }

    void emitCodeEnteredNotification();
    void _syncStringValueToLabels();
    void _updateFonts(const platform::runtime::Id &notification);

    const std::vector<std::shared_ptr<pui::UILabel>> &generatorFields() const { return fields_; }
    std::shared_ptr<pui::UILabel> firstGeneratorField() const { return fields_.empty() ? nullptr : fields_[0]; }
    std::shared_ptr<pui::UIView> viewForFirstBaselineLayout() const { return firstGeneratorField(); }
    std::shared_ptr<pui::UIView> viewForLastBaselineLayout() const { return firstGeneratorField(); }

    void updateConstraints();
    void layoutSubviews();
    pui::CGSize systemLayoutSizeFittingSize(pui::CGSize target);
    // What a superview's layout takes as this view's size: the size it needs.
    pui::CGSize intrinsicContentSize() { return systemLayoutSizeFittingSize(pui::UILayoutFittingExpandedSize); }
    const std::vector<std::shared_ptr<pui::UILayoutConstraint>> &activeConstraints() const { return active_; }

    // Whether a text holds only characters of the decimal-digit class (and at least one).
    static bool isDecimalDigits(const std::string &text);
    // Characters, not bytes: a digit of another script takes several.
    static size_t characterCount(const std::string &text);

  private:
    void scheduleCompletion();
    void cancelCompletion() { ++completionGeneration_; }
    void setNeedsUpdateConstraints();

    std::string stringValue_;
    std::vector<std::shared_ptr<pui::UILabel>> fields_;
    std::shared_ptr<pui::UITapGestureRecognizer> tap_;
    std::vector<std::shared_ptr<pui::UILayoutConstraint>> active_;
    // The digits' widths among them, the constants a text-size change moves.
    std::vector<std::shared_ptr<pui::UILayoutConstraint>> widths_;
    uint64_t completionGeneration_ = 0;
    bool disabled_ = false;
    bool needsUpdateConstraints_ = true;
    // The size it needs, until its digits, fonts or constraints change.
    std::optional<pui::CGSize> fitting_;
};

}  // namespace accounts
