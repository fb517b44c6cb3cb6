// Requests to the key store come from any entitled process: a sequence of
// arbitrary requests (selector, scalar and byte inputs, structure) is
// answered, never crashed on, by one store that lives for the whole run.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/keystore/server/key_store.h"
#include "tests/support/fuzz_folder.h"

namespace ks = platform::keystore;

namespace {

ks::KeyStore &store() {
    static ks::KeyStore *s = [] {
        static const corvel::testing::FuzzFolder folder("keystore-fuzz");
        ks::KeyStore::Environment env;
        env.folder = folder.path() + "/store";
        env.now = [] { return 1.7e9; };
        env.sendEvent = [](uint32_t, uint32_t, uint32_t) {};
        env.postNotification = [](const std::string &) {};
        env.wakeAfter = [](double) {};
        env.passcodeIterations = 1;
        auto made = ks::KeyStore::open(std::move(env));
        if (!made) std::abort();
        return made.release();
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t at = 0;
    auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        ks::KeyStoreRequest r;
        r.selector = byte() % 80;
        r.entitled = true;
        const int inputs = byte() % 8;
        for (int i = 0; i < inputs; ++i) {
            if (byte() & 1) {
                uint64_t v = 0;
                for (int b = 0; b < 2; ++b) v = v << 8 | byte();
                // Small handles and classes, now and then a negative one.
                r.inputs.emplace_back(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v)) % 20));
            } else {
                const size_t n = std::min<size_t>(byte(), size - at);
                r.inputs.emplace_back(ks::SecretBytes(platform::Bytes(data + at, data + at + n)));
                at += n;
            }
        }
        if (byte() & 1) {
            const size_t n = std::min<size_t>(byte() * 4, size - at);
            r.structure = ks::SecretBytes(platform::Bytes(data + at, data + at + n));
            at += n;
        }
        store().handle(r);
        store().tick();
    }
    return 0;
}
