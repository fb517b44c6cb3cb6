// Loading a key bag file: the outer dictionary as read from disk, the
// payload as decrypted under the slot's key, and the inner dictionary as
// parsed, against a fixed slot record instead of the effaceable storage.
// The first byte picks which layer the rest of the input stands for.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto/cipher.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/key_bag_files.h"

namespace {

using platform::Bytes;
using platform::Value;

const uint8_t kKey[32] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
const uint8_t kIV[16] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

int hasEffaceable(const char *) { return 0; }

uint32_t loadSlot(uint32_t slot, uint8_t *buffer, size_t *length) {
    if (*length < sys::kWipeIDInfoSize) return 0xE00002C2;
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(slot >> (8 * i));
    std::copy(kIV, kIV + 16, buffer + 4);
    std::copy(kKey, kKey + 32, buffer + 20);
    *length = sys::kWipeIDInfoSize;
    return 0;
}

uint32_t storeSlot(uint32_t, const uint8_t *, size_t) { return 0; }

const sys::KBFilePlatform kPlatform{hasEffaceable, loadSlot, storeSlot};

std::string setUp() {
    keybag_fuzzing::useFuzzRoot("keybag-file-fuzz");
    sys::KBSetFilePlatform(&kPlatform);
    const std::string dir = platform::paths::resolve(sys::kKeyBagDirectory);
    std::filesystem::create_directories(dir);
    return dir + "/" + sys::kSystemBagName + sys::kKeyBagSuffix;
}

Bytes outerWith(const Bytes &payload) {
    Value outer(Value::Dictionary{{"_MKBWIPEID", Value(int64_t{sys::kSlotBAG1})},
                                  {"_MKBIV", Value(Bytes(kIV, kIV + 16))},
                                  {"_MKBPAYLOAD", Value(payload)}});
    return platform::plist::serialize(outer, platform::plist::Format::Binary).value_or(Bytes{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string file = setUp();
    if (size == 0) return 0;
    const Bytes rest(data + 1, data + size);
    Bytes contents;
    switch (data[0] % 3) {
        case 0: contents = rest; break;
        case 1: contents = outerWith(rest); break;
        default: {
            auto sealed = platform::crypto::aesCBCEncrypt(Bytes(kKey, kKey + 32), Bytes(kIV, kIV + 16), rest);
            contents = outerWith(sealed.value_or(Bytes{}));
            break;
        }
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(contents.data()), static_cast<std::streamsize>(contents.size()));
    std::optional<Value::Dictionary> loaded;
    sys::KBLoadLoadKeyBagFile(sys::kKeyBagDirectory, sys::kSystemBagName, &loaded);
    sys::KBLoadSystemKeyBag();
    return 0;
}
