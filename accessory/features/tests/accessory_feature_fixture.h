#pragma once
// A connection for the camera, Wi-Fi, pairing, audio, navigation, vehicle
// and Helptap tests: identified, its gates letting every message through,
// with the identification information an accessory declared (messages it
// sends and receives, component groups), read through the wire.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessory/features/tests/periphery_test_support.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/notify/distributed.h"
#include "tests/support/test_support.h"

namespace accessory::testing {

class AccessoryFeatureFixture : public ::testing::Test {
  protected:
    // Declares the messages and runs build on the declaration before it is
    // read (component groups go there).
    void connect(std::initializer_list<uint16_t> sent, std::initializer_list<uint16_t> rcvd,
                 const std::function<void(Acp2Message &)> &build = nullptr, int portType = kAcp2PortTypeUSB) {
        if (connection_) connection_->tearDown();
        port_ = std::make_shared<TestIdentityPort>(portType);
        connection_ = TestIdentityConnection::create(port_, 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->cameraSupported = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        auto info = connection_->IdentificationInfo();
        ASSERT_EQ(info->createRejectMessage(), 0);
        Acp2Message m(kAcp2MsgIdentificationInfo);
        m.createParamWithIDAndQFString(0, "Test Accessory");
        m.createParamWithIDAndQFData(6, messageIDs(sent));
        m.createParamWithIDAndQFData(7, messageIDs(rcvd));
        if (build) build(m);
        Bytes wire(m.getRawMsgLength());
        m.generateRawMsgBuffer(wire.data());
        Acp2Message parsed;
        uint16_t used = 0;
        ASSERT_EQ(parsed.parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
        for (const Acp2ParamChild &child : parsed.getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
                ASSERT_EQ(info->processParam(**p), 0) << "parameter " << (*p)->getGrpParamID();
            }
    }
    void TearDown() override {
        if (connection_) connection_->tearDown();
    }
    std::vector<std::shared_ptr<Acp2Message>> sentOf(uint16_t id) {
        std::vector<std::shared_ptr<Acp2Message>> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == id) out.push_back(m);
        return out;
    }
    int receive(const std::shared_ptr<Acp2Message> &m) { return deliver(*connection_, m); }

    corvel::testing::TempRoot root_;
    std::shared_ptr<TestIdentityPort> port_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

// The top-level parameters of a sent message: ID and raw bytes.
inline std::vector<std::pair<uint16_t, Bytes>> paramBytes(Acp2Message &m) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    for (const Acp2ParamChild &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
            uint16_t length = 0;
            int err = 0;
            const uint8_t *data = (*p)->getParamDataAsRaw(&length, &err);
            out.emplace_back((*p)->getGrpParamID(), data ? Bytes(data, data + length) : Bytes{});
        }
    return out;
}

// A built message as the accessory reads it.
inline std::shared_ptr<Acp2Message> throughWire(const Acp2Message &m) {
    Bytes wire(m.getRawMsgLength());
    m.generateRawMsgBuffer(wire.data());
    auto parsed = std::make_shared<Acp2Message>();
    uint16_t used = 0;
    EXPECT_EQ(parsed->parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
    return parsed;
}

inline Bytes be(uint64_t v, int width) {
    Bytes b;
    for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The centre on which apps hear of their accessories.
inline constexpr const char *kAppsCentre = platform::accessoryfw::AccessoryAppNotificationCenterName;

// Distributed notifications of one name on a centre (the default one unless
// named), as apps receive them.
class NotificationRecorder {
  public:
    explicit NotificationRecorder(const std::string &name, const char *centre = "")
        : centre_(platform::notify::DistributedCenter::centerNamed(centre)) {
        token_ = centre_.addObserver(name, nullptr, [this](const platform::notify::Notification &n) {
            std::lock_guard lock(mutex_);
            seen_.push_back(n.userInfo);
            cv_.notify_all();
        });
    }
    ~NotificationRecorder() { centre_.removeObserver(token_); }
    bool observing() const { return token_ != 0; }
    // The n-th notification (from 1), once it arrived.
    std::optional<platform::Value> wait(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; })) return std::nullopt;
        return seen_[n - 1];
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

  private:
    platform::notify::DistributedCenter &centre_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<platform::Value> seen_;
    platform::notify::DistributedCenter::Token token_ = 0;
};

}  // namespace accessory::testing
