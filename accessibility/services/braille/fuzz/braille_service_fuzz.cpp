// Any request as the braille host's service takes it from a peer: a
// selector, arguments of any kind (strings of any bytes, numbers, nothing),
// to the bundle's translator. Every call replies, with a string or nothing
// and a location map of whole entries.

#include <cstdlib>
#include <string>

#include "accessibility/services/braille/duxbury_braille_translator.h"
#include "platform/braillekit/translator_service.h"
#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/runtime/boxes.h"
#include "tests/support/fuzz_folder.h"

using namespace platform;
using runtime::Id;

namespace {

// Built on the first input and kept for the whole run, so the table one input activates is still
// active for the next. A bundle that can't be opened aborts, since without it no input would reach
// a table.
braillekit::BrailleTranslatorService &service() {
    static auto *s = [] {
        auto bundle = bundle::Bundle::bundleWithPathUncached(DOTSCRIPT_RESOURCES);
        if (!bundle) std::abort();
        auto translator = accessibility::DBTDuxburyBrailleTranslator::createWithBundle(bundle);
        return new std::shared_ptr<braillekit::BrailleTranslatorService>(
            braillekit::BrailleTranslatorService::createWithTranslator(translator, translator));
    }();
    return **s;
}

// Only the two low bits of kind count. A number is the text's length modulo 3, so "x" gives 1, an
// empty text 0 and "yy" 2; the last kind is a null argument.
Id argument(const uint8_t kind, const std::string &text) {
    switch (kind % 4) {
    case 0: return std::make_shared<runtime::QFString>(text);
    case 1: return std::make_shared<runtime::QFNumber>(static_cast<int64_t>(text.size() % 3));
    case 2: return std::make_shared<runtime::QFData>(std::vector<uint8_t>(text.begin(), text.end()));
    default: return nullptr;
    }
}

// Null is allowed for both. A map has to be data made of whole 4-byte entries, the size of a
// uint32_t location.
void check(Id result, Id map) {
    if (result && !runtime::cast<runtime::QFString>(result)) std::abort();
    if (map) {
        auto data = runtime::cast<runtime::QFData>(map);
        if (!data || data->bytes().size() % 4 != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("braille-service-fuzz");
    // The environment is set here because this runs before the first input, and so before
    // service() builds anything.
    setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
    setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
    log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Three bytes choose the call and the argument kinds, and the rest, at most 4093 bytes, is the
    // text.
    if (size < 3 || size > 4096) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    // data[2] is shared by three arguments, two bits each. 0x11 makes b the number 1, c an empty
    // string and want the number 2.
    const Id a = argument(data[1], text), b = argument(data[2], "x"), c = argument(data[2] >> 2, ""),
             want = argument(data[2] >> 4, "yy");
    bool replied = false;
    // The callbacks hold replied by reference, so they must be called before this function
    // returns.
    auto reply2 = [&](Id result, Id map) {
        check(result, map);
        replied = true;
    };
    // The table calls reply with the key and the support flags.
    auto tableReply = [&](Id key, Id flags) {
        auto bits = runtime::cast<runtime::QFNumber>(flags);
        // The key may be null, but the flags must be a number from 0 to 7, which is what three
        // bits can hold.
        if ((key && !runtime::cast<runtime::QFString>(key)) || !bits || bits->integerValue() < 0 ||
            bits->integerValue() > 7)
            std::abort();
        replied = true;
    };
    braillekit::BrailleTranslatorService &s = service();
    switch (data[0] % 6) {
    case 0: s.setActiveTableReply(a, tableReply); break;
    case 1: s.printBrailleForTextContractedEightDotLocationsReply(a, b, c, want, reply2); break;
    case 2: s.textForPrintBrailleContractedEightDotLocationsReply(a, b, c, want, reply2); break;
    case 3: s.printBrailleForTechnicalTextLocationsReply(a, want, reply2); break;
    case 4: s.activeTableWithReply(tableReply); break;
    default: s.interfaceVersionWithReply([&](Id version) {
        if (!runtime::cast<runtime::QFNumber>(version)) std::abort();
        replied = true;
    });
    }
    // A call that returns without having replied counts as a failure, so each one has to reply
    // before it returns, also for arguments of the wrong kind.
    if (!replied) std::abort();
    return 0;
}
