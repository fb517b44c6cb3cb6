// Any text through the translator with the bundle's own tables, print to
// braille and back, six-dot and eight-dot, with location maps; and any
// property list as an eight-dot table. Maps must stay within their texts.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "accessibility/services/braille/duxbury_braille_translator.h"
#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

using namespace accessibility;

namespace {

// The first call builds the translator, and later inputs reuse the same one. The static is a plain
// pointer to a heap-held shared_ptr, so no destructor runs at exit. State left in this object
// would carry into the next input.
DBTDuxburyBrailleTranslator &translator() {
    static auto *t = [] {
        // A missing bundle, or a table without eight-dot support, aborts at once: a broken setup
        // then shows as a crash and not as a run that translates nothing.
        auto bundle = platform::bundle::Bundle::bundleWithPathUncached(DOTSCRIPT_RESOURCES);
        if (!bundle) std::abort();
        auto *made = new std::shared_ptr<DBTDuxburyBrailleTranslator>(DBTDuxburyBrailleTranslator::createWithBundle(bundle));
        (*made)->setActiveTable("en-us");
        if (!(*made)->activeTableSupportsEightDotBraille()) std::abort();
        return made;
    }();
    return **t;
}

// Holds a result to the map rule: one entry per output unit, each below the input's length. With
// three input units the entries may be 0 to 2, and a 3 aborts. An absent result passes, since
// refusing a text is allowed.
void check(const std::optional<std::u16string> &out, const std::vector<uint32_t> &map, size_t inputLength,
           bool mapsEveryUnit) {
    if (!out) return;
    if (!mapsEveryUnit) return;
    if (map.size() != out->size()) std::abort();
    // An empty input has no valid index, so 0 is the one entry tolerated there.
    for (uint32_t e : map)
        if (e >= inputLength && !(e == 0 && inputLength == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("braille-fuzz");
    // Set here because this runs before the first input, and so before translator() builds
    // anything that might read the environment.
    setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
    setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One byte picks the mode and the rest is the payload, so an empty input has nothing to run.
    // The cap keeps a text to 2047 units.
    if (size < 1 || size > 4096) return 0;
    DBTDuxburyBrailleTranslator &t = translator();
    const uint8_t mode = data[0] % 6;
    if (mode == 5) {
        // A raw eight-dot table, then the bundle's own again.
        auto value = platform::plist::parse(platform::Value::Bytes(data + 1, data + size));
        if (value) {
            // The fuzzed table goes into a throwaway translator without a bundle, so the shared
            // one keeps its own tables for later inputs.
            auto scratch = DBTDuxburyBrailleTranslator::createWithBundle(nullptr);
            scratch->_eightDotTablesFromRawTable(*value);
        }
        return 0;
    }
    std::u16string text;
    // Byte pairs, low byte first: 41 00 becomes 'A'. An odd last byte is dropped. Unpaired
    // surrogates can arise and are passed on as they are.
    for (size_t i = 1; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    std::vector<uint32_t> map;
    switch (mode) {
    case 0:
    case 1: {
        auto out = t.printBrailleForTextContractedEightDotLocations(text, mode == 0, false, &map);
        check(out, map, text.size(), true);
        // The braille just made is now the input, so its size is the bound for the map. check
        // takes the map by reference and reads it after the call has refilled it.
        if (out) check(t.textForPrintBrailleContractedEightDotLocations(*out, mode == 0, false, &map), map, out->size(), true);
        break;
    }
    case 2:
        check(t.textForPrintBrailleContractedEightDotLocations(text, true, false, &map), map, text.size(), true);
        break;
    // Eight-dot round trip. With false as the last argument, check returns before it looks at the
    // map, so only the translation itself is exercised.
    case 3: {
        auto out = t.printBrailleForTextContractedEightDotLocations(text, false, true, &map);
        check(out, map, text.size(), false);
        if (out) check(t.textForPrintBrailleContractedEightDotLocations(*out, false, true, &map), map, out->size(), false);
        break;
    }
    case 4:
        check(t.printBrailleForTechnicalTextLocations(text, &map), map, text.size(), true);
        break;
    }
    return 0;
}
