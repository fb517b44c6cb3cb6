#pragma once
// The wrist mail kit as the system's mail views use it: its paragraph style
// (quote level, indents, spacing around the leading of the body), its
// default style and preferred fonts, the mail app's fonts and colours, and
// the kit's localized texts (English built in).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"

namespace platform::mailkit {

class TMKParagraphStyle : public ui::QFParagraphStyle {
  public:
    PLATFORM_RUNTIME_CLASS(TMKParagraphStyle, ui::QFParagraphStyle)
    // 0: the sender's own text; 1 and more: quoted earlier messages.
    int64_t quoteLevel = 0;
    ui::CGFloat firstLineHeadIndent = 0;
    ui::CGFloat headIndent = 0;
    // Unset: the kit's default spacing.
    std::optional<ui::CGFloat> spacingBeforeLeadingOfBody;
    std::optional<ui::CGFloat> spacingAfterLeadingOfBody;

    // A new style with the kit's defaults.
    static std::shared_ptr<TMKParagraphStyle> defaultParagraphStyle();
    std::shared_ptr<TMKParagraphStyle> copy() const;
    std::string description() const override;
};

// The quote level of a paragraph-style attribute value: 0 for none or
// another kind of style.
int64_t quoteLevelOfParagraphStyle(const runtime::Id &style);

// The kit's preferred font for a text style (ui::UIFontTextStyleBody, …)
// and a distance scaled for the user's text size with it.
std::shared_ptr<ui::UIFont> preferredFontForTextStyle(const std::string &style);
ui::CGFloat scaledValueForValue(const std::shared_ptr<ui::UIFont> &font, ui::CGFloat value);

// The mail app's styles.
std::shared_ptr<ui::UIFont> mailSystemFont();
std::shared_ptr<ui::UIFont> mailMediumSystemFont();
std::shared_ptr<ui::UIColor> mailDefaultLabelColor();
std::shared_ptr<ui::UIColor> mailPrimaryColor();

// The name of the contact the address (a bare address or "Name <address>")
// belongs to, as a person reads it; nothing for an address no contact has.
std::optional<std::string> preferredCompositeNameForAddress(std::string_view address);

// The kit's text for a key ("NO_SUBJECT", "MAIL", "REPLY_BUTTON_SINGLE", …);
// the key itself for one it does not know.
std::string localizedString(std::string_view key);

}  // namespace platform::mailkit
