/*
 * Runs ASSyncConnection against handlers that count through numbered objects, and checks how the
 * reported changes are cut into chunks. The connection tells a handler to begin, asks for one
 * change at a time after the last anchor, and passes batches to the delegate, which records them
 * and answers whether to stop. Anchors are object numbers as text, so a chunk's anchors show
 * directly which objects it spans. The batch size comes from a preference or from the handler, and
 * the fixture clears that preference before and after each test so that none inherits another's.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "assistant/services/host/sync_connection.h"
#include "platform/archive/value_objects.h"
#include "platform/assistant/assistant_stores.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace assistant;
using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::send;
namespace fs = std::filesystem;

namespace {

// Reports `count` objects after anchors "0"…; objects at `propertyless`
// have no properties, the one at `withoutIdentifier` (1-based) none.
class TableHandler : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TableHandler, platform::runtime::QFObject)
    int count = 0;
    // Object numbers counted from 1, like the post anchors: {5} marks the object that moves the
    // anchor to "5".
    std::set<int> propertyless, deleted;
    // Numbers start at 1, so -1 matches no object and each one gets an identifier.
    int withoutIdentifier = -1;
    std::string resetTo;
    // Counts each question, also one that gets no object in answer, which shows how far the
    // connection went on asking.
    int changesAsked = 0;
    bool ended = false;
    std::string begunKey;
    Id configuration;

    void beginSyncWithAnchorValidityForKeyBeginInfo(std::string, std::string, std::string key, Id info) {
        begunKey = key;
        // The info object arrives untyped, so it is called by selector, with the signature spelled
        // out in the template argument. An empty resetTo means no reset.
        if (!resetTo.empty()) send<void(std::string)>(info, "resetWithValidity:"_sel, resetTo);
    }
    // Keeps no position of its own: the anchor alone decides the object. An empty anchor or "0"
    // gives object 1, and "100" gives object 101. Anything but a number would make std::stoi
    // throw.
    void getChangeAfterAnchorChangeInfo(std::string anchor, Id info) {
        ++changesAsked;
        const int at = anchor.empty() ? 0 : std::stoi(anchor);
        // Leaving the info untouched is how the handler says that there are no more changes.
        if (at >= count) return;
        const int n = at + 1;
        Value::Dictionary props;
        if (!propertyless.count(n)) props["n"] = Value(int64_t{n});
        const std::string id = n == withoutIdentifier ? "" : "id-" + std::to_string(n);
        send<void(Id)>(info, "setObject:"_sel, Id(std::make_shared<platform::assistant::VADomainObject>("Item", id, props)));
        send<void(bool)>(info, "setIsDelete:"_sel, deleted.count(n) > 0);
        // Set for propertyless objects too, so the next question, asked with this anchor, gets the
        // object after them.
        send<void(std::string)>(info, "setPostAnchor:"_sel, std::to_string(n));
    }
    void syncDidEnd() { ended = true; }
};
PLATFORM_RUNTIME_REGISTER(TableHandler) {
    // Methods are found at run time by these strings, so a misspelt selector would still compile
    // but leave the method unreachable.
    c.method<&TableHandler::beginSyncWithAnchorValidityForKeyBeginInfo>("beginSyncWithAnchor:validity:forKey:beginInfo:");
    c.method<&TableHandler::getChangeAfterAnchorChangeInfo>("getChangeAfterAnchor:changeInfo:");
    c.method<&TableHandler::syncDidEnd>("syncDidEnd");
}

// The same with a batch size of its own, a verification key, the first
// begin selector and snapshots.
class SizedHandler : public TableHandler {
  public:
    PLATFORM_RUNTIME_CLASS(SizedHandler, TableHandler)
    int64_t batchSize = 0;
    // Hands the value over unchecked, so a test can offer zero, negative or huge sizes and see
    // what the connection makes of them.
    int64_t _syncBatchSize() { return batchSize; }
    std::string syncVerificationKeyForKey(std::string key) { return key + "-verify"; }
    // The inherited begin selector is still answered as well, so the tests that read configuration
    // rely on the connection choosing this one. Unlike the base's begin, it ignores resetTo.
    void beginSyncWithInfoConfiguration(Id info, Id config) {
        begunKey = send<std::string>(info, "key"_sel);
        configuration = send<Id(std::string)>(config, "configurationInfoForKey:"_sel, std::string("setting"));
    }
    // Carries the requested key, while the method below carries "current", so the key of the
    // result tells which of the two was asked.
    Id syncSnapshotForKey(std::string key) { return std::make_shared<platform::assistant::VFSyncSnapshot>(key, "", "", 1); }
    Id currentSyncSnapshot() { return std::make_shared<platform::assistant::VFSyncSnapshot>("current", "", "", 2); }
};
PLATFORM_RUNTIME_REGISTER(SizedHandler) {
    c.method<&SizedHandler::_syncBatchSize>("_syncBatchSize");
    c.method<&SizedHandler::syncVerificationKeyForKey>("syncVerificationKeyForKey:");
    c.method<&SizedHandler::beginSyncWithInfoConfiguration>("beginSyncWithInfo:configuration:");
    c.method<&SizedHandler::syncSnapshotForKey>("syncSnapshotForKey:");
    c.method<&SizedHandler::currentSyncSnapshot>("currentSyncSnapshot");
}

// Answers only the snapshot selector without a key, which forces the connection to fall back to
// it.
class CurrentOnlyHandler : public TableHandler {
  public:
    PLATFORM_RUNTIME_CLASS(CurrentOnlyHandler, TableHandler)
    Id currentSyncSnapshot() { return std::make_shared<platform::assistant::VFSyncSnapshot>("current", "", "", 2); }
};
PLATFORM_RUNTIME_REGISTER(CurrentOnlyHandler) {
    c.method<&CurrentOnlyHandler::currentSyncSnapshot>("currentSyncSnapshot");
}

struct Chunk {
    // Optional, so that a missing anchor stays distinct from an empty one.
    std::optional<std::string> pre, post;
    size_t updates = 0, deletes = 0;
    std::string validity;
};

class RecordingDelegate : public ASSyncConnectionDelegate {
  public:
    std::vector<Chunk> chunks;
    // A limit that is never reached, so by default each reply is false and the run goes on.
    size_t stopAfter = SIZE_MAX;
    void sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        const std::optional<std::string> &pre, const std::optional<std::string> &post, Value::Array updates,
        Value::Array deletes, const std::string &validity, const Id &, std::function<void(bool)> reply) override {
        // An object without properties must have been left out before the chunk was made, so
        // finding one among the updates is a failure.
        for (const Value &u : updates) EXPECT_TRUE(u.get("properties")) << u.description();
        chunks.push_back({pre, post, updates.size(), deletes.size(), validity});
        // Replies before returning, and with true from chunk number stopAfter on, which asks the
        // connection to stop.
        reply(chunks.size() >= stopAfter);
    }
};

class SyncConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        setBatchSize(Value());
    }
    void TearDown() override { setBatchSize(Value()); }
    static void setBatchSize(const Value &v) {
        // A null value removes the setting altogether, which is different from storing a value
        // that is out of range.
        if (v.isNull()) platform::prefs::removeValue(platform::assistant::kAssistantInternalDomain, kSyncChunkBatchSizeKey);
        else platform::prefs::setValue(platform::assistant::kAssistantInternalDomain, kSyncChunkBatchSizeKey, v);
    }
    // The chunks are read as soon as the call returns, so the tests rely on the run being finished
    // by then. They pile up in delegate_ from run to run; a test that runs more than once and
    // compares chunks needs a new delegate each time.
    std::vector<Chunk> run(const Id &handler, platform::assistant::VFSyncInfo info = {}) {
        ASSyncConnection connection(delegate_);
        connection.runSyncWithHandlerInfoForRequestUUID(handler, info, nullptr);
        return delegate_->chunks;
    }
    static std::vector<size_t> sizes(const std::vector<Chunk> &chunks) {
        std::vector<size_t> s;
        // Updates and deletes are added up because both fill the batch.
        for (const Chunk &c : chunks) s.push_back(c.updates + c.deletes);
        return s;
    }
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(SyncConnectionTest, ChunksCarryTheBatchAndChainTheirAnchors) {
    auto handler = std::make_shared<TableHandler>();
    handler->count = 250;
    platform::assistant::VFSyncInfo info;
    info.anchor = "0";
    info.validity = "v1";
    auto chunks = run(handler, info);
    // With no setting the batch is 100, so 250 objects make two full chunks and a rest of 50. Each
    // chunk starts at the anchor where the one before it ended.
    ASSERT_EQ(sizes(chunks), (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(chunks[0].pre, "0");
    EXPECT_EQ(chunks[0].post, "100");
    EXPECT_EQ(chunks[1].pre, "100");
    EXPECT_EQ(chunks[2].pre, "200");
    EXPECT_EQ(chunks[2].post, "250");
    for (const Chunk &c : chunks) EXPECT_EQ(c.validity, "v1");
    EXPECT_TRUE(handler->ended);
}

TEST_F(SyncConnectionTest, WhatMovesIsSent) {
    struct Case {
        const char *name;
        int count;
        std::string reset;
        std::vector<size_t> sizes;
    };
    // 200 objects fill two batches exactly, and no empty third chunk follows. A reset with no
    // objects still sends one empty chunk, since the new validity has to reach the delegate. With
    // neither, nothing is sent.
    for (const Case &c : {Case{"exactly two batches", 200, "", {100, 100}},
                          Case{"a reset without change", 0, "v9", {0}},
                          Case{"nothing at all", 0, "", {}}}) {
        SCOPED_TRACE(c.name);
        delegate_ = std::make_shared<RecordingDelegate>();
        auto handler = std::make_shared<TableHandler>();
        handler->count = c.count;
        handler->resetTo = c.reset;
        platform::assistant::VFSyncInfo info;
        info.anchor = "0";
        info.validity = "v1";
        auto chunks = run(handler, info);
        EXPECT_EQ(sizes(chunks), c.sizes);
        if (!c.reset.empty()) {
            ASSERT_EQ(chunks.size(), 1u);
            // The run was given anchor "0", but a reset makes it void, so the chunk starts from no
            // anchor at all.
            EXPECT_EQ(chunks[0].pre, std::nullopt);
            EXPECT_EQ(chunks[0].validity, c.reset);
        }
        EXPECT_TRUE(handler->ended);
    }
}

TEST_F(SyncConnectionTest, PropertylessObjectsMoveTheAnchorWithoutCounting) {
    auto handler = std::make_shared<TableHandler>();
    handler->count = 10;
    // Objects 2, 3 and 4 are passed over, so seven of the ten count: 1, 5, 6, then 7, 8, 9, then
    // 10.
    handler->propertyless = {2, 3, 4};
    handler->deleted = {5};
    setBatchSize(Value(int64_t{3}));
    auto chunks = run(handler);
    ASSERT_EQ(sizes(chunks), (std::vector<size_t>{3, 3, 1}));
    EXPECT_EQ(chunks[0].post, "6");  // 1, 5 (a delete), 6
    EXPECT_EQ(chunks[0].deletes, 1u);
    EXPECT_EQ(chunks[1].post, "9");
    EXPECT_EQ(chunks[2].post, "10");
}

TEST_F(SyncConnectionTest, AnObjectWithoutIdentifierEndsTheRunAfterTheChunkBeforeIt) {
    auto handler = std::make_shared<TableHandler>();
    handler->count = 300;
    handler->withoutIdentifier = 5;
    auto chunks = run(handler);
    // Objects 1 to 4 are still sent as a short chunk, although the batch of 100 is far from full.
    ASSERT_EQ(sizes(chunks), (std::vector<size_t>{4}));
    EXPECT_EQ(chunks[0].pre, std::nullopt);
    EXPECT_EQ(chunks[0].post, "4");
    // The fifth question is the one that brought the object without an identifier; objects 6 to
    // 300 are never asked for.
    EXPECT_EQ(handler->changesAsked, 5);
    EXPECT_TRUE(handler->ended);
}

TEST_F(SyncConnectionTest, StopFlagEndsTheRun) {
    auto handler = std::make_shared<TableHandler>();
    handler->count = 1000;
    delegate_->stopAfter = 1;
    // 1000 objects would make ten chunks, but the first reply already says stop. The handler is
    // still told that the sync has ended.
    EXPECT_EQ(sizes(run(handler)), (std::vector<size_t>{100}));
    EXPECT_TRUE(handler->ended);
}

TEST_F(SyncConnectionTest, BatchSizeSettingOutsideItsRangeIsTheDefault) {
    struct Case {
        Value setting;
        int64_t size;
    };
    // Valid settings run from 1 to 9999. Values outside are not moved to the nearest limit but
    // replaced by 100, and so is the string "7", which is not converted to a number.
    for (const Case &c : {Case{Value(), 100}, Case{Value(int64_t{0}), 100}, Case{Value(int64_t{10000}), 100},
                          Case{Value(int64_t{-5}), 100}, Case{Value("7"), 100}, Case{Value(int64_t{1}), 1},
                          Case{Value(int64_t{9999}), 9999}, Case{Value(int64_t{42}), 42}}) {
        SCOPED_TRACE(c.setting.description());
        setBatchSize(c.setting);
        EXPECT_EQ(ASSyncConnection::defaultChunkBatchSize(), c.size);
    }
    setBatchSize(Value(int64_t{1}));
    auto handler = std::make_shared<TableHandler>();
    handler->count = 3;
    EXPECT_EQ(sizes(run(handler)), (std::vector<size_t>{1, 1, 1}));
}

TEST_F(SyncConnectionTest, HandlersBatchSizeIsClamped) {
    // A handler's own size is clamped where the setting would fall back to the default: 0 and -3
    // both act as 1, giving three chunks for three objects. The huge size puts all three in one
    // chunk; it is built from an int64_t because shifting a plain int by 40 would be undefined.
    for (auto [own, expected] : {std::pair<int64_t, std::vector<size_t>>{0, {1, 1, 1}},
                                 {-3, {1, 1, 1}},
                                 {2, {2, 1}},
                                 {int64_t{1} << 40, {3}}}) {
        delegate_ = std::make_shared<RecordingDelegate>();
        auto handler = std::make_shared<SizedHandler>();
        handler->count = 3;
        handler->batchSize = own;
        EXPECT_EQ(sizes(run(handler)), expected) << own;
    }
}

TEST_F(SyncConnectionTest, VerificationKeyReachesBeginAndConfiguration) {
    const std::string folder = platform::paths::resolve(kSyncConfigurationDevicePath);
    fs::create_directories(folder);
    // The two files differ only in the value of "setting", so the value read back shows which key
    // was used to find the file.
    ASSERT_TRUE(platform::plist::writeFileAtomically(folder + "/lists-verify.plist",
                                                     Value(Value::Dictionary{{"setting", Value("from verify")}}),
                                                     platform::plist::Format::Xml));
    ASSERT_TRUE(platform::plist::writeFileAtomically(folder + "/lists.plist",
                                                     Value(Value::Dictionary{{"setting", Value("plain")}}),
                                                     platform::plist::Format::Xml));
    for (bool verify : {true, false}) {
        auto handler = std::make_shared<SizedHandler>();
        platform::assistant::VFSyncInfo info;
        info.key = "lists";
        info.forVerification = verify;
        run(handler, info);
        EXPECT_EQ(handler->begunKey, verify ? "lists-verify" : "lists");
        auto setting = platform::archive::valueFromObject(handler->configuration);
        // Stops here if there is no value, since the next line dereferences it.
        ASSERT_TRUE(setting);
        EXPECT_EQ(setting->stringValue(), verify ? "from verify" : "plain");
    }
    // A key that climbs out of the folder reads nothing.
    ASSERT_TRUE(platform::plist::writeFileAtomically(folder + "/../outside.plist",
                                                     Value(Value::Dictionary{{"setting", Value("outside")}}),
                                                     platform::plist::Format::Xml));
    auto configuration = ASSyncConfiguration::initWithConfigurationPlistForSyncKey("../outside");
    EXPECT_EQ(configuration->configurationInfoForKey("setting"), nullptr);
    // A key with no file still yields a configuration object, which the call relies on; only the
    // lookup in it comes back null.
    EXPECT_EQ(ASSyncConfiguration::initWithConfigurationPlistForSyncKey("missing")->configurationInfoForKey("setting"),
              nullptr);
}

TEST_F(SyncConnectionTest, SnapshotsPreferTheKeyedAnswerAndDoNotEndASync) {
    ASSyncConnection connection(delegate_);
    auto sized = std::make_shared<SizedHandler>();
    auto snapshot = platform::runtime::cast<platform::assistant::VFSyncSnapshot>(
        connection.currentSyncSnapshotFromHandlerForKey(sized, "lists"));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->key, "lists");
    // Asking for a snapshot is not a sync, so the handler must not be told that one has ended.
    EXPECT_FALSE(sized->ended);
    auto current = platform::runtime::cast<platform::assistant::VFSyncSnapshot>(
        connection.currentSyncSnapshotFromHandlerForKey(std::make_shared<CurrentOnlyHandler>(), "lists"));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->key, "current");
    // A handler that answers neither snapshot selector gives null.
    EXPECT_EQ(connection.currentSyncSnapshotFromHandlerForKey(std::make_shared<TableHandler>(), "lists"), nullptr);
    EXPECT_TRUE(delegate_->chunks.empty());
}

}  // namespace
