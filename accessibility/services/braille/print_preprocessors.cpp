/*
 * Rewrites print text in four independent ways before translation: composing character sequences,
 * spelling out key symbols, naming emoji and giving kanji words their reading. The last three
 * share one pattern: a position marks the first input unit not yet written, unchanged text up to a
 * match is copied with its own indices, the replacement is written with the match's index, and the
 * rest is copied at the end. The two append helpers keep text and map the same length, which
 * callers rely on to trace a cell back to its character. Only the emoji step has state shared with
 * another thread, a locale guarded by a mutex.
 */
#include "accessibility/services/braille/print_preprocessors.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/locale.h"
#include "platform/locale/locale_change.h"
#include "platform/locale/word_tokenizer.h"
#include "platform/notify/named.h"

namespace accessibility {
namespace {

// Copies a stretch of the source and maps each unit to its own index. Too long a stretch is
// clipped: location 3 and length 9 in a text of five units copy two, with entries 3 and 4. A start
// at or past the end copies nothing, so callers can flush an empty tail without a test.
void _appendCharacters(const std::u16string &source, size_t location, size_t length, std::u16string &output,
                       std::vector<uint32_t> *map) {
    if (location >= source.size() || length == 0) return;
    // Subtracting cannot wrap, because the return above has ruled out a location past the end.
    length = std::min(length, source.size() - location);
    output.append(source, location, length);
    if (map)
        for (size_t i = 0; i < length; ++i) map->push_back(static_cast<uint32_t>(location + i));
}

// Gives every unit of a replacement the index of the one input unit it stands for: "command" for a
// symbol at 1 adds seven entries of 1.
void appendWithIndex(const std::u16string &text, uint32_t index, std::u16string &output, std::vector<uint32_t> *map) {
    output += text;
    if (map) map->insert(map->end(), text.size(), index);
}

// The length is in UTF-16 units, not characters, which is what the location maps count.
std::u16string fromUTF8(const std::string &text) {
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// Cuts the identifier at the first separator, so "en_US" gives "en". Without a separator
// find_first_of returns npos and substr keeps the whole string. An empty code falls back to
// English.
std::string languageCodeOfCurrentLocale() {
    const std::string identifier = platform::locale::currentLocaleIdentifier();
    const size_t cut = identifier.find_first_of("-_@");
    const std::string code = identifier.substr(0, cut);
    return code.empty() ? std::string("en") : code;
}

}  // namespace

// Walks the text by grapheme cluster and replaces a cluster only if form C makes it a single unit.
// "x", "e", U+0301, "y" comes out as three units with the map 0, 1, 3.
std::u16string DBTComposedCharactersPreprocessor::preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                                                      std::vector<uint32_t> *map) {
    std::u16string out;
    if (map) map->clear();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfc = icu::Normalizer2::getNFCInstance(status);
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without ICU's data the text passes through unchanged with an identity map, so the caller
    // still gets a usable pair.
    if (U_FAILURE(status) || !nfc || !clusters) {
        _appendCharacters(string, 0, string.size(), out, map);
        return out;
    }
    // This constructor aliases the caller's buffer without copying it, so the string must stay
    // alive and unchanged while the iterator is in use.
    const icu::UnicodeString text(false, string.data(), static_cast<int32_t>(string.size()));
    clusters->setText(text);
    int32_t start = clusters->first();
    for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE; start = end, end = clusters->next()) {
        const size_t at = static_cast<size_t>(start), length = static_cast<size_t>(end - start);
        // A lone unit is kept as written, even one that form C would turn into another character.
        if (length == 1) {
            _appendCharacters(string, at, 1, out, map);
            continue;
        }
        UErrorCode s = U_ZERO_ERROR;
        const icu::UnicodeString composed = nfc->normalize(icu::UnicodeString(text, start, end - start), s);
        if (U_SUCCESS(s) && composed.length() == 1) {
            out += static_cast<char16_t>(composed.charAt(0));
            if (map) map->push_back(static_cast<uint32_t>(at));
        } else {
            // What does not shrink to one unit, such as a surrogate pair or a longer emoji
            // sequence, is copied in its original form, not the normalized one, so that each unit
            // keeps its own index.
            _appendCharacters(string, at, length, out, map);
        }
    }
    return out;
}

std::u16string DBTUnicodePrintPreprocessor::preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                                                std::vector<uint32_t> *map) {
    struct Replacement {
        char16_t character;
        const char *key;
    };
    static constexpr Replacement kReplacements[] = {
        {0x2318, "command.key"}, {0x21E7, "shift.key"}, {0x2303, "control.key"},
        {0x2325, "option.key"},  {0xF8FF, "ovrin.logo"},
    };
    std::u16string out;
    if (map) map->clear();
    size_t position = 0;
    for (size_t i = 0; i < string.size(); ++i) {
        const Replacement *found = nullptr;
        for (const Replacement &r : kReplacements)
            if (string[i] == r.character) found = &r;
        // Ordinary characters are not copied here; they wait until the next symbol or the end
        // flushes them as one run.
        if (!found) continue;
        _appendCharacters(string, position, i - position, out, map);
        // Without a bundle the key itself, such as "command.key", becomes the text.
        const std::string word =
            bundle_ ? bundle_->localizedStringForKeyValueTable(found->key, "", "CharacterReplacements") : found->key;
        appendWithIndex(fromUTF8(word), static_cast<uint32_t>(i), out, map);
        // Steps over the symbol, so the next run starts behind it. In "a⌘b" the 'a' keeps 0, the
        // word gets 1 throughout and 'b' keeps 2.
        position = i + 1;
    }
    _appendCharacters(string, position, string.size() - position, out, map);
    return out;
}

namespace {

std::shared_ptr<platform::emoji::EmojiLocaleData> currentEmojiLocale() {
    return platform::emoji::EmojiLocaleData::createWithLanguageCode(languageCodeOfCurrentLocale());
}

}  // namespace

DBTEmojiPrintPreprocessor::DBTEmojiPrintPreprocessor() {
    _setupLocale();
    // One serial queue serves all instances. It is held through a pointer that is never deleted,
    // so it outlives any preprocessor.
    static const auto *queue =
        new std::shared_ptr<platform::dispatch::Queue>(platform::dispatch::Queue::createSerial("com.ovrin.DotScript.emoji-locale"));
    // The callback holds neither this nor a strong reference. Once the preprocessor is gone,
    // lock() fails and the change is ignored.
    std::weak_ptr<State> weak = state_;
    localeToken_ = platform::locale::observeCurrentLocaleDidChange(*queue, [weak] {
        if (auto state = weak.lock()) {
            // The new locale is loaded before the mutex is taken, so a translation waits only for
            // the pointer swap.
            auto locale = currentEmojiLocale();
            std::lock_guard lock(state->mutex);
            state->_locale = std::move(locale);
        }
    });
}

DBTEmojiPrintPreprocessor::~DBTEmojiPrintPreprocessor() {
    // A negative token means there is no registration to cancel.
    if (localeToken_ >= 0) platform::notify::cancel(localeToken_);
}

void DBTEmojiPrintPreprocessor::_setupLocale() {
    auto locale = currentEmojiLocale();
    std::lock_guard lock(state_->mutex);
    state_->_locale = std::move(locale);
}

std::u16string DBTEmojiPrintPreprocessor::preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                                              std::vector<uint32_t> *map) {
    std::shared_ptr<platform::emoji::EmojiLocaleData> locale;
    {
        // Takes its own reference under the lock and then works without it. Finding and naming the
        // tokens use the same locale even if a change arrives halfway.
        std::lock_guard lock(state_->mutex);
        locale = state_->_locale;
    }
    std::u16string out;
    if (map) map->clear();
    size_t position = 0;
    platform::emoji::enumerateTokensInRange(string, 0, string.size(), locale, [&](const platform::emoji::EmojiToken &t) {
        // Relies on tokens arriving in text order without overlap, since the unsigned difference
        // is the length of the text before the token.
        _appendCharacters(string, position, t.location - position, out, map);
        const std::u16string name = platform::emoji::copyTokenName(t, platform::emoji::kEmojiTokenNameKindDefault, locale);
        // An emoji without a name is left out of the output, note codes included, because position
        // moves past it either way.
        if (!name.empty())
            appendWithIndex(kDBTTranscriberNoteStart + name + kDBTTranscriberNoteEnd, static_cast<uint32_t>(t.location),
                            out, map);
        position = t.location + t.length;
    });
    _appendCharacters(string, position, string.size() - position, out, map);
    return out;
}

// The locale is read once, at construction, and does not follow later changes.
DBTJapanesePrintPreprocessor::DBTJapanesePrintPreprocessor() : _locale(platform::locale::currentLocaleIdentifier()) {}

std::u16string DBTJapanesePrintPreprocessor::preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                                                 std::vector<uint32_t> *map) {
    std::u16string out;
    if (map) map->clear();
    // The tokenizer reads the text as Japanese whatever the current locale
    // is: this preprocessor serves only the Japanese table.
    const std::string locale = _locale.rfind("ja", 0) == 0 ? _locale : std::string("ja_JP");
    size_t position = 0;
    for (const platform::locale::WordToken &token :
         platform::locale::tokenizeWordsWithLatinTranscription(string, locale)) {
        // A token that overlaps text already written or runs past the end is passed over. Position
        // stays put, so its characters are still copied later.
        if (token.location < position || token.location + token.length > string.size()) continue;
        _appendCharacters(string, position, token.location - position, out, map);
        // Position now stands at the token's start, not its end. Each continue below therefore
        // leaves the word as written, for a later flush to copy.
        position = token.location;
        bool kanji = false;
        // One unit in this range is enough. Words in kana or Latin letters have none and stay as
        // they are.
        for (size_t i = token.location; i < token.location + token.length; ++i)
            if (string[i] >= 0x4E00 && string[i] <= 0x9FCF) kanji = true;
        if (!kanji || token.latinTranscription.empty()) continue;
        // The reading comes in two steps, from the tokenizer's Latin transcription to hiragana.
        // Every resulting unit maps to the word's first unit: a word at 4 read as three kana adds
        // 4, 4, 4.
        const std::u16string hiragana = platform::locale::transformLatinToHiragana(token.latinTranscription);
        if (hiragana.empty()) continue;
        appendWithIndex(hiragana, static_cast<uint32_t>(position), out, map);
        position = token.location + token.length;
    }
    _appendCharacters(string, position, string.size() - position, out, map);
    return out;
}

}  // namespace accessibility
