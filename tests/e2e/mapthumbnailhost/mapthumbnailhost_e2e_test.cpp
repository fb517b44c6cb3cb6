// MapThumbnailHost as apps meet it: the launcher starts it at the first
// connection; a client gets a rendered snapshot, the error for options no
// snapshot can be made of, and an icon; a client that goes away while its
// snapshot renders has the render cancelled and the service goes on.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/archive/error_object.h"
#include "platform/maps/snapshot_objects.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace maps = platform::maps;
namespace runtime = platform::runtime;
using runtime::Id;

namespace {

// Each case gets its own temporary root with a launcher running in it, and talks to the service
// over proxy connections. A call made through start() returns at once with a slot; the reply
// handler fills that slot under the shared mutex, and wait() sleeps on the same mutex and
// condition variable until it is done. The launcher's log is the second channel, used for what no
// reply tells, such as a cancelled render. SetUp has to see the socket accept before a case
// connects, and TearDown ends the connections before it stops the launcher.
constexpr auto kWait = 60s;

// Held by every reply handler: one may run after the case has ended.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
};

// The outcome of one call. The fields are written together under Shared::mutex, so a case reads
// them only after wait() has returned true. failed means that the call itself broke down; an error
// the service answers with arrives as an object in results and leaves failed false.
struct Result {
    bool done = false;
    bool failed = false;
    std::vector<Id> results;
};

class MapThumbnailHostE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "MapThumbnailHost", std::string(DELIVERABLES_DIR) + "/MapThumbnailHost/launch.plist",
            MAPTHUMBNAILHOST_PATH));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        const std::string socket = platform::paths::runtimeDir() + "/" + maps::kMJSnapshotServiceName;
        // Without this wait the first connection could come before the launcher has made the
        // socket.
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, kWait)) << readFile(log_);
    }
    void TearDown() override {
        // A case may have invalidated its connection already, as the one with the leaving client
        // does, so a connection can be invalidated twice.
        for (auto &c : connections_) c->invalidate();
        connections_.clear();
        corvel::testing::stopLauncher(launcher_, 20s);
    }
    std::shared_ptr<platform::proxy::Connection> connect() {
        auto c = platform::proxy::Connection::createWithServiceName(maps::kMJSnapshotServiceName);
        c->setRemoteObjectInterface(maps::MJSnapshotServiceInterface());
        c->resume();
        // Kept here so that TearDown also ends the connections of a case that stopped at a failed
        // assertion.
        connections_.push_back(c);
        return c;
    }
    // Starts a call; its result lands in the returned slot.
    std::shared_ptr<Result> start(const std::shared_ptr<platform::proxy::Connection> &c, const char *selector,
                                  std::vector<Id> arguments) {
        auto slot = std::make_shared<Result>();
        c->remoteObjectProxy()->callWithReply(
            runtime::selector(selector), std::move(arguments),
            [shared = shared_, slot](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                // done is set before results is filled, but the waiter tests it under this lock
                // and so cannot see a half-filled slot.
                std::lock_guard lock(shared->mutex);
                slot->done = true;
                slot->failed = error.has_value();
                slot->results = results;
                shared->changed.notify_all();
            });
        return slot;
    }
    bool wait(const std::shared_ptr<Result> &slot) {
        std::unique_lock lock(shared_->mutex);
        // The predicate is tested before sleeping, so a reply that came before wait() was called
        // is not missed. The result is false when kWait passes without a reply.
        return shared_->changed.wait_for(lock, kWait, [&] { return slot->done; });
    }
    // The size is passed on unchecked, which lets a case ask for one that cannot be rendered, such
    // as -1 by 48.
    static Id options(double width, double height) {
        auto o = std::make_shared<maps::MJMapSnapshotOptions>();
        o->setSize({width, height});
        o->setScale(2);
        o->setCustomFeatureAnnotations({std::make_shared<maps::MJCustomFeatureAnnotation>(0, 0, "Centre")});
        return o;
    }
    // The snapshotter's settings, changed as its control changes them.
    void settings(Value::Dictionary values) {
        const std::string path = platform::paths::resolve(maps::kSnapshotsFile);
        // A fresh root need not have the folder yet.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(values)), platform::plist::Format::Xml));
        // Posted only once the file is in place, so that whoever reads it on hearing the
        // notification finds the new values.
        ASSERT_EQ(platform::notify::post(maps::kSnapshotsChangedNotification), 0u);
    }
    bool logged(const std::string &text) { return readFile(log_).find(text) != std::string::npos; }

    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string log_;
    std::vector<std::shared_ptr<platform::proxy::Connection>> connections_;
    // Shared ownership: a handler holds its own reference to this and to its slot, and never
    // touches the fixture, which may be gone when it runs.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

TEST_F(MapThumbnailHostE2ETest, AClientGetsSnapshotsErrorsAndIcons) {
    auto c = connect();
    auto snapshot = start(c, "requestSnapshotWithOptions:completionHandler:", {options(64, 48)});
    ASSERT_TRUE(wait(snapshot)) << readFile(log_);
    ASSERT_FALSE(snapshot->failed) << readFile(log_);
    // The completion handler's two arguments, in order: the snapshot and the error. On success the
    // second is empty.
    ASSERT_EQ(snapshot->results.size(), 2u);
    auto rendered = runtime::cast<maps::MJMapSnapshot>(snapshot->results[0]);
    ASSERT_TRUE(rendered && rendered->image());
    EXPECT_EQ(rendered->image()->scale(), 2);
    EXPECT_FALSE(snapshot->results[1]);

    auto invalid = start(c, "requestSnapshotWithOptions:completionHandler:", {options(-1, 48)});
    ASSERT_TRUE(wait(invalid));
    // Bad options do not break the call: it is answered normally, with the error object as the
    // second result.
    ASSERT_FALSE(invalid->failed);
    auto error = runtime::cast<platform::archive::QFError>(invalid->results.at(1));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "MJErrorDomain");
    EXPECT_EQ(error->code(), 1);
    EXPECT_TRUE(waitUntil([&] { return logged("Invalid MJMapSnapshotOptions: <MJMapSnapshotOptions size={-1, 48}"); },
                          kWait));

    auto attributes = std::make_shared<runtime::QFDictionary>(
        runtime::QFDictionary::Entries{{"1", std::make_shared<runtime::QFNumber>(int64_t{7})}});
    auto icon = start(c, "requestIconWithStyleAttributes:size:scale:completionHandler:",
                      {attributes, std::make_shared<runtime::QFNumber>(uint64_t{3}),
                       std::make_shared<runtime::QFNumber>(2.0)});
    ASSERT_TRUE(wait(icon));
    ASSERT_FALSE(icon->failed) << readFile(log_);
    auto image = runtime::cast<maps::MJImage>(icon->results.at(0));
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->pngData().empty());
}

TEST_F(MapThumbnailHostE2ETest, AClientThatGoesAwayWhileItsSnapshotRendersHasTheRenderCancelled) {
    // Set before the client connects, so that its snapshot cannot finish before the client leaves.
    settings({{"Hold", true}});
    auto leaving = connect();
    auto held = start(leaving, "requestSnapshotWithOptions:completionHandler:", {options(64, 48)});
    ASSERT_TRUE(waitUntil([&] { return logged("MapThumbnailHost listening on"); }, kWait)) << readFile(log_);
    // The request has reached the service once another call on the same
    // connection is answered.
    auto icon = start(leaving, "requestIconWithStyleAttributes:size:scale:completionHandler:",
                      {std::make_shared<runtime::QFDictionary>(), std::make_shared<runtime::QFNumber>(uint64_t{1}),
                       std::make_shared<runtime::QFNumber>(1.0)});
    // The icon is answered while the snapshot is still held, so holding renders does not block the
    // connection's other calls.
    ASSERT_TRUE(wait(icon)) << readFile(log_);
    leaving->invalidate();
    ASSERT_TRUE(waitUntil([&] { return logged("Cancelled snapshot request 0 of a gone connection"); }, kWait))
        << readFile(log_);
    // The width is free again: another client is served once renders go on.
    settings({{"Hold", false}});
    // A new connection is needed, since the first one was invalidated.
    auto staying = connect();
    auto served = start(staying, "requestSnapshotWithOptions:completionHandler:", {options(32, 32)});
    ASSERT_TRUE(wait(served)) << readFile(log_);
    EXPECT_TRUE(runtime::cast<maps::MJMapSnapshot>(served->results.at(0)));
}

}  // namespace
