// Death row and its pass, stage for delete, delete, replace under a journal
// (and its undoing at the next start) and the wipe.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/daemon.h"
#include "software/containers/file_manager.h"
#include "software/containers/tests/containers_fixture.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

// The fixture wraps the long connection calls in short helpers, so a test reads as make, replace,
// pass and then a look at the disk. Almost every test checks both the returned code and the
// directories, because a code alone would not show a container left in the wrong place.
class ReplaceTest : public ContainersTest {
  protected:
    // Both hooks are static, so what a test sets outlives its fixture object. Clearing them here,
    // before the base class tears down, keeps a test that stopped early at an ASSERT from leaking
    // its fault into the next one.
    void TearDown() override {
        HSMClientConnection::setReplaceStopsAfterParkingForTesting(false);
        HSMFileManager::setRemoveFaultForTesting("", 0);
        ContainersTest::TearDown();
    }
    // Creates the container if it is not there. The error code is dropped, so a null result is the
    // sign of failure and callers must test for it before using the pointer.
    std::shared_ptr<HSMMetadata> make(uint32_t user, const std::string &id, uint64_t cls, bool transient = false) {
        uint64_t e = kHSMSuccess;
        return admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, true, cls, transient, true, &e);
    }
    // The same call with creation switched off: a null result means no such container was found,
    // and asking does not bring one into being.
    std::shared_ptr<HSMMetadata> lookup(uint32_t user, const std::string &id, uint64_t cls) {
        uint64_t e = kHSMSuccess;
        return admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, false, cls, false, true, &e);
    }
    // Turns the asynchronous pass into a blocking call. The lambda refers to the local promise, so
    // the wait on the future is also what keeps that promise alive until the completion has run.
    static uint64_t pass() {
        std::promise<uint64_t> done;
        HSMClientConnection::deleteContainersOnDeathRowWithCompletion([&](uint64_t code) { done.set_value(code); });
        return done.get_future().get();
    }
    static std::string deathRow() { return HSMGlobalConfiguration::sharedInstance().deathrowDirectory(); }
    // Counts direct entries and does not descend. A missing directory counts as 0, since
    // directory_iterator would otherwise throw on it.
    static size_t count(const std::string &dir) {
        if (!fs::exists(dir)) return 0;
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    // Runs a replace from two metadata objects and returns the error code. With a null old
    // container the UUID and identifier are absent and the user and class become 0. oldClass and
    // oldUser override what the old container itself says, which lets a test send a class or user
    // that does not match.
    uint64_t replace(const std::shared_ptr<HSMMetadata> &o, const std::shared_ptr<HSMMetadata> &n, bool preserve,
                     std::optional<uint64_t> oldClass = {}, std::optional<uint32_t> oldUser = {}) {
        uint64_t e = kHSMSuccess;
        std::optional<Value::Uuid> ou;
        if (o) ou = o->uuid();
        admin.replaceContainerWithContainerUserIdOldUserIdNewIdentifierOldIdentifierNewContainerClassOldContainerClassNewPreserveOldUUIDStartDeletionThreadWithError(
            ou, n->uuid(), oldUser.value_or(o ? o->uid() : 0), n->uid(), o ? &o->identifier() : nullptr,
            &n->identifier(), oldClass.value_or(o ? o->containerClass() : 0), n->containerClass(), preserve, false, &e);
        return e;
    }
    HSMClientConnection admin{std::string("com.ovrin.installer"), true};
};

TEST_F(ReplaceTest, DeathRowPassDeletesWhatIsThereAndQuarantinesWhatCannotGo) {
    // A missing item still goes: an empty unique folder stays.
    Error e;
    // The source path does not exist, yet the call succeeds. The one entry counted next is the
    // folder that was prepared for the item.
    EXPECT_TRUE(admin._moveItemAtURLToDeathRowIsDirStartDeletionThreadError(mobileHome() + "/nothing", true, false, &e));
    EXPECT_EQ(count(deathRow()), 1u);
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    std::ofstream(c->url() + "/Documents/a") << "x";
    ASSERT_TRUE(admin._moveItemAtURLToDeathRowIsDirStartDeletionThreadError(c->url(), true, false, &e));
    EXPECT_FALSE(fs::exists(c->url()));
    fs::create_directories(deathRow() + "/stuck");
    // From here removing "stuck" fails with EACCES, while the other entries in death row can still
    // be removed.
    HSMFileManager::setRemoveFaultForTesting("stuck", EACCES);
    // The pass reports success although one removal failed, because moving that item out to
    // quarantine also empties death row.
    EXPECT_EQ(pass(), kHSMSuccess);
    EXPECT_EQ(count(deathRow()), 0u);
    // The stuck item sits in a folder of the daemon's own, under a fresh name.
    const std::string q = HSMGlobalConfiguration::sharedInstance().cachesDirectory() + "/Quarantine";
    // lstat does not follow links, so a link in this place would show its own mode and not that of
    // its target. The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must
    // be exactly 0700.
    struct stat st {};
    ASSERT_EQ(::lstat(q.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(count(q), 1u);
    EXPECT_TRUE(fs::is_directory(fs::directory_iterator(q)->path() / "stuck"));
    // A link planted in the quarantine folder's place is not followed.
    HSMFileManager::setRemoveFaultForTesting("", 0);
    fs::remove_all(q);
    fs::create_directories(mobileHome() + "/elsewhere");
    // The quarantine path now leads to a folder elsewhere. If the pass followed it, the stuck item
    // would turn up in that folder.
    fs::create_directory_symlink(mobileHome() + "/elsewhere", q);
    fs::create_directories(deathRow() + "/stuck");
    HSMFileManager::setRemoveFaultForTesting("stuck", EACCES);
    // With no usable quarantine folder the failed removal surfaces as the result of the pass,
    // unlike the first time.
    EXPECT_EQ(pass(), kHSMErrorDestroyItem);
    EXPECT_TRUE(fs::is_empty(mobileHome() + "/elsewhere"));
}

TEST_F(ReplaceTest, AnItemMovedToDeathRowWhileAPassRunsIsMovedOrTheMoveFails) {
    // A pass may take the fresh folder made for an item before the item is
    // in it; movers on several threads give it many chances.
    std::atomic<bool> done{false};
    // Passes run back to back until the flag is set, so they overlap the moves for the whole test.
    std::thread passes([&] {
        while (!done) pass();
    });
    std::atomic<int> left{0};
    std::vector<std::thread> movers;
    for (int t = 0; t < 4; ++t)
        movers.emplace_back([&, t] {
            // Four threads make 1000 moves each, 4000 in all. The thread and loop numbers in the
            // name keep every path unique, so a path that still exists after its move can only be
            // the original item.
            for (int i = 0; i < 1000; ++i) {
                const std::string item = mobileHome() + "/doomed-" + std::to_string(t) + "-" + std::to_string(i);
                fs::create_directories(item + "/Documents");
                Error e;
                // A move may fail under this race, and a false result is accepted. What counts as
                // an error is a move that claims success while the item is still at its old path.
                if (admin._moveItemAtURLToDeathRowIsDirStartDeletionThreadError(item, true, false, &e) &&
                    fs::exists(item))
                    ++left;
            }
        });
    // The movers are joined first so that passes keep running until the last move is over. The
    // flag must be set before the join of the pass thread, whose loop would otherwise not end.
    for (auto &m : movers) m.join();
    done = true;
    passes.join();
    EXPECT_EQ(left, 0);
}

TEST_F(ReplaceTest, StageForDelete) {
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    uint64_t e = kHSMSuccess;
    // The parallel arrays are matched by position: entry 0 of users, UUIDs, identifiers and
    // classes together describes one container.
    const Value::Array ids{Value("com.ex.app")};
    // Arrays of different lengths: nothing done.
    EXPECT_FALSE(admin.stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
        {Value(501u)}, {Value(c->uuid())}, &ids, {}, true, &e));
    EXPECT_EQ(e, kHSMErrorInvalidArgument);
    EXPECT_TRUE(fs::exists(c->url()));
    // A UUID no container has: skipped, success.
    e = kHSMSuccess;
    EXPECT_TRUE(admin.stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
        {Value(501u)}, {Value(Value::Uuid::random())}, &ids, {Value(2u)}, true, &e));
    EXPECT_EQ(e, kHSMSuccess);
    EXPECT_TRUE(fs::exists(c->url()));
    // With matching arrays the directory leaves its place and appears in death row under its own
    // last path component. This test runs no pass, so it is still there to be seen, while a lookup
    // no longer finds the container.
    EXPECT_TRUE(admin.stageForDeleteContainersWithUsersUUIDsIdentifiersClassesUseLockingWithError(
        {Value(501u)}, {Value(c->uuid())}, &ids, {Value(2u)}, true, &e));
    EXPECT_FALSE(fs::exists(c->url()));
    EXPECT_TRUE(fs::exists(deathRow() + "/" + lastPathComponent(c->url())));
    EXPECT_FALSE(lookup(501, "com.ex.app", 2));
    // Deleting a transient one: the lookup itself sends it away and says 21.
    ASSERT_TRUE(make(501, "com.ex.t", 2, true));
    const std::string id = "com.ex.t";
    EXPECT_FALSE(admin.deleteContainerForUserWithIdentifierContainerClassTransientWithError(501, &id, 2, true, &e));
    EXPECT_EQ(e, kHSMErrorNotFound);
}

TEST_F(ReplaceTest, ReplacePreconditions) {
    auto o = make(501, "com.ex.app", 2);
    // The transient flag is what allows a second container with the same user, identifier and
    // class to exist beside the first. The replace tests use it as the new container.
    auto n = make(501, "com.ex.app", 2, true);
    ASSERT_TRUE(o && n);
    EXPECT_EQ(replace(o, o, false), kHSMErrorSameContainer);
    // The old container has class 2 and the call says 4. Both are accepted class numbers, so the
    // answer is a mismatch. The value 99 below is refused as an invalid argument instead.
    EXPECT_EQ(replace(o, n, false, 4), kHSMErrorClassMismatch);
    EXPECT_EQ(replace(o, n, false, {}, 502), kHSMErrorUserMismatch);
    EXPECT_EQ(replace(o, n, false, 99), kHSMErrorInvalidArgument);
    // Preserve means taking over the old path and UUID, and without an old container there is
    // nothing to take over.
    EXPECT_EQ(replace(nullptr, n, true), kHSMErrorInvalidArgument);
    // Without an old container a live one of the identifier is in the way.
    EXPECT_EQ(replace(nullptr, n, false), kHSMErrorExists);
    // A new container whose directory is not named by a UUID.
    auto w = make(501, "com.ex.w", 2, true);
    ASSERT_TRUE(w);
    // The directory is renamed on disk and the metadata object is pointed at the new name, so the
    // two still agree and the name itself is what gets refused.
    const std::string renamed = deletingLastPathComponent(w->url()) + "/not-a-uuid";
    fs::rename(w->url(), renamed);
    w->setUrl(renamed);
    EXPECT_EQ(replace(o, w, false), kHSMErrorInvalidPath);
    // Nothing moved.
    EXPECT_TRUE(fs::exists(o->url()));
    EXPECT_TRUE(fs::exists(n->url()));
    // A refused replace must leave no journal, or the next start would try to undo something that
    // never began. is_empty throws on a missing path, so this also needs the journal directory to
    // exist.
    EXPECT_TRUE(fs::is_empty(HSMGlobalConfiguration::sharedInstance().replaceDirectory()));
}

TEST_F(ReplaceTest, ReplaceWithAndWithoutPreserve) {
    auto o = make(501, "com.ex.app", 2);
    auto n = make(501, "com.ex.app", 2, true);
    ASSERT_TRUE(o && n);
    const std::string oldUrl = o->url();
    const auto oldUUID = o->uuid();
    // The name is taken before the replace, and only the last path component is compared
    // afterwards, so the check does not depend on the parent directory staying the same.
    const std::string newName = lastPathComponent(n->url());
    ASSERT_EQ(replace(o, n, false), kHSMSuccess);
    auto now = lookup(501, "com.ex.app", 2);
    ASSERT_TRUE(now);
    // Without preserve the new container keeps its own directory name and UUID, and the old path
    // is gone.
    EXPECT_EQ(lastPathComponent(now->url()), newName);
    EXPECT_EQ(now->uuid(), n->uuid());
    EXPECT_FALSE(fs::exists(oldUrl));
    EXPECT_TRUE(fs::is_empty(HSMGlobalConfiguration::sharedInstance().replaceDirectory()));
    // Preserve: the fresh one takes the old path and UUID, also after a restart.
    auto fresh = make(501, "com.ex.app", 2, true);
    ASSERT_TRUE(fresh);
    // The container now in place came from the first replace. Its path and UUID are copied first,
    // to be compared with what a lookup returns after the restart.
    const std::string keptUrl = now->url();
    const auto keptUUID = now->uuid();
    ASSERT_EQ(replace(now, fresh, true), kHSMSuccess);
    restart();
    auto after = lookup(501, "com.ex.app", 2);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->url(), keptUrl);
    EXPECT_EQ(after->uuid(), keptUUID);
    (void)oldUUID;
}

TEST_F(ReplaceTest, AReplaceStoppedAfterParkingIsUndoneAtTheNextStart) {
    auto o = make(501, "com.ex.app", 2);
    auto n = make(501, "com.ex.app", 2, true);
    ASSERT_TRUE(o && n);
    // This file marks the old content. Finding it again later shows that the old container came
    // back, and not an empty one created at the same path.
    std::ofstream(o->url() + "/Documents/keep") << "x";
    HSMClientConnection::setReplaceStopsAfterParkingForTesting(true);
    // The result is ignored because the replace is cut short on purpose. What matters is the state
    // it leaves: the old path empty and one journal on disk.
    replace(o, n, true);
    HSMClientConnection::setReplaceStopsAfterParkingForTesting(false);
    EXPECT_FALSE(fs::exists(o->url()));
    const std::string journals = HSMGlobalConfiguration::sharedInstance().replaceDirectory();
    ASSERT_EQ(count(journals), 1u);
    // Journals that are no dictionary, or lack a key, are discarded.
    std::ofstream(journals + "/bad.plist") << "not a plist";
    // This journal is a proper dictionary but holds one of the four keys. It must not be acted on,
    // which is why "/x" is checked below.
    ASSERT_TRUE(HSM_writeToURLWithOptionsError(Value(Value::Dictionary{{"HSMReplaceOperationOldURL", Value("/x")}}),
                                               journals + "/partial.plist", true, nullptr));
    restart();
    Error e;
    // The checks that follow cover the restart and this call together. All three journals, one
    // real and two malformed, must be gone, and the bad ones must not make recovery report
    // failure.
    EXPECT_TRUE(HSMClientConnection::sharedClientConnection()->_recoverFromReplaceOperationsWithError(&e));
    EXPECT_TRUE(fs::exists(o->url() + "/Documents/keep"));
    EXPECT_EQ(count(journals), 0u);
    EXPECT_FALSE(fs::exists("/x"));
    auto back = lookup(501, "com.ex.app", 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uuid(), o->uuid());
}

TEST_F(ReplaceTest, JournalValidation) {
    struct Case {
        Value d;
        bool valid;
    };
    // Builds a valid journal with four absolute paths and then lays the given entries over it, so
    // each case spoils one key and leaves the other three good.
    auto full = [](Value::Dictionary d) {
        Value::Dictionary base{{"HSMReplaceOperationOldURL", Value("/a")},
                               {"HSMReplaceOperationNewURL", Value("/b")},
                               {"HSMReplaceOperationStagingURL", Value("/c")},
                               {"HSMReplaceOperationDestURL", Value("/d")}};
        for (auto &[k, v] : d) base[k] = v;
        return Value(base);
    };
    // The first case is the valid baseline. The others fail for one reason each: not a dictionary,
    // a number where a path belongs, a relative path, and an absolute path with ".." components.
    const Case cases[] = {
        {full({}), true},
        {Value(Value::Array{}), false},
        {full({{"HSMReplaceOperationDestURL", Value(uint64_t{3})}}), false},
        {full({{"HSMReplaceOperationStagingURL", Value("relative")}}), false},
        {full({{"HSMReplaceOperationOldURL", Value("/a/../../etc")}}), false},
    };
    for (const auto &c : cases) {
        Error e;
        EXPECT_EQ(HSMClientConnection::validateReplaceDictionary(c.d, &e).has_value(), c.valid) << c.d.description();
        if (!c.valid) {
            EXPECT_EQ(hsmCode(e), kHSMErrorReplaceRecover);
        }
    }
}

TEST_F(ReplaceTest, WipeKeepsPathAndUUIDAndEmptiesTheContent) {
    auto c = make(501, "com.ex.plugin", 4);
    ASSERT_TRUE(c);
    std::ofstream(c->url() + "/Documents/a") << "x";
    const std::string id = "com.ex.plugin";
    // The connection is given a list that holds one identifier. A request for another identifier
    // is refused as not entitled, even with the right class.
    HSMClientConnection wiper(std::string("com.ex.wiper"), 0, true, false, std::vector<std::string>{id});
    uint64_t e = kHSMSuccess;
    // The container exists with class 4, and asking with class 2 is an invalid argument. Class 1
    // gets the same answer below.
    EXPECT_FALSE(wiper.deleteDataContainerContentForUserIdentifierContainerClassWithError(501, &id, 2, &e));
    EXPECT_EQ(e, kHSMErrorInvalidArgument);
    const std::string other = "com.ex.other";
    EXPECT_FALSE(wiper.deleteDataContainerContentForUserIdentifierContainerClassWithError(501, &other, 4, &e));
    EXPECT_EQ(e, kHSMErrorNotEntitled);
    EXPECT_FALSE(wiper.deleteDataContainerContentForUserIdentifierContainerClassWithError(501, nullptr, 4, &e));
    EXPECT_EQ(e, kHSMErrorNilIdentifier);
    EXPECT_FALSE(wiper.deleteDataContainerContentForUserIdentifierContainerClassWithError(501, &id, 1, &e));
    EXPECT_EQ(e, kHSMErrorInvalidArgument);
    // The refused calls above left their codes in e, so it is reset before the call that must
    // succeed.
    e = kHSMSuccess;
    ASSERT_TRUE(wiper.deleteDataContainerContentForUserIdentifierContainerClassWithError(501, &id, 4, &e)) << e;
    // The file is gone but the Documents directory is there, so a wipe leaves the standard layout
    // in place and not a bare directory.
    EXPECT_FALSE(fs::exists(c->url() + "/Documents/a"));
    EXPECT_TRUE(fs::is_directory(c->url() + "/Documents"));
    restart();
    // Looking it up after a restart shows that the path and UUID were kept beyond the running
    // instance.
    auto after = lookup(501, id, 4);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->url(), c->url());
    EXPECT_EQ(after->uuid(), c->uuid());
    EXPECT_EQ(pass(), kHSMSuccess);
}

TEST_F(ReplaceTest, CommandsOverTheDispatcher) {
    HSMCaller caller;
    caller.signingIdentifier = "com.ovrin.installer";
    caller.entitlements = Value::Dictionary{{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}};
    // Sends a request without a completion, so the answer must already be in the reply dictionary
    // on return. A reply that lacks the error key is read as 0.
    auto send = [&](Value::Dictionary d) {
        Value r = Value::dictionary();
        HSMDispatchRequest(Value(std::move(d)), r, caller);
        const Value *e = r.get("ReplyError");
        return e ? e->uintValue() : 0;
    };
    // More users than classes: refused before any class is read.
    EXPECT_EQ(send({{"Command", Value(3u)},
                    {"UserIDsArray", Value(Value::Array{Value(501u), Value(501u)})},
                    {"ContainerClassesArray", Value(Value::Array{Value(2u)})},
                    {"UUIDsArray", Value(Value::Array{})}}),
              kHSMErrorInvalidArgument);
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    // Command 10 names the container by class, user and identifier, and its directory must be gone
    // when the reply arrives.
    EXPECT_EQ(send({{"Command", Value(10u)}, {"ContainerClass", Value(2u)}, {"UserID", Value(501u)},
                    {"Identifier", Value("com.ex.app")}}),
              kHSMSuccess);
    EXPECT_FALSE(fs::exists(c->url()));
    // The death-row pass answers from its completion.
    EXPECT_EQ(send({{"Command", Value(4u)}}), kHSMSuccess);
    EXPECT_EQ(count(deathRow()), 0u);
    std::promise<Value> later;
    Value r = Value::dictionary();
    // Given a completion, the dispatcher returns false to say that the reply is not ready in r.
    // The real answer goes to the callback, and the future below waits for it.
    EXPECT_FALSE(HSMDispatchRequest(Value(Value::Dictionary{{"Command", Value(4u)}}), r, caller,
                                    [&](Value v) { later.set_value(std::move(v)); }));
    EXPECT_EQ(later.get_future().get().get("ReplyError")->uintValue(), kHSMSuccess);
}

}  // namespace
}  // namespace software
