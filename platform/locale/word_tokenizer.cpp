/*
 * Splits text into words and reports their places in UTF-16 units, choosing MeCab for Japanese and
 * ICU's word breaks for the rest. The Japanese path converts the text to UTF-8, parses it with one
 * tagger shared by the process, maps the byte offsets back to UTF-16 and transcribes each reading
 * it finds to Latin. The ICU path works on the UTF-16 text directly and leaves the transcription
 * empty. The same transform helper also serves the Latin-to-Hiragana conversion.
 */
#include "platform/locale/word_tokenizer.h"

#include <mecab.h>
#include <unicode/brkiter.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/log/log.h"

namespace platform::locale {
namespace {

const log::Handle &logger() {
    // Allocated once and not freed, so logging still works while static objects are being
    // destroyed at exit.
    static const auto *h = new log::Handle("com.ovrin.locale", "Tokenizer");
    return *h;
}

// One tagger for the process, made on first use; MeCab's tagger is not
// safe for concurrent parses.
struct Tagger {
    std::mutex mutex;
    mecab_t *tagger = nullptr;
};

Tagger &tagger() {
    static auto *t = [] {
        auto *made = new Tagger;
        // Tried once per process: if MeCab does not start, the pointer stays null and Japanese
        // text gives no words from then on.
        made->tagger = mecab_new2("");
        if (!made->tagger) logger().error("MeCab did not start: %s", mecab_strerror(nullptr));
        return made;
    }();
    return *t;
}

std::unique_ptr<icu::Transliterator> transliterator(const char *id) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance(icu::UnicodeString::fromUTF8(id), UTRANS_FORWARD, status));
    if (U_FAILURE(status)) return nullptr;
    return t;
}

std::u16string transform(const char *id, const std::u16string &text) {
    // Transliterators are not safe to share between threads.
    auto t = transliterator(id);
    // A transform that ICU does not have and an empty text both end as an empty string, so the
    // caller cannot tell them apart.
    if (!t || text.empty()) return {};
    icu::UnicodeString s(text.data(), static_cast<int32_t>(text.size()));
    t->transliterate(s);
    return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// The UTF-16 units of UTF-8 bytes [0, bytes).
size_t utf16Units(std::string_view utf8, size_t bytes) {
    size_t units = 0;
    for (size_t i = 0; i < bytes && i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // Continuation bytes add nothing, because the lead byte has counted the character. A lead
        // byte from 0xF0 up starts a four-byte character, which takes a surrogate pair in UTF-16:
        // "a😀" is five bytes and three units.
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The reading field (the eighth) of an IPA dictionary feature line.
std::string readingOf(const char *feature) {
    std::string_view f(feature ? feature : "");
    // Drops seven fields with their commas to reach the eighth. A line with fewer fields, as for a
    // word the dictionary does not know, has no reading.
    for (int field = 0; field < 7; ++field) {
        const size_t comma = f.find(',');
        if (comma == std::string_view::npos) return {};
        f.remove_prefix(comma + 1);
    }
    const std::string_view reading = f.substr(0, f.find(','));
    return reading == "*" ? std::string() : std::string(reading);
}

std::vector<WordToken> japaneseWords(const std::u16string &text) {
    std::string utf8;
    icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())).toUTF8String(utf8);
    std::vector<WordToken> words;
    Tagger &t = tagger();
    // Held until the loop is done, not just for the parse: the nodes belong to the tagger, and its
    // next parse reuses them.
    std::lock_guard lock(t.mutex);
    if (!t.tagger) return words;
    const mecab_node_t *node = mecab_sparse_tonode2(t.tagger, utf8.data(), utf8.size());
    for (; node; node = node->next) {
        if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE || node->length == 0) continue;
        // The node's surface points into utf8, so that string must stay unchanged while the nodes
        // are read.
        const size_t start = static_cast<size_t>(node->surface - utf8.data());
        // The first test keeps the subtraction in the second from wrapping below zero.
        if (start > utf8.size() || node->length > utf8.size() - start) break;
        WordToken word;
        word.location = utf16Units(utf8, start);
        // The length is the difference of two counts from the start of the text: in "猫が" the
        // second word covers bytes 3 to 6, so it has location 1 and length 2 - 1 = 1.
        word.length = utf16Units(utf8, start + node->length) - word.location;
        const std::string reading = readingOf(node->feature);
        if (!reading.empty()) {
            const icu::UnicodeString katakana = icu::UnicodeString::fromUTF8(reading);
            word.latinTranscription =
                transform("Katakana-Latin", std::u16string(katakana.getBuffer(), static_cast<size_t>(katakana.length())));
        }
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<WordToken> icuWords(const std::u16string &text, const std::string &localeIdentifier) {
    std::vector<WordToken> words;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createWordInstance(icu::Locale(localeIdentifier.c_str()), status));
    if (U_FAILURE(status) || !breaks) return words;
    // This constructor aliases the caller's buffer without copying it, so text has to outlive both
    // s and the iterator.
    const icu::UnicodeString s(false, text.data(), static_cast<int32_t>(text.size()));
    breaks->setText(s);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        // Stretches of spaces and punctuation have this status. The loop's own step still moves
        // start past them, so the next word begins at the right place.
        if (breaks->getRuleStatus() == UBRK_WORD_NONE) continue;
        words.push_back({static_cast<size_t>(start), static_cast<size_t>(end - start), {}});
    }
    return words;
}

}  // namespace

std::vector<WordToken> tokenizeWordsWithLatinTranscription(const std::u16string &text,
                                                           const std::string &localeIdentifier) {
    if (text.empty()) return {};
    // A prefix test: rfind from position 0 can match only at the start, so "ja" and "ja_JP" both
    // go to MeCab.
    if (localeIdentifier.rfind("ja", 0) == 0) return japaneseWords(text);
    return icuWords(text, localeIdentifier);
}

std::u16string transformLatinToHiragana(const std::u16string &latin) { return transform("Latin-Hiragana", latin); }

}  // namespace platform::locale
