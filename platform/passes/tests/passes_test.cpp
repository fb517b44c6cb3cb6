// The pass library against its store as corvel-passesctl (the passes
// daemon's side) writes it, availability and the activation notice across
// processes, through the real broker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/notify/distributed.h"
#include "platform/notify/tests/test_support.h"
#include "platform/passes/passes.h"
#include "platform/notify/center.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"
#include "tests/support/test_support.h"

namespace passes = platform::passes;
namespace nt = platform::notify::testing;
using platform::dispatch::Semaphore;

namespace {

// Gives each test a fresh data root, where the command-line tool, run as a process of its own, and
// the libraries in this process meet at the same store. Tests change the store through ctl and
// check what a library makes of it through lookUp.
class PassesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = nt::useFreshRoot("passes-test", NOTIFYD_PATH);
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override {
        // The broker is stopped before the root is deleted, so it is not left running on a
        // directory that is gone.
        EXPECT_TRUE(nt::stopBroker());
        std::filesystem::remove_all(root_);
    }
    // Runs the tool to its end and returns its exit code. The tests rely on three: 0 for done, 1
    // for a request that was understood but refused, such as removing an unknown pass, and 2 for
    // arguments that make no sense, such as an unknown kind.
    static int ctl(std::vector<std::string> args, std::string *output = nullptr) {
        args.insert(args.begin(), PASSESCTL_PATH);
        nt::RunResult r = nt::run(args);
        if (output) *output = r.output;
        return r.exitCode;
    }
    // Asks for the pass both ways, by reply and by direct answer, and checks that the two agree,
    // so each use of this helper tests both paths. The pass from the reply is returned, or null if
    // there is none.
    static std::shared_ptr<passes::TTKPass> lookUp(passes::TTKLibrary &library, const std::string &id) {
        Semaphore done(0);
        std::shared_ptr<passes::TTKPass> got;
        library.getPassWithIDReply(id, [&](std::shared_ptr<passes::TTKPass> p) {
            // The reply has to arrive on the library's own queue, not on a thread of the caller's.
            EXPECT_TRUE(library.queue()->isCurrent());
            got = std::move(p);
            done.signal();
        });
        // The wait also orders the threads: got is written before the signal and read after it.
        EXPECT_TRUE(done.wait(std::chrono::seconds(5)));
        // Answered to the caller, the same look-up finds the same.
        auto now = library.passWithID(id);
        EXPECT_EQ(now != nullptr, got != nullptr) << id;
        // The two answers may be separate objects, so their contents are compared and not their
        // pointers.
        if (now && got) {
            EXPECT_EQ(now->uniqueID(), got->uniqueID());
            EXPECT_EQ(now->localizedDescription(), got->localizedDescription());
            EXPECT_EQ(now->paymentPass() != nullptr, got->paymentPass() != nullptr);
        }
        return got;
    }
    nt::SavedEnvironment savedEnvironment_;
    std::string root_;
};

TEST_F(PassesTest, LibraryFindsWhatTheDaemonStoredOwnerOnly) {
    // The last argument picks the kind, and a pass added without one, like TICKET-1, is no payment
    // pass. A peer-payment pass is a payment pass too, with an associated account.
    ASSERT_EQ(ctl({"add", "CARD-1", "Bank Card", "payment"}), 0);
    ASSERT_EQ(ctl({"add", "PEER-1", "Cash", "peer-payment"}), 0);
    ASSERT_EQ(ctl({"add", "TICKET-1", "Concert"}), 0);
    // Both are refused as wrong arguments and store nothing: the listing further down has just the
    // three passes added above.
    EXPECT_EQ(ctl({"add", "X", "Y", "gold"}), 2);
    EXPECT_EQ(ctl({"add", "", "No ID", "payment"}), 2);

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
    // One line for each pass, with ID, kind and description parted by tabs; a pass of no special
    // kind is listed as "pass".
    EXPECT_EQ(listed, "CARD-1\tpayment\tBank Card\nPEER-1\tpeer-payment\tCash\nTICKET-1\tpass\tConcert\n");
    ASSERT_EQ(ctl({"remove", "TICKET-1"}), 0);
    // The row is already gone, so the second removal reports 1 instead of passing as done.
    EXPECT_EQ(ctl({"remove", "TICKET-1"}), 1);
    EXPECT_FALSE(lookUp(library, "TICKET-1"));

    struct stat st{};
    const std::string store = platform::paths::resolve(passes::kPassStorePath);
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // on the store, and on its directory the owner's access alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(std::filesystem::path(store).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A library kept across changes finds the store its path leads to now: one
// replaced under it, the user directory moved to another home and back, and
// another data root.
TEST_F(PassesTest, LookUpsFollowTheStoreWhereverItsPathLeadsNow) {
    ASSERT_EQ(ctl({"add", "CARD-1", "Bank Card", "payment"}), 0);
    passes::TTKLibrary library;
    ASSERT_TRUE(lookUp(library, "CARD-1"));

    // Replaced: the passes daemon starts its store anew.
    const std::string store = platform::paths::resolve(passes::kPassStorePath);
    // SQLite keeps its log and shared memory beside the database, and leftovers could be taken for
    // those of a new file with the same name. An already open handle could still read the removed
    // file, so finding no CARD-1 below shows that the library has moved on to the new one.
    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store + suffix);
    ASSERT_EQ(ctl({"add", "CARD-2", "Other Card", "payment"}), 0);
    EXPECT_FALSE(lookUp(library, "CARD-1"));
    ASSERT_TRUE(lookUp(library, "CARD-2"));

    // The user directory redirected to a home with a store of its own.
    const std::string redirect = root_ + platform::paths::kUserDirectoryRedirectFile;
    ASSERT_TRUE(platform::paths::makeDirectories(std::filesystem::path(redirect).parent_path().string()));
    ASSERT_TRUE(platform::paths::writeFileWhole(redirect, "/var/users/second\n"));
    // Makes sure the redirect has taken effect; if the path were unchanged, the look-ups below
    // would say nothing about a moved store.
    ASSERT_NE(platform::paths::resolve(passes::kPassStorePath), store);
    // The tool runs in its own process and follows the same redirect file, so this pass goes into
    // the second home's store and not the first one's.
    ASSERT_EQ(ctl({"add", "CARD-3", "Second Home's Card", "payment"}), 0);
    EXPECT_FALSE(lookUp(library, "CARD-2"));
    auto moved = lookUp(library, "CARD-3");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->localizedDescription(), "Second Home's Card");
    ASSERT_TRUE(std::filesystem::remove(redirect));
    // With the redirect gone the path leads back to the first home: its CARD-2 is found again, and
    // the second home's CARD-3 is not.
    EXPECT_FALSE(lookUp(library, "CARD-3"));
    EXPECT_TRUE(lookUp(library, "CARD-2"));

    // Another root, empty, and back.
    const std::string other = root_ + "/other-root";
    ASSERT_TRUE(platform::paths::makeDirectories(other, 0700));
    // The variable changes under a library that has already opened a store. The new root has none,
    // so the look-up finds nothing.
    setenv("CORVEL_ROOT", other.c_str(), 1);
    EXPECT_FALSE(library.passWithID("CARD-2"));
    setenv("CORVEL_ROOT", root_.c_str(), 1);
    EXPECT_TRUE(lookUp(library, "CARD-2"));
}

// A pass looked up again is answered from what the library kept only while
// nothing was committed to the store since: a change or a removal by the
// passes daemon's process or by another connection of this one is seen at
// the next look-up, and each answer is a pass of its own.
TEST_F(PassesTest, LookUpsAgainSeeEveryChangeCommittedSince) {
    ASSERT_EQ(ctl({"add", "CARD-1", "Bank Card", "payment"}), 0);
    passes::TTKLibrary library;
    auto first = lookUp(library, "CARD-1");
    ASSERT_TRUE(first);
    // The change is made to the object handed out. If the library gave out the object it keeps,
    // the next answer would have a barcode.
    first->setBarcodeMessage("changed by its holder");
    auto again = lookUp(library, "CARD-1");
    ASSERT_TRUE(again);
    EXPECT_NE(again, first);
    EXPECT_FALSE(again->ttkHasBarcode());

    // One step of a sequence: change commits something to the store and says whether that worked,
    // and description is what CARD-1 must read as afterwards.
    struct Case {
        const char *what;
        std::function<bool()> change;
        std::optional<std::string> description;  // none: no such pass any more
    };
    // Both live outside the cases, so the connection that one case opens in held stays open while
    // the later cases run.
    passes::TTKLibrary writer;
    platform::sqlite::Db held;
    const std::vector<Case> cases{
        {"renamed by the daemon",
         [] { return ctl({"add", "CARD-1", "Renamed Card", "payment"}) == 0; }, "Renamed Card"},
        {"renamed through another connection",
         [&] {
             // Adding under an ID that is already stored replaces that pass.
             return writer.addPass({.uniqueID = "CARD-1", .localizedDescription = "Here Card",
                                    .paymentPass = true, .peerPaymentAccount = false});
         },
         "Here Card"},
        // Its commit only reaches the store's log, which it keeps open.
        {"renamed through a connection that stays open",
         [&] {
             const std::string store = platform::paths::resolve(passes::kPassStorePath);
             // open and exec return an error, so a false result means success and both are
             // negated. With create off, the store must already be there.
             return !platform::sqlite::open(held, store, {.create = false}) &&
                    !platform::sqlite::exec(held.db, "UPDATE pass SET description = 'Held Card'"
                                                     " WHERE unique_id = 'CARD-1'");
         },
         "Held Card"},
        {"another pass added", [] { return ctl({"add", "CARD-2", "Other Card", "payment"}) == 0; }, "Held Card"},
        {"removed by the daemon", [] { return ctl({"remove", "CARD-1"}) == 0; }, std::nullopt},
        {"added back", [] { return ctl({"add", "CARD-1", "Back Card"}) == 0; }, "Back Card"},
    };
    // The cases run in order and build on one another: adding CARD-2 must leave CARD-1 as "Held
    // Card", the name given by the case before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.change());
        // The first look has to notice the commit; the second comes with nothing committed in
        // between and must give the same answer.
        for (int look = 0; look < 2; ++look) {
            auto pass = lookUp(library, "CARD-1");
            ASSERT_EQ(pass != nullptr, c.description.has_value());
            if (!pass) continue;
            EXPECT_EQ(pass->localizedDescription(), *c.description);
            // The pass and the record it carries must both show the new text, so neither may lag
            // behind the other.
            ASSERT_TRUE(pass->record());
            EXPECT_EQ(pass->record()->localizedDescription, *c.description);
        }
    }
    auto back = lookUp(library, "CARD-1");
    ASSERT_TRUE(back);
    // CARD-1 was a payment pass until it was removed. It came back without a kind, so nothing of
    // the old row may survive.
    EXPECT_FALSE(back->paymentPass());
    auto other = lookUp(library, "CARD-2");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->localizedDescription(), "Other Card");
}

// The look-up answered to the caller shares the store the library's queue
// keeps: it waits for a block holding that queue rather than reading beside it.
TEST_F(PassesTest, LookUpAnsweredToTheCallerWaitsForTheLibrarysQueue) {
    ASSERT_EQ(ctl({"add", "CARD-1", "Bank Card", "payment"}), 0);
    passes::TTKLibrary library;
    std::mutex mutex;
    std::vector<std::string> order;
    // Called from the queue's block and from the asking thread, hence the lock around the list.
    auto note = [&](const std::string &what) {
        std::lock_guard lock(mutex);
        order.push_back(what);
    };
    Semaphore holding(0), release(0);
    library.queue()->async([&] {
        holding.signal();
        ASSERT_TRUE(release.wait(std::chrono::seconds(10)));
        note("queue");
    });
    // The thread is started once the block is known to occupy the queue; otherwise the look-up
    // could get in first for a harmless reason.
    ASSERT_TRUE(holding.wait(std::chrono::seconds(5)));
    std::shared_ptr<passes::TTKPass> found;
    std::thread asker([&] {
        found = library.passWithID("CARD-1");
        note("look-up");
    });
    // The block writes its note before it gives up the queue, so "queue" must come first whether
    // the thread asks before or after this signal. A look-up that went past the queue could be
    // noted ahead of it.
    release.signal();
    // Joining makes it sound to read found here, since the other thread wrote it without a lock.
    asker.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uniqueID(), "CARD-1");
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"queue", "look-up"}));
}

TEST_F(PassesTest, BoostCompletesOnceTheStoreIsReleased) {
    passes::TTKLibrary library;
    Semaphore first(0);
    library.boostDaemonUntilPassDBAvailable([&] { first.signal(); });
    ASSERT_TRUE(first.wait(std::chrono::seconds(5)));  // available from the start

    ASSERT_EQ(ctl({"hold"}), 0);
    // The hold was made by another process and must be visible here as soon as the tool has
    // returned.
    EXPECT_FALSE(library.passDBAvailable());
    std::atomic<int> calls{0};
    Semaphore done(0);
    library.boostDaemonUntilPassDBAvailable([&] {
        ++calls;
        done.signal();
    });
    // An empty block run through the queue lets work queued earlier finish, so a count of 0 means
    // that the completion is waiting and not merely late.
    library.queue()->sync([] {});
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(ctl({"release"}), 0);
    ASSERT_TRUE(done.wait(std::chrono::seconds(5)));
    // A second hold and release must not call the completion again: it is owed once for each
    // boost, so the count stays at 1.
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
    // No object is asked for, so the observer hears of an activation whichever pass it names, and
    // a wrong one would be noticed.
    auto token = center.addObserverWithObject(
        passes::TTKPaymentPassActivatedNotification, nullptr,
        [&](const platform::notify::Notification &, const std::optional<std::string> &o) {
            std::lock_guard lock(mutex);
            object = o;
            got.signal();
        });
    // A token of 0 means that the observer was not registered.
    ASSERT_NE(token, 0u);
    // A pass the store does not hold is refused, and nothing is posted.
    EXPECT_EQ(ctl({"activate", "CARD-1"}), 1);
    // From here on the pass is stored, so the same activation that was refused a moment ago must
    // go through.
    ASSERT_EQ(ctl({"add", "CARD-1", "Bank Card", "payment"}), 0);
    ASSERT_EQ(ctl({"activate", "CARD-1"}), 0);
    ASSERT_TRUE(got.wait(std::chrono::seconds(5)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(object, std::optional<std::string>("CARD-1"));
    }
    // Only the stored pass's activation came.
    EXPECT_FALSE(got.wait(std::chrono::milliseconds(0)));
    // The observer refers to locals of this test, so it is taken off before they go out of scope.
    center.removeObserver(token);
}

TEST_F(PassesTest, DescriptionsAndRelevanceAsTheDaemonToolWritesThem) {
    // A store of the first shape keeps its passes.
    {
        // Builds the store by hand with the four columns of that shape, so the fields used below,
        // such as barcode and style, have no column yet. The database closes at the end of the
        // block, before the tool opens the file.
        platform::sqlite::Db db;
        const std::string store = platform::paths::resolve(passes::kPassStorePath);
        std::filesystem::create_directories(std::filesystem::path(store).parent_path());
        ASSERT_FALSE(platform::sqlite::open(
            db, store,
            {.schema = {"CREATE TABLE IF NOT EXISTS pass (unique_id TEXT PRIMARY KEY NOT NULL, description TEXT NOT "
                        "NULL, payment INTEGER NOT NULL, peer_payment INTEGER NOT NULL)"}}));
        // Here too a false result means that there was no error.
        ASSERT_FALSE(platform::sqlite::exec(db.db, "INSERT INTO pass VALUES ('OLD-1', 'Old Ticket', 0, 0)"));
    }
    ASSERT_EQ(ctl({"add", "BOARD-1", "Flight", "type=pass.example", "logoText=Air", "manifestHash=h", "style=6",
                   "enroute=1", "relevantDate=978307200", "foreground=255,255,255", "background=0,0,255,0.5",
                   "barcode=M1DOE", "locations=48.85,2.35;x,1;91,0;-33.9,151.2", "beacons=B1;B2"}),
              0);
    auto face = lookUp(*std::make_shared<passes::TTKLibrary>(), "BOARD-1");
    ASSERT_TRUE(face);
    EXPECT_TRUE(face->ttkHasBarcode());
    // Four pairs were given: "x,1" is not a number and "91,0" lies beyond the pole, so the first
    // and last remain, in their order.
    EXPECT_EQ(face->embeddedLocations(),
              (std::vector<passes::TTKPassLocation>{{48.85, 2.35}, {-33.9, 151.2}})) << "pairs off the globe are left out";
    EXPECT_EQ(face->embeddedBeacons(), (std::vector<std::string>{"B1", "B2"}));
    EXPECT_FALSE(lookUp(*std::make_shared<passes::TTKLibrary>(), "OLD-1")->ttkHasBarcode());
    // Each of these spoils one field: a style that is not a number, a flag that is neither 0 nor
    // 1, a colour with two parts or with a part above 255, an unknown key, an empty date, and
    // locations without one usable pair.
    for (const char *bad : {"style=x", "enroute=2", "foreground=1,2", "background=1,2,300", "colour=1", "relevantDate=",
                            "locations=nowhere"})
        EXPECT_EQ(ctl({"add", "X", "Y", bad}), 2) << bad;

    auto library = std::make_shared<passes::TTKLibrary>();
    auto all = library->passDescriptions();
    // BOARD-1 and OLD-1; the refused additions of X have left nothing behind.
    ASSERT_EQ(all.size(), 2u);
    const auto &d = *all[0];
    EXPECT_EQ(d.uniqueID(), "BOARD-1");
    EXPECT_EQ(d.passTypeIdentifier(), "pass.example");
    EXPECT_EQ(d.logoText(), "Air");
    EXPECT_EQ(d.manifestHash(), "h");
    EXPECT_EQ(d.style(), passes::kTTKPassStyleTransit);
    EXPECT_TRUE(d.isEnroute());
    // The tool was given 978307200 and the value reads as 0, so Value::Date counts from a moment
    // that many seconds after the tool's zero.
    EXPECT_EQ(d.relevantDate(), platform::Value::Date{0});
    EXPECT_EQ(d.foregroundColor(), (passes::TTKColor{1, 1, 1, 1}));
    // The fourth number is the alpha and is taken as it stands, while the colour parts are divided
    // by 255: 0,0,255,0.5 becomes 0, 0, 1, 0.5.
    EXPECT_EQ(d.backgroundColor(), (passes::TTKColor{0, 0, 1, 0.5}));
    EXPECT_EQ(all[1]->localizedDescription(), "Old Ticket");
    // Fields that the old row never had read as absent, not as zero or black.
    EXPECT_FALSE(all[1]->relevantDate());
    EXPECT_FALSE(all[1]->foregroundColor());

    // Relevance reaches a library only while it asks for it.
    std::mutex mutex;
    std::vector<platform::Value> reports;
    int changes = 0;
    auto &center = platform::notify::Center::defaultCenter();
    // Both observers are registered under this fixture, so a single removeObservers call at the
    // end takes them off. The reports are locked because they may arrive on another thread.
    center.addObserver(std::string(passes::TTKLibraryRelevantPassIDsReceivedNotification), library.get(), nullptr,
                       [&](const platform::notify::Notification &n) {
                           std::lock_guard lock(mutex);
                           reports.push_back(n.userInfo);
                       },
                       this);
    center.addObserver(std::string(passes::TTKLibraryPassesChangedNotification), library.get(), nullptr,
                       [&](const platform::notify::Notification &) {
                           std::lock_guard lock(mutex);
                           ++changes;
                       },
                       this);
    auto reported = [&] {
        std::lock_guard lock(mutex);
        return reports.size();
    };
    // The relevance is stored, but the library has not asked for it and so reports no list at all,
    // which differs from an empty list.
    ASSERT_EQ(ctl({"relevant", "BOARD-1", "Gate 4"}), 0);
    EXPECT_FALSE(library->relevantPassTuples());
    // Switching it on must bring a first report of what the store already holds, without a further
    // change.
    library->setNeedsRelevancyInformation(true);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return reported() == 1; }));
    EXPECT_EQ(ctl({"relevant", "NOPE"}), 1);
    ASSERT_EQ(ctl({"relevant", "OLD-1"}), 0);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return reported() == 2; }));
    // The pass made relevant first stands first. OLD-1 was given no text, so its tuple is built
    // without one.
    const platform::Value::Array expected{passes::ttkRelevancyTupleWithUniqueIDRelevantText("BOARD-1", "Gate 4"),
                                          passes::ttkRelevancyTupleWithUniqueIDRelevantText("OLD-1", std::nullopt)};
    {
        std::lock_guard lock(mutex);
        // A report carries the whole list as it now stands, not just the pass that changed.
        EXPECT_EQ(reports.back(), platform::Value(platform::Value::Dictionary{
                                      {passes::TTKLibraryRelevantPassTuplesKey, expected}}));
    }
    EXPECT_EQ(library->relevantPassTuples(), expected);
    ASSERT_EQ(ctl({"irrelevant", "BOARD-1"}), 0);
    // The pass has already left the list, so asking again is answered with 1.
    EXPECT_EQ(ctl({"irrelevant", "BOARD-1"}), 1);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return reported() == 3; }));
    library->setNeedsRelevancyInformation(false);
    ASSERT_EQ(ctl({"relevant", "BOARD-1"}), 0);
    // The queue is run empty before counting, so that a report waiting there would be included;
    // the count must still be 3.
    library->queue()->sync([] {});
    EXPECT_EQ(reported(), 3u);

    // Pass changes are told once the library has loaded.
    Semaphore loaded(0);
    library->performWorkAfterFirstLibraryLoad([&] { loaded.signal(); });
    // The wait makes sure the load is over before the change is announced, so the announcement
    // cannot come too early to be passed on.
    ASSERT_TRUE(loaded.wait(std::chrono::seconds(5)));
    ASSERT_EQ(ctl({"changed"}), 0);
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return changes == 1;
    }));
    // The centre outlives this test, while the two observers refer to its locals.
    center.removeObservers(this);
}

// A removed pass leaves the relevance list: another pass stored later under
// its ID is not relevant, with the old one's text, until it is made so.
TEST_F(PassesTest, ARemovedPassTakesItsRelevanceAlong) {
    ASSERT_EQ(ctl({"add", "TICKET-1", "Concert"}), 0);
    ASSERT_EQ(ctl({"add", "TICKET-2", "Museum"}), 0);
    ASSERT_EQ(ctl({"relevant", "TICKET-1", "Doors open"}), 0);
    ASSERT_EQ(ctl({"relevant", "TICKET-2"}), 0);
    ASSERT_EQ(ctl({"remove", "TICKET-1"}), 0);
    ASSERT_EQ(ctl({"add", "TICKET-1", "Another concert"}), 0);
    passes::TTKLibrary library;
    library.setNeedsRelevancyInformation(true);
    // TICKET-1 is stored again at this point, so its absence from the list can only come from the
    // earlier removal having cleared its relevance.
    EXPECT_EQ(library.relevantPassTuples(),
              platform::Value::Array{passes::ttkRelevancyTupleWithUniqueIDRelevantText("TICKET-2", std::nullopt)});
    // The new TICKET-1 was never made relevant, so there is nothing to take back.
    EXPECT_EQ(ctl({"irrelevant", "TICKET-1"}), 1);
    EXPECT_EQ(ctl({"remove", "TICKET-3"}), 1);
    library.setNeedsRelevancyInformation(false);
}

// What a pass becomes (bulletins, property lists) holds text only: a pass or
// relevant text that is not UTF-8 is refused, and a long relevant text is
// cut before a character, never inside one.
TEST_F(PassesTest, TextsStayUTF8) {
    // Each list spoils one field: ID, description, logo text, barcode, type or beacons. The bytes
    // are wrong in different ways: FF and F8 never occur in UTF-8, C3 and E9 lack the bytes that
    // must follow, and ED A0 80 would encode a surrogate.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"add", "BAD-\xFF", "Ticket"}, {"add", "BAD-1", "Caf\xE9"},
          {"add", "BAD-1", "Ticket", "logoText=\xC3"}, {"add", "BAD-1", "Ticket", "barcode=\xED\xA0\x80"},
          {"add", "BAD-1", "Ticket", "type=\xF8x"}, {"add", "BAD-1", "Ticket", "beacons=B1;\xFF"}})
        EXPECT_EQ(ctl(bad), 1) << bad.back();
    passes::TTKLibrary library;
    // Checks the store itself: a refusal must not leave a half-written pass.
    EXPECT_TRUE(library.passes()->empty());

    ASSERT_EQ(ctl({"add", "CAFE-1", "Caf\xC3\xA9"}), 0);
    // The single "a" moves each two-byte character to an odd offset, so a cut at an even length
    // falls inside one. The text has 1 + 600 * 2 = 1201 bytes.
    std::string wide = "a";
    for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
    ASSERT_GT(wide.size(), passes::kRelevantTextMax);
    ASSERT_EQ(ctl({"relevant", "CAFE-1", wide}), 0);
    // The refused text must not replace the one stored just before, which is still expected below.
    EXPECT_EQ(ctl({"relevant", "CAFE-1", "Gate \xFF"}), 1);
    library.setNeedsRelevancyInformation(true);
    // With a limit of 1000, for instance, the last character would take bytes 999 and 1000 and
    // lose its second half. It is dropped whole, which leaves 999 bytes, one less than the limit.
    EXPECT_EQ(library.relevantPassTuples(),
              platform::Value::Array{passes::ttkRelevancyTupleWithUniqueIDRelevantText(
                  "CAFE-1", wide.substr(0, passes::kRelevantTextMax - 1))});
    library.setNeedsRelevancyInformation(false);
}

// A store damaged part-way through is a failed read, not a shorter list.
TEST_F(PassesTest, ADamagedStoreIsNoListOfPasses) {
    passes::TTKLibrary library;
    passes::PassRecord first;
    first.uniqueID = "PASS-1000";
    first.localizedDescription = std::string(1500, 'a');
    // The first pass goes through the library, so that the tables exist when the rows below are
    // inserted directly.
    ASSERT_TRUE(library.addPass(first));
    ASSERT_TRUE(library.setPassRelevant(first.uniqueID, std::string(1000, 'r')));
    const std::string store = platform::paths::resolve(passes::kPassStorePath);
    {
        // The rest in one transaction, each pass with its relevance as the
        // library writes them, so that the two tables' pages lie interleaved.
        platform::sqlite::Db db;
        ASSERT_FALSE(platform::sqlite::open(db, store, {.create = false}));
        ASSERT_FALSE(platform::sqlite::exec(db.db, "BEGIN"));
        // IDs run from PASS-1001 to PASS-1399, which makes 400 passes with the first. The long
        // texts spread them widely: no more than two descriptions of 1500 bytes fit in a page of
        // 4096.
        for (int i = 1; i < 400; ++i) {
            const std::string id = "'PASS-" + std::to_string(1000 + i) + "'";
            const std::string pass = "INSERT INTO pass (unique_id, description, payment, peer_payment) VALUES (" + id +
                                     ", '" + std::string(1500, char('a' + i % 26)) + "', 0, 0)";
            const std::string relevant = "INSERT INTO relevant (unique_id, relevant_text) VALUES (" + id + ", '" +
                                         std::string(1000, 'r') + "')";
            ASSERT_FALSE(platform::sqlite::exec(db.db, pass.c_str()));
            ASSERT_FALSE(platform::sqlite::exec(db.db, relevant.c_str()));
        }
        ASSERT_FALSE(platform::sqlite::exec(db.db, "COMMIT"));
    }
    // Taken before the damage: both lists are complete, so a failure later on is due to the
    // overwritten pages.
    ASSERT_EQ(library.passes()->size(), 400u);
    library.setNeedsRelevancyInformation(true);
    ASSERT_EQ(library.relevantPassTuples()->size(), 400u);
    // Rows still in the write-ahead log would be read from there, and the damage to the main file
    // might go unnoticed.
    ASSERT_FALSE(std::filesystem::exists(store + "-wal") && std::filesystem::file_size(store + "-wal") > 0);
    const auto size = std::filesystem::file_size(store);
    ASSERT_GT(size, 64u * 4096u);
    {
        // Pages past the middle of the file, where the later rows lie.
        std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
        // Integer division keeps the offset on a page boundary three quarters of the way in: with
        // 300 pages it is page 225, byte 921600. As the file has more than 64 pages, the eight
        // overwritten ones end before the file does.
        file.seekp(static_cast<std::streamoff>(size / 4096 * 3 / 4 * 4096));
        const std::string junk(8 * 4096, '\xA5');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    platform::Error error;
    auto all = library.passes(&error);
    // The message is built only when the check fails, and then all does hold a list, so reading
    // its size is sound.
    EXPECT_FALSE(all) << all->size() << " passes listed from a damaged store";
    EXPECT_FALSE(error.domain().empty());
    // This call returns a plain list and has no way to report an error, so a failed read shows as
    // no descriptions at all, not as the readable part.
    EXPECT_TRUE(library.passDescriptions().empty());
    auto relevant = library.relevantPassTuples();
    EXPECT_FALSE(relevant) << relevant->size() << " relevant passes listed from a damaged store";
    library.setNeedsRelevancyInformation(false);
}

// A file that is no store at all (written over from its first byte) would
// refuse every pass from then on: it is set aside, kept, and the next
// write begins a new store that the tool and the library both read.
TEST_F(PassesTest, AFileThatIsNoStoreIsSetAsideAndANewOneBegun) {
    ASSERT_EQ(ctl({"add", "OLD-1", "Before"}), 0);
    const std::string store = platform::paths::resolve(passes::kPassStorePath);
    const std::string junk(8192, '\xA5');
    {
        // Opening with trunc empties the file first, so its whole content is the 8192 bytes
        // written next.
        std::ofstream file(store, std::ios::binary | std::ios::trunc);
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // Without the log and shared memory files, nothing of the old store remains for SQLite to
    // recover.
    for (const char *journal : {"-wal", "-shm"}) std::filesystem::remove(store + journal);

    std::string output;
    // The add itself must succeed: it meets the unreadable file, moves it out of the way and
    // writes to a new store, with no step for the user in between.
    ASSERT_EQ(ctl({"add", "NEW-1", "After"}, &output), 0) << output;
    ASSERT_EQ(ctl({"list"}, &output), 0) << output;
    EXPECT_NE(output.find("NEW-1"), std::string::npos) << output;
    // The old pass was overwritten and cannot come back; the new store begins with what is added
    // to it.
    EXPECT_EQ(output.find("OLD-1"), std::string::npos) << output;
    passes::TTKLibrary library;
    ASSERT_TRUE(library.passWithID("NEW-1"));

    std::ifstream aside(store + ".unreadable", std::ios::binary);
    ASSERT_TRUE(aside) << "the damaged file is not kept";
    // The extra parentheses keep the compiler from taking this for the declaration of a function.
    const std::string kept((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>());
    // The file set aside must match byte for byte, so it was moved or copied and not altered on
    // the way.
    EXPECT_EQ(kept, junk);
}

TEST(RelevancyTupleTest, ReadersTakeOnlyWhatTheyExpect) {
    using platform::Value;
    EXPECT_EQ(passes::ttkRelevancyUniqueID(passes::ttkRelevancyTupleWithUniqueIDRelevantText("A", "t")), "A");
    EXPECT_EQ(passes::ttkRelevancyRelevantText(passes::ttkRelevancyTupleWithUniqueIDRelevantText("A", "t")), "t");
    EXPECT_FALSE(passes::ttkRelevancyRelevantText(passes::ttkRelevancyTupleWithUniqueIDRelevantText("A", std::nullopt)));
    // In turn: a number, a bare string, an ID that is not a string, an empty ID and a dictionary
    // without the key. Each must read as no ID.
    for (const Value &bad : {Value(3), Value("A"), Value(Value::Dictionary{{"TTKRelevancyUniqueID", 3}}),
                             Value(Value::Dictionary{{"TTKRelevancyUniqueID", ""}}), Value::dictionary()})
        EXPECT_FALSE(passes::ttkRelevancyUniqueID(bad)) << bad.description();
    EXPECT_FALSE(passes::ttkRelevancyRelevantText(Value::Dictionary{{"TTKRelevancyRelevantText", 3}}));
    // Two absent values are equal, but an absent one never equals a present one.
    EXPECT_TRUE(passes::TTKEqualObjects(std::nullopt, std::nullopt));
    EXPECT_FALSE(passes::TTKEqualObjects(std::string("a"), std::nullopt));
    // A colour has three or four numbers with no gaps. The parts go up to 255 and the alpha up to
    // 1, so 256 and an alpha of 2 are both refused, as are nan and a trailing comma.
    for (const char *bad : {"", "1,2", "1,2,3,4,5", "a,b,c", "1,,3", "256,0,0", "0,0,0,2", "nan,0,0", "1,2,3,"})
        EXPECT_FALSE(passes::TTKColor::parse(bad)) << bad;
    // 51 / 255 is 0.2, and the missing alpha becomes 1.
    EXPECT_EQ(passes::TTKColor::parse("255,0,51"), (passes::TTKColor{1, 0, 0.2, 1}));
}

TEST(ActivatingUIAssertionTest, HeldUntilReleasedOrInvalidated) {
    int invalidated = 0;
    {
        passes::TTKActivatingUIAssertion a([&] { ++invalidated; });
        passes::TTKActivatingUIAssertion b([&] { ++invalidated; });
        EXPECT_EQ(passes::TTKActivatingUIAssertion::heldCount(), 2);
        a.releaseUsage();
        // The second release must not count again, or b's hold would be taken off as well and the
        // count would be 0 instead of 1.
        a.releaseUsage();
        EXPECT_FALSE(a.isHeld());
        EXPECT_EQ(passes::TTKActivatingUIAssertion::heldCount(), 1);
        b.invalidate();
        // Invalidating twice calls the handler once, since the first call has already ended the
        // hold.
        b.invalidate();
        EXPECT_EQ(invalidated, 1);  // released ones are not invalidated
        a.invalidate();
        EXPECT_EQ(invalidated, 1);
    }
    // Both had ended before they were destroyed, so their destructors must not lower the shared
    // count again and take it below zero.
    EXPECT_EQ(passes::TTKActivatingUIAssertion::heldCount(), 0);
}

}  // namespace
