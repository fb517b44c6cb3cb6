// The media library store through its service: a fresh root gets one device
// library that keeps its identity when the service starts again; every
// property of a record survives the way there and back; the control's
// shared libraries and radio switch are what every opener sees; the player
// keeps its requests in order; the store account changes whole.

#include "platform/medialib/media_library.h"
#include "platform/medialib/library_database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/medialib/media_client.h"
#include "platform/medialib/store_account.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace platform::medialib {
namespace {

// The first service and its Store live in an inner block, so the server is cancelled before the
// second one starts on the same root. Just the Library value is carried across. One library with
// the same identifier shows that the second start read what was stored and did not create another.
TEST(MediaLibraryStore, AFreshRootHasOneDeviceLibraryThatKeepsItsIdentityAcrossServiceStarts) {
    corvel::testing::TempRoot root;
    std::optional<Library> device;
    {
        testing::InProcessMediaService service(root);
        ASSERT_TRUE(service.running());
        auto first = Store::open();
        ASSERT_TRUE(first);
        device = first->deviceLibrary();
        ASSERT_TRUE(device);
        EXPECT_FALSE(device->uniqueIdentifier.empty());
        EXPECT_FALSE(device->syncValidityToken.empty());
        EXPECT_FALSE(first->radioEnabled());
    }
    // The service started again opens the same store.
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto second = Store::open();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->libraries().size(), 1u);
    EXPECT_EQ(second->deviceLibrary()->uniqueIdentifier, device->uniqueIdentifier);
}

// A store written over (or torn at its header) is set aside as it is and the
// service begins with a new one; one refused for another reason (newer than
// the service) keeps the service from starting and stays in place.
TEST(MediaLibraryStore, ADamagedStoreIsSetAsideAndTheServiceBeginsAnew) {
    corvel::testing::TempRoot root;
    const std::string store = root.resolve(kStorePath);
    const std::string garbage(7000, '\x5c');
    // With 0 bytes kept the whole file is garbage. With 20, the first bytes of the real store stay
    // in front, enough to cover the 16-byte string that opens an SQLite file, so the damage shows
    // only after that string has been accepted.
    for (const size_t keepHeaderBytes : {size_t{0}, size_t{20}}) {
        SCOPED_TRACE(keepHeaderBytes);
        // Clears the copy set aside in the round before, so the comparison at the end of this
        // round sees this round's file. In the first round there is nothing to remove, which is no
        // error.
        std::filesystem::remove(store + ".unreadable");
        {
            // Started and stopped at once, so that a real store is on disk and no service has it
            // open while it is overwritten.
            testing::InProcessMediaService service(root);
            ASSERT_TRUE(service.running());
        }
        // SQLite could otherwise take pages from a leftover write-ahead log in place of the
        // damaged ones, and the store might open after all.
        std::filesystem::remove(store + "-wal");
        std::filesystem::remove(store + "-shm");
        const std::string content = corvel::testing::readFile(store).substr(0, keepHeaderBytes) + garbage;
        ASSERT_TRUE(paths::writeFileWhole(store, content));
        testing::InProcessMediaService service(root);
        ASSERT_TRUE(service.running());
        auto opened = Store::open();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->libraries().size(), 1u);
        // The file set aside must match byte for byte, including the kept header bytes, so nothing
        // was repaired or cut on the way.
        EXPECT_EQ(corvel::testing::readFile(store + ".unreadable"), content);
    }

    // Removed so that the last check of the test can only find a file set aside by the refused
    // open below.
    std::filesystem::remove(store + ".unreadable");
    {
        // The last round's service is gone by now, so this connection changes the store with no
        // one else on it. The file stays a sound SQLite database; its version number is all that
        // differs.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 999", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // Opened directly, without a service, so the refusal seen is the database's own.
    EXPECT_FALSE(LibraryDatabase::open());
    EXPECT_FALSE(std::filesystem::exists(store + ".unreadable"));
}

TEST(MediaLibraryStore, TheControlsChangesAreSeenByEveryOpenerAndTheDeviceLibraryStays) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto control = Store::open();
    // Opened before the edits and not opened again, so the checks on it show that it reads the
    // present state and not a copy taken at opening.
    auto reader = Store::open();
    ASSERT_TRUE(control && reader);
    ASSERT_TRUE(control->addSharedLibrary({"SHARED-1", "Den", false, ""}));
    ASSERT_TRUE(control->setRadioEnabled(true));
    const auto libraries = reader->libraries();
    ASSERT_EQ(libraries.size(), 2u);
    // The checks below go by position: the device library stands first and the shared one after
    // it.
    EXPECT_TRUE(libraries[0].isDevice);
    EXPECT_EQ(libraries[1].uniqueIdentifier, "SHARED-1");
    EXPECT_EQ(libraries[1].name, "Den");
    EXPECT_FALSE(libraries[1].isDevice);
    EXPECT_TRUE(reader->radioEnabled());

    EXPECT_TRUE(control->setSyncValidityToken("SHARED-1", "T2"));
    EXPECT_EQ(reader->libraries()[1].syncValidityToken, "T2");
    // A token for an identifier that is not listed is refused; it does not create a library.
    EXPECT_FALSE(control->setSyncValidityToken("NONE", "T2"));

    // The device library cannot be removed, even when it is named by its exact identifier.
    EXPECT_FALSE(control->removeLibrary(libraries[0].uniqueIdentifier));
    // Nor does a shared library of its identifier take its place.
    EXPECT_FALSE(control->addSharedLibrary({libraries[0].uniqueIdentifier, "Mine", false, "T3"}));
    // Compared with the list taken before the two refused edits. Had either gone through in part,
    // the name would read "Mine" or the token "T3".
    const auto device = reader->deviceLibrary();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->uniqueIdentifier, libraries[0].uniqueIdentifier);
    EXPECT_EQ(device->name, libraries[0].name);
    EXPECT_EQ(device->syncValidityToken, libraries[0].syncValidityToken);
    ASSERT_TRUE(control->addSharedLibrary({"SHARED-1", "Den again", false, "T4"}));
    EXPECT_EQ(reader->libraries()[1].name, "Den again") << "a shared library is replaced";
    EXPECT_EQ(reader->libraries().size(), 2u);
    EXPECT_TRUE(control->removeLibrary("SHARED-1"));
    EXPECT_EQ(reader->libraries().size(), 1u);
    // An empty identifier is refused, so a library cannot be listed that no call could name.
    EXPECT_FALSE(control->addSharedLibrary({"", "No name", false, ""}));
}

// A removed library's records go with it: nothing of it is read again,
// neither after the removal nor from a library added again under its
// identifier; another library keeps its own. A removal that cannot take
// them all takes nothing.
TEST(MediaLibraryStore, ARemovedLibraryTakesItsItemsPlaylistsAndLogWithIt) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto control = Store::open();
    ASSERT_TRUE(control);
    const std::string device = control->deviceLibrary()->uniqueIdentifier;
    Item song;
    song.persistentID = 31;
    // 0x31 is 49, not 31, so a lookup by one kind of identifier cannot succeed by way of the
    // other.
    song.syncID = 0x31;
    Playlist list;
    list.persistentID = 32;
    list.items = {31};
    // Adds three log rows to a library, one for each call, which is where the counts of 3 below
    // come from. A failed ASSERT leaves just the lambda, and the test goes on after it.
    auto fill = [&](const std::string &library) {
        ASSERT_TRUE(control->putItem(library, song));
        ASSERT_TRUE(control->putPlaylist(library, list));
        ASSERT_TRUE(control->addOtherChange(library));
    };
    ASSERT_TRUE(control->addSharedLibrary({"SHARED-1", "Den", false, "T1"}));
    fill("SHARED-1");
    // The device library gets the same identifiers as the shared one, so a removal that matched
    // records by identifier and forgot the library would be seen here.
    fill(device);
    ASSERT_TRUE(control->removeLibrary("SHARED-1"));

    auto reader = Store::open();
    // Asks along each way a record can be reached: by its identifier, by its sync identifier,
    // through the lists and through the log. Rows left in one table would show in one of them.
    auto expectEmpty = [&](const char *when) {
        EXPECT_FALSE(reader->item("SHARED-1", song.persistentID)) << when;
        EXPECT_FALSE(reader->itemWithSyncID("SHARED-1", *song.syncID)) << when;
        EXPECT_TRUE(reader->items("SHARED-1").empty()) << when;
        EXPECT_FALSE(reader->playlist("SHARED-1", list.persistentID)) << when;
        EXPECT_TRUE(reader->playlists("SHARED-1").empty()) << when;
        EXPECT_TRUE(reader->changesSince("SHARED-1", std::nullopt).empty()) << when;
    };
    expectEmpty("removed");
    // Listing the identifier again tells rows that were deleted from rows that were merely hidden
    // while no library of that name was listed.
    ASSERT_TRUE(control->addSharedLibrary({"SHARED-1", "Den", false, "T2"}));
    expectEmpty("added again");
    EXPECT_EQ(reader->item(device, song.persistentID), song);
    EXPECT_EQ(reader->playlist(device, list.persistentID), list);
    EXPECT_EQ(reader->changesSince(device, std::nullopt).size(), 3u);

    // The log refuses to lose a row (a failing disk, here a trigger): the
    // library stays whole.
    fill("SHARED-1");
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(root.resolve(kStorePath).c_str(), &db), SQLITE_OK);
        // A trigger is part of the database's schema, so although it is made on this separate
        // connection it also binds the service's. Any delete of a log row now fails, while deletes
        // from the other tables could still go through.
        EXPECT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER keep_changes BEFORE DELETE ON changes "
                               "BEGIN SELECT RAISE(ABORT, 'no room'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The removal must be undone as a whole: whichever tables were emptied before the log refused,
    // their rows have to be back for the checks that follow.
    EXPECT_FALSE(control->removeLibrary("SHARED-1"));
    ASSERT_EQ(reader->libraries().size(), 2u);
    EXPECT_EQ(reader->libraries()[1].uniqueIdentifier, "SHARED-1");
    EXPECT_EQ(reader->item("SHARED-1", song.persistentID), song);
    EXPECT_EQ(reader->playlist("SHARED-1", list.persistentID), list);
    // Three rows, from the second fill alone. Rows surviving the first removal would have made it
    // six.
    EXPECT_EQ(reader->changesSince("SHARED-1", std::nullopt).size(), 3u);
}

// The database's version and properties read back as they were set; a
// number the setting cannot hold is refused, not kept as another.
TEST(MediaLibraryStore, TheDatabasesVersionAndPropertiesReadBackAsSetOrAreRefused) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = Store::open();
    ASSERT_TRUE(store);
    // Covers both signs and both ends of the signed range. Zero comes last, right after the
    // maximum, so a zero that was dropped as if unset would be noticed: the maximum would still be
    // there.
    for (const int64_t value : {int64_t{3}, int64_t{-5}, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(), int64_t{0}}) {
        EXPECT_TRUE(store->setDatabaseProperty(kCloudDatabaseRevisionProperty, value)) << value;
        EXPECT_EQ(store->databaseProperty(kCloudDatabaseRevisionProperty), value);
    }
    // A known value for the refused request below to leave in place.
    ASSERT_TRUE(store->setDatabaseProperty(kCloudDatabaseRevisionProperty, 7));
    // Sent as a raw request so that the value travels unsigned. 2^63 is one more than an int64_t
    // can hold; taken over bit by bit it would read back as the smallest int64_t.
    Value past = detail::request("setDatabaseProperty");
    past.set("key", kCloudDatabaseRevisionProperty);
    past.set("value", Value(uint64_t{1} << 63));
    // A refusal arrives as a null answer.
    EXPECT_TRUE(detail::ask(past).isNull());
    EXPECT_EQ(store->databaseProperty(kCloudDatabaseRevisionProperty), 7);

    ASSERT_TRUE(store->setDatabaseVersion(kLibraryDatabaseVersion));
    // Both numbers are past the largest signed 64-bit integer, the widest SQLite stores, and 2^63
    // is the first that is. The version set just before must still be there after both.
    EXPECT_FALSE(store->setDatabaseVersion(std::numeric_limits<uint64_t>::max()));
    EXPECT_FALSE(store->setDatabaseVersion(uint64_t{1} << 63));
    EXPECT_EQ(store->databaseVersion(), kLibraryDatabaseVersion);
}

// An edit naming a library that is not listed is refused and leaves nothing:
// no one would read it, no removal would take it, and a library added later
// under that identifier would start with it.
TEST(MediaLibraryStore, AnEditOfALibraryThatIsNotListedIsRefusedAndLeavesNothing) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto control = Store::open();
    ASSERT_TRUE(control);
    Item song;
    song.persistentID = 41;
    Playlist list;
    list.persistentID = 42;
    const std::string ghost = "NOT-LISTED";
    // These go through the service like any other edit, so the refusal rests on the library not
    // being listed and not on the records, which are accepted further down unchanged.
    EXPECT_FALSE(control->putItem(ghost, song));
    EXPECT_FALSE(control->putPlaylist(ghost, list));
    EXPECT_FALSE(control->addOtherChange(ghost));
    EXPECT_FALSE(control->resetRevisionHistory(ghost));

    auto reader = Store::open();
    // Used twice, before and after the library is listed. An empty answer for an unlisted library
    // could also come from the reader's side, so the second use is the one that shows nothing was
    // stored.
    auto expectEmpty = [&](const char *when) {
        EXPECT_FALSE(reader->item(ghost, song.persistentID)) << when;
        EXPECT_TRUE(reader->items(ghost).empty()) << when;
        EXPECT_FALSE(reader->playlist(ghost, list.persistentID)) << when;
        EXPECT_TRUE(reader->changesSince(ghost, std::nullopt).empty()) << when;
    };
    expectEmpty("refused");
    // From here the identifier is listed, and any row written in spite of the refusals would come
    // into view, including a log row from addOtherChange.
    ASSERT_TRUE(control->addSharedLibrary({ghost, "Den", false, "T1"}));
    expectEmpty("listed later");
    // Listed, the same edits are taken.
    EXPECT_TRUE(control->putItem(ghost, song));
    EXPECT_TRUE(control->putPlaylist(ghost, list));
    EXPECT_EQ(reader->item(ghost, song.persistentID), song);
    EXPECT_EQ(reader->playlist(ghost, list.persistentID), list);
}

TEST(MediaLibraryStore, ThePlayerKeepsItsRequestsInOrder) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = Store::open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->recordPlay({"com.ovrin.Music", "all songs"}));
    ASSERT_TRUE(store->recordPlay({"com.ovrin.podcasts", "items 1,2"}));
    // Read through a Store opened after both requests, so the order comes from the service and not
    // from something the first opener remembers.
    const auto played = Store::open()->played();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].app, "com.ovrin.Music");
    EXPECT_EQ(played[1].queue, "items 1,2");
}

// The successful edits give log rows 0 to 4: item, playlist, other change, deletion, item again.
// The second deletion finds nothing, returns false and logs nothing, which is why the log holds
// five rows and not six.
TEST(MediaLibraryStore, ItemsAndPlaylistsKeepEveryPropertyAndLogEachChange) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = Store::open();
    ASSERT_TRUE(store);
    const std::string lib = store->deviceLibrary()->uniqueIdentifier;
    Item song;
    // The top bit is set, so the number is larger than any int64_t. It has to survive storage in
    // SQLite's signed integers and come back as the same unsigned value.
    song.persistentID = 0xFEDCBA9876543210ull;
    song.mediaType = kMediaTypePodcast | kMediaTypeMusicVideo;
    song.title = "Song";
    song.albumTrackNumber = 3;
    // 61.25 has an exact binary form, so comparing whole records for equality does not depend on
    // rounding.
    song.playbackDuration = 61.25;
    song.isCompilation = false;
    song.inLibrary = false;
    // The repeated 1 shows that order and duplicates are kept; a set would give back two kinds.
    song.chapterKinds = {1, 2, 1};
    Playlist list;
    list.persistentID = 7;
    list.name = "Mix";
    list.isFolder = true;
    list.attributes = kPlaylistAttributeSmart;
    // Neither 0 nor 42 names a stored item. The list must still come back with them in their
    // places, so a playlist's entries are not checked against or joined with the items.
    list.items = {0xFEDCBA9876543210ull, 0, 42};
    ASSERT_TRUE(store->putItem(lib, song));
    ASSERT_TRUE(store->putPlaylist(lib, list));
    ASSERT_TRUE(store->addOtherChange(lib));
    ASSERT_TRUE(store->deleteItem(lib, song.persistentID));
    EXPECT_FALSE(store->deleteItem(lib, song.persistentID));
    ASSERT_TRUE(store->putItem(lib, song));

    auto reader = Store::open();
    EXPECT_EQ(reader->item(lib, song.persistentID), song);
    EXPECT_EQ(reader->playlist(lib, 7), list);
    // The identifier exists, but in another library; records are found by library and identifier
    // together.
    EXPECT_FALSE(reader->item("OTHER", song.persistentID));

    const auto all = reader->changesSince(lib, std::nullopt);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1].entity, Change::Entity::Playlist);
    EXPECT_EQ(all[2].entity, Change::Entity::Other);
    EXPECT_TRUE(all[3].deletion);
    EXPECT_EQ(all[3].persistentID, song.persistentID);
    // After a revision: what followed it; "0" and a revision the log does not hold: everything.
    const auto after = reader->changesSince(lib, all[2].revision);
    // What follows row 2 is row 3, the deletion, and row 4, the item put again.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].revision, all[3].revision);
    EXPECT_EQ(reader->changesSince(lib, "0").size(), 5u);
    EXPECT_EQ(reader->changesSince(lib, "junk").size(), 5u);
    // A revision taken from one library's log gives nothing for a library without changes.
    EXPECT_EQ(reader->changesSince("OTHER", all[2].revision).size(), 0u);
    // The newest revision gives an empty list, unlike the unknown "junk" above, which gives
    // everything. A caller that is up to date can thus be told from one that has to start over.
    EXPECT_TRUE(reader->changesSince(lib, all[4].revision).empty());

    // A reset history: a new token and each entity once.
    const std::string token = reader->deviceLibrary()->syncValidityToken;
    ASSERT_TRUE(store->resetRevisionHistory(lib));
    // The changed token lets a reader that kept the old one see that its revisions belong to a
    // history that is gone.
    EXPECT_NE(reader->deviceLibrary()->syncValidityToken, token);
    const auto reset = reader->changesSince(lib, "0");
    // Five rows become two: the item was put twice and deleted once but is named once, and the
    // other change, which names no record, is not carried over.
    ASSERT_EQ(reset.size(), 2u);
    EXPECT_EQ(reset[0].entity, Change::Entity::Item);
    EXPECT_EQ(reset[1].entity, Change::Entity::Playlist);
    // A revision from before the reset gives the whole new history, so a reader that still holds
    // one does not miss a record.
    EXPECT_EQ(reader->changesSince(lib, all[2].revision).size(), 2u);
}

// A change the log cannot take (a full disk, here a trigger that refuses it)
// leaves no row behind that the log does not name, nor removes one.
TEST(MediaLibraryStore, ARecordWhoseChangeIsNotLoggedIsNotWrittenEither) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = Store::open();
    ASSERT_TRUE(store);
    const std::string lib = store->deviceLibrary()->uniqueIdentifier;
    Item kept;
    kept.persistentID = 11;
    // The refused rating below is 80, so a write that slipped through would make the record differ
    // from this one.
    kept.rating = 20;
    Playlist keptList;
    keptList.persistentID = 12;
    ASSERT_TRUE(store->putItem(lib, kept));
    ASSERT_TRUE(store->putPlaylist(lib, keptList));
    // Counted before the trigger exists; the same number has to be found at the end.
    const size_t logged = store->changesSince(lib, std::nullopt).size();
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(root.resolve(kStorePath).c_str(), &db), SQLITE_OK);
        // Refuses inserts into the log and nothing else, and through the schema it binds the
        // service's connection too. The record's own row could still be written or deleted, so the
        // edits below succeed in part unless both steps share one transaction.
        EXPECT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER refuse_changes BEFORE INSERT ON changes "
                               "BEGIN SELECT RAISE(ABORT, 'no room'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    Item added;
    added.persistentID = 21;
    Playlist addedList;
    addedList.persistentID = 22;
    // Covers the three sorts of edit: adding a record, changing one and deleting one. Each has to
    // report the failure to its caller.
    EXPECT_FALSE(store->putItem(lib, added));
    EXPECT_FALSE(store->putPlaylist(lib, addedList));
    EXPECT_FALSE(store->setItemRating(lib, kept.persistentID, 80));
    EXPECT_FALSE(store->deleteItem(lib, kept.persistentID));
    EXPECT_FALSE(store->deletePlaylist(lib, keptList.persistentID));

    auto reader = Store::open();
    EXPECT_FALSE(reader->item(lib, added.persistentID));
    EXPECT_FALSE(reader->playlist(lib, addedList.persistentID));
    // Comparing the whole record covers two refused edits at once: the item was not deleted, and
    // its rating is still 20.
    EXPECT_EQ(reader->item(lib, kept.persistentID), kept);
    EXPECT_EQ(reader->playlist(lib, keptList.persistentID), keptList);
    EXPECT_EQ(reader->changesSince(lib, std::nullopt).size(), logged);
}

TEST(MediaLibraryStore, ItemsAreFoundByThePhonesIdentifierAndNameTheirArtworkFile) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = Store::open();
    ASSERT_TRUE(store);
    const std::string lib = store->deviceLibrary()->uniqueIdentifier;
    Item song;
    song.persistentID = 0x5A01;
    song.albumPersistentID = 0x5C01;
    // Also past the signed range, and unlike the persistent identifier, so the two lookups below
    // go by different keys.
    song.syncID = 0xF00D000000000001ull;
    song.artworkToken = "ab12cd";
    ASSERT_TRUE(store->putItem(lib, song));
    EXPECT_EQ(store->item(lib, song.persistentID), song);
    EXPECT_EQ(store->itemWithSyncID(lib, *song.syncID), song);
    EXPECT_FALSE(store->itemWithSyncID(lib, 1));
    // The sync identifier is right but the library is not, so nothing is found.
    EXPECT_FALSE(store->itemWithSyncID("OTHER", *song.syncID));

    EXPECT_EQ(originalArtworkDirectory(), root.resolve(kOriginalArtworkFolder));
    struct Case {
        // An empty path stands for a token that must be refused.
        const char *token, *path;
    };
    // The folder is made of the token's first two characters: "ab12cd" gives "ab/ab12cd", and the
    // single character "x" gives "x/x". Hyphen and underscore are accepted. A dot, a slash, a
    // space or an empty token gives no path, since the token becomes part of a file name and must
    // not lead to another folder.
    for (const Case &c : {Case{"ab12cd", "ab/ab12cd"}, Case{"x", "x/x"}, Case{"A-_9", "A-/A-_9"}, Case{"", ""},
                          Case{"../etc", ""}, Case{"a/b", ""}, Case{"..", ""}, Case{"a b", ""}})
        EXPECT_EQ(artworkRelativePathForToken(c.token), c.path) << c.token;
    // The characters are all plain letters, so it is the length of 129 that refuses this one.
    EXPECT_EQ(artworkRelativePathForToken(std::string(129, 'a')), "");
}

TEST(MediaLibraryStore, StationsSubscriptionCloudAndPlayerAreSharedSettings) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = Store::open();
    ASSERT_TRUE(store);
    // The state of a fresh root: no station groups, cloud tracks shown, no subscription
    // capabilities and a stopped player.
    EXPECT_TRUE(store->stationGroups().empty());
    EXPECT_TRUE(store->cloudTracksShown());
    EXPECT_EQ(store->subscriptionCapabilities(), 0u);
    EXPECT_EQ(store->playerState(), PlayerState::Stopped);
    // The group without stations stands between two others, so one that was dropped or merged on
    // the way would shift the list and fail the comparison.
    const std::vector<StationGroup> groups{{"Recent", {"A", "B", "C"}}, {"Empty", {}}, {"Yours", {"D"}}};
    ASSERT_TRUE(store->setStationGroups(groups));
    // This and the next two settings differ from the defaults checked above, so a write that was
    // lost cannot pass for one that was kept.
    ASSERT_TRUE(store->setCloudTracksShown(false));
    ASSERT_TRUE(store->setSubscriptionCapabilities(0x3));
    ASSERT_TRUE(store->setPlayerState(PlayerState::Paused));
    auto reader = Store::open();
    EXPECT_EQ(reader->stationGroups(), groups);
    EXPECT_FALSE(reader->cloudTracksShown());
    EXPECT_EQ(reader->subscriptionCapabilities(), 0x3u);
    EXPECT_EQ(reader->playerState(), PlayerState::Paused);
    // Setting the groups replaces the whole list, and an empty list clears it. The reader opened
    // earlier sees this as well.
    ASSERT_TRUE(store->setStationGroups({}));
    EXPECT_TRUE(reader->stationGroups().empty());
}

}  // namespace
}  // namespace platform::medialib

#include <filesystem>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/medialib/photo_library.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::medialib {
namespace {

TEST(PhotoLibraryTest, EveryKindOfTheMaskIsReportedOnceAndTheCountAddsVideos) {
    corvel::testing::TempRoot root;
    auto queue = dispatch::Queue::createSerial("test.photos");
    // Returns the reported pairs in the order they arrive, so the comparisons below also fix the
    // order of the kinds, from the lowest bit up.
    auto sizes = [&](uint64_t kinds) {
        std::mutex mutex;
        std::vector<std::pair<uint64_t, uint64_t>> got;
        requestLibrarySizes(queue, kinds, [&](uint64_t kind, uint64_t size) {
            std::lock_guard lock(mutex);
            got.emplace_back(kind, size);
        });
        // One report is expected for each bit set in the mask: four for 15, two for 10. The lock
        // is needed because the reports come in on the queue while this thread polls.
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            return got.size() == static_cast<size_t>(__builtin_popcountll(kinds));
        }));
        // The callback refers to mutex and got on this stack frame. The empty block waits until
        // the serial queue has finished what was put there before it, so the last callback has
        // returned before the frame goes; a surplus report already waiting would also land in got.
        queue->sync([] {});
        std::lock_guard lock(mutex);
        return got;
    };
    auto count = [] {
        std::mutex mutex;
        // The outer optional says whether an answer has come, the inner one whether the answer
        // holds a count. With a single optional, "no count" would look like "still waiting".
        std::optional<std::optional<uint64_t>> got;
        requestPhotoAndVideoCount([&](std::optional<uint64_t> n) {
            std::lock_guard lock(mutex);
            got = n;
        });
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            return got.has_value();
        }));
        std::lock_guard lock(mutex);
        // If the wait ran out this also gives no count, but by then the expectation above has
        // already failed the test.
        return got.value_or(std::nullopt);
    };
    // No library yet: every kind without a size, and no count.
    EXPECT_EQ(sizes(15), (std::vector<std::pair<uint64_t, uint64_t>>{
                             {1, kPhotoSizeUnknown}, {2, kPhotoSizeUnknown}, {4, kPhotoSizeUnknown}, {8, kPhotoSizeUnknown}}));
    EXPECT_FALSE(count());

    // The folders above the library file are made here, as the test writes the file itself.
    std::filesystem::create_directories(std::filesystem::path(root.resolve(kPhotoLibraryFile)).parent_path());
    ASSERT_TRUE(plist::writeFileAtomically(
        root.resolve(kPhotoLibraryFile),
        Value(Value::Dictionary{{"Sizes", Value(Value::Dictionary{{"2", Value(uint64_t{100})}, {"8", Value(uint64_t{0})}})},
                                {"Photos", Value(uint64_t{40})},
                                {"Videos", Value(uint64_t{2})}}),
        plist::Format::Xml));
    // 10 is 2 + 8, so kinds 1 and 4 are not reported. Kind 8 has a stored size of 0 and is
    // reported as 0, not as unknown: a size that is there differs from one that is missing.
    EXPECT_EQ(sizes(10), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 100}, {8, 0}}));
    // 40 photos and 2 videos.
    EXPECT_EQ(count(), std::optional<uint64_t>(42));

    // Counts whose sum passes the range are held at its end, not wrapped to a few.
    ASSERT_TRUE(plist::writeFileAtomically(
        root.resolve(kPhotoLibraryFile),
        Value(Value::Dictionary{{"Photos", Value(std::numeric_limits<uint64_t>::max() - 1)},
                                {"Videos", Value(uint64_t{3})}}),
        plist::Format::Xml));
    // The sum is (2^64 - 2) + 3, which would wrap to 1.
    EXPECT_EQ(count(), std::optional<uint64_t>(std::numeric_limits<uint64_t>::max()));
}

}  // namespace
}  // namespace platform::medialib

#include <unistd.h>

#include "platform/medialib/persistent_url.h"

namespace platform::medialib {
namespace {

TEST(PersistentURLTest, OnlyAnItemsOwnURLIsPersistentAndOnlyAFileBehindItHasAPath) {
    corvel::testing::TempRoot root;
    EXPECT_EQ(persistentURLForItem(23041), "vemmo-library://item/23041");
    // An empty id marks a URL that must be refused. 18446744073709551615 is the largest 64-bit
    // number and is taken; the next one no longer fits. Zero is refused, and so is 023041, which
    // leaves one spelling for each item, the one persistentURLForItem writes.
    const struct {
        const char *url;
        std::optional<uint64_t> id;
    } cases[] = {
        {"vemmo-library://item/23041", 23041},
        {"vemmo-library://item/18446744073709551615", UINT64_MAX},
        {"vemmo-library://item/18446744073709551616", std::nullopt},
        {"vemmo-library://item/0", std::nullopt},
        {"vemmo-library://item/023041", std::nullopt},
        {"vemmo-library://item/", std::nullopt},
        {"vemmo-library://item/12x", std::nullopt},
        {"vemmo-library://item/12/../13", std::nullopt},
        {"vemmo-library://album/12", std::nullopt},
        {"file:///item/12", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(persistentIDOfURL(c.url), c.id) << c.url;
        // The yes-or-no answer has to agree with the parser for the same URL, so the two cannot
        // drift apart on an edge case.
        EXPECT_EQ(PUTIsPersistentURL(c.url), c.id.has_value()) << c.url;
    }

    // The URL is well formed, but no file has been written yet, so there is no path to give.
    EXPECT_FALSE(PUTCreatePathForPersistentURL("vemmo-library://item/23041", 0));
    const std::string path = audioFilePathForItem(23041);
    // The file's name is the identifier as 16 hexadecimal digits: 23041 is 0x5a01.
    ASSERT_EQ(path, root.resolve("/var/mobile/Media/Music/Audio/0000000000005a01.wav"));
    ASSERT_TRUE(paths::makeDirectories(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(paths::writeFileWhole(path, std::string("RIFF")));
    EXPECT_EQ(PUTCreatePathForPersistentURL("vemmo-library://item/23041", 0), path);
    // The number is the same and its file now exists, so the refusal comes from the URL's form
    // alone.
    EXPECT_FALSE(PUTCreatePathForPersistentURL("file:///item/23041", 0));
    // A link in the item's place is not the item's file.
    const std::string link = audioFilePathForItem(23042);
    // The link points at the real file written above. A check that followed links would find a
    // regular file and hand out the path, so the refusal shows that the link itself is looked at.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(PUTCreatePathForPersistentURL("vemmo-library://item/23042", 0));
}

}  // namespace
}  // namespace platform::medialib

#include "platform/medialib/photo_files.h"

namespace platform::medialib {
namespace {

TEST(PhotoFilesTest, AFileIsHandedToTheMobileUserOnlyThroughFoldersOfTheMediaTree) {
    corvel::testing::TempRoot root;
    const std::string media = mediaDirectory();
    const std::string real = photoDataDirectory() + "/Metadata";
    const std::string outside = root.path() + "/outside";
    ASSERT_TRUE(paths::makeDirectories(real));
    ASSERT_TRUE(paths::makeDirectories(outside));
    // The file exists both inside the tree and outside it, so a refusal below cannot be put down
    // to a missing target.
    for (const std::string &file : {real + "/list.plist", outside + "/list.plist"})
        ASSERT_TRUE(paths::writeFileWhole(file, std::string("x")));
    // The user swapped a folder of the tree for a link, to one beside it or out of it.
    ASSERT_EQ(::symlink(real.c_str(), (photoDataDirectory() + "/Beside").c_str()), 0);
    // "Beside" stays within the media tree and "Out" leaves it. Both have to be refused, so it is
    // not enough to check where a path ends up.
    ASSERT_EQ(::symlink(outside.c_str(), (photoDataDirectory() + "/Out").c_str()), 0);

    Error error;
    // The same file is accepted when it is reached through real folders. This comes first, so the
    // refusals that follow are about the way taken and not about the file.
    EXPECT_TRUE(changeFileOwnerToMobile(real + "/list.plist", &error)) << error.localizedDescription();
    // The last path uses ".." and names the very file accepted above; a path written that way is
    // refused too, even though no link is involved.
    for (const std::string &linked : {photoDataDirectory() + "/Beside/list.plist", photoDataDirectory() + "/Out/list.plist",
                                      media + "/PhotoData/../PhotoData/Metadata/list.plist"}) {
        // A new Error for each path, so the domain checked below was set by this call and not by
        // the one before.
        Error refused;
        EXPECT_FALSE(changeFileOwnerToMobile(linked, &refused)) << linked;
        EXPECT_EQ(refused.domain(), kPOSIXErrorDomain) << linked;
    }
}

// Play activity is reported under the permission kept beside the account:
// someone reading while the account changes, or after a crash part way,
// never finds one account's identifier with another's storefront or
// permission.
TEST(StoreAccount, AReaderFindsTheOneAccountOrTheOtherNeverAMixOfBoth) {
    corvel::testing::TempRoot root;
    // The two accounts differ in all three fields, so any mixture of them equals neither. The
    // empty storefront also shows that a field left over from the other account would be noticed.
    const StoreAccount reports{42, "143441-1,29", true}, keepsQuiet{77, "", false};
    auto same = [](const StoreAccount &x, const StoreAccount &y) {
        return x.uniqueIdentifier == y.uniqueIdentifier && x.storefrontIdentifier == y.storefrontIdentifier &&
               x.allowsAggregatePlayActivityReporting == y.allowsAggregatePlayActivityReporting;
    };
    // Set before the reader starts. The reader counts a missing account as a mix, so there has to
    // be one from its first look on.
    ASSERT_TRUE(setActiveStoreAccount(reports));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, mixed{0};
    std::thread reader([&] {
        while (!stop) {
            const auto seen = activeStoreAccount();
            ++reads;
            // Three results count as wrong: no account at all, and a mixture in either direction.
            // Changing accounts must therefore not pass through a signed-out state.
            if (!seen || (!same(*seen, reports) && !same(*seen, keepsQuiet))) ++mixed;
        }
    });
    int refused = 0;
    // Even rounds write keepsQuiet and odd ones reports, so each write changes the account. The
    // last round is 15, which leaves reports in place for the check after the loop. Refused writes
    // are counted, as a failing writer would leave the reader nothing to catch.
    for (int i = 0; i < 16; ++i) refused += setActiveStoreAccount(i % 2 ? reports : keepsQuiet) ? 0 : 1;
    stop = true;
    // Joined before the counts are read and before the sign-out below, which the reader would
    // otherwise count as a mix.
    reader.join();
    EXPECT_EQ(refused, 0);
    // Without a single read, the zero expected below would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(mixed, 0) << "reads that found a mix, of " << reads;
    ASSERT_TRUE(activeStoreAccount());
    EXPECT_TRUE(same(*activeStoreAccount(), reports));
    ASSERT_TRUE(setActiveStoreAccount(std::nullopt));
    EXPECT_FALSE(activeStoreAccount());
    // Looks at the stored domain itself: activeStoreAccount could report no account while single
    // values of the old one were still there.
    EXPECT_TRUE(platform::prefs::copyAll(kStoreAccountDomain).empty()) << "signed out, nothing of the account stays";
}

}  // namespace
}  // namespace platform::medialib
