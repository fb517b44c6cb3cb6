// Any bytes, as the property list a phone's setup message travels as, or
// made into a message of known operations and keys with values of any type
// and size, must decode or be refused cleanly; what decodes stays within
// the bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/setuplink/setup_link_message.h"
#include "platform/setuplink/setup_link_protocol.h"
#include "platform/value/plist.h"

using namespace platform;
using namespace platform::setuplink;

namespace {

// The last entry is no known operation, so the decoder's refusal of one is reached too.
const char *const kOps[] = {kOpLanguage, kOpRegion, kOpRemoteAvailable, kOpSetCrownOrientation, kOpPushController,
                            kOpPopToController, kOpLocalePreferences, kOpSelectLanguage, kOpSyncProgress,
                            kOpConnectionInactive, kOpLanguageRequest, "x"};
const char *const kKeys[] = {kSetupLinkOp, kKeyValue, kKeyRight, kKeyType, kKeyFireTime, kKeyPreferences,
                             kKeyLanguages, kKeyLocale, kKeyProgress, kKeyState};

// Hands out the fuzz data byte by byte, then zeros once it runs out. Building a message therefore
// needs no length checks, and short inputs still give a complete one.
struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint64_t word() {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w = w << 8 | byte();
        return w;
    }
};

// Builds a value whose type and content the input picks. Arrays and dictionaries nest through
// recursion, which stops at depth 3, where a container is always an empty array.
Value any(Input &in, int depth) {
    switch (in.byte() % 8) {
    case 0: return Value(in.byte() & 1 ? true : false);
    case 1: return Value(static_cast<int64_t>(in.word()));
    case 2: {
        uint64_t w = in.word();
        double d;
        // Takes the eight bytes as they are, so infinities and NaNs occur as well.
        std::memcpy(&d, &w, sizeof d);
        return Value(d);
    }
    case 3: return Value(std::string(static_cast<size_t>(in.byte()) * 2, 'a'));
    case 4: return Value(in.word());
    case 5:
    case 6: {
        Value::Array a;
        for (size_t i = 0, count = in.byte() % 80; i < count && depth < 3; ++i) a.push_back(any(in, depth + 1));
        if (in.byte() & 1 || depth >= 3) return Value(std::move(a));
        Value::Dictionary d;
        // Keys are 4 or 300 letters long, to try both ordinary and oversized ones. The index at
        // the end keeps them distinct, so no element overwrites another.
        for (size_t i = 0; i < a.size(); ++i) d[std::string(in.byte() % 3 ? 4 : 300, 'k') + std::to_string(i)] = a[i];
        return Value(std::move(d));
    }
    default: return Value(kOps[in.byte() % std::size(kOps)]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::optional<Value> value = plist::parse(std::span<const uint8_t>(data, size));
    // Bytes that are no property list serve as a recipe instead: the first picks the operation,
    // the rest feed Input. The size check guards data[0].
    if (!value && size) {
        Input in{data + 1, size - 1};
        Value m = Value::dictionary();
        m.set(kSetupLinkOp, kOps[data[0] % std::size(kOps)]);
        // Up to 19 entries, about a quarter of them under a bare number as an unknown key. The
        // known keys include kSetupLinkOp, so the operation itself may be replaced by a value of
        // any type.
        for (size_t i = 0, count = in.byte() % 20; i < count; ++i)
            m.set(in.byte() % 4 ? kKeys[in.byte() % std::size(kKeys)] : std::to_string(i), any(in, 0));
        value = std::move(m);
    }
    if (!value) return 0;
    std::string reason;
    auto m = SetupLinkMessageDecode(*value, &reason);
    if (!m) {
        // A refusal has to say why, so one with an empty reason counts as a failure.
        if (reason.empty()) std::abort();
        return 0;
    }
    if (m->text.size() > kSetupLinkMaxString || m->languages.size() > kSetupLinkMaxListEntries) std::abort();
    // Decoded messages are also delivered, to a plain base-class delegate, so the dispatch code
    // runs on the same inputs.
    KWTrestloConnectionDelegate ignoring;
    SetupLinkMessageDeliver(*m, ignoring);
    return 0;
}
