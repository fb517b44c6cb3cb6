/*
 * Finds emoji by splitting UTF-16 text into ICU grapheme clusters and testing the characters of
 * each, and names a token from the Unicode names of its code points. The enumerator hands each
 * token to the caller's block with its position in the whole text and its own copy of the
 * characters, so naming needs nothing but the token. No state is kept between calls.
 */
#include "platform/emoji/emoji.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

namespace platform::emoji {
namespace {

// Regional indicators are tested apart because a flag is a pair of them, which the break iterator
// keeps in one cluster.
bool isEmojiStart(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) || u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ||
           u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR);
}

// A cluster is an emoji when it starts with an emoji character, or with a
// character that is one only in emoji presentation (a digit, '#') and
// asks for that presentation (U+FE0F, or a keycap).
bool isEmojiCluster(const icu::UnicodeString &cluster) {
    if (cluster.isEmpty()) return false;
    const UChar32 first = cluster.char32At(0);
    if (isEmojiStart(first)) return true;
    if (!u_hasBinaryProperty(first, UCHAR_EMOJI)) return false;
    return cluster.indexOf(static_cast<char16_t>(0xFE0F)) >= 0 || cluster.indexOf(static_cast<char16_t>(0x20E3)) >= 0;
}

}  // namespace

std::shared_ptr<EmojiLocaleData> EmojiLocaleData::createWithLanguageCode(const std::string &languageCode) {
    if (languageCode.empty()) return nullptr;
    return std::make_shared<EmojiLocaleData>(languageCode);
}

void enumerateTokensInRange(const std::u16string &text, size_t location, size_t length,
                            const std::shared_ptr<EmojiLocaleData> &, const std::function<void(const EmojiToken &)> &block) {
    if (!block || location >= text.size()) return;
    // Compared with what is left instead of adding location and length, which could wrap: a length
    // of SIZE_MAX means up to the end.
    length = std::min(length, text.size() - location);
    // Aliases the caller's characters without copying, so the text must not change while the block
    // runs.
    const icu::UnicodeString string(false, text.data() + location, static_cast<int32_t>(length));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters) return;
    clusters->setText(string);
    int32_t start = clusters->first();
    for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE; start = end, end = clusters->next()) {
        const icu::UnicodeString cluster(string, start, end - start);
        if (!isEmojiCluster(cluster)) continue;
        EmojiToken token;
        // The iterator counts from the start of the range: with location 3, a cluster at 2 is at 5
        // in the text.
        token.location = location + static_cast<size_t>(start);
        token.length = static_cast<size_t>(end - start);
        token.text.assign(text, token.location, token.length);
        block(token);
    }
}

// A thumbs-up with a skin tone, U+1F44D U+1F3FD, becomes "thumbs up sign, emoji modifier
// fitzpatrick type-4".
std::u16string copyTokenName(const EmojiToken &token, int kind, const std::shared_ptr<EmojiLocaleData> &) {
    if (kind != kEmojiTokenNameKindDefault) return {};
    const icu::UnicodeString string(false, token.text.data(), static_cast<int32_t>(token.text.size()));
    std::string name;
    for (int32_t i = 0; i < string.length(); i = string.moveIndex32(i, 1)) {
        const UChar32 c = string.char32At(i);
        // Joiners and presentation selectors carry no name of their own.
        if (c == 0x200D || c == 0xFE0F || c == 0xFE0E) continue;
        char buffer[256];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = u_charName(c, U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
        // A code point with no name, or one too long for the buffer, is left out of the result.
        if (U_FAILURE(status) || n <= 0 || n >= static_cast<int32_t>(sizeof buffer)) continue;
        if (!name.empty()) name += ", ";
        for (int32_t k = 0; k < n; ++k) name += static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[k])));
    }
    return std::u16string(name.begin(), name.end());
}

}  // namespace platform::emoji
