// The pass library against its store as corvel-passesctl (the passes
// daemon's side) writes it, availability and the activation notice across
// processes, through the real broker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "platform/dispatch/group.h"
#include "platform/notify/distributed.h"
#include "platform/notify/tests/test_support.h"
#include "platform/passes/passes.h"
#include "platform/paths/paths.h"

namespace passes = platform::passes;
namespace nt = platform::notify::testing;
using platform::dispatch::Semaphore;

namespace {

class PassesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = nt::useFreshRoot("passes-test", NOTIFYD_PATH);
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override {
        EXPECT_TRUE(nt::stopBroker());
        std::filesystem::remove_all(root_);
        unsetenv("CORVEL_ROOT");
        unsetenv("CORVEL_NOTIFYD");
    }
    static int ctl(std::vector<std::string> args, std::string *output = nullptr) {
        args.insert(args.begin(), PASSESCTL_PATH);
        nt::RunResult r = nt::run(args);
        if (output) *output = r.output;
        return r.exitCode;
    }
    static std::shared_ptr<passes::TTKPass> lookUp(passes::TTKLibrary &library, const std::string &id) {
        Semaphore done(0);
        std::shared_ptr<passes::TTKPass> got;
        library.getPassWithIDReply(id, [&](std::shared_ptr<passes::TTKPass> p) {
            EXPECT_TRUE(library.queue()->isCurrent());
            got = std::move(p);
            done.signal();
        });
        EXPECT_TRUE(done.wait(std::chrono::seconds(5)));
        return got;
    }
    std::string root_;
};

TEST_F(PassesTest, LibraryFindsWhatTheDaemonStoredOwnerOnly) {
    ASSERT_EQ(ctl({"add", "CARD-1", "Bank Card", "payment"}), 0);
    ASSERT_EQ(ctl({"add", "PEER-1", "Cash", "peer-payment"}), 0);
    ASSERT_EQ(ctl({"add", "TICKET-1", "Concert"}), 0);
    EXPECT_EQ(ctl({"add", "X", "Y", "gold"}), 2);

    passes::TTKLibrary library;
    auto card = lookUp(library, "CARD-1");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->uniqueID(), "CARD-1");
    EXPECT_EQ(card->localizedDescription(), "Bank Card");
    ASSERT_TRUE(card->paymentPass());
    EXPECT_FALSE(card->paymentPass()->hasAssociatedPeerPaymentAccount());
    auto peer = lookUp(library, "PEER-1");
    ASSERT_TRUE(peer && peer->paymentPass());
    EXPECT_TRUE(peer->paymentPass()->hasAssociatedPeerPaymentAccount());
    auto ticket = lookUp(library, "TICKET-1");
    ASSERT_TRUE(ticket);
    EXPECT_FALSE(ticket->paymentPass());
    EXPECT_FALSE(lookUp(library, "NOPE"));
    // An ID is data, never SQL.
    EXPECT_FALSE(lookUp(library, "' OR 1=1 --"));

    std::string listed;
    ASSERT_EQ(ctl({"list"}, &listed), 0);
    EXPECT_EQ(listed, "CARD-1\tpayment\tBank Card\nPEER-1\tpeer-payment\tCash\nTICKET-1\tpass\tConcert\n");
    ASSERT_EQ(ctl({"remove", "TICKET-1"}), 0);
    EXPECT_EQ(ctl({"remove", "TICKET-1"}), 1);
    EXPECT_FALSE(lookUp(library, "TICKET-1"));

    struct stat st{};
    const std::string store = platform::paths::resolve(passes::kPassStorePath);
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(std::filesystem::path(store).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PassesTest, BoostCompletesOnceTheStoreIsReleased) {
    passes::TTKLibrary library;
    Semaphore first(0);
    library.boostDaemonUntilPassDBAvailable([&] { first.signal(); });
    ASSERT_TRUE(first.wait(std::chrono::seconds(5)));  // available from the start

    ASSERT_EQ(ctl({"hold"}), 0);
    EXPECT_FALSE(library.passDBAvailable());
    std::atomic<int> calls{0};
    Semaphore done(0);
    library.boostDaemonUntilPassDBAvailable([&] {
        ++calls;
        done.signal();
    });
    library.queue()->sync([] {});
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(ctl({"release"}), 0);
    ASSERT_TRUE(done.wait(std::chrono::seconds(5)));
    ASSERT_EQ(ctl({"hold"}), 0);
    ASSERT_EQ(ctl({"release"}), 0);
    library.queue()->sync([] {});
    EXPECT_EQ(calls, 1);
}

TEST_F(PassesTest, ActivationCarriesThePassIDAsItsObject) {
    auto &center = platform::notify::DistributedCenter::defaultCenter();
    std::mutex mutex;
    std::optional<std::string> object;
    Semaphore got(0);
    auto token = center.addObserverWithObject(
        passes::TTKPaymentPassActivatedNotification, nullptr,
        [&](const platform::notify::Notification &, const std::optional<std::string> &o) {
            std::lock_guard lock(mutex);
            object = o;
            got.signal();
        });
    ASSERT_NE(token, 0u);
    ASSERT_EQ(ctl({"activate", "CARD-1"}), 0);
    ASSERT_TRUE(got.wait(std::chrono::seconds(5)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(object, std::optional<std::string>("CARD-1"));
    }
    center.removeObserver(token);
}

TEST(ActivatingUIAssertionTest, HeldUntilReleasedOrInvalidated) {
    int invalidated = 0;
    {
        passes::TTKActivatingUIAssertion a([&] { ++invalidated; });
        passes::TTKActivatingUIAssertion b([&] { ++invalidated; });
        EXPECT_EQ(passes::TTKActivatingUIAssertion::heldCount(), 2);
        a.releaseUsage();
        a.releaseUsage();
        EXPECT_FALSE(a.isHeld());
        EXPECT_EQ(passes::TTKActivatingUIAssertion::heldCount(), 1);
        b.invalidate();
        b.invalidate();
        EXPECT_EQ(invalidated, 1);  // released ones are not invalidated
        a.invalidate();
        EXPECT_EQ(invalidated, 1);
    }
    EXPECT_EQ(passes::TTKActivatingUIAssertion::heldCount(), 0);
}

}  // namespace
