/*
 * Turns print into braille cells and back, with maps that tell which input unit each output unit
 * came from. setActiveTable has to succeed first: it creates the kit's two handles, reads the
 * eight-dot tables and sets the support flags that the translate calls consult. Print runs through
 * a chain of preprocessors; six-dot work then goes through the shared kit buffers, with a mode
 * prefix in front and kit codes scrubbed from the result, while eight-dot work is a table lookup.
 * The mapping methods read the input buffer again after a translation, so calls on one instance
 * must not overlap.
 */
#include "accessibility/services/braille/duxbury_braille_translator.h"

#include <algorithm>
#include <cstring>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace accessibility {
namespace {

namespace kit = platform::braillekit;
using platform::Value;

// The handle is allocated once and never freed, so it can still be used by a destructor that runs
// while the process exits.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.DotScript", "Translator");
    return *h;
}

constexpr uint32_t kFS = kit::kBRLTRN_FS;
constexpr uint32_t kUS = kit::kBRLTRN_US;
// Each prefix is one or more kit codes, a code running from FS to US. The arrays have no
// terminator, so they can only be copied by the lengths below.
constexpr DBTWideChar kUncontractedPrefix[] = {kFS, 'g', '1', kUS};
constexpr DBTWideChar kContractedPrefix[] = {kFS, 'g', '2', kUS};
constexpr DBTWideChar kTechnicalPrefix[] = {kFS, 't', 'c', 's', kUS, kFS, 't', 's', kUS};
// These lengths have to match the arrays above, as they are both the memcpy size and the offset of
// the text in the buffer. The technical prefix is two codes of 5 and 4 units, hence 9.
constexpr uint32_t kTechnicalPrefixLength = 9;
constexpr uint32_t kGradePrefixLength = 4;
constexpr const char *kUndefinedSymbolKey = "UndefinedSymbol";

// The cell of a number of dot digits: digits 1 to 8 are dots.
uint32_t dots(int64_t n) {
    // 125 gives digits 5, 2 and 1, so bits 0x10, 0x02 and 0x01 and the cell 0x2813. Digits 0 and 9
    // set nothing, a repeated digit changes nothing, and zero or a negative number gives the blank
    // cell 0x2800.
    uint32_t bits = 0;
    for (; n >= 1; n /= 10) {
        const int64_t d = n % 10;
        if (d >= 1 && d <= 8) bits |= 1u << (d - 1);
    }
    return 0x2800 + bits;
}

std::optional<int64_t> integerOfKey(const std::string &key) {
    // Eighteen digits always fit in an int64_t, so the sum below can't overflow. Signs and spaces
    // are refused as well, since only 0 to 9 get through the loop.
    if (key.empty() || key.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Reads definition[part][kind], for example "trans" then "btb". A missing level or a value that
// isn't a string gives an empty string and no error.
std::string tableString(const Value *definition, const char *part, const char *kind) {
    const Value *d = definition ? definition->get(part) : nullptr;
    const Value *name = d ? d->get(kind) : nullptr;
    return name && name->asString() ? *name->asString() : std::string();
}

// A missing dictionary or key counts as false, so a table without flags supports nothing extra.
bool boolOf(const Value *dictionary, const char *key) {
    const Value *v = dictionary ? dictionary->get(key) : nullptr;
    return v && v->boolValue(false);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(DBTDuxburyBrailleTranslator) {
    c.method<&DBTDuxburyBrailleTranslator::init>("init");
    c.conformsTo("SCROBrailleTranslatorProtocol");
}

// No bundle is set here. Until init or createWithBundle supplies one, setActiveTable returns
// without loading a table.
DBTDuxburyBrailleTranslator::DBTDuxburyBrailleTranslator()
    : _composedCharacterPreprocessor(std::make_unique<DBTComposedCharactersPreprocessor>()) {}

DBTDuxburyBrailleTranslator::~DBTDuxburyBrailleTranslator() {
    // The handles are destroyed through the kit, which no member's own destructor would do; the
    // two buffers are raw pointers and need the same care.
    _unloadTables();
    DBTWideCharBufferFree(_inBuffer);
    DBTWideCharBufferFree(_outBuffer);
}

std::shared_ptr<DBTDuxburyBrailleTranslator> DBTDuxburyBrailleTranslator::createWithBundle(
    std::shared_ptr<platform::bundle::Bundle> bundle) {
    auto self = std::make_shared<DBTDuxburyBrailleTranslator>();
    self->bundle_ = std::move(bundle);
    return self;
}

// shared_from_this needs the object to be held by a shared_ptr already, so init can't be called on
// one that lives on the stack.
platform::runtime::Id DBTDuxburyBrailleTranslator::init() {
    bundle_ = platform::bundle::Bundle::bundleForClass(runtimeClass());
    return shared_from_this();
}

// Puts everything that depends on the table back to empty. It can be called at any time, also when
// only one of the two handles was made.
void DBTDuxburyBrailleTranslator::_unloadTables() {
    for (kit::BRLTRN_HANDLE *handle : {&_translationHandle, &_backTranslationHandle}) {
        if (!*handle) continue;
        // A failed destroy is only logged. The handle is dropped all the same, so it is never
        // passed to the kit a second time.
        if (const int status = kit::BRLTRN_Destroy(*handle); status != 0) logger().error("DX Error %d", status);
        *handle = nullptr;
    }
    _eightDotTranslationTable.clear();
    _eightDotBackTranslationTable.clear();
    _undefinedSymbol.reset();
    _printPreprocessors.clear();
    _supportsEightDot = _supportsContraction = _supportsTechnical = false;
}

// The old table is released before the new one is looked up, so an unknown key or unreadable file
// leaves no handles and the six-dot calls return nothing. The key is recorded only after both
// handles exist.
void DBTDuxburyBrailleTranslator::setActiveTable(const std::string &key) {
    _unloadTables();
    if (!bundle_) return;
    const std::string tablesPath = bundle_->pathForResourceOfType("Tables", "plist");
    std::optional<Value> tables = tablesPath.empty() ? std::nullopt : platform::plist::readFile(tablesPath);
    const Value *definition = tables ? tables->get(key) : nullptr;
    if (!definition || !definition->isDictionary()) return;

    const std::string directory = bundle_->bundlePath();
    // One chitab path serves both create calls, so it is freed only after the second. The early
    // returns above come before this allocation and have nothing to free.
    DBTWideChar *chitab = DBTWideCharBufferOfFullPath(directory, "chitab", "txt");
    // Makes one handle from the "trans" or "back" part of the definition. The two path buffers are
    // freed whatever the status is, and a failure is logged here so the caller needs only the
    // bool.
    auto create = [&](const char *part, kit::BRLTRN_HANDLE *handle) {
        DBTWideChar *btb = DBTWideCharBufferOfFullPath(directory, tableString(definition, part, "btb"), "btb");
        DBTWideChar *sct = DBTWideCharBufferOfFullPath(directory, tableString(definition, part, "sct"), "sct");
        const int status = kit::BRLTRN_CreateW(btb, sct, handle, 0, chitab);
        DBTWideCharBufferFree(btb);
        DBTWideCharBufferFree(sct);
        if (status != 0) logger().error("DX Error %d", status);
        return status == 0;
    };
    // If the translation handle fails, the back-translation handle isn't attempted.
    const bool made = create("trans", &_translationHandle) && create("back", &_backTranslationHandle);
    DBTWideCharBufferFree(chitab);
    if (!made) {
        // When only the second create failed, the first handle is live and has to be destroyed
        // here; otherwise forward translation would work with no way back.
        _unloadTables();
        return;
    }
    // Eight-dot data is optional. A missing name, file or "Table" entry leaves the maps empty and
    // the six-dot table still becomes active.
    if (const Value *eight = definition->get("8dot"); eight && eight->asString() && !eight->asString()->empty()) {
        const std::string path = bundle_->pathForResourceOfType(*eight->asString(), "plist");
        std::optional<Value> raw = path.empty() ? std::nullopt : platform::plist::readFile(path);
        if (const Value *table = raw ? raw->get("Table") : nullptr) _eightDotTablesFromRawTable(*table);
    }
    _activeTable = key;
    const Value *support = bundle_->objectForInfoDictionaryKey("BrailleTables");
    const Value *flags = support ? support->get(key) : nullptr;
    _supportsContraction = boolOf(flags, "supportsContraction");
    _supportsTechnical = boolOf(flags, "supportsTechnical");
    // The flag alone isn't enough: both maps must hold something. This is why the raw table has to
    // be read before the flags are worked out.
    _supportsEightDot = boolOf(flags, "supports8dot") && !_eightDotTranslationTable.empty() &&
                        !_eightDotBackTranslationTable.empty();
    _printPreprocessors = _newPrintPreprocessorsForTable(key);
}

std::vector<std::unique_ptr<DBTPrintPreprocessor>> DBTDuxburyBrailleTranslator::_newPrintPreprocessorsForTable(
    const std::string &key) {
    // The order matters, as preprocess() feeds each one the output of the one before it. For "jpn"
    // the Japanese step therefore sees the text before the emoji and Unicode steps change it.
    std::vector<std::unique_ptr<DBTPrintPreprocessor>> list;
    if (key == "jpn") list.push_back(std::make_unique<DBTJapanesePrintPreprocessor>());
    list.push_back(std::make_unique<DBTEmojiPrintPreprocessor>());
    list.push_back(std::make_unique<DBTUnicodePrintPreprocessor>(bundle_));
    return list;
}

// Each key is a cell in dot digits and its value is one character code or an array of them. The
// entry "125" with [104, 72] maps both 104 and 72 to 0x2813, and 0x2813 back to 104, the first in
// the array.
void DBTDuxburyBrailleTranslator::_eightDotTablesFromRawTable(const Value &raw) {
    _eightDotTranslationTable.clear();
    _eightDotBackTranslationTable.clear();
    _undefinedSymbol.reset();
    const Value::Dictionary *entries = raw.asDictionary();
    if (!entries) return;
    for (const auto &[key, value] : *entries) {
        std::vector<int64_t> values;
        auto take = [&values](const Value &v) {
            const auto n = v.asInt();
            // Codes that are cells themselves are left out, because each cell is mapped to itself
            // further down.
            if (n && !(*n >= 0x2800 && *n <= 0x28FF)) values.push_back(*n);
        };
        if (value.isNumber()) {
            take(value);
        } else if (const Value::Array *array = value.asArray()) {
            for (const Value &element : *array) {
                // A bad element is logged and skipped, and the rest of the array still counts.
                if (element.isNumber()) take(element);
                else logger().error("Invalid sub-value: %@", key);
            }
        } else {
            logger().error("Invalid value: %@", key);
        }
        // This key has to be caught before integerOfKey, which would reject it as not being
        // digits.
        if (key == kUndefinedSymbolKey) {
            if (_undefinedSymbol) logger().error("Duplicate undefined translation symbol: %@", key);
            // The undefined symbol is given in dot digits; its number is not
            // a character, so braille-pattern numbers are not left out here.
            const Value *first = value.asArray() ? (value.asArray()->empty() ? nullptr : &value.asArray()->front())
                                                 : &value;
            if (first && first->asInt()) _undefinedSymbol = dots(*first->asInt());
            continue;
        }
        const auto n = integerOfKey(key);
        if (!n) {
            logger().error("Invalid key: %@", key);
            continue;
        }
        const uint32_t cell = dots(*n);
        for (int64_t v : values) {
            // take() lets negative and too large numbers through, so the Unicode range is checked
            // here, before the cast to 32 bits.
            if (v < 0 || v > 0x10FFFF) continue;
            const uint32_t character = static_cast<uint32_t>(v);
            // A duplicate is only logged. The assignment below still runs, so the entry visited
            // last wins.
            if (_eightDotTranslationTable.count(character))
                logger().error("Duplicate translation value for key: %@", std::to_string(v));
            _eightDotTranslationTable[character] = cell;
        }
        // A cell that already stands in the print comes out unchanged, and doesn't fall back to
        // the undefined symbol.
        _eightDotTranslationTable[cell] = cell;
        // Only the first value left after filtering can become the back translation. If it is out
        // of range the cell gets none from this entry, even when a later value would fit.
        if (!values.empty() && values.front() >= 0 && values.front() <= 0x10FFFF) {
            if (_eightDotBackTranslationTable.count(cell))
                logger().error("Duplicate back translation value for key: %@", std::to_string(cell));
            _eightDotBackTranslationTable[cell] = static_cast<uint32_t>(values.front());
        }
    }
}

// Writes the prefix and then the text into _inBuffer and makes sure _outBuffer is large enough for
// the result. Returns the text's length without the prefix, or nothing when the text is too long
// or memory runs out.
std::optional<uint32_t> DBTDuxburyBrailleTranslator::_prepBuffersForConversionWithStringContractedTechnicalPrefixLength(
    bool, const std::u16string &string, bool contracted, bool technical, uint32_t prefixLength) {
    const size_t length = string.size();
    // Past this the kit's 16-bit positions and capacity would wrap.
    if (length + prefixLength + 16 > kMaxBufferUnits) {
        logger().error("Text of %@ units is too long to translate", std::to_string(length));
        return std::nullopt;
    }
    // The buffers only grow, and at least one unit stays free after the text. 100 units with a
    // prefix of 4 allocate 120 in and 480 out; with the same prefix, texts up to 115 units then
    // reuse them.
    if (length + prefixLength >= _inBufferLen) {
        DBTWideCharBufferFree(_inBuffer);
        DBTWideCharBufferFree(_outBuffer);
        _inBufferLen = static_cast<uint32_t>(length) + prefixLength + 16;
        _outBufferLen = 4 * _inBufferLen;
        _inBuffer = DBTWideCharBufferOfLength(_inBufferLen, 1);
        _outBuffer = DBTWideCharBufferOfLength(_outBufferLen, 1);
        if (!_inBuffer || !_outBuffer) {
            DBTWideCharBufferFree(_inBuffer);
            DBTWideCharBufferFree(_outBuffer);
            // Pointers and lengths are reset together. A length left over from the failed attempt
            // would make the next call skip allocation and write through a null pointer.
            _inBuffer = _outBuffer = nullptr;
            _inBufferLen = _outBufferLen = 0;
            return std::nullopt;
        }
    }
    // Technical wins over contracted. With a prefixLength of 0 nothing is copied, whichever prefix
    // was picked here.
    const DBTWideChar *prefix = technical ? kTechnicalPrefix : contracted ? kContractedPrefix : kUncontractedPrefix;
    std::memcpy(_inBuffer, prefix, prefixLength * sizeof(DBTWideChar));
    DBTAppendQFStringIntoWideCharBufferAtOffset(string, _inBuffer, prefixLength);
    return static_cast<uint32_t>(length);
}

// On return map[i] is the index in text of the unit that result unit i came from. Each step's map
// refers to that step's own input, so it is merged at once, before the next step replaces current.
std::u16string DBTDuxburyBrailleTranslator::preprocess(const std::u16string &text, std::vector<uint32_t> &map) {
    std::u16string current = _composedCharacterPreprocessor->preprocessPrintStringWithLocationMap(text, &map);
    for (const auto &preprocessor : _printPreprocessors) {
        std::vector<uint32_t> next;
        current = preprocessor->preprocessPrintStringWithLocationMap(current, &next);
        map = _mergeLocationMapWithLocationMap(map, &next);
    }
    return current;
}

bool DBTDuxburyBrailleTranslator::useEightDot(bool contracted, bool eightDot) const {
    // Contracted braille wins over eight-dot when the table has contractions. On a table without
    // them the contracted flag is ignored, and eight-dot is still used.
    return eightDot && _supportsEightDot && !(contracted && _supportsContraction);
}

std::optional<std::u16string> DBTDuxburyBrailleTranslator::printBrailleForTextContractedEightDotLocations(
    const std::u16string &text, bool contracted, bool eightDot, std::vector<uint32_t> *locations) {
    return printBrailleForTextContractedEightDotLocationsTextPositionsRange(
        text, contracted, eightDot, locations, DBTRange{0, static_cast<int64_t>(text.size())});
}

std::optional<std::u16string> DBTDuxburyBrailleTranslator::printBrailleForTextContractedEightDotLocationsTextPositionsRange(
    const std::u16string &text, bool contracted, bool eightDot, std::vector<uint32_t> *locations, DBTRange range) {
    // The range matters only to the six-dot path, and there only to the location map: the whole
    // text is translated in any case.
    if (useEightDot(contracted, eightDot)) return _eightDotPrintBrailleForTextLocations(text, locations);
    return _printBrailleForTextContractedTechnicalLocationsTextPositionsRange(text, contracted, false, locations, range);
}

std::optional<std::u16string> DBTDuxburyBrailleTranslator::printBrailleForTechnicalTextLocations(
    const std::u16string &text, std::vector<uint32_t> *locations) {
    // On a table without technical support this falls back to uncontracted six-dot braille, as
    // technical is then false.
    return _printBrailleForTextContractedTechnicalLocationsTextPositionsRange(
        text, false, _supportsTechnical, locations, DBTRange{0, static_cast<int64_t>(text.size())});
}

std::optional<std::u16string> DBTDuxburyBrailleTranslator::textForPrintBrailleContractedEightDotLocations(
    const std::u16string &braille, bool contracted, bool eightDot, std::vector<uint32_t> *locations) {
    if (useEightDot(contracted, eightDot)) return _eightDotTextForPrintBrailleLocations(braille, locations);
    return _textForPrintBrailleContractedLocations(braille, contracted, locations);
}

// Preprocesses the text, fills the input buffer, translates, then drops the prefix and kit codes
// from the output. The map is worked out only when the caller asked for locations, since it costs
// a second pass through the kit.
std::optional<std::u16string> DBTDuxburyBrailleTranslator::_printBrailleForTextContractedTechnicalLocationsTextPositionsRange(
    const std::u16string &text, bool contracted, bool technical, std::vector<uint32_t> *locations, DBTRange range) {
    if (locations) locations->clear();
    if (!_translationHandle) return std::nullopt;
    std::vector<uint32_t> map;
    const std::u16string prepared = preprocess(text, map);
    // A table without contractions gets no grade prefix, so its text starts at unit 0 of the
    // buffer.
    const uint32_t p = technical ? kTechnicalPrefixLength : _supportsContraction ? kGradePrefixLength : 0;
    const auto n = _prepBuffersForConversionWithStringContractedTechnicalPrefixLength(true, prepared, contracted,
                                                                                     technical, p);
    if (!n) return std::nullopt;
    // The output buffer is reused between calls, so it is zeroed first to keep an earlier, longer
    // result from showing through behind a shorter one.
    std::fill(_outBuffer, _outBuffer + _outBufferLen, 0);
    uint16_t offset = 0;
    const int status = kit::BRLTRN_TranslateString(_translationHandle, _inBuffer, _outBuffer,
                                                   static_cast<uint16_t>(_outBufferLen), static_cast<uint16_t>(p), &offset);
    if (status != 0) {
        logger().error("DX Error %d", status);
        return std::nullopt;
    }
    const uint32_t total = DBTWideCharBufferLength(_outBuffer);
    // The output is taken to begin with the prefix, so those p units are left out. An output no
    // longer than the prefix counts as empty, which keeps the subtraction from wrapping.
    const uint32_t m = total > p ? total - p : 0;
    std::vector<uint32_t> brailleMap;
    if (locations) {
        // The caller's range counts units of its own text, while the kit sees the preprocessed
        // text, so the range is converted first.
        const DBTRange mapped = _mappedRangeWithPreprocessedMap(range, &map);
        brailleMap = _populatePrintBrailleForTextLocations(*n, m, offset, p, map, mapped);
    }
    return _scrubDollarCodesInBuffer(_outBuffer + std::min(p, total), m, locations ? &brailleMap : nullptr, locations,
                                     true);
}

// Finds where each input unit lands in the output, then walks the input backwards and gives each
// unit the cells from its landing up to that of the unit handled before. With landings 0, 0, 2 and
// three cells, unit 2 takes cell 2, unit 1 is skipped and unit 0 takes cells 0 and 1. An empty
// range leaves the units on one landing, so they count as a single run.
std::vector<uint32_t> DBTDuxburyBrailleTranslator::_populatePrintBrailleForTextLocations(
    uint32_t n, uint32_t m, uint16_t offsetToBraille, uint32_t p, const std::vector<uint32_t> &preprocessedMap,
    DBTRange range) {
    std::vector<uint32_t> result(m, 0);
    std::vector<int64_t> pos(n, static_cast<int64_t>(offsetToBraille) - p);
    if (range.location != DBTRange::kNotFound && range.location >= 0 && range.length > 0) {
        // Where each unit lands, from one translation: one per unit would
        // take minutes for a long text.
        std::vector<DBTWideChar> scratch(_outBufferLen, 0);
        std::vector<uint16_t> landing;
        // A failure here costs only the locations: the braille is kept and its map is all zeros,
        // still one entry per cell. The size check guards the reads of landing[p + i] below.
        if (kit::BRLTRN_TranslateStringPositions(_translationHandle, _inBuffer, scratch.data(),
                                                 static_cast<uint16_t>(_outBufferLen), &landing) != 0 ||
            landing.size() < p + n)
            return std::vector<uint32_t>(m, 0);
        const int64_t end = std::min<int64_t>(range.location + range.length, n);
        for (int64_t i = range.location; i < end; ++i) {
            // A US is given the landing of the unit before it, so the walk below sees both at one
            // place.
            if (_inBuffer[p + i] == kUS) pos[i] = i == 0 ? static_cast<int64_t>(offsetToBraille) - p : pos[i - 1];
            else pos[i] = static_cast<int64_t>(landing[p + i]) - p;
        }
    }
    // Turns an index in the preprocessed text into one in the caller's text. An index past the
    // map's end is passed on as it is.
    auto caller = [&](uint32_t i) { return i < preprocessedMap.size() ? preprocessedMap[i] : i; };
    int64_t bound = m;
    bool pending = false, inCode = false;
    for (int64_t i = static_cast<int64_t>(n) - 1; i >= 0; --i) {
        bool fresh = pending, skip = false;
        // Of units that share a landing only the first owns the cells, so the others are skipped.
        // The exception is a unit right after a code that ends in 'e' and US, with more than the
        // 'e' in it: it keeps its cells, and the code before it gets none.
        if (i > 0 && pos[i] == pos[i - 1]) {
            if (i >= 3 && _inBuffer[p + i - 1] == kUS && _inBuffer[p + i - 2] == 'e' && _inBuffer[p + i - 3] != kFS)
                fresh = true;
            else
                skip = true;
        }
        const DBTWideChar c = _inBuffer[p + i];
        // While pending holds, the walk is moving left from such a unit towards the US that closes
        // the code. Reaching it turns on inCode.
        pending = fresh && c != kUS;
        inCode = inCode || (fresh && c == kUS);
        if (!skip && !inCode) {
            // Positions come from the kit: only entries inside the map.
            const int64_t from = std::clamp<int64_t>(pos[i], 0, m);
            for (int64_t k = from; k < std::min<int64_t>(bound, m); ++k) result[k] = caller(static_cast<uint32_t>(i));
            bound = from;
        }
        // The FS that opens the code ends it, but only after FS itself was passed over, so this
        // has to come after the fill above.
        inCode = inCode && c != kFS;
    }
    return result;
}

std::optional<std::u16string> DBTDuxburyBrailleTranslator::_textForPrintBrailleContractedLocations(
    const std::u16string &braille, bool contracted, std::vector<uint32_t> *locations) {
    if (locations) locations->clear();
    if (!_backTranslationHandle) return std::nullopt;
    const uint32_t p = _supportsContraction ? kGradePrefixLength : 0;
    const auto n = _prepBuffersForConversionWithStringContractedTechnicalPrefixLength(false, braille, contracted,
                                                                                     false, p);
    if (!n) return std::nullopt;
    // The kit gets ASCII braille, so the cells are converted in place. The prefix is skipped,
    // since it is kit code and not braille. The location pass later reads this converted buffer
    // again.
    for (uint32_t i = 0; i < *n; ++i) _inBuffer[p + i] = UnicodeToASCIIBraille(_inBuffer[p + i]);
    std::fill(_outBuffer, _outBuffer + _outBufferLen, 0);
    uint16_t offset = 0;
    const int status = kit::BRLTRN_TranslateString(_backTranslationHandle, _inBuffer, _outBuffer,
                                                   static_cast<uint16_t>(_outBufferLen), static_cast<uint16_t>(p), &offset);
    if (status != 0) {
        logger().error("DX Error %d", status);
        return std::nullopt;
    }
    const uint32_t total = DBTWideCharBufferLength(_outBuffer);
    // As in the forward direction, the prefix is left out of the output and a shorter result
    // counts as empty.
    const uint32_t m = total > p ? total - p : 0;
    std::vector<uint32_t> map;
    if (locations) map = _populateTextForPrintBrailleLocations(*n, m, offset, p);
    return _scrubDollarCodesInBuffer(_outBuffer + std::min(p, total), m, locations ? &map : nullptr, locations, false);
}

// The same backward walk as for print to braille, but without ranges or kit codes. With landings
// 0, 2, 2 and four output units, cell 1 takes units 2 and 3 and cell 0 takes units 0 and 1.
std::vector<uint32_t> DBTDuxburyBrailleTranslator::_populateTextForPrintBrailleLocations(uint32_t n, uint32_t m,
                                                                                        uint16_t offsetToBraille,
                                                                                        uint32_t p) {
    std::vector<uint32_t> result(m, 0);
    // With no input there is no pos[0] to set, so this has to return first.
    if (n == 0) return result;
    std::vector<int64_t> pos(n, 0);
    // The first cell's landing comes from the offset the translation gave, so a single cell needs
    // no second pass through the kit.
    pos[0] = static_cast<int64_t>(offsetToBraille) - p;
    if (n > 1) {
        std::vector<DBTWideChar> scratch(_outBufferLen, 0);
        std::vector<uint16_t> landing;
        if (kit::BRLTRN_TranslateStringPositions(_backTranslationHandle, _inBuffer, scratch.data(),
                                                 static_cast<uint16_t>(_outBufferLen), &landing) != 0 ||
            landing.size() < p + n)
            return std::vector<uint32_t>(m, 0);
        for (uint32_t i = 1; i < n; ++i) pos[i] = static_cast<int64_t>(landing[p + i]) - p;
    }
    int64_t bound = m;
    for (int64_t i = static_cast<int64_t>(n) - 1; i >= 0; --i) {
        while (i > 0 && pos[i] == pos[i - 1]) --i;
        // The landing is clamped to the output, so an odd position from the kit can't write
        // outside result.
        const int64_t from = std::clamp<int64_t>(pos[i], 0, m);
        for (int64_t k = from; k < std::min<int64_t>(bound, m); ++k) result[k] = static_cast<uint32_t>(i);
        bound = from;
    }
    return result;
}

// Copies the buffer without its kit codes and drops their map entries in step, so text and
// locations stay the same length. FS, 'g', '1', US, 'a' comes out as one unit with the fifth
// entry. Only print to braille converts the units to Unicode cells; back translation passes them
// through.
std::u16string DBTDuxburyBrailleTranslator::_scrubDollarCodesInBuffer(const DBTWideChar *buffer, uint32_t originalLength,
                                                                     const std::vector<uint32_t> *originalLocations,
                                                                     std::vector<uint32_t> *newLocations,
                                                                     bool convertASCIIBrailleToUnicode) {
    std::u16string out;
    if (newLocations) newLocations->clear();
    for (uint32_t i = 0; i < originalLength; ++i) {
        if (buffer[i] == kFS) {
            uint32_t j = i + 1;
            while (j < originalLength && buffer[j] != kUS) ++j;
            // Only a code that is closed before the end is dropped. Otherwise i stays on the FS,
            // which is copied like any other unit, and so is what follows it.
            if (j < originalLength) {
                i = j;
                continue;
            }
        }
        const uint32_t unit = convertASCIIBrailleToUnicode ? ASCIIBrailleToUnicode(buffer[i]) : buffer[i];
        out += static_cast<char16_t>(unit);
        if (newLocations && originalLocations && i < originalLocations->size())
            newLocations->push_back((*originalLocations)[i]);
    }
    return out;
}

// Chains two maps: second points into the text that first describes. With first 0, 2, 3 and second
// 0, 1, 1, 2 the result is 0, 2, 2, 3. An entry past the end of first is kept as it is.
std::vector<uint32_t> DBTDuxburyBrailleTranslator::_mergeLocationMapWithLocationMap(const std::vector<uint32_t> &first,
                                                                                  const std::vector<uint32_t> *second) {
    if (!second) return first;
    std::vector<uint32_t> merged;
    merged.reserve(second->size());
    for (uint32_t e : *second) merged.push_back(e < first.size() ? first[e] : e);
    return merged;
}

// Converts a range of the caller's text to one of the preprocessed text. With the map 0, 1, 1, 1,
// 2 the range at 1 of length 1 becomes the range at 1 of length 3. Both scans stop at the first
// match, so they count on a map whose entries never go down.
DBTRange DBTDuxburyBrailleTranslator::_mappedRangeWithPreprocessedMap(DBTRange range, const std::vector<uint32_t> *map) {
    if (range.location == DBTRange::kNotFound || !map) return range;
    DBTRange mapped = range;
    const int64_t end = range.location + range.length;
    for (size_t i = 0; i < map->size(); ++i) {
        if (static_cast<int64_t>((*map)[i]) >= range.location) {
            mapped.location = static_cast<int64_t>(i);
            break;
        }
    }
    if (mapped.location >= 0 && static_cast<uint64_t>(mapped.location) < map->size()) {
        // A range reaching the text's end takes every unit the preprocessors
        // made from it, however many more than the text's own they are.
        mapped.length = static_cast<int64_t>(map->size()) - mapped.location;
        for (size_t j = static_cast<size_t>(mapped.location); j < map->size(); ++j) {
            if (static_cast<int64_t>((*map)[j]) >= end) {
                mapped.length = static_cast<int64_t>(j) - mapped.location;
                break;
            }
        }
    }
    return mapped;
}

// Needs no kit handle, only the table. Each character gives one cell and one location, the index
// of its first unit in the caller's text.
std::optional<std::u16string> DBTDuxburyBrailleTranslator::_eightDotPrintBrailleForTextLocations(
    const std::u16string &text, std::vector<uint32_t> *locations) {
    if (locations) locations->clear();
    std::vector<uint32_t> map;
    const std::u16string prepared = preprocess(text, map);
    std::u16string out;
    for (size_t i = 0; i < prepared.size(); ++i) {
        // The kit codes the preprocessors put around a name (a transcriber
        // note) are no print: they give no cells, as in six-dot braille.
        if (prepared[i] == kFS) {
            const size_t end = prepared.find(static_cast<char16_t>(kUS), i + 1);
            // An FS that is never closed isn't skipped: it is looked up like any other character.
            if (end != std::u16string::npos) {
                i = end;
                continue;
            }
        }
        // One cell per character: a surrogate pair is looked up as the
        // character it makes, as the table holds them.
        const size_t at = i;
        uint32_t character = prepared[i];
        if (character >= 0xD800 && character <= 0xDBFF && i + 1 < prepared.size() && prepared[i + 1] >= 0xDC00 &&
            prepared[i + 1] <= 0xDFFF)
            character = 0x10000 + ((character - 0xD800) << 10) + (prepared[++i] - 0xDC00);
        auto it = _eightDotTranslationTable.find(character);
        // A character without an entry gives the table's undefined symbol, or the blank cell
        // 0x2800 if the table names none, so no character disappears.
        out += static_cast<char16_t>(it != _eightDotTranslationTable.end() ? it->second : _undefinedSymbol.value_or(0x2800));
        if (locations) locations->push_back(at < map.size() ? map[at] : static_cast<uint32_t>(at));
    }
    return out;
}

// Looks up each cell by itself. A cell without an entry gives no print and is passed over.
std::optional<std::u16string> DBTDuxburyBrailleTranslator::_eightDotTextForPrintBrailleLocations(
    const std::u16string &braille, std::vector<uint32_t> *locations) {
    if (locations) locations->clear();
    std::u16string out;
    std::vector<uint32_t> map;
    for (size_t i = 0; i < braille.size(); ++i) {
        auto it = _eightDotBackTranslationTable.find(braille[i]);
        if (it == _eightDotBackTranslationTable.end()) continue;
        // Back translations are characters; one past the 16-bit range takes
        // its surrogate pair.
        if (it->second > 0xFFFF) {
            // 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give
            // D83D and DE00.
            const uint32_t v = it->second - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(it->second);
        }
        // Each unit is mapped to the cell it came from, as in six-dot
        // braille, also past a cell that gives no print.
        map.resize(out.size(), static_cast<uint32_t>(i));
    }
    // Empty input, or cells that are all unknown, gives no result at all instead of an empty
    // string; locations was already cleared.
    if (out.empty()) return std::nullopt;
    if (locations) *locations = std::move(map);
    return out;
}

}  // namespace accessibility
