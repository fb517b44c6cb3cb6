// The keychain's item store over a sealer the test controls: items found by
// class, group, label and accessibility, kept across a reopen, refused
// outside the caller's groups and while their class is locked.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "platform/crypto/cipher.h"
#include "platform/keychain/server/item_store.h"
#include "platform/keystore/keystore.h"
#include "tests/support/test_support.h"

namespace kc = platform::keychain;
using platform::Bytes;
using platform::Value;

namespace {

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Class keys of the test's own; a class can be locked.
class FakeSealer : public kc::ItemSealer {
  public:
    // The lock is checked before anything is written, so a refused wrap leaves the caller's output
    // as it was.
    kc::Status wrap(int c, kc::ByteView key, Bytes *wrapped) override {
        if (locked.contains(c)) return kc::kStatusInteractionNotAllowed;
        *wrapped = *platform::crypto::aeadSealWithRandomNonce(platform::crypto::AEADAlgorithm::kAES256GCM, keyOf(c), key);
        return kc::kStatusSuccess;
    }
    kc::Status unwrap(int c, kc::ByteView wrapped, platform::crypto::SecretBytes *key) override {
        if (locked.contains(c)) return kc::kStatusInteractionNotAllowed;
        // Opening checks the authentication tag, so a key wrapped under one class does not open
        // under another: the result is kStatusDecode, not wrong bytes.
        auto k = platform::crypto::aeadOpenWithLeadingNonce(platform::crypto::AEADAlgorithm::kAES256GCM, keyOf(c), wrapped);
        if (!k) return kc::kStatusDecode;
        *key = std::move(*k);
        return kc::kStatusSuccess;
    }
    // Public so that a test can lock and unlock classes in the middle of its run. The store shares
    // this same object, so a change takes effect at its next wrap or unwrap.
    std::set<int> locked;

  private:
    const Bytes &keyOf(int c) {
        // The first use of a class inserts an empty entry, which then gets its 32 random bytes,
        // the key length of AES-256. Later calls must return the same key, or items wrapped
        // earlier could no longer be opened. The returned reference stays valid as the map grows.
        auto &k = keys_[c];
        if (k.empty()) k = platform::crypto::randomBytes(32);
        return k;
    }
    std::map<int, Bytes> keys_;
};

class ItemStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { reopen(); }
    // Closes the old store before opening the file again, so the two never hold it at once. The
    // folder and the sealer outlive this, which is why items written earlier can still be read and
    // unwrapped. A failed assertion here returns from this helper only, not from the test that
    // called it.
    void reopen() {
        store_.reset();
        store_ = kc::ItemStore::open(root_.path() + "/keychain.db", sealer_, nullptr, busyTimeoutMs_);
        ASSERT_TRUE(store_);
    }
    // With the default groups, an item that names no group lands in group.a, the first. That is
    // why the tests can later update or remove it with {"group.a"} alone.
    kc::Status add(Value::Dictionary attrs, const std::vector<std::string> &groups = {"group.a", "group.b"}) {
        Value ignored;
        return store_->add(attrs, groups, &ignored);
    }
    // Tests judge the outcome by the status, not by a null value: a query that asks for nothing
    // back also succeeds with null.
    Value get(Value::Dictionary query, kc::Status *status, const std::vector<std::string> &groups = {"group.a", "group.b"}) {
        Value result;
        *status = store_->copyMatching(query, groups, &result);
        return result;
    }
    // Sets no account or service, so within one group the label alone tells these items apart.
    // Accessibility and value are not part of what makes an item unique.
    Value::Dictionary password(const std::string &label, const std::string &value, const char *accessible = kc::kAccessibleWhenUnlocked) {
        return {{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, label}, {kc::kAccessible, accessible},
                {kc::kValueData, bytesOf(value)}};
    }

    int busyTimeoutMs_ = kc::ItemStore::kBusyTimeoutMs;
    // Declared before the store so that it is destroyed after it: the database is closed by the
    // time its folder goes away.
    corvel::testing::TempRoot root_;
    std::shared_ptr<FakeSealer> sealer_ = std::make_shared<FakeSealer>();
    std::unique_ptr<kc::ItemStore> store_;
};

TEST_F(ItemStoreTest, ItemsAreFoundByTheirAttributesAndKeptAcrossAReopen) {
    ASSERT_EQ(add(password("mail", "hunter2")), kc::kStatusSuccess);
    // Names the second group outright instead of taking the first, and carries "keySize", which
    // has no column of its own and has to travel through the extras.
    ASSERT_EQ(add({{kc::kClass, kc::kClassKey}, {kc::kApplicationLabel, "deviceSalt"}, {kc::kAccessGroup, "group.b"},
                   {kc::kKeyClass, kc::kKeyClassSymmetric}, {kc::kValueData, bytesOf("salt")}, {"keySize", 256}}),
              kc::kStatusSuccess);
    // Same class, group and label as the first item; a different secret does not make it a
    // different item.
    EXPECT_EQ(add(password("mail", "again")), kc::kStatusDuplicateItem);
    EXPECT_EQ(add(password("chat", "second")), kc::kStatusSuccess);

    reopen();
    kc::Status s;
    // One kind of return asked for, one item matched: the answer is the bare bytes. The next query
    // asks for several kinds and gets a dictionary.
    Value data = get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "mail"}, {kc::kReturnData, true}}, &s);
    ASSERT_EQ(s, kc::kStatusSuccess);
    EXPECT_EQ(data, Value(bytesOf("hunter2")));

    Value salt = get({{kc::kClass, kc::kClassKey}, {kc::kApplicationLabel, "deviceSalt"}, {kc::kReturnData, true},
                      {kc::kReturnAttributes, true}, {kc::kReturnPersistentRef, true}}, &s);
    ASSERT_EQ(s, kc::kStatusSuccess);
    EXPECT_EQ(*salt.get(kc::kValueData), Value(bytesOf("salt")));
    EXPECT_EQ(*salt.get(kc::kAccessGroup), Value("group.b"));
    EXPECT_EQ(*salt.get(kc::kApplicationLabel), Value("deviceSalt"));
    EXPECT_EQ(*salt.get(kc::kKeyClass), Value(kc::kKeyClassSymmetric));
    // Read after the reopen, so the number has survived being written to the extras and parsed
    // back.
    EXPECT_EQ(*salt.get("keySize"), Value(256));
    EXPECT_TRUE(salt.get(kc::kCreationDate)->isDate());

    // By its reference, and all of a class at once.
    Value byRef = get({{kc::kClass, kc::kClassKey}, {kc::kPersistentRef, *salt.get(kc::kPersistentRef)}, {kc::kReturnData, true}}, &s);
    // The reference was handed out by the query above, and it finds the item with no label or
    // group given.
    EXPECT_EQ(byRef, Value(bytesOf("salt")));
    Value all = get({{kc::kClass, kc::kClassGenericPassword}, {kc::kMatchLimit, kc::kMatchLimitAll}, {kc::kReturnAttributes, true}}, &s);
    ASSERT_EQ(s, kc::kStatusSuccess);
    // Exactly mail and chat: the refused duplicate left no row behind, and the key belongs to
    // another class.
    EXPECT_EQ(all.size(), 2u);
    // Nothing asked back: only the status.
    Value none = get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "chat"}}, &s);
    EXPECT_EQ(s, kc::kStatusSuccess);
    EXPECT_TRUE(none.isNull());
    // Text that looks like SQL is only text.
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "x' OR '1'='1"}, {kc::kReturnData, true}}, &s);
    // Spliced into the statement, this label would turn the condition into label = 'x' OR '1'='1',
    // true for every row. Bound as a value, it is compared whole and equals no label.
    EXPECT_EQ(s, kc::kStatusItemNotFound);
}

// Two different refusals are at work here. A caller that names a group it does not hold gets
// kStatusMissingEntitlement; one that names none is searched for within its own groups, and an
// item elsewhere is simply not found.
TEST_F(ItemStoreTest, AccessGroupsBoundWhatACallerSees) {
    ASSERT_EQ(add(password("mine", "1")), kc::kStatusSuccess);  // gets group.a, the first
    kc::Status s;
    Value attrs = get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "mine"}, {kc::kReturnAttributes, true}}, &s);
    EXPECT_EQ(*attrs.get(kc::kAccessGroup), Value("group.a"));

    const std::vector<std::string> other = {"group.other"};
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "mine"}, {kc::kReturnData, true}}, &s, other);
    // Not found rather than refused, so the answer does not reveal that another group has such an
    // item.
    EXPECT_EQ(s, kc::kStatusItemNotFound);
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kAccessGroup, "group.a"}, {kc::kReturnData, true}}, &s, other);
    EXPECT_EQ(s, kc::kStatusMissingEntitlement);
    EXPECT_EQ(add(password("theirs", "2"), other), kc::kStatusSuccess);
    // The group an item is to be stored in is checked like the group in a query; otherwise a
    // caller could plant items among those of group.a.
    auto foreign = password("sneaky", "3");
    foreign[kc::kAccessGroup] = "group.a";
    EXPECT_EQ(add(foreign, other), kc::kStatusMissingEntitlement);
    // With no groups there is no first one to put the item in, so the add is refused instead of
    // being stored with an empty group.
    EXPECT_EQ(add(password("nobody", "4"), {}), kc::kStatusMissingEntitlement);
    EXPECT_EQ(store_->remove({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "mine"}}, other), kc::kStatusItemNotFound);
    // The caller may change this item, since it holds group.other, but not move it: the new group
    // must be one of its own too.
    EXPECT_EQ(store_->update({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "theirs"}},
                             {{kc::kAccessGroup, "group.a"}}, other),
              kc::kStatusMissingEntitlement);
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "mine"}, {kc::kReturnData, true}}, &s);
    // The owner still finds its item after the foreign query, removal and update attempts.
    EXPECT_EQ(s, kc::kStatusSuccess);
}

// Locks class A while one item lives in it and another does not. Only work that needs the locked
// class key fails: reading the secret, adding an item, or moving one into the class.
TEST_F(ItemStoreTest, ALockedClassWithholdsTheValueButNotTheAttributes) {
    ASSERT_EQ(add(password("complete", "a", kc::kAccessibleWhenUnlocked)), kc::kStatusSuccess);
    ASSERT_EQ(add(password("always", "d", kc::kAccessibleAlwaysThisDeviceOnly)), kc::kStatusSuccess);
    // Replaces the whole set, so class A is now the only locked one. WhenUnlocked has to map to it
    // for the refusals below to appear.
    sealer_->locked = {platform::keystore::kProtectionClassA};
    kc::Status s;
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "complete"}, {kc::kReturnData, true}}, &s);
    EXPECT_EQ(s, kc::kStatusInteractionNotAllowed);
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "complete"}, {kc::kReturnAttributes, true}}, &s);
    // Same item, same lock, but no secret asked for, so nothing has to be unwrapped.
    EXPECT_EQ(s, kc::kStatusSuccess);
    EXPECT_EQ(get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "always"}, {kc::kReturnData, true}}, &s),
              Value(bytesOf("d")));
    // A new item needs its own key wrapped under class A, so the lock stops writing as well as
    // reading.
    EXPECT_EQ(add(password("new", "n")), kc::kStatusInteractionNotAllowed);
    // Moving the always item into the locked class needs that class.
    EXPECT_EQ(store_->update({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "always"}},
                             {{kc::kAccessible, kc::kAccessibleWhenUnlocked}}, {"group.a"}),
              kc::kStatusInteractionNotAllowed);
    sealer_->locked.clear();
    // The same update goes through once the class is unlocked, which also shows that the refused
    // attempt left the item in place to be found.
    EXPECT_EQ(store_->update({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "always"}},
                             {{kc::kAccessible, kc::kAccessibleWhenUnlocked}}, {"group.a"}),
              kc::kStatusSuccess);
    // Locks again to prove that the item's key was really rewrapped. Had the update changed only
    // the stored accessibility, the key would still open under the old, unlocked class and this
    // read would succeed.
    sealer_->locked = {platform::keystore::kProtectionClassA};
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "always"}, {kc::kReturnData, true}}, &s);
    EXPECT_EQ(s, kc::kStatusInteractionNotAllowed);
}

TEST_F(ItemStoreTest, UpdateAndDelete) {
    ASSERT_EQ(add(password("one", "1")), kc::kStatusSuccess);
    ASSERT_EQ(add(password("two", "2")), kc::kStatusSuccess);
    const Value::Dictionary one{{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "one"}};
    // Changes the secret and a searchable attribute in one call. The account also matters for the
    // duplicate check below: this item is now label "one" with account "me".
    EXPECT_EQ(store_->update(one, {{kc::kValueData, bytesOf("uno")}, {kc::kAccount, "me"}}, {"group.a"}), kc::kStatusSuccess);
    kc::Status s;
    EXPECT_EQ(get({{kc::kClass, kc::kClassGenericPassword}, {kc::kAccount, "me"}, {kc::kReturnData, true}}, &s),
              Value(bytesOf("uno")));
    // An update that would make two items alike changes nothing.
    EXPECT_EQ(store_->update({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "two"}},
                             {{kc::kLabel, "one"}, {kc::kAccount, "me"}}, {"group.a"}),
              kc::kStatusDuplicateItem);
    // Taking label "one" and account "me" together would have matched the first item; label "one"
    // alone would not, as the accounts would differ. Finding "2" under the old label shows that
    // the refused change was not applied in part.
    EXPECT_EQ(get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "two"}, {kc::kReturnData, true}}, &s),
              Value(bytesOf("2")));
    EXPECT_EQ(store_->update({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "none"}}, {{kc::kLabel, "x"}}, {"group.a"}),
              kc::kStatusItemNotFound);

    // A query with only a class removes every match in the caller's groups, without needing a
    // match limit.
    EXPECT_EQ(store_->remove({{kc::kClass, kc::kClassGenericPassword}}, {"group.a"}), kc::kStatusSuccess);
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kReturnData, true}}, &s);
    EXPECT_EQ(s, kc::kStatusItemNotFound);
    // Nothing is left to match, and a removal that removes nothing is reported, not counted as
    // success.
    EXPECT_EQ(store_->remove({{kc::kClass, kc::kClassGenericPassword}}, {"group.a"}), kc::kStatusItemNotFound);
}

// Attributes the table has no column for still narrow a query: a removal
// or update by one of them touches only the items that have it.
TEST_F(ItemStoreTest, OtherAttributesNarrowWhatAQueryMatches) {
    // Uses the label as the secret too, so that the value a query returns tells which item it
    // matched.
    auto with = [&](const std::string &label, const std::string &comment) {
        Value::Dictionary d = password(label, label);
        d["comment"] = comment;
        return d;
    };
    ASSERT_EQ(add(with("one", "keep")), kc::kStatusSuccess);
    ASSERT_EQ(add(with("two", "drop")), kc::kStatusSuccess);
    // Has no comment at all, and so must match neither "keep" nor "drop": an absent attribute is a
    // mismatch, not a wildcard.
    ASSERT_EQ(add(password("three", "three")), kc::kStatusSuccess);
    kc::Status s;
    EXPECT_EQ(get({{kc::kClass, kc::kClassGenericPassword}, {"comment", "drop"}, {kc::kReturnData, true}}, &s),
              Value(bytesOf("two")));
    EXPECT_EQ(s, kc::kStatusSuccess);
    get({{kc::kClass, kc::kClassGenericPassword}, {"comment", "other"}}, &s);
    // All three items match by class alone, so ignoring the unknown attribute would give success
    // here.
    EXPECT_EQ(s, kc::kStatusItemNotFound);

    // Were the comment ignored, this would overwrite all three secrets, and the removal after it
    // would empty the store.
    EXPECT_EQ(store_->update({{kc::kClass, kc::kClassGenericPassword}, {"comment", "keep"}},
                             {{kc::kValueData, bytesOf("uno")}}, {"group.a"}),
              kc::kStatusSuccess);
    EXPECT_EQ(store_->remove({{kc::kClass, kc::kClassGenericPassword}, {"comment", "drop"}}, {"group.a"}),
              kc::kStatusSuccess);
    const Value left = get({{kc::kClass, kc::kClassGenericPassword}, {kc::kReturnData, true},
                            {kc::kMatchLimit, kc::kMatchLimitAll}}, &s);
    // One survivor was updated and the other left untouched. The array comparison is ordered, so
    // it also expects "one" before "three", the order they were added in.
    EXPECT_EQ(left, Value(Value::Array{Value(bytesOf("uno")), Value(bytesOf("three"))}));
}

// An item is found again by any attribute it was added with, whatever the
// form the store keeps that attribute in.
TEST_F(ItemStoreTest, AnItemIsFoundByTheOtherAttributesItWasAddedWith) {
    // Values whose type or precision could change on the way through the stored property list: a
    // UUID, a date with a long fraction, a date nested in an array, and an unsigned integer.
    // Comparing the stored form naively with the query's could miss any of them.
    const struct {
        const char *label;
        Value attribute;
    } cases[] = {
        {"uuid", Value(Value::Uuid::random())},
        {"date", Value(Value::Date{789012345.123456789})},
        {"dates", Value(Value::Array{Value(Value::Date{1.0000001}), Value("x")})},
        {"unsigned", Value(uint64_t{42})},
    };
    for (const auto &c : cases) {
        Value::Dictionary d = password(c.label, c.label);
        d["mark"] = c.attribute;
        ASSERT_EQ(add(d), kc::kStatusSuccess) << c.label;
        kc::Status s;
        EXPECT_EQ(get({{kc::kClass, kc::kClassGenericPassword}, {"mark", c.attribute}, {kc::kReturnData, true}}, &s),
                  Value(bytesOf(c.label)))
            << c.label;
        EXPECT_EQ(s, kc::kStatusSuccess) << c.label;
        // Removing by the same attribute puts the match through the removal path as well, and
        // leaves the store empty for the next case.
        EXPECT_EQ(store_->remove({{kc::kClass, kc::kClassGenericPassword}, {"mark", c.attribute}}, {"group.a"}),
                  kc::kStatusSuccess)
            << c.label;
    }
}

// A removal the database cannot commit, while another connection still
// reads it, is reported as failed; nothing of it stays pending to block
// the changes after it.
TEST_F(ItemStoreTest, AChangeThatCannotBeCommittedIsReportedAsFailed) {
    // The reader below keeps its lock until the removal has returned, so a
    // short wait for it fails just as the full one does.
    busyTimeoutMs_ = 100;
    // The timeout is handed over only when the store is opened, so the store made by SetUp would
    // still wait the full 5000 ms.
    reopen();
    ASSERT_EQ(add(password("one", "1")), kc::kStatusSuccess);
    const Value::Dictionary one{{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "one"}};
    sqlite3 *reader = nullptr;
    // A second connection of its own, since a lock held by the store's connection would not stand
    // in the way of its own commit.
    ASSERT_EQ(sqlite3_open_v2((root_.path() + "/keychain.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *reading = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT id FROM items", -1, &reading, nullptr), SQLITE_OK);
    // Stops on the first row without finishing, which keeps the statement active and its lock
    // held.
    ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);  // its read lock stays while the statement runs
    // Any failure will do; the test does not fix which status a blocked commit gives.
    EXPECT_NE(store_->remove(one, {"group.a"}), kc::kStatusSuccess);
    // The statement has to go before the connection: sqlite3_close refuses to close one that still
    // has unfinalized statements. This is also what frees the database for the update below.
    sqlite3_finalize(reading);
    sqlite3_close(reader);

    kc::Status s;
    // The item is still there with its old value, so the delete was undone on the store's own
    // connection and not just left uncommitted.
    EXPECT_EQ(get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "one"}, {kc::kReturnData, true}}, &s),
              Value(bytesOf("1")));
    EXPECT_EQ(store_->update(one, {{kc::kValueData, bytesOf("uno")}}, {"group.a"}), kc::kStatusSuccess);
    // Reads through a fresh connection, which sees only what was committed. An update left inside
    // an open transaction would look right before this and be gone after it.
    reopen();
    EXPECT_EQ(get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "one"}, {kc::kReturnData, true}}, &s),
              Value(bytesOf("uno")));
}

// A store that fails to read its items to the end (a damaged page, a
// failing disk) answers that failure: not that an item is not there, nor
// a change of the items it did read as the whole change.
TEST_F(ItemStoreTest, ItemsThatFailToReadAreAFailureNotFewerItems) {
    ASSERT_EQ(add(password("one", "1")), kc::kStatusSuccess);
    ASSERT_EQ(add(password("two", "2")), kc::kStatusSuccess);
    // Closed first, so that the table can be swapped underneath without the store holding the
    // file.
    store_.reset();
    sqlite3 *db = nullptr;
    // The view below fails on purpose. -9223372036854775807 - 1 is the smallest 64-bit integer,
    // its absolute value does not fit, and SQLite's abs() raises an error instead of wrapping. Row
    // 1 therefore reads normally, while row 2 fails as its ciphertext is computed. The trigger
    // lets deletes on the view reach the real table, so a wrong removal would show.
    ASSERT_EQ(sqlite3_open((root_.path() + "/keychain.db").c_str(), &db), SQLITE_OK);
    // Rows after the first no longer read; deletes still reach them all.
    ASSERT_EQ(sqlite3_exec(db,
                           "ALTER TABLE items RENAME TO items_kept;"
                           "CREATE VIEW items AS SELECT id, uuid, class, agroup, label, applabel, applabelstring,"
                           " account, service, keyclass, accessible, extras, protclass, wrappedkey,"
                           " CASE WHEN id > 1 THEN abs(-9223372036854775807 - 1) ELSE ciphertext END AS ciphertext,"
                           " created, modified FROM items_kept;"
                           "CREATE TRIGGER items_delete INSTEAD OF DELETE ON items"
                           " BEGIN DELETE FROM items_kept WHERE id = OLD.id; END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    reopen();
    // This query meets a good row and then the failing one; the query for "two" meets the failing
    // one straight away. Both must end in the same status.
    const Value::Dictionary passwords{{kc::kClass, kc::kClassGenericPassword}};
    const Value::Dictionary two{{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "two"}};
    kc::Status s;
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "two"}, {kc::kReturnData, true}}, &s);
    EXPECT_EQ(s, kc::kStatusNotAvailable) << "an item that does not read was told as not there";
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kMatchLimit, kc::kMatchLimitAll}, {kc::kReturnAttributes, true}},
        &s);
    EXPECT_EQ(s, kc::kStatusNotAvailable) << "the items read in part were given as all";
    EXPECT_EQ(store_->remove(two, {"group.a"}), kc::kStatusNotAvailable);
    // The first item was read before the error came. The matches have to be read to the end before
    // anything is deleted, or that item would be lost under a failed call.
    EXPECT_EQ(store_->remove(passwords, {"group.a"}), kc::kStatusNotAvailable);
    sqlite3_stmt *left = nullptr;
    // Counts in the real table, past the view the store works through, so the number does not
    // depend on what the store can read.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM items_kept", -1, &left, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(left), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(left, 0), 2) << "a removal of the items read in part was made";
    sqlite3_finalize(left);
    sqlite3_close(db);
}

// A look-up the store cannot even begin (its table no longer reads as the
// store keeps it) is a failure too, never an answer that nothing is there.
TEST_F(ItemStoreTest, ALookUpThatCannotBeginIsAFailureNotNoItems) {
    ASSERT_EQ(add(password("one", "1")), kc::kStatusSuccess);
    store_.reset();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((root_.path() + "/keychain.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "ALTER TABLE items RENAME TO items_kept;"
                           "CREATE VIEW items AS SELECT id, uuid, class, agroup, label FROM items_kept;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    // Opening still succeeds over the view; the failure has to come from the look-up itself.
    reopen();
    const Value::Dictionary one{{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "one"}};
    kc::Status s;
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "one"}, {kc::kReturnData, true}}, &s);
    EXPECT_EQ(s, kc::kStatusNotAvailable) << "an item the store could not look for was told as not there";
    // Update and remove look for their items first, so they must pass the same failure on and not
    // say that nothing matched.
    EXPECT_EQ(store_->update(one, {{kc::kValueData, bytesOf("uno")}}, {"group.a"}), kc::kStatusNotAvailable);
    EXPECT_EQ(store_->remove(one, {"group.a"}), kc::kStatusNotAvailable);
}

TEST_F(ItemStoreTest, MalformedQueriesAreRefused) {
    // Each entry has a single fault, such as a missing or unknown class, a value of the wrong
    // type, or an attribute the store sets itself, like the creation date. One that wrongly
    // succeeds is named by its description.
    const Value::Dictionary bad[] = {
        {{kc::kLabel, "no class"}},
        {{kc::kClass, "jewel"}},
        {{kc::kClass, kc::kClassGenericPassword}, {kc::kAccessible, "sometimes"}},
        {{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, 5}},
        {{kc::kClass, kc::kClassGenericPassword}, {kc::kValueData, "text"}},
        {{kc::kClass, kc::kClassKey}, {kc::kKeyClass, "secret"}},
        {{kc::kClass, kc::kClassGenericPassword}, {kc::kMatchLimit, "some"}},
        {{kc::kClass, kc::kClassGenericPassword}, {kc::kPersistentRef, bytesOf("nonsense")}},
        {{kc::kClass, kc::kClassGenericPassword}, {kc::kCreationDate, Value(Value::Date{1})}},
    };
    for (const auto &d : bad) EXPECT_EQ(add(d), kc::kStatusParam) << Value(d).description();
    kc::Status s;
    get({{kc::kClass, kc::kClassGenericPassword}, {kc::kValueData, bytesOf("x")}}, &s);
    // A secret is sealed and cannot be searched by, so it is refused in a query even with the
    // right type.
    EXPECT_EQ(s, kc::kStatusParam);
    // No add above succeeded, so the store is empty. kStatusParam in place of kStatusItemNotFound
    // shows that the changes are checked before any item is looked for: a return flag is no
    // attribute to set, and an item's class cannot change.
    EXPECT_EQ(store_->update({{kc::kClass, kc::kClassGenericPassword}}, {{kc::kReturnData, true}}, {"group.a"}), kc::kStatusParam);
    EXPECT_EQ(store_->update({{kc::kClass, kc::kClassGenericPassword}}, {{kc::kClass, kc::kClassKey}}, {"group.a"}), kc::kStatusParam);
}

}  // namespace
