// The message text's adjustment before the mail kit shows it.

#include <cstdint>
#include <string_view>

#include "notifications/mail/tmbc_notification_content_view.h"
#include "platform/mailkit/mail_kit.h"

namespace notifications {

namespace ui = platform::ui;
namespace mk = platform::mailkit;
using platform::runtime::Id;

namespace {

// A stretch of text under one paragraph-style value.
struct StyleRun {
    size_t start = 0, end = 0;
    int64_t quoteLevel = 0;
};

std::vector<StyleRun> styleRuns(const ui::QFAttributedString &text) {
    std::vector<StyleRun> out;
    const Id *last = nullptr;
    for (const auto &run : text.runs()) {
        if (run.length == 0) continue;
        auto it = run.attributes.find(ui::QFParagraphStyleAttributeName);
        const Id *style = it == run.attributes.end() ? nullptr : &it->second;
        const bool same = !out.empty() && out.back().end == run.start &&
                          ((style == nullptr && last == nullptr) || (style && last && *style == *last));
        if (same) {
            out.back().end = run.start + run.length;
        } else {
            out.push_back({run.start, run.start + run.length, style ? mk::quoteLevelOfParagraphStyle(*style) : 0});
        }
        last = style;
    }
    return out;
}

// The code point at byte i of valid or broken UTF-8, and its length (a
// broken byte is one code point of its own).
char32_t decodeAt(std::string_view s, size_t i, size_t *length) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        *length = 1;
        return 0xFFFD;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont >> 6) != 2) {
            *length = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    *length = n;
    return c;
}

bool isWhiteSpaceOrLineBreak(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first character of [start, end) that is not white space: its first byte.
std::optional<size_t> firstNonWhite(std::string_view s, size_t start, size_t end) {
    for (size_t i = start; i < end;) {
        size_t n = 1;
        if (!isWhiteSpaceOrLineBreak(decodeAt(s, i, &n))) return i;
        i += n;
    }
    return std::nullopt;
}

// The last character of [start, end) that is not white space: its last byte.
std::optional<size_t> lastNonWhite(std::string_view s, size_t start, size_t end) {
    size_t i = end;
    while (i > start) {
        size_t begin = i - 1;
        for (int k = 0; k < 3 && begin > start && (static_cast<unsigned char>(s[begin]) >> 6) == 2; ++k) --begin;
        size_t n = 1;
        const char32_t c = decodeAt(s, begin, &n);
        // A broken sequence counts as a character that is not white space.
        if (begin + n != i || !isWhiteSpaceOrLineBreak(c)) return i - 1;
        i = begin;
    }
    return std::nullopt;
}

std::shared_ptr<mk::TMKParagraphStyle> quoteMarkerStyle() {
    auto style = mk::TMKParagraphStyle::defaultParagraphStyle();
    style->hyphenationFactor = 1.0;
    style->quoteLevel = 1;
    style->firstLineHeadIndent = 4;
    style->headIndent = 4;
    return style;
}

}  // namespace

void TMBCNotificationContentView::messageContentViewAdjustedAttributedString(const Id &,
                                                                              ui::QFMutableAttributedString &text) {
    // 1. A quote at the start that new text follows.
    {
        const std::string s = text.string();
        size_t p = 0;
        bool leadQuoted = false;
        for (const StyleRun &run : styleRuns(text)) {
            if (run.quoteLevel != 0) {
                if (!leadQuoted && run.start <= p && p < run.end) leadQuoted = true;
                continue;
            }
            if (auto at = firstNonWhite(s, run.start, run.end)) {
                p = *at;
                break;
            }
        }
        if (leadQuoted && p > 0) {
            // Each marker has a style of its own: one shared object would take
            // the trailing marker's spacing away from the leading one.
            auto style = quoteMarkerStyle();
            style->spacingAfterLeadingOfBody = 10;
            text.replaceCharactersInRangeWithString(0, p, "...\n");
            text.addAttributeValueRange(ui::QFParagraphStyleAttributeName, style, 0, 4);
        }
    }
    // 2. A quote at the end that new text precedes.
    {
        const std::string s = text.string();
        const size_t n = s.size();
        if (n > 0) {
            size_t q = n - 1;
            bool trailQuoted = false;
            const auto runs = styleRuns(text);
            for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
                if (run->quoteLevel != 0) {
                    if (!trailQuoted && run->start <= q && q < run->end) trailQuoted = true;
                    continue;
                }
                if (auto at = lastNonWhite(s, run->start, run->end)) {
                    q = *at;
                    break;
                }
            }
            if (trailQuoted && q != n - 1) {
                auto style = quoteMarkerStyle();
                style->spacingBeforeLeadingOfBody = 10;
                style->spacingAfterLeadingOfBody = 0;
                text.replaceCharactersInRangeWithString(q + 1, n - (q + 1), "\n...");
                text.addAttributeValueRange(ui::QFParagraphStyleAttributeName, style, q + 1, 4);
            }
        }
    }
    // 3. The sender line, then the subject line, in front.
    const auto bodyFont = mk::preferredFontForTextStyle(ui::UIFontTextStyleBody);
    auto subjectStyle = mk::TMKParagraphStyle::defaultParagraphStyle();
    subjectStyle->hyphenationFactor = 1.0;
    subjectStyle->spacingBeforeLeadingOfBody = mk::scaledValueForValue(bodyFont, 0.5);
    subjectStyle->spacingAfterLeadingOfBody = mk::scaledValueForValue(bodyFont, 20);
    const std::string subject = messageSubject_ ? *messageSubject_ : mk::localizedString("NO_SUBJECT");
    auto subjectLine = std::make_shared<ui::QFAttributedString>(
        "\n" + subject + "\n", std::map<std::string, Id>{{ui::QFForegroundColorAttributeName, mk::mailDefaultLabelColor()},
                                                         {ui::QFFontAttributeName, mk::mailSystemFont()},
                                                         {ui::QFParagraphStyleAttributeName, subjectStyle}});
    auto senderStyle = mk::TMKParagraphStyle::defaultParagraphStyle();
    senderStyle->hyphenationFactor = 1.0;
    auto senderLine = std::make_shared<ui::QFAttributedString>(
        _messageFromToDisplay(),
        std::map<std::string, Id>{{ui::QFForegroundColorAttributeName, mk::mailDefaultLabelColor()},
                                  {ui::QFFontAttributeName, mk::mailMediumSystemFont()},
                                  {ui::QFParagraphStyleAttributeName, senderStyle}});
    text.insertAttributedStringAtIndex(subjectLine, 0);
    text.insertAttributedStringAtIndex(senderLine, 0);
}

}  // namespace notifications
