// Keychain queries come from any process: any property list given to add,
// find, update or delete is answered with a status, never crashed on, and
// never reaches the SQL text.
#include <cstdlib>

#include "platform/keychain/server/item_store.h"
#include "platform/value/plist.h"

namespace kc = platform::keychain;

namespace {

class ClearSealer : public kc::ItemSealer {
  public:
    kc::Status wrap(int, kc::ByteView key, platform::Bytes *wrapped) override {
        *wrapped = platform::Bytes(key.begin(), key.end());
        return kc::kStatusSuccess;
    }
    kc::Status unwrap(int c, kc::ByteView wrapped, platform::crypto::SecretBytes *key) override {
        if (c == 1) return kc::kStatusInteractionNotAllowed;
        *key = platform::crypto::SecretBytes(wrapped);
        return kc::kStatusSuccess;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kc::ItemStore *store = [] {
        auto s = kc::ItemStore::open(":memory:", std::make_shared<ClearSealer>());
        if (!s) std::abort();
        return s.release();
    }();
    if (size < 1) return 0;
    auto v = platform::plist::parse(platform::crypto::ByteView(data + 1, size - 1));
    if (!v || !v->isDictionary()) return 0;
    const std::vector<std::string> groups = {"group.a", "group.b"};
    platform::Value result;
    switch (data[0] % 4) {
        case 0: store->add(*v->asDictionary(), groups, &result); break;
        case 1: store->copyMatching(*v->asDictionary(), groups, &result); break;
        case 2: store->update(*v->asDictionary(), *v->asDictionary(), groups); break;
        default: store->remove(*v->asDictionary(), groups); break;
    }
    return 0;
}
