// The key bag code's key store client: what each operation sends (against a
// fake store that records requests), what it does with replies it must not
// trust, and the main operations against the real key store in this process.

#include "system/keybag/keystore/keystore_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "platform/ipc/listener.h"
#include "platform/keystore/keystore.h"
#include "platform/keystore/parameters.h"
#include "platform/keystore/server/service.h"
#include "platform/paths/paths.h"
#include "system/keybag/keystore/parameters.h"
#include "tests/support/test_support.h"

namespace {

using namespace sys;
using platform::Bytes;
using platform::Value;
namespace ks = platform::keystore;
namespace ipc = platform::ipc;

std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A key store that records each request and answers as told.
class FakeKeyStore {
  public:
    using Responder = std::function<void(const Value &request, Value &reply)>;

    FakeKeyStore() {
        listener_ = ipc::Listener::create(ks::kServiceName, nullptr);
        EXPECT_TRUE(listener_);
        listener_->setEventHandler([this](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            auto peer = event.peer;
            std::weak_ptr<ipc::Connection> weak = peer;
            peer->setEventHandler([this, weak](const Value &m) {
                auto p = weak.lock();
                if (!p || ipc::isErrorEvent(m)) return;
                Value reply = ipc::createReply(m);
                if (reply.isNull()) return;
                reply.set("return", uint64_t{0});
                reply.set("outputs", Value::array());
                {
                    std::lock_guard lock(mutex_);
                    if (m.get("selector") && m.get("selector")->uintValue() != ks::kSelectorCheck) requests_.push_back(m);
                    if (responder_) responder_(m, reply);
                }
                p->send(reply);
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~FakeKeyStore() { listener_->cancel(); }

    void respond(Responder r) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(r);
    }
    Value last() {
        std::lock_guard lock(mutex_);
        return requests_.empty() ? Value() : requests_.back();
    }

  private:
    std::shared_ptr<ipc::Listener> listener_;
    std::mutex mutex_;
    std::vector<Value> requests_;
    Responder responder_;
};

class KeystoreClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfExecutable(), Value::Dictionary{{ks::kClientEntitlement, Value(true)}}}}));
        oks_set_connection_wait(std::chrono::milliseconds(200));
    }
    void TearDown() override { oks_set_connection_wait(kConnectionWait); }

    static const Value::Array &inputs(const Value &request) {
        static const Value::Array none;
        const Value *in = request.get("inputs");
        return in && in->isArray() ? *in->asArray() : none;
    }

    corvel::testing::TempRoot root_;
};

TEST_F(KeystoreClientTest, EachOperationSendsItsArgumentsInOrder) {
    FakeKeyStore store;
    store.respond([](const Value &, Value &reply) { reply.set("outputs", Value(Value::Array{Value(uint64_t{7})})); });
    int32_t handle = 0;

    // The device bag's lookup sends no scalar at all; a user's sends one.
    ASSERT_EQ(oks_bag_session_handle(0, &handle), 0u);
    EXPECT_EQ(handle, 7);
    EXPECT_TRUE(inputs(store.last()).empty());
    ASSERT_EQ(oks_bag_session_handle(501, &handle), 0u);
    EXPECT_EQ(inputs(store.last()), (Value::Array{Value(uint64_t{501})}));

    // Handles are sign-extended; a missing secret is address 0.
    ASSERT_EQ(oks_bag_create(0, -1, nullptr, 0, &handle), 0u);
    EXPECT_EQ(store.last().get("selector")->uintValue(), ks::kSelectorBagCreate);
    EXPECT_EQ(inputs(store.last()), (Value::Array{Value(uint64_t{0}), Value(UINT64_MAX), Value(uint64_t{0})}));
    const Bytes passcode{'1', '2', '3', '4'};
    ASSERT_EQ(oks_unlock_device(-3, passcode.data(), passcode.size()), 0u);
    EXPECT_EQ(inputs(store.last()), (Value::Array{Value(static_cast<uint64_t>(int64_t{-3})), Value(passcode)}));

    // Several strings at once go as a packed buffer.
    const uint8_t uuid[16] = {1, 2, 3};
    ASSERT_EQ(oks_set_keybag_for_volume_with_cookie(0, uuid, nullptr, 0), 0u);
    auto items = ks::unpackBuffer(*store.last().get("structure")->asData());
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 1u);
    const Bytes cookie(32, 0xC0);
    ASSERT_EQ(oks_set_keybag_for_volume_with_cookie(0, uuid, cookie.data(), cookie.size()), 0u);
    items = ks::unpackBuffer(*store.last().get("structure")->asData());
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[1], cookie);
    ASSERT_EQ(oks_passcode_check(0, passcode.data(), passcode.size()), 0u);
    items = ks::unpackBuffer(*store.last().get("structure")->asData());
    ASSERT_TRUE(items);
    EXPECT_EQ(*items, (std::vector<Bytes>{passcode, Bytes{}}));

    // Settings become their short keys, the passcode "p".
    ASSERT_EQ(oks_bag_configure(0, passcode.data(), passcode.size(), {{"GracePeriod", Value(int64_t{300})}}), 0u);
    const Value request = store.last();
    const Value::Array &configured = inputs(request);
    ASSERT_EQ(configured.size(), 2u);
    auto settings = ks::decodeParameters(*configured[1].asData());
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, (Value::Dictionary{{"gp", Value(int64_t{300})}, {"p", Value(passcode)}}));
    EXPECT_EQ(oks_bag_configure(0, nullptr, 0, {{"GracePeriod", Value("soon")}}), ks::kKeyStoreBadArgument);
    EXPECT_EQ(oks_bag_configure(0, nullptr, 0, {}), ks::kKeyStoreBadArgument);
    EXPECT_EQ(oks_bag_load(nullptr, 0, &handle), ks::kKeyStoreBadArgument);
}

TEST_F(KeystoreClientTest, RepliesLargerThanTheirRoomAreRefused) {
    FakeKeyStore store;
    Bytes answer(35, 0xAA);
    store.respond([&](const Value &, Value &reply) { reply.set("structure", Value(answer)); });
    Bytes cookie;
    EXPECT_EQ(oks_volume_cookie_get(0, &cookie), ks::kKeyStoreBadReply);
    EXPECT_TRUE(cookie.empty());

    // The caller's own room: nothing is copied beyond it.
    answer.assign(32, 0xBB);
    uint8_t out[24];
    std::fill(std::begin(out), std::end(out), 0x11);
    size_t length = 16;
    const uint8_t key[16] = {};
    EXPECT_EQ(oks_wrap_key(0, 1, key, sizeof key, out, &length), ks::kKeyStoreBadReply);
    EXPECT_EQ(out[16], 0x11);
    EXPECT_EQ(out[0], 0x11);
    length = sizeof out;
    EXPECT_EQ(oks_key_unwrap(0, 1, key, sizeof key, out, &length), ks::kKeyStoreBadReply);

    answer.assign(16, 0xCC);
    length = sizeof out;
    ASSERT_EQ(oks_key_unwrap(0, 1, key, sizeof key, out, &length), 0u);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(out[15], 0xCC);
}

TEST_F(KeystoreClientTest, RepliesAreDecodedWithoutTrustingThem) {
    FakeKeyStore store;
    Value::Dictionary state;
    store.respond([&](const Value &, Value &reply) {
        if (!state.empty()) reply.set("structure", Value(*ks::encodeParameters(state)));
    });

    // Nothing waiting comes back as "not found".
    Bytes keys;
    EXPECT_EQ(oks_backup_keys_copy(&keys), ks::kKeyStoreNotFound);

    state = {{"sls", Value(int64_t{0x2004})}, {"sfa", Value(int64_t{3})}, {"sb", Value(int64_t{-1})}};
    oks_device_state s;
    ASSERT_EQ(oks_get_device_state(0, &s), 0u);
    EXPECT_EQ(s.sls, 0x2004u);
    EXPECT_EQ(s.sfa, 3u);
    EXPECT_EQ(s.sb, UINT64_MAX);
    EXPECT_EQ(s.ss, 0u);  // missing keys stay 0
    state = {{"sls", Value("not a number")}};
    ASSERT_EQ(oks_get_extended_device_state(0, &s), 0u);
    EXPECT_EQ(s.sls, 0u);
    const Bytes garbage{0x31, 0x05, 0x30, 0x10};
    EXPECT_EQ(oks_decode_device_state(garbage.data(), garbage.size(), &s), ks::kKeyStoreBadReply);

    struct Case {
        Value::Dictionary reply;
        bool token;
        std::optional<uint32_t> slot;
    } cases[] = {
        {{{"ses", Value(int64_t{3})}}, false, 3u},
        {{{"sert", Value(Bytes(15, 1))}, {"ses", Value(int64_t{4})}}, false, 4u},
        {{{"sert", Value(Bytes(16, 1))}, {"ses", Value(int64_t{300})}}, true, std::nullopt},
    };
    for (const auto &c : cases) {
        state = c.reply;
        std::optional<Bytes> token;
        std::optional<uint32_t> slot;
        ASSERT_EQ(oks_se_get_reset_token(0, &token, &slot), 0u);
        EXPECT_EQ(token.has_value(), c.token);
        EXPECT_EQ(slot, c.slot);
    }
}

TEST_F(KeystoreClientTest, AStoreThatIsNotThereIsWaitedForThenReported) {
    uint32_t word = 0;
    // The first call may only find a connection of an earlier store gone;
    // the next one waits for a store to come.
    EXPECT_EQ(get_lock_state(0, &word), ks::kKeyStoreNoConnection);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(get_lock_state(0, &word), ks::kKeyStoreNoConnection);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
}

TEST_F(KeystoreClientTest, TheRealStoreLoadsSetsAndUnlocksBags) {
    platform::Error error;
    auto service = ks::KeyStoreService::create(platform::paths::resolve(ks::kKeyStoreFolder), &error);
    ASSERT_TRUE(service) << error.description();
    service->activate();
    struct Cancel {
        std::shared_ptr<ks::KeyStoreService> s;
        ~Cancel() { s->cancel(); }
    } cancel{service};

    int32_t handle = 0;
    EXPECT_EQ(oks_bag_session_handle(0, &handle), ks::kKeyStoreNotFound);
    const Bytes passcode{'2', '4', '6', '8'};
    ASSERT_EQ(oks_bag_create(ks::kBagTypeDevice, -1, passcode.data(), passcode.size(), &handle), 0u);
    Bytes data;
    ASSERT_EQ(oks_bag_copy_data(handle, &data), 0u);
    ASSERT_EQ(oks_bag_unload(handle), 0u);

    int32_t loaded = 0;
    ASSERT_EQ(oks_bag_load(data.data(), data.size(), &loaded), 0u);
    ASSERT_EQ(oks_bag_set_system(loaded, 0, nullptr, 0), 0u);
    EXPECT_EQ(oks_bag_unload(loaded), 0u);
    int32_t device = 0;
    ASSERT_EQ(oks_bag_session_handle(0, &device), 0u);
    EXPECT_GT(device, 0);

    uint32_t word = 0;
    ASSERT_EQ(get_lock_state(0, &word), 0u);
    EXPECT_EQ(word & ks::kLockStateUnlockedSinceBoot, 0u);
    EXPECT_EQ(oks_unlock_device(0, reinterpret_cast<const uint8_t *>("0000"), 4), ks::kKeyStoreNotPermitted);
    ASSERT_EQ(oks_unlock_device(0, passcode.data(), passcode.size()), 0u);
    oks_device_state s;
    ASSERT_EQ(oks_get_device_state(0, &s), 0u);
    EXPECT_NE(s.sls & ks::kLockStateUnlockedSinceBoot, 0u);

    Bytes cookie;
    ASSERT_EQ(oks_volume_cookie_get(0, &cookie), 0u);
    EXPECT_LE(cookie.size(), kOKSMaxCookieSize);
    const uint8_t uuid[16] = {9};
    EXPECT_EQ(oks_set_keybag_for_volume_with_cookie(0, uuid, cookie.data(), cookie.size()), 0u);
    cookie[0] ^= 1;
    EXPECT_EQ(oks_set_keybag_for_volume_with_cookie(0, uuid, cookie.data(), cookie.size()), ks::kKeyStoreNotPermitted);
}

}  // namespace
