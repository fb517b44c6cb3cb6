// Code-signing entries, the container database and the mapping over it.

#include <sqlite3.h>

#include <filesystem>

#include "software/containers/client_connection.h"
#include "software/containers/code_signing_entry.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/sqlite_db.h"
#include "software/containers/tests/containers_fixture.h"

namespace software {
namespace {

using testing::ContainersTest;

Value::Dictionary infoWith(Value::Dictionary entitlements) {
    return Value::Dictionary{{kHSMEntitlementsKey, Value(std::move(entitlements))}};
}

TEST(CodeSigningEntry, Equality) {
    HSMCodeSigningEntry base(infoWith({{"a", Value(true)}}), 2);
    base.childBundleIdentifiers = std::vector<std::string>{"x", "y"};
    struct Case {
        const char *what;
        std::function<void(HSMCodeSigningEntry &)> edit;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same", [](auto &) {}, true},
        {"children in another order", [](auto &e) { e.childBundleIdentifiers = std::vector<std::string>{"y", "x"}; }, false},
        {"no children", [](auto &e) { e.childBundleIdentifiers.reset(); }, false},
        {"no information", [](auto &e) { e.codeSigningInfo.reset(); }, false},
        {"empty information", [](auto &e) { e.codeSigningInfo = Value::Dictionary{}; }, false},
        {"invalid", [](auto &e) { e.invalid = true; }, false},
        {"placeholder", [](auto &e) { e.placeholder = true; }, false},
        {"registered by caller", [](auto &e) { e.registeredByCaller = true; }, false},
        {"class", [](auto &e) { e.dataContainerClass = 0; }, false},
    };
    for (const auto &c : cases) {
        HSMCodeSigningEntry other = base;
        c.edit(other);
        EXPECT_EQ(base.isEqual(other), c.equal) << c.what;
        if (c.equal) {
            EXPECT_EQ(base.hash(), other.hash());
        }
    }
    HSMCodeSigningEntry none, empty(Value::Dictionary{});
    EXPECT_TRUE(none == HSMCodeSigningEntry());
    EXPECT_FALSE(none == empty);
    auto fromDict = HSMCodeSigningEntry::initWithSerializedDictionary(Value(Value::Dictionary{}));
    EXPECT_EQ(fromDict.dataContainerClass, 0u);
    EXPECT_FALSE(fromDict.invalid || fromDict.placeholder || fromDict.registeredByCaller);
    EXPECT_NE(base.description().find("dataClass: 2"), std::string::npos);
}

class DatabaseTest : public ContainersTest {
  protected:
    void SetUp() override {
        ContainersTest::SetUp();
        db_ = HSMSQLiteDB::initWithParentDirectoryURL(HSMGlobalConfiguration::sharedInstance().libraryDirectory());
        ASSERT_TRUE(db_);
    }
    std::shared_ptr<HSMSQLiteDB> db_;
};

TEST_F(DatabaseTest, UpdateKeepsTheRowAndItsChildren) {
    HSMCodeSigningEntry parent(infoWith({{"v", Value(int64_t{1})}}), 2);
    parent.childBundleIdentifiers = std::vector<std::string>{"app.ext1", "app.ext2"};
    const std::string id = "app";
    Error error;
    ASSERT_TRUE(db_->addCodeSigningEntryWithIdentifierError(&parent, &id, &error)) << error.description();
    const auto row = db_->rowIdForIdentifier(id);
    ASSERT_TRUE(row);
    HSMCodeSigningEntry again(infoWith({{"v", Value(int64_t{2})}}), 2);
    again.invalid = true;
    ASSERT_TRUE(db_->addCodeSigningEntryWithIdentifierError(&again, &id, &error));
    EXPECT_EQ(db_->rowIdForIdentifier(id), row);
    auto back = db_->codeSigningEntryWithIdentifierError(id, &error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->invalid);
    EXPECT_EQ(back->dataContainerClass, 2u);
    EXPECT_EQ(back->childBundleIdentifiers, (std::vector<std::string>{"app.ext1", "app.ext2"}));
    EXPECT_EQ(Value(*back->codeSigningInfo), Value(*again.codeSigningInfo));

    // A child recorded under a second parent belongs to it alone.
    HSMCodeSigningEntry other(infoWith({}), 0);
    other.childBundleIdentifiers = std::vector<std::string>{"app.ext2"};
    const std::string otherId = "other";
    ASSERT_TRUE(db_->addCodeSigningEntryWithIdentifierError(&other, &otherId, &error));
    EXPECT_EQ(*db_->childIdentifiersForParentIdentifierError(id, &error), std::vector<std::string>{"app.ext1"});

    // Deleting the parent takes its blob and child rows; the children's own
    // entries (had they any) stay.
    const std::string ext1 = "app.ext1";
    HSMCodeSigningEntry child(infoWith({}), 4);
    ASSERT_TRUE(db_->addCodeSigningEntryWithIdentifierError(&child, &ext1, &error));
    ASSERT_TRUE(db_->deleteCodeSigningEntryWithIdentifierError(&id, &error));
    EXPECT_FALSE(db_->codeSigningEntryWithIdentifierError(id, &error));
    EXPECT_EQ(error.code(), 67);
    EXPECT_FALSE(db_->childIdentifiersForParentIdentifierError(id, &error));
    EXPECT_EQ(error.code(), 67);
    EXPECT_TRUE(db_->codeSigningEntryWithIdentifierError(ext1, &error));
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_->handle(), "SELECT count(*) FROM code_signing_data WHERE cs_info_id = ?", -1, &s,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(s, 1, *row);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 0);
    sqlite3_finalize(s);
}

TEST_F(DatabaseTest, ErrorsNotFoundAndUnexpectedChanges) {
    Error error;
    const std::string missing = "missing";
    EXPECT_FALSE(db_->codeSigningEntryWithIdentifierError(missing, &error));
    EXPECT_EQ(error.code(), 67);
    EXPECT_FALSE(db_->deleteCodeSigningEntryWithIdentifierError(&missing, &error));
    EXPECT_EQ(error.code(), 66);
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->code(), 68);
    EXPECT_TRUE(db_->invalidateCodeSigningWithIdentifierError(missing, &error));
    EXPECT_FALSE(db_->addCodeSigningEntryWithIdentifierError(nullptr, &missing, &error));
    EXPECT_EQ(error.code(), 38);
    // A child recorded for a parent without a row writes nothing.
    HSMCodeSigningEntry orphan(infoWith({}), 0);
    orphan.childBundleIdentifiers = std::vector<std::string>{"c"};
    // A blob that is no dictionary fails its lookup and is skipped by a visit.
    const std::string bad = "bad";
    ASSERT_TRUE(db_->addCodeSigningEntryWithIdentifierError(&orphan, &bad, &error));
    ASSERT_EQ(sqlite3_exec(db_->handle(), "UPDATE code_signing_data SET data = x'0102'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_FALSE(db_->codeSigningEntryWithIdentifierError(bad, &error));
    EXPECT_EQ(error.code(), 66);
    int visits = 0;
    EXPECT_FALSE(db_->enumerateIdentifiersAndCodeSigningInfoUsingBlock([&](const auto &, const auto &) { ++visits; }));
    EXPECT_EQ(visits, 0);
}

TEST_F(DatabaseTest, InvalidatingAParentMarksItsChildren) {
    Error error;
    HSMCodeSigningEntry parent(infoWith({}), 2);
    parent.childBundleIdentifiers = std::vector<std::string>{"p.c"};
    const std::string p = "p", c = "p.c";
    HSMCodeSigningEntry child(infoWith({}), 4);
    ASSERT_TRUE(db_->addCodeSigningEntryWithIdentifierError(&child, &c, &error));
    ASSERT_TRUE(db_->addCodeSigningEntryWithIdentifierError(&parent, &p, &error));
    ASSERT_TRUE(db_->invalidateCodeSigningForIdentifierAndAllChildrenError(p, &error));
    EXPECT_TRUE(db_->codeSigningEntryWithIdentifierError(p, &error)->invalid);
    EXPECT_TRUE(db_->codeSigningEntryWithIdentifierError(c, &error)->invalid);
}

class MappingTest : public ContainersTest {
  protected:
    std::shared_ptr<HSMCodeSigningMapping> mapping() {
        auto m = HSMCodeSigningMapping::sharedInstance();
        EXPECT_TRUE(m);
        return m;
    }
};

TEST_F(MappingTest, GroupLists) {
    struct Case {
        const char *what;
        Value value;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"a string", Value("group.a"), std::vector<std::string>{"group.a"}},
        {"an array", Value(Value::Array{Value("group.a"), Value("group.b"), Value("group.a")}),
         std::vector<std::string>{"group.a", "group.b"}},
        {"an array with a number", Value(Value::Array{Value("group.a"), Value(int64_t{1})}), std::nullopt},
        {"a number", Value(int64_t{4}), std::nullopt},
    };
    for (const auto &c : cases) {
        const Value ents(Value::Dictionary{{kHSMAppGroupsEntitlement, c.value}});
        EXPECT_EQ(HSMCodeSigningMapping::_copyApplicationGroupEntitlementForIdentifierEntitlementsGroupKey(
                      "id", &ents, kHSMAppGroupsEntitlement),
                  c.expected)
            << c.what;
    }
    auto m = mapping();
    const std::string id = "com.ex.daemon";
    Value info(infoWith({{kHSMSystemGroupsEntitlement,
                          Value(Value::Array{Value("systemgroup.com.ex.one"), Value("nogroup.com.ex.two")})}}));
    ASSERT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(info, &id, Value()), kHSMSuccess);
    EXPECT_EQ(m->systemGroupIdentifiersForIdentifier(id), std::vector<std::string>{"systemgroup.com.ex.one"});
    // The older key serves when the newer is absent.
    const std::string old = "com.ex.old";
    Value oldInfo(infoWith({{kHSMSystemGroupContainersEntitlement, Value("systemgroup.com.ex.old")}}));
    ASSERT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(oldInfo, &old, Value()), kHSMSuccess);
    EXPECT_EQ(m->systemGroupIdentifiersForIdentifier(old), std::vector<std::string>{"systemgroup.com.ex.old"});
}

TEST_F(MappingTest, AnUnchangedRegistrationWritesNothing) {
    auto m = mapping();
    const std::string id = "com.ex.app";
    Value info(infoWith({{kHSMSystemContainerEntitlement, Value(true)}}));
    Value options(Value::Dictionary{{kHSMOptionDataContainerClass, Value(uint64_t{2})}});
    ASSERT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(info, &id, options), kHSMSuccess);
    const uint64_t writes = m->writeCount();
    ASSERT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(info, &id, options), kHSMSuccess);
    EXPECT_EQ(m->writeCount(), writes);
    EXPECT_TRUE(m->identifierHasSystemContainer(id));
    EXPECT_EQ(m->dataContainerTypeForIdentifier(id), 2u);
    EXPECT_TRUE(m->getCodeSigningInfoForIdentifier(id));
    EXPECT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(info, nullptr, options), kHSMErrorNilIdentifier);
    // Placeholder information is not handed out, but it exists.
    const std::string ph = "com.ex.placeholder";
    ASSERT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(
                  info, &ph, Value(Value::Dictionary{{kHSMOptionPlaceholder, Value(true)}})),
              kHSMSuccess);
    EXPECT_FALSE(m->getCodeSigningInfoForIdentifier(ph));
    EXPECT_TRUE(m->codeSigningInfoExistForIdentifier(ph));
}

TEST_F(MappingTest, RemovalTakesTheChildrenFirst) {
    auto m = mapping();
    const std::string app = "com.ex.app", ext = "com.ex.app.ext";
    ASSERT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(Value(infoWith({})), &app, Value()), kHSMSuccess);
    ASSERT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(
                  Value(infoWith({})), &ext, Value(Value::Dictionary{{kHSMOptionParentBundleID, Value(app)}})),
              kHSMSuccess);
    Error error;
    EXPECT_EQ(*m->database()->childIdentifiersForParentIdentifierError(app, &error), std::vector<std::string>{ext});
    m->removeCodeSigningDictionariesForIdentifierAndItsChildren(app);
    EXPECT_FALSE(m->codeSigningInfoExistForIdentifier(ext));
    EXPECT_FALSE(m->codeSigningInfoExistForIdentifier(app));
    // A registration with a parent that has no information links nothing.
    const std::string lone = "com.ex.lone";
    ASSERT_EQ(m->processCodeSigningInfoForIdentifierWithOptions(
                  Value(infoWith({})), &lone, Value(Value::Dictionary{{kHSMOptionParentBundleID, Value("nobody")}})),
              kHSMSuccess);
    EXPECT_FALSE(m->database()->childIdentifiersForParentIdentifierError("nobody", &error));
}

TEST_F(MappingTest, CallerRegisteredEntitlementsSurviveARestart) {
    const std::string id = "com.ex.caller";
    Value ents(Value::Dictionary{{"com.ovrin.security.system-container", Value(true)}});
    ASSERT_EQ(mapping()->processCallerRegisteredEntitlementsForIdentifier(ents, id), kHSMSuccess);
    restart();
    auto m = mapping();
    EXPECT_TRUE(m->identifierHasCallerRegisteredEntitlements(id));
    EXPECT_TRUE(m->identifierHasSystemContainer(id));
}

}  // namespace
}  // namespace software

namespace software {
namespace {

class InvalidationTest : public testing::ContainersTest {};

TEST_F(InvalidationTest, AppsWithoutABundleContainerAreInvalidatedCallerRegisteredOnesKept) {
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    ASSERT_TRUE(mapping);
    auto shared = HSMClientConnection::sharedClientConnection();
    uint64_t error = 0;
    const std::string app = "com.ex.installed", framework = "com.ex.framework", gone = "com.ex.gone",
                      self = "com.ex.self";
    ASSERT_TRUE(shared->createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        33, &app, true, 1, false, true, &error));
    ASSERT_TRUE(shared->createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        33, &framework, true, 8, false, true, &error));
    const Value info(infoWith({}));
    for (const std::string *id : {&app, &framework, &gone})
        ASSERT_EQ(mapping->processCodeSigningInfoForIdentifierWithOptions(info, id, Value()), kHSMSuccess);
    ASSERT_EQ(mapping->processCallerRegisteredEntitlementsForIdentifier(Value::dictionary(), self), kHSMSuccess);
    EXPECT_EQ(mapping->invalidateCodeSigningInfoForAppsWithoutBundleContainer(), kHSMSuccess);
    Error e;
    auto entry = [&](const std::string &id) { return mapping->database()->codeSigningEntryWithIdentifierError(id, &e); };
    EXPECT_FALSE(entry(app)->invalid);
    EXPECT_TRUE(entry(framework)->invalid);  // a framework bundle is not looked for
    EXPECT_TRUE(entry(gone)->invalid);
    EXPECT_FALSE(entry(self)->invalid);
    // An invalid entry is not handed out, but it is there.
    EXPECT_FALSE(mapping->getCodeSigningInfoForIdentifier(gone));
    EXPECT_TRUE(mapping->codeSigningInfoExistForIdentifier(gone));
}

TEST_F(InvalidationTest, InformationCachedInAnAppsBundleContainerMovesIntoTheDatabaseOnDemand) {
    auto shared = HSMClientConnection::sharedClientConnection();
    uint64_t error = 0;
    const std::string app = "com.ex.cached";
    auto bundle = shared->createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        33, &app, true, 1, false, true, &error);
    ASSERT_TRUE(bundle);
    const Value ents(Value::Dictionary{{kHSMAppGroupsEntitlement, Value("group.com.ex")}});
    bundle->setInfo(Value::Dictionary{{"com.ovrin.BundlePlacement.CachedCodeSigningInfo",
                                       Value(Value::Dictionary{{"Entitlements", ents}})}});
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    auto info = mapping->getCodeSigningInfoForIdentifier(app);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at(kHSMEntitlementsKey), ents);
    EXPECT_EQ(mapping->dataContainerTypeForIdentifier(app), 2u);
    EXPECT_EQ(mapping->appGroupIdentifiersForIdentifier(app), std::vector<std::string>{"group.com.ex"});
    EXPECT_TRUE(bundle->info()->count("com.ovrin.BundlePlacement.CachedCodeSigningInfo"));
}

}  // namespace
}  // namespace software
