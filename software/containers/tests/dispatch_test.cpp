// The dispatcher: command numbers, the entitlement gate, the user rule and
// the lock-state queue.

#include <atomic>

#include "platform/containers/containers.h"
#include "software/containers/command_handlers.h"
#include "software/containers/daemon.h"
#include "software/containers/tests/containers_fixture.h"
#include "software/containers/whitelist.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using testing::ContainersTest;

TEST(ValidateUserId, Cases) {
    struct Case {
        uint32_t requested;
        uint64_t cls;
        uint32_t caller;
        bool general;
        std::optional<uint32_t> user;  // none: refused with 38
    };
    const Case cases[] = {
        {1, 2, 501, false, 501},      // an app asks for its own user
        {501, 2, 501, false, 501},
        {0, 2, 501, false, std::nullopt},  // and may not name another
        {502, 2, 501, true, std::nullopt},
        {1, 2, 500, false, 501},      // a system caller's 1 is the mobile user
        {1, 2, 0, false, 501},
        {0, 2, 0, false, 0},          // its own user
        {501, 2, 0, false, std::nullopt},  // another user needs the general entitlement
        {501, 2, 0, true, 501},
        {33, 1, 501, false, 33},      // bundle classes: 33 only
        {1, 1, 0, false, std::nullopt},
        {499, 12, 501, false, 499},   // system classes: 499 only
        {1, 13, 0, true, std::nullopt},
        {0, 14, 0, true, std::nullopt},
    };
    for (const auto &c : cases) {
        uint32_t user = 12345;
        uint64_t error = kHSMSuccess;
        const bool ok = validateUserId(c.requested, c.cls, c.caller, c.general, &user, &error);
        EXPECT_EQ(ok, c.user.has_value()) << c.requested << " " << c.cls << " " << c.caller;
        if (c.user) {
            EXPECT_EQ(user, *c.user);
        } else {
            EXPECT_EQ(error, kHSMErrorInvalidParameter);
        }
    }
}

class DispatchTest : public ContainersTest {
  protected:
    uint64_t send(const Value &request, const HSMCaller &caller, Value *reply = nullptr) {
        Value r = Value::dictionary();
        EXPECT_TRUE(HSMDispatchRequest(request, r, caller));
        if (reply) *reply = r;
        const Value *e = r.get("ReplyError");
        return e ? e->uintValue() : 0;
    }
    static Value command(Value number, Value::Dictionary more = {}) {
        more["Command"] = std::move(number);
        return Value(std::move(more));
    }
    static HSMCaller app(Value::Dictionary entitlements = {}) {
        HSMCaller c;
        c.signingIdentifier = "com.ex.app";
        c.euid = 0;
        if (!entitlements.empty()) c.entitlements = std::move(entitlements);
        return c;
    }
};

TEST_F(DispatchTest, CommandNumbersOutsideTheTableGive49) {
    for (Value n : {Value(uint64_t{31}), Value(uint64_t{1} << 32), Value(uint64_t{(1ull << 32) | 0}), Value(int64_t{-1}),
                    Value(~uint64_t{0})})
        EXPECT_EQ(send(command(n), app()), kHSMErrorInvalidCommand) << n.description();
    for (size_t i = 0; i < kHSMCommandCount; ++i) EXPECT_EQ(HSMCommandTable[i].command, i);
}

TEST_F(DispatchTest, WhatAnUnentitledCallerIsServed) {
    // Requests the served commands can answer: well-known system containers.
    const std::string system = HSMWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    const std::string group = HSMWhitelist::sharedWhitelist().wellknownSystemGroupContainers().front();
    for (uint64_t n = 0; n <= 30; ++n) {
        Value::Dictionary keys{{"Identifier", Value(n == 15 ? system : std::string("com.ex.app"))},
                               {"GroupIdentifier", Value(group)},
                               {"ContainerClass", Value(uint64_t{2})},
                               {"UserID", Value(uint64_t{1})}};
        const uint64_t error = send(command(Value(n), keys), app());
        const bool allowed = n == 0 || n == 13 || n == 15 || n == 16 || n == 17 || n == 28;
        if (allowed)
            EXPECT_NE(error, kHSMErrorNotEntitled) << n;
        else
            EXPECT_EQ(error, kHSMErrorNotEntitled) << n;
    }
    // Only other-id lookup: still not entitled to command 1.
    EXPECT_EQ(send(command(Value(uint64_t{1})), app({{kHSMOtherIdLookupEntitlement, Value(true)}})),
              kHSMErrorNotEntitled);
    // The general entitlement admits every command; 4 also by its own.
    EXPECT_NE(send(command(Value(uint64_t{1}), {{"ContainerClass", Value(uint64_t{2})}, {"UserID", Value(uint64_t{1})}}),
                   app({{kHSMAllowedEntitlement, Value(true)}})),
              kHSMErrorNotEntitled);
    Value r = Value::dictionary();
    HSMDispatchRequest(command(Value(uint64_t{4})),
                       r, app({{"com.ovrin.private.HomeSiloManager.userManagedAssets", Value(true)}}));
    EXPECT_NE(r.get("ReplyError")->uintValue(), kHSMErrorNotEntitled);
    // A wipe entitlement that is no list admits only with the general one.
    EXPECT_EQ(send(command(Value(uint64_t{11})), app({{kHSMWipeContainerEntitlement, Value(true)}})),
              kHSMErrorNotEntitled);
    EXPECT_NE(send(command(Value(uint64_t{11})), app({{kHSMWipeContainerEntitlement, Value(Value::Array{Value("x")})}})),
              kHSMErrorNotEntitled);
}

TEST_F(DispatchTest, CreateOrLookupOverTheDispatcher) {
    Value reply;
    const Value request = command(Value(uint64_t{0}), {{"ContainerClass", Value(uint64_t{2})},
                                                       {"UserID", Value(uint64_t{1})},
                                                       {"CreateIfNecessary", Value(true)}});
    ASSERT_EQ(send(request, app(), &reply), kHSMSuccess);
    EXPECT_EQ(reply.get("ReplyIdentifier")->stringValue(), "com.ex.app");
    EXPECT_FALSE(reply.get("ReplyExisted")->boolValue());
    const auto uuid = reply.get("ReplyUUID")->asUuid();
    ASSERT_EQ(send(request, app(), &reply), kHSMSuccess);
    EXPECT_TRUE(reply.get("ReplyExisted")->boolValue());
    EXPECT_EQ(reply.get("ReplyUUID")->asUuid(), uuid);
    // An app of user 501 naming user 0.
    HSMCaller user = app();
    user.euid = 501;
    EXPECT_EQ(send(command(Value(uint64_t{0}), {{"ContainerClass", Value(uint64_t{2})}, {"UserID", Value(uint64_t{0})}}),
                   user),
              kHSMErrorInvalidParameter);
    // Without a signing identifier nor "Identifier" there is nothing to look up.
    HSMCaller anonymous;
    EXPECT_EQ(send(request, anonymous), kHSMErrorInvalidArgument);
    // Code-signing information needs the general entitlement.
    const Value get = command(Value(uint64_t{19}), {{"Identifier", Value("com.ex.app")}});
    EXPECT_EQ(send(get, app()), kHSMErrorNotEntitled);
    // The caller's own entitlements were registered as it called.
    EXPECT_EQ(send(get, app({{kHSMAllowedEntitlement, Value(true)}}), &reply), kHSMSuccess);
    EXPECT_TRUE(reply.get("ReplyInfoDictionary")->isDictionary());
}

TEST(LockState, SuspendedWhileLockedOncePerChange) {
    auto &lock = HSMLockState::shared();
    lock.reset();
    std::atomic<int> state{1};
    lock.setLockStateReader([&] { return state.load(); });
    protclassd_notification_callback();
    protclassd_notification_callback();
    EXPECT_EQ(lock.suspensions(), 1u);
    std::atomic<bool> ran{false};
    lock.queue()->async([&] { ran = true; });
    state = 3;  // neither: nothing changes
    protclassd_notification_callback();
    state = 2;
    protclassd_notification_callback();
    EXPECT_FALSE(ran.load());
    state = 0;
    protclassd_notification_callback();
    protclassd_notification_callback();
    EXPECT_EQ(lock.resumptions(), 1u);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return ran.load(); }));
    EXPECT_EQ(lock.lastLockState(), 0);
    lock.reset();
}

}  // namespace
}  // namespace software

namespace software {
namespace {

TEST(FirstBoot, TheMarkerBelongsToOneDataRootsRuntimeFolder) {
    {
        corvel::testing::TempRoot one;
        EXPECT_FALSE(firstBootWorkCompleted());
        set_first_boot_work_completed();
        EXPECT_TRUE(firstBootWorkCompleted());
        corvel::testing::TempRoot other;  // another root on the same machine
        EXPECT_FALSE(firstBootWorkCompleted());
    }
    // A fresh runtime folder stands for a reboot.
    corvel::testing::TempRoot again;
    EXPECT_FALSE(firstBootWorkCompleted());
}

}  // namespace
}  // namespace software
