/*
 * Supplies what mail views share: a paragraph style with a quote level, fonts and colours, contact
 * names for addresses, and fixed English texts by key. The functions stand alone and need no
 * set-up or order of calls. Lookups that find nothing fall back to a plain result, such as level
 * 0, no name, or the key itself.
 */
#include "platform/mailkit/mail_kit.h"

#include <filesystem>
#include <map>

#include "platform/contacts/address_book.h"
#include "platform/contacts/contact_store.h"

namespace platform::mailkit {

PLATFORM_RUNTIME_REGISTER(TMKParagraphStyle) {}

// A new object on each call, so a caller may change its style without touching anyone else's.
std::shared_ptr<TMKParagraphStyle> TMKParagraphStyle::defaultParagraphStyle() {
    auto style = std::make_shared<TMKParagraphStyle>();
    style->lineBreakMode = ui::QFLineBreakByWordWrapping;
    return style;
}

std::shared_ptr<TMKParagraphStyle> TMKParagraphStyle::copy() const { return std::make_shared<TMKParagraphStyle>(*this); }

// Unset spacing prints as "default" and numbers with six decimals, so a new default style gives
// "quote 0 indent 0.000000/0.000000 before default after default".
std::string TMKParagraphStyle::description() const {
    auto spacing = [](const std::optional<ui::CGFloat> &v) { return v ? std::to_string(*v) : std::string("default"); };
    return "<TMKParagraphStyle quote " + std::to_string(quoteLevel) + " indent " + std::to_string(firstLineHeadIndent) +
           "/" + std::to_string(headIndent) + " before " + spacing(spacingBeforeLeadingOfBody) + " after " +
           spacing(spacingAfterLeadingOfBody) + ">";
}

// The cast yields null for a null value as well as for another style class, and both count as
// unquoted text.
int64_t quoteLevelOfParagraphStyle(const runtime::Id &style) {
    auto mk = std::dynamic_pointer_cast<TMKParagraphStyle>(style);
    return mk ? mk->quoteLevel : 0;
}

std::shared_ptr<ui::UIFont> preferredFontForTextStyle(const std::string &style) {
    return ui::UIFont::preferredFontForTextStyle(style);
}

// Without a font there is nothing to scale by, and the value comes back unchanged.
ui::CGFloat scaledValueForValue(const std::shared_ptr<ui::UIFont> &font, ui::CGFloat value) {
    return font ? font->_scaledValueForValue(value) : value;
}

// Made once and never destroyed: views of any thread may still hold them at exit.
std::shared_ptr<ui::UIFont> mailSystemFont() {
    static const auto *font = new std::shared_ptr<ui::UIFont>(ui::UIFont::systemFontOfSize(15));
    return *font;
}
std::shared_ptr<ui::UIFont> mailMediumSystemFont() {
    static const auto *font = new std::shared_ptr<ui::UIFont>(ui::UIFont::systemFontOfSizeWeight(15, 0.23));
    return *font;
}
std::shared_ptr<ui::UIColor> mailDefaultLabelColor() { return ui::UIColor::whiteColor(); }
std::shared_ptr<ui::UIColor> mailPrimaryColor() { return ui::UIColor::systemBlueColor(); }

std::optional<std::string> preferredCompositeNameForAddress(std::string_view address) {
    // "Name <address>": the part in angle brackets.
    if (const size_t open = address.rfind('<'); open != std::string_view::npos) {
        // In "Shop <abc>" open is 5 and close is 9, so 3 characters from position 6 are taken:
        // "abc". Searching for the last '<' allows one in the name before it. An unclosed bracket
        // gives no name.
        const size_t close = address.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        address = address.substr(open + 1, close - open - 1);
    }
    while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
    while (!address.empty() && address.back() == ' ') address.remove_suffix(1);
    // Tested after trimming, so "<>" and a string of blanks end here and no lookup is made.
    if (address.empty()) return std::nullopt;
    // Looking a name up never makes a store.
    std::error_code ec;
    if (!std::filesystem::exists(contacts::mainDatabasePath(), ec)) return std::nullopt;
    contacts::CNContactStore store;
    auto contact = store.contactWithEmailAddress(std::string(address));
    if (!contact) return std::nullopt;
    std::string name = contact->displayName();
    // A contact without a display name counts as no match, so a returned name is never empty.
    if (name.empty()) return std::nullopt;
    return name;
}

std::string localizedString(std::string_view key) {
    // std::less<> lets find() take the string_view directly, without building a std::string for
    // the lookup. The table is built once and never freed.
    static const auto *table = new std::map<std::string, std::string, std::less<>>{
        {"NO_SUBJECT", "No Subject"},
        {"NO_FROM", "No Sender"},
        {"MAIL", "Mail"},
        {"REPLY_BUTTON_SINGLE", "Reply"},
        {"REPLY_BUTTON_MULTIPLE", "Reply All"},
        {"MARK_AS_UNREAD_MENU_OPTION", "Mark as Unread"},
        {"FLAG_MENU_OPTION", "Flag"},
        {"UNFLAG_MENU_OPTION", "Unflag"},
        {"ARCHIVE_MENU_OPTION", "Archive"},
        {"TRASH_MENU_OPTION", "Trash"},
    };
    auto it = table->find(key);
    return it != table->end() ? it->second : std::string(key);
}

}  // namespace platform::mailkit
