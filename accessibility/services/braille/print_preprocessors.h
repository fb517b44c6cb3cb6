#pragma once
// The print preprocessors that rewrite print text before the braille kit
// sees it. Each returns the new text and, when asked, a location map: one
// entry per output unit, the index of the input unit it came from.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string>
#include <vector>

#include "platform/emoji/emoji.h"

namespace platform::bundle {
class Bundle;
}

namespace accessibility {

class DBTPrintPreprocessor {
  public:
    virtual ~DBTPrintPreprocessor() = default;
    virtual std::u16string preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                                std::vector<uint32_t> *map) = 0;
};

// Composed character sequences folded to one unit where form C has one.
class DBTComposedCharactersPreprocessor : public DBTPrintPreprocessor {
  public:
    std::u16string preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                        std::vector<uint32_t> *map) override;
};

// The keyboard modifier symbols and the maker's logo as words of the
// bundle's strings table "CharacterReplacements".
class DBTUnicodePrintPreprocessor : public DBTPrintPreprocessor {
  public:
    explicit DBTUnicodePrintPreprocessor(std::shared_ptr<platform::bundle::Bundle> bundle)
        : bundle_(std::move(bundle)) {}
    std::u16string preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                        std::vector<uint32_t> *map) override;

  private:
    std::shared_ptr<platform::bundle::Bundle> bundle_;
};

// Emoji as their names inside transcriber-note codes.
class DBTEmojiPrintPreprocessor : public DBTPrintPreprocessor {
  public:
    DBTEmojiPrintPreprocessor();
    ~DBTEmojiPrintPreprocessor() override;
    std::u16string preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                        std::vector<uint32_t> *map) override;
    void _setupLocale();

  private:
    // Shared with the locale observer, which may still run while the
    // preprocessor goes away.
    struct State {
        std::mutex mutex;
        std::shared_ptr<platform::emoji::EmojiLocaleData> _locale;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    int localeToken_ = -1;
};

// Japanese words written with kanji replaced by their reading in hiragana.
class DBTJapanesePrintPreprocessor : public DBTPrintPreprocessor {
  public:
    DBTJapanesePrintPreprocessor();
    explicit DBTJapanesePrintPreprocessor(std::string locale) : _locale(std::move(locale)) {}
    std::u16string preprocessPrintStringWithLocationMap(const std::u16string &string,
                                                        std::vector<uint32_t> *map) override;

  private:
    std::string _locale;
};

// Transcriber-note codes.
inline const std::u16string kDBTTranscriberNoteStart = u"\x1ctns\x1f";
inline const std::u16string kDBTTranscriberNoteEnd = u"\x1ctne\x1f";

}  // namespace accessibility
