// The element's answers as the pre-flight and the enrolment read them: each
// operation's error, status word, slot map, counts, tokens and derived
// bytes come from the input, with a key store in this process holding a
// device bag.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/keystore/keystore.h"
#include "platform/keystore/server/service.h"
#include "platform/log/log.h"
#include "platform/nearfield/nearfield.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/keystore/keystore_client.h"

namespace {

namespace nf = platform::nearfield;
using platform::Bytes;

class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
    uint32_t number() { return uint32_t{word()} << 16 | word(); }
    Bytes bytes() {
        const size_t n = byte() % 48;
        Bytes b;
        for (size_t i = 0; i < n; ++i) b.push_back(byte());
        return b;
    }
    nf::Result result() {
        // Mostly success, so the walk gets deep.
        const uint8_t kind = byte();
        if (kind < 200) return {};
        return {static_cast<uint32_t>(byte() % 12), word()};
    }

  private:
    const uint8_t *p_, *end_;
};

class FuzzSession : public nf::PasscodeSession {
  public:
    explicit FuzzSession(Input &in) : in_(in) {}
    nf::Result allocateSlotAuthorizingUserAuthorizingUserTokenOutTokenOutWriteCount(uint8_t, uint8_t, const Bytes *,
                                                                                  Bytes *token, uint32_t *count) override {
        if (token) *token = in_.bytes();
        if (count) *count = in_.number();
        return in_.result();
    }
    nf::Result deriveUserHashOutDataOutWriteCount(uint8_t, const Bytes &, Bytes *out, uint32_t *) override {
        if (out) *out = in_.bytes();
        return in_.result();
    }
    nf::Result resetCounterUserTokenOutWriteCount(uint8_t, const Bytes &, uint32_t *) override { return in_.result(); }
    nf::Result authorizeUpdateSlotIndexUserTokenOutWriteCount(bool, uint8_t, const Bytes *, uint32_t *) override {
        return in_.result();
    }
    nf::Result deleteSlotOutWriteCount(uint8_t, uint32_t *) override { return in_.result(); }
    nf::Result getDataUpdateKUDOutWriteLimitOutWriteCount(Bytes *map, uint8_t *update, uint32_t *limit,
                                                          uint32_t *count) override {
        if (map) *map = in_.bytes();
        if (update) *update = in_.byte();
        if (limit) *limit = in_.number();
        if (count) *count = in_.number();
        return in_.result();
    }
    void endSession() override {}

  private:
    Input &in_;
};

class FuzzManager : public nf::HardwareManager {
  public:
    Input *in = nullptr;
    void startPasscodeSession(SessionCompletion completion) override {
        if (in->byte() == 0xFF) completion(nullptr, "refused");
        else completion(std::make_shared<FuzzSession>(*in), {});
    }
    bool preWarm() override { return true; }
    std::optional<std::vector<uint64_t>> secureElementBootHistory() override {
        if (in->byte() == 0xFF) return std::nullopt;
        return std::vector<uint64_t>{in->byte() > 250 ? 1u : 0u};
    }
    std::optional<nf::EmbeddedSecureElement> embeddedSecureElement() override {
        return nf::EmbeddedSecureElement{in->byte(), in->number()};
    }
};

std::shared_ptr<FuzzManager> gManager;

void setUp() {
    const std::string &folder = keybag_fuzzing::useFuzzRoot("quillan-element-fuzz");
    ::setenv("CORVEL_RUNTIME_DIR", (folder + "/run").c_str(), 1);
    platform::log::setStderrEnabled(false);
    // This program is the key store's client: its entitlement in the policy.
    const std::string policy = platform::paths::resolve("/etc/corvel/entitlements.plist");
    std::filesystem::create_directories(std::filesystem::path(policy).parent_path());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    platform::Value::Dictionary mine{{platform::keystore::kClientEntitlement, platform::Value(true)}};
    if (!platform::plist::writeFileAtomically(policy, platform::Value(platform::Value::Dictionary{{self, platform::Value(mine)}}),
                                              platform::plist::Format::Xml))
        std::abort();
    static auto *store = new std::shared_ptr<platform::keystore::KeyStoreService>(
        platform::keystore::KeyStoreService::create(platform::paths::resolve(platform::keystore::kKeyStoreFolder)));
    if (!*store) std::abort();
    (*store)->activate();
    int32_t handle = 0;
    if (sys::oks_bag_create(platform::keystore::kBagTypeDevice, -1, nullptr, 0, &handle) != 0 ||
        sys::oks_bag_set_system(handle, 0, nullptr, 0) != 0)
        std::abort();
    gManager = std::make_shared<FuzzManager>();
    nf::setSharedHardwareManager(gManager);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    Input in(data, size);
    gManager->in = &in;
    const uint64_t r = sys::QuillanPreflight(in.byte() & 1);
    if (r >> 32) std::abort();  // the high half is always 0
    const int step = static_cast<int>(r & 0xFF);
    if (step > 0xE || (step == 0 && r != 0)) std::abort();
    gManager->in = nullptr;
    return 0;
}
