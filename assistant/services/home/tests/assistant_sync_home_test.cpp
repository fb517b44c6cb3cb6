/*
 * Checks the home sync handler against a home server that runs inside the test process. Each test
 * first puts the home data in place with setData, then either calls the handler directly and walks
 * its anchors, or runs it through ASSyncConnection, where a Recorder keeps what the assistant
 * would have been sent. An empty chunk list therefore means that the run left the assistant's copy
 * alone, while a chunk without ids still carries a validity.
 */
#include "assistant/services/home/assistant_sync_home.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "assistant/services/host/sync_connection.h"
#include "platform/assistant/reminder_objects.h"
#include "platform/home/home.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace assistant {
namespace {

using platform::Value;
namespace pa = platform::assistant;
namespace home = platform::home;
using namespace std::chrono_literals;

struct Recorder : ASSyncConnectionDelegate {
    struct Chunk {
        std::optional<std::string> pre, post;
        std::vector<std::string> ids;
        std::string validity;
    };
    std::vector<Chunk> chunks;
    void sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        const std::optional<std::string> &pre, const std::optional<std::string> &post, Value::Array updates,
        Value::Array, const std::string &validity, const Id &, std::function<void(bool)> reply) override {
        Chunk c{pre, post, {}, validity};
        // Only the identifiers of updates are kept; the deletes are not recorded.
        for (const Value &u : updates) c.ids.push_back(pa::VAIdentifierOf(u));
        chunks.push_back(std::move(c));
        // False lets the run go on to its next chunk; true would stop it.
        reply(false);
    }
};

Value entity(const std::string &id) {
    return Value(Value::Dictionary{{"identifier", Value(id)}, {"name", Value("Lamp " + id)}});
}

class HomeSync : public ::testing::Test {
  protected:
    void SetUp() override {
        // The entitlement is granted to the path of the running test binary, because this same
        // process is the home server's client.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{home::kHomeClientEntitlement, Value(true)}}}}));
        server_ = home::HomeServer::createWithListener(platform::ipc::Listener::create(home::kHomeServiceName, nullptr));
        ASSERT_TRUE(server_);
    }
    void TearDown() override { server_->cancel(); }

    void setData(bool accessories, Value::Array entities, Value::Dictionary more = {}) {
        Value::Dictionary d{{"AccessoriesConfigured", Value(accessories)},
                            {"ConfigurationVersion", Value("12")},
                            {"ConfigurationSnapshot", Value("snap-12")},
                            {"Entities", Value(std::move(entities))}};
        // Entries in more replace the defaults of the same name, so a test can change one key or
        // add one.
        for (auto &entry : more) d[entry.first] = entry.second;
        ASSERT_TRUE(home::HomeServer::setAssistantData(Value(std::move(d))));
    }
    // Makes a new handler for each run, so no entities or anchors carry over from an earlier one.
    // The default wait equals the handler's own.
    std::shared_ptr<Recorder> sync(const std::string &anchor, const std::string &validity,
                                   const std::string &key = kHomeSyncKey,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(42000)) {
        auto recorder = std::make_shared<Recorder>();
        platform::assistant::VFSyncInfo info;
        info.anchor = anchor;
        info.validity = validity;
        info.key = key;
        auto handler = std::make_shared<DKAssistantSyncHome>();
        handler->setWaitTimeout(wait);
        ASSyncConnection(recorder).runSyncWithHandlerInfoForRequestUUID(handler, info, Id());
        return recorder;
    }

    // Declared before server_, so it is destroyed after it and the folder outlives the server.
    corvel::testing::TempRoot root_;
    std::shared_ptr<home::HomeServer> server_;
};

TEST_F(HomeSync, EntitiesGetVersionedAnchors) {
    // The entry without an identifier is dropped before positions are given out, so a, b and c get
    // 1, 2 and 3 without a gap. The fourth anchor closes the run: it has no object and is also the
    // validity.
    setData(true, {entity("a"), Value(Value::Dictionary{{"name", Value("no id")}}), entity("b"), entity("c")});
    DKAssistantSyncHome handler;
    auto begin = std::make_shared<ASSyncBeginInfo>();
    handler.beginSyncWithAnchorValidityCountForKeyBeginInfo("", "", 0, kHomeSyncKey, begin);
    EXPECT_EQ(handler.anchors(), (std::vector<std::string>{"12:1", "12:2", "12:3", "12:4"}));
    EXPECT_EQ(begin->resetValidity(), "12:4");
    auto info = std::make_shared<ASSyncChangeInfo>();
    std::string anchor;
    std::vector<std::string> steps;
    // Four steps are expected. The fifth call, made with "12:4", gets the same anchor back and
    // ends the loop; the limit of six only keeps a faulty handler from looping forever.
    for (int i = 0; i < 6; ++i) {
        // One info object serves all steps, so it is cleared first, or the last step could show
        // the object of the one before.
        info->reset();
        handler.getChangeAfterAnchorChangeInfo(anchor, info);
        if (info->postAnchor() == anchor) break;
        anchor = info->postAnchor();
        auto *object = dynamic_cast<pa::VADomainObject *>(info->object().get());
        steps.push_back((object ? object->identifier() : std::string("-")) + "@" + anchor);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"a@12:1", "b@12:2", "c@12:3", "-@12:4"}));

    auto run = sync("", "");
    ASSERT_EQ(run->chunks.size(), 1u);
    EXPECT_EQ(run->chunks[0].ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(run->chunks[0].post, "12:4");
    EXPECT_EQ(run->chunks[0].validity, "12:4");
}

TEST_F(HomeSync, RunsWithoutChanges) {
    setData(true, {entity("a")});
    // The counter belongs to the server class and not to this fixture's instance, so it is
    // compared with its earlier value, not with zero.
    const uint64_t before = home::HomeServer::requestsSeen();
    EXPECT_TRUE(sync("", "", "com.ovrin.other")->chunks.empty());
    EXPECT_EQ(home::HomeServer::requestsSeen(), before);  // a foreign key asks the daemon nothing
    EXPECT_TRUE(sync("snap-12", "")->chunks.empty());     // the snapshot the assistant has

    // An anchor of an older version ends the run where it is.
    DKAssistantSyncHome handler;
    // One entity yields the anchors "12:1" and "12:2", so the "11:2" asked for below has a known
    // position and differs in version alone.
    handler.beginSyncWithAnchorValidityCountForKeyBeginInfo("", "", 0, kHomeSyncKey, std::make_shared<ASSyncBeginInfo>());
    auto info = std::make_shared<ASSyncChangeInfo>();
    handler.getChangeAfterAnchorChangeInfo("11:2", info);
    EXPECT_FALSE(info->object());
    EXPECT_EQ(info->postAnchor(), "11:2");

    // Dictionaries that make nothing use no anchor: the fetch names an empty set.
    setData(true, {Value(5), Value(Value::Dictionary{})});
    // Neither the number nor the empty dictionary becomes an entity, so the closing anchor takes
    // position 1. The chunk is still sent, as it tells the assistant that the set is now empty.
    auto none = sync("", "");
    ASSERT_EQ(none->chunks.size(), 1u);
    EXPECT_TRUE(none->chunks[0].ids.empty());
    EXPECT_EQ(none->chunks[0].validity, "12:1");
}

TEST_F(HomeSync, NoAccessoriesResetsOnlyADifferentValidity) {
    // Without accessories the entity in the data is not sent, and the validity is the plain
    // snapshot, not a version with a position.
    setData(false, {entity("a")});
    EXPECT_TRUE(sync("", "snap-12")->chunks.empty());
    auto reset = sync("", "old");
    ASSERT_EQ(reset->chunks.size(), 1u);
    EXPECT_EQ(reset->chunks[0].validity, "snap-12");
    EXPECT_TRUE(reset->chunks[0].ids.empty());
}

TEST_F(HomeSync, FailedOrHeldDataLeavesTheAssistantsCopy) {
    // The data is complete apart from the error, so this shows that entities arriving with an
    // error are ignored and that "v" is not reset.
    setData(true, {entity("a")}, {{"Error", Value("no home")}});
    EXPECT_TRUE(sync("", "v")->chunks.empty());

    setData(true, {entity("a")}, {{"HoldReplies", Value(true)}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sync("", "v", kHomeSyncKey, 300ms)->chunks.empty());
    // The lower bound shows that the run waited for the held reply and did not fail early for
    // another reason.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

}  // namespace
}  // namespace assistant
