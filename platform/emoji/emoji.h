#pragma once
// The emoji library: the emoji in a text as tokens (one grapheme cluster
// each: a pictograph with its variation selectors, modifiers and joined
// parts, a flag, a keycap), and a token's name. Names come from the
// Unicode character names (ICU), in lower case, the parts of a sequence
// joined by ", "; the locale data only picks the language, and every
// language has these names for now.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform::emoji {

class EmojiLocaleData {
  public:
    // Null for an empty language code.
    static std::shared_ptr<EmojiLocaleData> createWithLanguageCode(const std::string &languageCode);
    explicit EmojiLocaleData(std::string languageCode) : languageCode_(std::move(languageCode)) {}
    const std::string &languageCode() const { return languageCode_; }

  private:
    std::string languageCode_;
};

struct EmojiToken {
    size_t location = 0;  // UTF-16 units
    size_t length = 0;
    std::u16string text;
};

// Name kinds.
inline constexpr int kEmojiTokenNameKindDefault = 1;

// Calls block for each emoji token inside [location, location + length) of
// the text, in order.
void enumerateTokensInRange(const std::u16string &text, size_t location, size_t length,
                            const std::shared_ptr<EmojiLocaleData> &locale,
                            const std::function<void(const EmojiToken &)> &block);

// The token's name; empty when it has none (or for another kind).
std::u16string copyTokenName(const EmojiToken &token, int kind, const std::shared_ptr<EmojiLocaleData> &locale);

}  // namespace platform::emoji
