// An icon request's life: what it sends, the one completion from the first
// of response, failure and timer, the bounded time-out, and the table that
// records a request before its answer can look for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/agents/assetpulld/trg_resource_request.h"
#include "platform/relay/relay_constants.h"

namespace companion {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;

// What one send was given. The message is kept as its encoding, taken during the call, so a test
// can decode it after the request's own object is gone.
struct Sent {
    Bytes data;
    uint16_t type = 0;
    int64_t priority = 0;
    bool expectsResponse = false;
    double timeout = 0;
};

class FakeTransport : public TRGResourceRequestProtocol {
  public:
    // The request handler is ignored, so no answer ever comes through this fake; tests hand
    // responses to handleResponse themselves.
    std::optional<std::string> sendProtobufRequestTypePriorityExpectsResponseRequestHandlerErrorHandlerWithTimeout(
        const platform::protobuf::Message &message, uint16_t type, int64_t priority, bool expectsResponse,
        RequestHandler, ErrorHandler errorHandler, double timeout) override {
        sent.push_back({message.data(), type, priority, expectsResponse, timeout});
        // Runs before the identifier is returned, so a test can act while the sender does not yet
        // know it.
        if (duringSend) duringSend(identifier);
        // A refusal is reported twice, through the error handler and by the empty return value.
        // The request must still complete only once.
        if (fail) {
            if (errorHandler) errorHandler(platform::Error(kTRGErrorDomain, 1));
            return std::nullopt;
        }
        return identifier;
    }
    std::vector<Sent> sent;
    std::string identifier = "rly-1";
    bool fail = false;
    std::function<void(const std::string &)> duringSend;
};

// Completions as they come, from any thread.
struct Outcomes {
    // Guards got, as completions can come from the timer queue or from a test's own thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Bytes>> got;
    TRGResourceRequest::Completion completion() {
        // The callback keeps a bare pointer to this object, so an Outcomes must outlive any
        // request or timer that can still complete into it.
        return [this](const std::optional<Bytes> &d) {
            std::lock_guard lock(mutex);
            got.push_back(d);
            changed.notify_all();
        };
    }
    bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        // The condition is tested under the lock before any waiting, so a completion that came
        // earlier is not missed. The result is false if the time runs out first.
        return changed.wait_for(lock, timeout, [&] { return got.size() >= n; });
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

class ResourceRequestTest : public ::testing::Test {
  protected:
    std::shared_ptr<TRGResourceRequest> make(Outcomes &o, const std::string &bundle = "com.example.a",
                                             int32_t variant = 38) {
        return std::make_shared<TRGResourceRequest>(kTRGPBResourceTypeIcon, bundle, variant, o.completion(), timers);
    }
    std::shared_ptr<platform::dispatch::Queue> timers = platform::dispatch::Queue::createSerial("test.timers");
    FakeTransport transport;
};

TEST_F(ResourceRequestTest, SendsTheIconRequestAtHighPriorityExpectingAResponse) {
    Outcomes o;
    auto r = make(o);
    // The parts are the bundle ID, the resource type 1 and the variant 38.
    EXPECT_EQ(r->description(), "com.example.a.1.38");
    auto id = r->sendWithTransportWithTimeout(transport, 10);
    ASSERT_EQ(id, "rly-1");
    EXPECT_EQ(r->rlyIdentifier(), "rly-1");
    EXPECT_TRUE(r->hasTimer());
    ASSERT_EQ(transport.sent.size(), 1u);
    const Sent &s = transport.sent[0];
    EXPECT_EQ(s.type, kTRGPBMessageTypeResource);
    EXPECT_EQ(s.priority, platform::relay::RLYMessagePriorityHigh);
    EXPECT_TRUE(s.expectsResponse);
    EXPECT_EQ(s.timeout, 10);
    auto m = platform::protobuf::Message::createWithData<TRGPBResourceRequest>(s.data);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type(), 1);
    EXPECT_EQ(m->bundleID(), "com.example.a");
    EXPECT_TRUE(m->hasIconVariant());
    EXPECT_EQ(m->iconVariant(), 38);
    EXPECT_FALSE(m->hasScreenScale());
    // The timer is still armed and its completion would write into the local o, so it is stopped
    // before the test returns.
    r->invalidateTimer();
}

TEST_F(ResourceRequestTest, TheFirstEndCompletesOnceAndStopsTheTimer) {
    Outcomes o;
    auto r = make(o);
    // With 0.05 s the timer would fire after 0.1 s; the response below comes first and has to
    // disarm it.
    ASSERT_TRUE(r->sendWithTransportWithTimeout(transport, 0.05));
    auto response = std::make_shared<TRGPBResourceResponse>();
    response->setResource(Bytes{1, 2});
    r->handleResponse(response);
    EXPECT_FALSE(r->hasTimer());
    // Both calls come after the request has ended, and neither may add a second outcome or replace
    // the first one's data.
    r->abort();
    r->handleResponse(nullptr);
    ASSERT_EQ(o.count(), 1u);
    EXPECT_EQ(o.got[0], (Bytes{1, 2}));
}

TEST_F(ResourceRequestTest, NothingFromFailuresAndEmptyResponses) {
    Outcomes refused, missing, empty, failed;
    transport.fail = true;
    auto a = make(refused);
    // The fake calls the error handler inside the send, so the completion has already run when the
    // call returns, and no timer may be left behind to fire later.
    EXPECT_FALSE(a->sendWithTransportWithTimeout(transport, 10));
    EXPECT_FALSE(a->hasTimer());
    ASSERT_EQ(refused.count(), 1u);  // at once
    EXPECT_FALSE(refused.got[0].has_value());

    transport.fail = false;
    auto b = make(missing);
    ASSERT_TRUE(b->sendWithTransportWithTimeout(transport, 10));
    b->handleResponse(nullptr);  // undecodable, or a delivery failure
    auto c = make(empty);
    ASSERT_TRUE(c->sendWithTransportWithTimeout(transport, 10));
    // A response without a resource means not found, and reaches the caller as nullopt like a
    // failure does.
    c->handleResponse(std::make_shared<TRGPBResourceResponse>());
    for (auto *o : {&missing, &empty}) {
        ASSERT_EQ(o->count(), 1u);
        EXPECT_FALSE(o->got[0].has_value());
    }
}

TEST_F(ResourceRequestTest, TheTimerEndsTheRequestAtTwiceTheTimeOut) {
    Outcomes o;
    auto r = make(o);
    // Taken before the send arms the timer, so the measured time cannot come out shorter than the
    // timer's own.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(r->sendWithTransportWithTimeout(transport, 0.1));
    ASSERT_TRUE(o.waitFor(1));
    // Twice 0.1 s is 200 ms. Only the lower bound is checked, as a loaded machine may fire late;
    // waitFor caps the wait at 10 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(o.got[0].has_value());
    EXPECT_FALSE(r->hasTimer());
}

TEST(TRGBoundedTimeout, EveryTimeOutEnds) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double given, taken;
    } cases[] = {{10, 10}, {0.5, 0.5}, {kTRGMaximumTimeout, kTRGMaximumTimeout}, {nan, kTRGDefaultTimeout},
                 {-1, kTRGDefaultTimeout}, {0, kTRGDefaultTimeout}, {inf, kTRGDefaultTimeout},
                 {1e300, kTRGDefaultTimeout}};
    for (const auto &c : cases) EXPECT_EQ(TRGBoundedTimeout(c.given), c.taken) << c.given;
    FakeTransport transport;
    Outcomes o;
    auto r = std::make_shared<TRGResourceRequest>(1, "b", 0, o.completion(),
                                                  platform::dispatch::Queue::createSerial("test.timers"));
    // Sending applies the bound itself: the transport sees the default even though the caller
    // passed NaN.
    ASSERT_TRUE(r->sendWithTransportWithTimeout(transport, nan));
    EXPECT_EQ(transport.sent[0].timeout, kTRGDefaultTimeout);
    EXPECT_TRUE(r->hasTimer());
    // Ends the request, so that no timer stays armed with a pointer to o.
    r->abort();
}

TEST_F(ResourceRequestTest, AnAnswerDuringTheSendFindsItsRequest) {
    TRGResourceRequestDictionary table;
    Outcomes o;
    auto r = make(o);
    std::thread answer;
    std::atomic<bool> found{false};
    // The phone answers before the send has returned: its response is looked
    // up on another queue while the send is still running.
    transport.duringSend = [&](const std::string &id) {
        // The id is captured by value because the thread can outlive this callback. It is not
        // joined here: a lookup that waits for the send to finish would then block the very send
        // it waits for.
        answer = std::thread([&table, &found, id] {
            auto pending = table.objectForKey(id);
            // Null would mean the answer overtook the record, and the response would be lost.
            found = pending != nullptr;
            if (!pending) return;
            auto response = std::make_shared<TRGPBResourceResponse>();
            response->setResource(Bytes{7});
            pending->handleResponse(response);
        });
    };
    auto id = table.sendAndRecord(r, transport, 10);
    // Joining before the checks makes the thread's writes visible, and ends its use of table and
    // found while both still exist.
    answer.join();
    ASSERT_EQ(id, "rly-1");
    EXPECT_TRUE(found);
    ASSERT_TRUE(o.waitFor(1));
    EXPECT_EQ(o.got[0], (Bytes{7}));

    // Removed by hand, so the count of 0 after the refused send below shows that the failed
    // request left no entry.
    table.removeObjectForKey("rly-1");
    EXPECT_EQ(table.count(), 0u);
    transport.duringSend = nullptr;
    transport.fail = true;
    Outcomes refused;
    // A refused send returns no identifier to store the request under, yet its completion still
    // runs, exactly once.
    EXPECT_FALSE(table.sendAndRecord(make(refused), transport, 10));
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(refused.count(), 1u);
}

}  // namespace
}  // namespace companion
