#pragma once
// The code display's six large characters, two groups of three.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/auto_layout.h"
#include "platform/ui/controls.h"

namespace accounts {

namespace pui = platform::ui;

// Shown when the sign-in carries no code.
inline constexpr const char *kNoGeneratedCode = "000000";

class QKCodeGenerationView : public pui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(QKCodeGenerationView, pui::UIView)
    ~QKCodeGenerationView() override;

    // Places the code does not fill (a code shorter than six) show "–".
    platform::runtime::Id initWithGeneratedCode(const std::string &code);
    static std::shared_ptr<pui::UIFont> _generatorLabelFont();
    void _updateFonts(const platform::runtime::Id &notification);

    std::string generatedCode() const { return code_; }
    const std::vector<std::shared_ptr<pui::UILabel>> &generatorLabels() const { return labels_; }
    std::shared_ptr<pui::UIView> viewForFirstBaselineLayout() const { return labels_.empty() ? nullptr : labels_[0]; }
    std::shared_ptr<pui::UIView> viewForLastBaselineLayout() const { return viewForFirstBaselineLayout(); }

    void layoutSubviews();
    pui::CGSize systemLayoutSizeFittingSize(pui::CGSize target);
    // What a superview's layout takes as this view's size: the size it needs.
    pui::CGSize intrinsicContentSize() { return systemLayoutSizeFittingSize(pui::UILayoutFittingExpandedSize); }

  private:
    std::string code_;
    std::vector<std::shared_ptr<pui::UILabel>> labels_;
};

}  // namespace accounts
