// The mail notification's message text adjustment: quote blocks at either end
// collapsed into markers, and the sender and subject lines put in front.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "notifications/mail/tmbc_notification_content_view.h"
#include "platform/contacts/contact_store.h"
#include "platform/mailkit/mail_kit.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

namespace ui = platform::ui;
namespace mk = platform::mailkit;

// A stretch of the rendered text: its quote level, or no paragraph style.
struct Part {
    std::string text;
    std::optional<int64_t> quoteLevel;
};

// A part without a quote level gets no paragraph style attribute at all, which the cases below use
// as an input separate from a style of level 0.
std::shared_ptr<ui::QFMutableAttributedString> rendered(const std::vector<Part> &parts) {
    auto text = std::make_shared<ui::QFMutableAttributedString>();
    for (const Part &p : parts) {
        std::map<std::string, platform::runtime::Id> attributes;
        if (p.quoteLevel) {
            auto style = mk::TMKParagraphStyle::defaultParagraphStyle();
            style->quoteLevel = *p.quoteLevel;
            attributes[ui::QFParagraphStyleAttributeName] = style;
        }
        text->appendAttributedString(std::make_shared<ui::QFAttributedString>(p.text, attributes));
    }
    return text;
}

// When the attribute is missing, operator[] adds an empty value to the local map and the cast of
// that gives null. A null result therefore means no mail paragraph style at this index.
std::shared_ptr<mk::TMKParagraphStyle> styleAt(const ui::QFAttributedString &text, size_t at) {
    auto attributes = text.attributesAtIndex(at);
    return std::dynamic_pointer_cast<mk::TMKParagraphStyle>(attributes[ui::QFParagraphStyleAttributeName]);
}

// Runs the adjustment through the delegate entry point on a view that has not been through
// initWithFrame, so sender and subject are its whole set-up. The text is edited in place, which is
// why the result is read from the same object; out hands that object back for tests that look at
// attributes too.
std::string adjusted(const std::vector<Part> &parts, std::optional<std::string> subject = "Hi",
                     std::shared_ptr<ui::QFMutableAttributedString> *out = nullptr) {
    auto view = std::make_shared<TMBCNotificationContentView>();
    view->setMessageFrom("ann@example.com");
    view->setMessageSubject(subject);
    auto text = rendered(parts);
    view->messageContentViewAdjustedAttributedString(nullptr, *text);
    if (out) *out = text;
    return text->string();
}

const std::string kHeader = "ann@example.com\nHi\n";

TEST(MailTextAdjustmentTest, QuotesAtEitherEndBecomeMarkersWhenNewTextIsBesideThem) {
    // A level above 0 at an end counts as quoted, level 0 or no style as new text. White space
    // between new text and a marker is dropped, U+3000 and the like included: "Thanks!\n\n" before
    // a quote leaves "Thanks!" and the marker "\n...". With no visible new text nothing is
    // collapsed, or the reader would be left with markers and no message.
    const struct {
        const char *name;
        std::vector<Part> parts;
        std::string body;
    } cases[] = {
        {"thanks above a quote", {{"Thanks!\n\n", 0}, {"> On Monday\n> you wrote", 1}}, "Thanks!\n..."},
        {"reply below a quote", {{"old words\n", 1}, {"\n  Reply here", 0}}, "...\nReply here"},
        {"wholly quoted", {{"all of it\nquoted", 1}}, "all of it\nquoted"},
        {"quotes at both ends", {{"old\n", 1}, {"\nNew text\n", 0}, {"older", 2}}, "...\nNew text\n..."},
        {"no quotes", {{"Hello\nthere", 0}}, "Hello\nthere"},
        {"no paragraph style", {{"Plain", std::nullopt}}, "Plain"},
        {"empty", {}, ""},
        {"wide white space", {{"q", 1}, {"\u00a0\u2028R\u00e9ply\u3000", std::nullopt}, {"q2", 1}}, "...\nR\u00e9ply\n..."},
        {"only white space new text", {{"quoted", 1}, {" \n\t", 0}}, "quoted \n\t"},
    };
    for (const auto &c : cases) EXPECT_EQ(adjusted(c.parts), kHeader + c.body) << c.name;
}

TEST(MailTextAdjustmentTest, EachMarkerKeepsItsOwnSpacingAndTheMiddleItsStyles) {
    std::shared_ptr<ui::QFMutableAttributedString> text;
    adjusted({{"old\n", 1}, {"\nNew text\n", 0}, {"older", 2}}, "Hi", &text);
    // The header is 19 characters long, so the leading "...\n" fills 19 to 22, "New text" 23 to
    // 30, and the trailing "\n..." starts at 31.
    const size_t lead = kHeader.size(), trail = kHeader.size() + 4 + 8;
    ASSERT_EQ(text->string().substr(trail, 4), "\n...");
    auto leading = styleAt(*text, lead), trailing = styleAt(*text, trail);
    ASSERT_TRUE(leading && trailing);
    // This compares pointers. The markers need separate style objects because one has its spacing
    // after it and the other before it.
    EXPECT_NE(leading, trailing);
    EXPECT_EQ(leading->quoteLevel, 1);
    EXPECT_EQ(leading->firstLineHeadIndent, 4);
    EXPECT_EQ(leading->spacingAfterLeadingOfBody, 10);
    EXPECT_EQ(leading->spacingBeforeLeadingOfBody, std::nullopt);
    EXPECT_EQ(trailing->spacingBeforeLeadingOfBody, 10);
    EXPECT_EQ(trailing->spacingAfterLeadingOfBody, 0);
    EXPECT_EQ(styleAt(*text, lead + 4)->quoteLevel, 0);
    EXPECT_EQ(styleAt(*text, trail + 3), trailing);
}

TEST(MailTextAdjustmentTest, TheSenderAndSubjectLinesComeFirst) {
    // An absent subject gets a placeholder, while an empty one is kept and leaves a blank line.
    // The sender checks at the end make the same distinction.
    EXPECT_EQ(adjusted({{"Hello", 0}}, std::nullopt), "ann@example.com\nNo Subject\nHello");
    EXPECT_EQ(adjusted({{"Hello", 0}}, ""), "ann@example.com\n\nHello");
    std::shared_ptr<ui::QFMutableAttributedString> text;
    adjusted({{"Hello", 0}}, "Hi", &text);
    // The sender is 15 characters and its line break one more, so index 16 is the H of the
    // subject.
    auto sender = text->attributesAtIndex(0), subject = text->attributesAtIndex(16);
    EXPECT_EQ(sender[ui::QFFontAttributeName], mk::mailMediumSystemFont());
    EXPECT_EQ(subject[ui::QFFontAttributeName], mk::mailSystemFont());
    auto subjectStyle = styleAt(*text, 16);
    ASSERT_TRUE(subjectStyle);
    EXPECT_GT(*subjectStyle->spacingAfterLeadingOfBody, *subjectStyle->spacingBeforeLeadingOfBody);

    auto anonymous = std::make_shared<TMBCNotificationContentView>();
    EXPECT_EQ(anonymous->_messageFromToDisplay(), "No Sender");
    anonymous->setMessageFrom("");
    EXPECT_EQ(anonymous->_messageFromToDisplay(), "");
}

TEST(MailTextAdjustmentTest, TheSenderIsTheirContactNameWhenNamesAreResolved) {
    (void)corvel::testing::processTempRoot();
    platform::contacts::CNContactStore store;
    auto ann = store.addContact("Ann", "Example", {}, "");
    ASSERT_TRUE(ann);
    ASSERT_TRUE(store.setEmailAddresses(*ann, {"ann@example.com"}));
    // The address matches whatever its case and may sit in angle brackets after a display name.
    // With the bracket left open there is no match, and the sender is shown as it came.
    const struct {
        const char *from;
        bool resolve;
        const char *shown;
    } cases[] = {
        {"ann@example.com", true, "Ann Example"},
        {"Ann E. <ANN@example.com>", true, "Ann Example"},
        {"ann@example.com", false, "ann@example.com"},
        {"bob@example.com", true, "bob@example.com"},
        {"Ann <ann@example.com", true, "Ann <ann@example.com"},
    };
    for (const auto &c : cases) {
        auto view = std::make_shared<TMBCNotificationContentView>();
        view->setMessageFrom(c.from);
        view->setResolveNames(c.resolve);
        EXPECT_EQ(view->_messageFromToDisplay(), c.shown) << c.from;
    }
    // The view is not handed this store, so the added contact is visible beyond the local object
    // and has to be taken out again. The loop uses EXPECT, so a mismatch there still reaches this
    // line.
    ASSERT_TRUE(store.removeContact(*ann));
}

}  // namespace
}  // namespace notifications
