/*
 * Declares the translator with its two sets of state: what belongs to the active table (handles,
 * eight-dot maps, flags, preprocessors) and the kit buffers, which outlive a change of table. A
 * caller sets a bundle through init or createWithBundle, picks a table with setActiveTable and
 * then calls the translate methods. Those choose between the six-dot and eight-dot paths by the
 * flags and the table's support. The map helpers are static and work on their arguments alone.
 */
#pragma once
// DBTDuxburyBrailleTranslator: the principal class of DotScriptPlugin. It
// translates print to braille and back for the screen-reader output daemon:
// six-dot (grade 1, grade 2, computer braille) through the braille kit,
// eight-dot through the bundle's own tables, each with a location map.
//
// One instance serves its caller serially (its kit buffers are its own).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/services/braille/print_preprocessors.h"
#include "accessibility/services/braille/wide_char_buffer.h"
#include "platform/braillekit/braille_kit.h"
#include "platform/braillekit/translator_protocol.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace accessibility {

using DBTRange = platform::braillekit::SCROTextRange;

// Owns raw kit handles and raw buffers and releases them in its destructor. The unique_ptr members
// make the class impossible to copy, which also keeps two objects from freeing the same handles.
class DBTDuxburyBrailleTranslator : public platform::runtime::QFObject,
                                    public platform::braillekit::SCROBrailleTranslatorProtocol {
  public:
    PLATFORM_RUNTIME_CLASS(DBTDuxburyBrailleTranslator, platform::runtime::QFObject)

    // The longest text the kit's 16-bit capacities can take, with the prefix
    // and the spare units (the output buffer is four times the input's).
    static constexpr uint32_t kMaxBufferUnits = 0xFFFF / 4;

    DBTDuxburyBrailleTranslator();
    ~DBTDuxburyBrailleTranslator() override;
    // With its resources in bundle (init takes the class's own bundle).
    static std::shared_ptr<DBTDuxburyBrailleTranslator> createWithBundle(std::shared_ptr<platform::bundle::Bundle> bundle);
    // Replaces the bundle but loads no table; setActiveTable has to follow.
    platform::runtime::Id init();

    int interfaceVersion() const override { return 5; }
    // Returns no status. The six-dot calls return nothing until a table has loaded.
    void setActiveTable(const std::string &key) override;
    // Empty until a table has loaded for the first time.
    std::optional<std::string> activeTable() const override { return _activeTable; }
    bool activeTableSupportsContractedBraille() const override { return _supportsContraction; }
    // True only if the table is flagged for eight dots and both of its maps have entries.
    bool activeTableSupportsEightDotBraille() const override { return _supportsEightDot; }
    bool activeTableSupportsTechnicalBraille() const override { return _supportsTechnical; }

    // locations may be null. If given, it is cleared first and then gets one entry per output
    // unit, an index in UTF-16 units of text. When nothing is returned it stays empty.
    std::optional<std::u16string> printBrailleForTextContractedEightDotLocations(
        const std::u16string &text, bool contracted, bool eightDot, std::vector<uint32_t> *locations) override;
    // Not part of the overrides. The range narrows down the work on the location map, and the
    // braille returned is for the whole text.
    std::optional<std::u16string> printBrailleForTextContractedEightDotLocationsTextPositionsRange(
        const std::u16string &text, bool contracted, bool eightDot, std::vector<uint32_t> *locations, DBTRange range);
    // The flags should be those the braille was made with, since they choose which table reads the
    // cells. Locations here are indexes into braille.
    std::optional<std::u16string> textForPrintBrailleContractedEightDotLocations(
        const std::u16string &braille, bool contracted, bool eightDot, std::vector<uint32_t> *locations) override;
    std::optional<std::u16string> printBrailleForTechnicalTextLocations(const std::u16string &text,
                                                                        std::vector<uint32_t> *locations) override;

    // Map helpers.
    static std::vector<uint32_t> _mergeLocationMapWithLocationMap(const std::vector<uint32_t> &first,
                                                                  const std::vector<uint32_t> *second);
    // A null map or a location of kNotFound gives the range back unchanged.
    static DBTRange _mappedRangeWithPreprocessedMap(DBTRange range, const std::vector<uint32_t> *map);
    // Removes kit codes (FS … US); a lone FS stays. Maps go along when given.
    static std::u16string _scrubDollarCodesInBuffer(const DBTWideChar *buffer, uint32_t originalLength,
                                                    const std::vector<uint32_t> *originalLocations,
                                                    std::vector<uint32_t> *newLocations, bool convertASCIIBrailleToUnicode);
    // The eight-dot tables from a raw "Table" dictionary.
    void _eightDotTablesFromRawTable(const platform::Value &raw);
    // Also holds each cell mapped to itself, not only characters.
    const std::map<uint32_t, uint32_t> &eightDotTranslationTable() const { return _eightDotTranslationTable; }
    const std::map<uint32_t, uint32_t> &eightDotBackTranslationTable() const { return _eightDotBackTranslationTable; }

  private:
    void _unloadTables();
    std::vector<std::unique_ptr<DBTPrintPreprocessor>> _newPrintPreprocessorsForTable(const std::string &key);
    // Uses the active table's chain, so the same text can come out differently after a change of
    // table. What map held before is replaced.
    std::u16string preprocess(const std::u16string &text, std::vector<uint32_t> &map);
    std::optional<uint32_t> _prepBuffersForConversionWithStringContractedTechnicalPrefixLength(
        bool forward, const std::u16string &string, bool contracted, bool technical, uint32_t prefixLength);
    std::optional<std::u16string> _printBrailleForTextContractedTechnicalLocationsTextPositionsRange(
        const std::u16string &text, bool contracted, bool technical, std::vector<uint32_t> *locations, DBTRange range);
    // Has to run before anything refills _inBuffer, as it reads the prefix and text that were just
    // translated. The lengths don't include the prefix, and neither do the positions it returns.
    std::vector<uint32_t> _populatePrintBrailleForTextLocations(uint32_t inLength, uint32_t outLength,
                                                                uint16_t offsetToBraille, uint32_t prefixCodeLength,
                                                                const std::vector<uint32_t> &preprocessedMap,
                                                                DBTRange range);
    std::optional<std::u16string> _textForPrintBrailleContractedLocations(const std::u16string &braille,
                                                                          bool contracted,
                                                                          std::vector<uint32_t> *locations);
    // Expects _inBuffer to hold the cells as ASCII braille, as the back translation left them.
    std::vector<uint32_t> _populateTextForPrintBrailleLocations(uint32_t inLength, uint32_t outLength,
                                                                uint16_t offsetToBraille, uint32_t prefixLength);
    std::optional<std::u16string> _eightDotPrintBrailleForTextLocations(const std::u16string &text,
                                                                        std::vector<uint32_t> *locations);
    std::optional<std::u16string> _eightDotTextForPrintBrailleLocations(const std::u16string &braille,
                                                                        std::vector<uint32_t> *locations);
    bool useEightDot(bool contracted, bool eightDot) const;

    std::shared_ptr<platform::bundle::Bundle> bundle_;
    // Between calls both handles are set or both are null; setActiveTable never leaves just one.
    platform::braillekit::BRLTRN_HANDLE _translationHandle = nullptr;
    platform::braillekit::BRLTRN_HANDLE _backTranslationHandle = nullptr;
    std::optional<std::string> _activeTable;
    // Character code → cell, and the cell of characters without one.
    std::map<uint32_t, uint32_t> _eightDotTranslationTable;
    std::optional<uint32_t> _undefinedSymbol;
    // Cell to character, one for each cell, while the map above can send several characters to the
    // same cell.
    std::map<uint32_t, uint32_t> _eightDotBackTranslationTable;
    bool _supportsEightDot = false;
    bool _supportsContraction = false;
    bool _supportsTechnical = false;
    // Run in list order, and rebuilt for each table.
    std::vector<std::unique_ptr<DBTPrintPreprocessor>> _printPreprocessors;
    // Made once in the constructor, whatever the table is, and run ahead of the list above.
    std::unique_ptr<DBTComposedCharactersPreprocessor> _composedCharacterPreprocessor;
    // Both are allocated by the first translation through the kit and kept for later ones.
    DBTWideChar *_inBuffer = nullptr;
    DBTWideChar *_outBuffer = nullptr;
    // Capacities in units, not the length of the current text. The output's is four times the
    // input's, and both are zero while the buffers are null.
    uint32_t _inBufferLen = 0;
    uint32_t _outBufferLen = 0;
};

}  // namespace accessibility
