#include "accounts/plugins/prompts/qk_code_generation_view.h"

#include <algorithm>
#include <map>

#include "accounts/plugins/prompts/qk_code_entry_view.h"
#include "platform/ui/graphics.h"

namespace accounts {

using namespace platform::runtime::literals;
using platform::runtime::Id;
using platform::runtime::sendSuper;
using pui::CGFloat;

namespace {

constexpr CGFloat kDigitSpacing = 9;
constexpr CGFloat kGroupSeparatorSpacing = 18;
constexpr CGFloat kDigitPointSize = 24;

}  // namespace

PLATFORM_RUNTIME_REGISTER(QKCodeGenerationView) {
    c.method<&QKCodeGenerationView::initWithGeneratedCode>("initWithGeneratedCode:");
    c.classMethod<&QKCodeGenerationView::_generatorLabelFont>("_generatorLabelFont");
    c.method<&QKCodeGenerationView::_updateFonts>("_updateFonts:");
    c.property<&QKCodeGenerationView::generatedCode>("generatedCode");
    c.method<&QKCodeGenerationView::viewForFirstBaselineLayout>("viewForFirstBaselineLayout");
    c.method<&QKCodeGenerationView::viewForLastBaselineLayout>("viewForLastBaselineLayout");
    c.method<&QKCodeGenerationView::layoutSubviews>("layoutSubviews");
    c.method<&QKCodeGenerationView::systemLayoutSizeFittingSize>("systemLayoutSizeFittingSize:");
    c.method<&QKCodeGenerationView::intrinsicContentSize>("intrinsicContentSize");
}

QKCodeGenerationView::~QKCodeGenerationView() { pui::QFNotificationCenter::defaultCenter()->removeObserverOwner(this); }

std::shared_ptr<pui::UIFont> QKCodeGenerationView::_generatorLabelFont() {
    // The digits stop growing at the accessibility extra-large size.
    const CGFloat scale = std::min(pui::contentSizeScale(pui::currentContentSizeCategory()),
                                   pui::contentSizeScale(pui::UIContentSizeCategoryAccessibilityExtraLarge));
    const CGFloat size = pui::roundToMainScreenPixels(kDigitPointSize * scale);
    return pui::UIFont::fontWithDescriptorSize(
        pui::UIFontDescriptor::preferredFontDescriptorWithTextStyle(pui::UIFontTextStyleTitle1), size);
}

Id QKCodeGenerationView::initWithGeneratedCode(const std::string &code) {
    Id self = sendSuper<Id(pui::CGRect)>(pui::UIView::runtimeClass(), this, "initWithFrame:"_sel, pui::CGRectZero);
    code_ = code;
    setTranslatesAutoresizingMaskIntoConstraints(false);
    // One place per character; a short code leaves the rest empty.
    std::vector<std::string> places;
    for (size_t i = 0; i < code.size() && places.size() < kCodeLength;) {
        size_t next = i + 1;
        while (next < code.size() && (static_cast<unsigned char>(code[next]) & 0xC0) == 0x80) ++next;
        places.push_back(code.substr(i, next - i));
        i = next;
    }
    auto font = _generatorLabelFont();
    std::map<std::string, std::shared_ptr<pui::UIView>> views;
    for (size_t i = 0; i < kCodeLength; ++i) {
        auto label = pui::make<pui::UILabel>(pui::UILabel::runtimeClass(), "initWithFrame:"_sel, pui::CGRectZero);
        label->setFont(font);
        label->setText(i < places.size() ? places[i] : kEmptyDigitGlyph);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        addSubview(label);
        labels_.push_back(label);
        views["codeGeneratorLabel" + std::to_string(i)] = label;
    }
    views["generatorLabel"] = labels_[0];
    std::vector<std::shared_ptr<pui::UILayoutConstraint>> constraints =
        pui::constraintsWithVisualFormat("V:|[generatorLabel]|", {}, views);
    for (size_t i = 1; i < kCodeLength; ++i)
        constraints.push_back(pui::UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            labels_[i], pui::UILayoutAttributeLastBaseline, 0, labels_[0], pui::UILayoutAttributeLastBaseline, 1, 0));
    // Left to right in every language: the solver does not mirror.
    const std::map<std::string, CGFloat> metrics{{"DIGIT_SPACING", kDigitSpacing},
                                                 {"GROUP_SEPARATOR_SPACING", kGroupSeparatorSpacing}};
    for (auto &c : pui::constraintsWithVisualFormat(
             "H:|[codeGeneratorLabel0]-(DIGIT_SPACING)-[codeGeneratorLabel1]-(DIGIT_SPACING)-[codeGeneratorLabel2]-"
             "(GROUP_SEPARATOR_SPACING)-[codeGeneratorLabel3]-(DIGIT_SPACING)-[codeGeneratorLabel4]-(DIGIT_SPACING)-"
             "[codeGeneratorLabel5]|",
             metrics, views))
        constraints.push_back(c);
    for (auto &c : constraints) c->setActive(true);
    pui::QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        self, "_updateFonts:", pui::UIContentSizeCategoryDidChangeNotification, nullptr);
    return self;
}

void QKCodeGenerationView::_updateFonts(const Id &) {
    auto font = _generatorLabelFont();
    for (auto &label : labels_) label->setFont(font);
    setNeedsLayout();
}

void QKCodeGenerationView::layoutSubviews() { pui::layoutSubviewsWithConstraints(*this); }

pui::CGSize QKCodeGenerationView::systemLayoutSizeFittingSize(pui::CGSize target) {
    return pui::systemLayoutSizeFittingSize(*this, target);
}

}  // namespace accounts
