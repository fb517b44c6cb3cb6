// The user info of the registry's notifications as the setup app reads it
// (the PIN of any type and size, the device, a failure's error and code, a
// compatibility state): every shape is taken or refused, never read past.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "companion/setup/pairing/registry_user_info.h"
#include "platform/pairing/tr_constants.h"
#include "platform/value/value.h"

using namespace platform;

namespace {

// Decodes values from the input bytes. Once the bytes run out byte() gives zeros, so any input,
// even an empty one, decodes to something and ends.
struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    std::string text() {
        // min takes size by reference and compares after byte() has consumed the length byte. With
        // three bytes left and a length of 200, size is 2 by then and the text gets two bytes.
        size_t n = std::min<size_t>(byte(), size);
        std::string s(reinterpret_cast<const char *>(data), n);
        data += n;
        size -= n;
        return s;
    }
    int64_t number() {
        uint64_t v = 0;
        // The first byte is the highest. If 0x01 is the last byte left, the result is
        // 0x0100000000000000.
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return int64_t(v);
    }
    // Containers nest through depth, and at depth 3 they stay empty without reading a count. With
    // at most three entries each, this bounds the recursion.
    Value value(int depth) {
        switch (byte() % 9) {
            case 0: return Value();
            case 1: return Value(bool(byte() & 1));
            case 2: return Value(number());
            case 3: return Value(uint64_t(number()));
            case 4: {
                int64_t bits = number();
                double d;
                static_assert(sizeof d == sizeof bits);
                std::memcpy(&d, &bits, sizeof d);
                return Value(d);
            }
            case 5: return Value(text());
            case 6: {
                std::string t = text();
                return Value(Bytes(t.begin(), t.end()));
            }
            case 7: {
                Value::Array a;
                if (depth < 3)
                    for (int n = byte() % 4; n > 0; --n) a.push_back(value(depth + 1));
                return Value(std::move(a));
            }
            default: {
                Value::Dictionary d;
                if (depth < 3)
                    for (int n = byte() % 4; n > 0; --n) {
                        static const char *keys[] = {"id", "properties", "domain", "code", "userInfo", "englishMessage"};
                        // The right side of an assignment is evaluated first, so the value's bytes
                        // come before those that choose its key.
                        d[byte() & 1 ? keys[byte() % 6] : text()] = value(depth + 1);
                    }
                return Value(std::move(d));
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, size};
    Value::Dictionary info;
    for (const char *key : {pairing::TRPairedDeviceRegistryPasscodeKey, pairing::TRPairedDeviceRegistryDeviceKey,
                            pairing::TRPairedDeviceRegistryErrorKey, pairing::TRPairedDeviceRegistryCompatibilityStateKey})
        if (r.byte() & 1) info[key] = r.value(0);
    // An even byte discards the dictionary built above and passes a value of any type, so the
    // readers also meet user info that is no dictionary.
    const Value userInfo = r.byte() & 1 ? Value(std::move(info)) : r.value(0);

    if (auto value = companion::KWPinFromUserInfo(userInfo)) {
        bool tooLong = false;
        const std::string text = companion::KWPinDisplayText(*value, &tooLong);
        // The text must have 6 to 11 characters, and tooLong must be set exactly when it has more
        // than 6: seven characters with tooLong false abort.
        if (text.size() < 6 || text.size() > 11 || tooLong != (text.size() > 6)) std::abort();
    }
    if (auto device = companion::KWDeviceFromUserInfo(userInfo))
        if (device->identifier().empty()) std::abort();
    auto failure = companion::KWPairingFailureFromUserInfo(userInfo);
    // Without an error, the code must be zero and the message empty.
    if (!failure.hasError && (failure.code || !failure.englishMessage.empty())) std::abort();
    (void)companion::KWCompatibilityStateFromUserInfo(userInfo);
    return 0;
}
