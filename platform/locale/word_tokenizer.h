#pragma once
// The word tokenizer with Latin transcription, and the Latin-to-Hiragana
// transform. Japanese text is split into words by MeCab (its IPA dictionary
// gives each word's reading in katakana), and a reading is transcribed to
// Latin with ICU's Katakana-Latin transform; other languages split by ICU's
// word breaks and have no transcription.

#include <cstddef>
#include <string>
#include <vector>

namespace platform::locale {

struct WordToken {
    size_t location = 0;  // UTF-16 units
    size_t length = 0;
    std::u16string latinTranscription;  // empty when there is none
};

// The words of the text in order, for the locale (an identifier such as
// "ja_JP"); spaces and punctuation between words are in no token.
std::vector<WordToken> tokenizeWordsWithLatinTranscription(const std::u16string &text,
                                                           const std::string &localeIdentifier);

// The Latin text in Hiragana; empty when the transform is not there.
std::u16string transformLatinToHiragana(const std::u16string &latin);

}  // namespace platform::locale
