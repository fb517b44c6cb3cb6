#include "platform/urlload/url_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/runloop.h"
#include "tests/support/http_test_server.h"
#include "tests/support/main_loop.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using platform::Bytes;
using platform::dispatch::Queue;
namespace urlload = platform::urlload;

// Tells each call it gets, with whether it came on the connection's queue
// (and, for the main queue, on the main thread).
class Recorder : public urlload::URLConnectionDelegate {
  public:
    Recorder(std::shared_ptr<Queue> queue, bool fromLoadingThread, bool cancelsOnResponse)
        : queue_(std::move(queue)), fromLoadingThread_(fromLoadingThread), cancelsOnResponse_(cancelsOnResponse) {}

    bool connectionRunsCallsFromLoadingThread(urlload::URLConnection &) override { return fromLoadingThread_; }
    void connectionDidReceiveResponse(urlload::URLConnection &connection, const urlload::URLResponse &) override {
        note("response");
        if (cancelsOnResponse_) connection.cancel();
    }
    void connectionDidReceiveOwnData(urlload::URLConnection &, Bytes data) override {
        note("data");
        std::lock_guard lock(mutex_);
        body_.insert(body_.end(), data.begin(), data.end());
    }
    void connectionDidFinishLoading(urlload::URLConnection &) override { note("finished"); }
    void connectionDidFailWithError(urlload::URLConnection &, const platform::Error &) override { note("failed"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::string body() const {
        std::lock_guard lock(mutex_);
        return std::string(body_.begin(), body_.end());
    }
    bool allOnQueue() const {
        std::lock_guard lock(mutex_);
        return allOnQueue_;
    }

  private:
    void note(const char *call) {
        // The test's thread runs the main run loop.
        const bool onQueue = queue_->isCurrent() &&
                             (queue_ != Queue::main() || std::this_thread::get_id() == mainThread_);
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        allOnQueue_ = allOnQueue_ && onQueue;
    }
    const std::shared_ptr<Queue> queue_;
    const bool fromLoadingThread_, cancelsOnResponse_;
    const std::thread::id mainThread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    Bytes body_;
    bool allOnQueue_ = true;
};

using corvel::testing::runMainUntil;

// Whether the loading thread runs the calls itself or hands them to the
// queue, they come on the connection's queue, in order, and none follows a
// cancel; a main-queue connection hears on the main thread even when its
// delegate would take the loading thread.
TEST(URLConnectionTest, CallsComeOnTheConnectionsQueueInOrder) {
    HttpTestServer server;
    server.route("/body", HttpAnswer::text(200, "hello"));
    const auto request = urlload::URLRequest(*urlload::URL::fromString(server.url("/body")));
    struct Row {
        const char *name;
        bool mainQueue, fromLoadingThread, cancelsOnResponse;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> whole = {"response", "data", "finished"};
    const Row rows[] = {
        {"handed to a queue", false, false, false, whole},
        {"run from the loading thread", false, true, false, whole},
        {"main queue", true, true, false, whole},
        {"handed to a queue, cancelled", false, false, true, {"response"}},
        {"run from the loading thread, cancelled", false, true, true, {"response"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto queue = row.mainQueue ? Queue::main() : Queue::createSerial("test.urlconnection");
        auto delegate = std::make_shared<Recorder>(queue, row.fromLoadingThread, row.cancelsOnResponse);
        auto connection = urlload::URLConnection::create(request, delegate, false, 0, true, platform::Value(), queue);
        ASSERT_TRUE(runMainUntil([&] { return !delegate->calls().empty(); }));
        // A later load's end on the same queue comes after whatever the
        // first still had to say.
        auto after = std::make_shared<Recorder>(queue, row.fromLoadingThread, false);
        auto next = urlload::URLConnection::create(request, after, false, 0, true, platform::Value(), queue);
        ASSERT_TRUE(runMainUntil([&] { return after->calls().size() == whole.size(); }));
        EXPECT_EQ(delegate->calls(), row.calls);
        EXPECT_TRUE(delegate->allOnQueue());
        EXPECT_TRUE(after->allOnQueue());
        EXPECT_EQ(delegate->body(), row.cancelsOnResponse ? "" : "hello");
    }
}

}  // namespace
