// The client's reading of a reply: a status past the status type's range is a
// malformed reply, never a status cut to fit (2^32 would read as success).
// The keychain service is stood in for in this process, answering with the
// status each case gives.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/ipc/listener.h"
#include "platform/ipc/reply.h"
#include "platform/keychain/keychain.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace keychain = platform::keychain;

// Listens under the real service name, so the client under test reaches it by its ordinary route.
// The test body and the handlers share only status_, which is atomic because they may run on
// different threads.
class KeychainStandIn {
  public:
    KeychainStandIn() {
        listener_ = platform::ipc::Listener::create(keychain::kServiceName, nullptr);
        if (!listener_) return;
        listener_->setEventHandler([this](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            auto peer = e.peer;
            // Held weakly: a shared pointer captured here would make the connection own itself
            // through its handler and never be freed. lock() gives null once the peer is gone.
            peer->setEventHandler([this, weak = std::weak_ptr<platform::ipc::Connection>(peer)](const Value &m) {
                auto p = weak.lock();
                Value reply = platform::ipc::createReply(m);
                if (!p || reply.isNull()) return;
                reply.set("status", status_.load());
                // The result is the same for every status, so the cases differ in the status
                // alone.
                reply.set("result", Value("answer"));
                p->send(reply);
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~KeychainStandIn() {
        if (listener_) listener_->cancel();
    }
    explicit operator bool() const { return listener_ != nullptr; }
    void answer(int64_t status) { status_ = status; }

  private:
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::atomic<int64_t> status_{0};
};

TEST(KeychainClientTest, StatusOutsideTheStatusRangeIsAMalformedReply) {
    corvel::testing::TempRoot root;
    // Declared after root, so it is destroyed first and its listener is cancelled while root still
    // exists.
    KeychainStandIn service;
    ASSERT_TRUE(service);
    struct Case {
        int64_t sent;
        keychain::Status read;
    };
    // Both ends of the 32-bit range pass unchanged; one step past either is refused. Cut to 32
    // bits, INT32_MAX + 1 would read as INT32_MIN, INT64_MIN as 0, and 2^32 + kStatusItemNotFound
    // as a believable kStatusItemNotFound.
    const Case cases[] = {
        {0, keychain::kStatusSuccess},
        {keychain::kStatusItemNotFound, keychain::kStatusItemNotFound},
        {INT32_MIN, INT32_MIN},
        {INT32_MAX, INT32_MAX},
        {int64_t{1} << 32, keychain::kStatusNotAvailable},
        {(int64_t{1} << 32) + keychain::kStatusItemNotFound, keychain::kStatusNotAvailable},
        {int64_t{INT32_MAX} + 1, keychain::kStatusNotAvailable},
        {int64_t{INT32_MIN} - 1, keychain::kStatusNotAvailable},
        {INT64_MIN, keychain::kStatusNotAvailable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        service.answer(c.sent);
        Value result;
        EXPECT_EQ(keychain::copyMatching({{"class", Value("genp")}}, &result), c.read);
    }
}

}  // namespace
