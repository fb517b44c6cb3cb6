/*
 * Checks how reminder lists are synced, by calling the handler directly and by running it through
 * a sync connection whose chunks are recorded. The handler condenses the lists into a fingerprint
 * that serves as both the final anchor and the validity. A run that starts from the current
 * fingerprint sends nothing, while one that starts from an outdated fingerprint resends the full
 * set.
 */
#include "assistant/services/host/sync_connection.h"
#include "assistant/services/reminders/reminders_sync_handler.h"
#include "assistant/services/reminders/tests/reminders_fixture.h"

namespace assistant::testing {
namespace {

using platform::runtime::Id;

// The chunks a sync run sends, as the assistant daemon would receive them.
struct Recorder : ASSyncConnectionDelegate {
    // An absent pre anchor is kept distinct from an empty one, which is what marks a chunk that
    // doesn't continue from an earlier state.
    struct Chunk {
        std::optional<std::string> pre, post;
        std::vector<std::string> names;
        std::string validity;
    };
    std::vector<Chunk> chunks;
    void sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        const std::optional<std::string> &pre, const std::optional<std::string> &post, Value::Array updates,
        Value::Array, const std::string &validity, const Id &, std::function<void(bool)> reply) override {
        // Deletes and the request identifier are not recorded, so the tests can't make claims
        // about them.
        Chunk c{pre, post, {}, validity};
        for (const Value &u : updates) c.names.push_back(pa::VAStringProperty(u, "name"));
        chunks.push_back(std::move(c));
        reply(false);
    }
};

class ListSync : public RemindersFixture {
  protected:
    // One run from the assistant's anchor and validity; the anchor it keeps.
    std::shared_ptr<Recorder> sync(const std::string &anchor, const std::string &key = kReminderListSyncKey) {
        // The caller reads the recorder as soon as this returns, so the chunks have to arrive
        // during the run call itself.
        auto recorder = std::make_shared<Recorder>();
        ASSyncConnection connection(recorder);
        platform::assistant::VFSyncInfo info;
        info.anchor = anchor;
        info.key = key;
        connection.runSyncWithHandlerInfoForRequestUUID(std::make_shared<RemindersAssistantSyncHandler>(), info,
                                                        Id());
        return recorder;
    }
    // The store starts with a list of its own, which would otherwise count in the fingerprint and
    // in the names sent.
    void removeAllLists() {
        for (const ek::EKCalendar &c : store->writableReminderCalendars())
            ASSERT_TRUE(store->removeCalendarCommit(c.calendarIdentifier, true));
    }
};

TEST_F(ListSync, FingerprintAndAnchors) {
    removeAllLists();
    // Fixed identifiers give a known order, and the list without a title checks that an empty name
    // still counts.
    addList("Home", "1");
    addList("Work", "2");
    addList("", "3");
    RemindersAssistantSyncHandler handler;
    const std::vector<ek::EKCalendar> lists = handler._sortedArrayOfReminderLists();
    ASSERT_EQ(lists.size(), 3u);
    const std::string fingerprint = RemindersAssistantSyncHandler::calculateFinalAnchor(lists);
    // FNV-1a of "3:HomeWork-": the same in every launch.
    uint64_t h = 14695981039346656037ull;
    // The hashed text is the count, a colon and the titles run together, with a dash at the end
    // where the third title is empty. The bytes are taken as unsigned so that none is
    // sign-extended, and the product wraps at 64 bits.
    for (unsigned char c : std::string("3:HomeWork-")) h = (h ^ c) * 1099511628211ull;
    EXPECT_EQ(fingerprint, std::to_string(h));

    auto begin = std::make_shared<ASSyncBeginInfo>();
    handler.beginSyncWithAnchorValidityForKeyBeginInfo("", "", kReminderListSyncKey, begin);
    // Three lists give four post anchors. The fingerprint has to be the last, because the anchor
    // kept at the end is what the next run is compared with.
    EXPECT_EQ(handler.postAnchors(), (std::vector<std::string>{"0", "1", "2", fingerprint}));
    EXPECT_EQ(begin->resetValidity(), fingerprint);
    EXPECT_EQ(pa::VAIdentifierOf(handler.domainObjects()[0]), "x-ovrin-reminder-list://1");

    auto recorder = sync("");
    ASSERT_EQ(recorder->chunks.size(), 1u);
    EXPECT_EQ(recorder->chunks[0].names, (std::vector<std::string>{"Home", "Work", ""}));
    EXPECT_EQ(recorder->chunks[0].post, fingerprint);  // the assistant ends up with the fingerprint
    EXPECT_EQ(recorder->chunks[0].validity, fingerprint);

    EXPECT_TRUE(sync(fingerprint)->chunks.empty());
    // An empty anchor would normally send everything, so the empty result here comes from the key
    // alone: the handler answers only for its own.
    EXPECT_TRUE(sync("", "com.ovrin.other")->chunks.empty());

    // A rename resets and resends all.
    ek::EKCalendar work = *store->calendarWithIdentifier("2");
    work.title = "Office";
    ASSERT_TRUE(store->saveCalendarCommit(work, true));
    auto renamed = sync(fingerprint);
    ASSERT_EQ(renamed->chunks.size(), 1u);
    // The run was given the old fingerprint, yet the chunk names no pre anchor: it starts over
    // instead of building on it.
    EXPECT_FALSE(renamed->chunks[0].pre);
    EXPECT_EQ(renamed->chunks[0].names, (std::vector<std::string>{"Home", "Office", ""}));
}

TEST_F(ListSync, ListsThatVanishResetToTheEmptySet) {
    removeAllLists();
    // With no lists and no earlier anchor there is nothing to send or to reset.
    EXPECT_TRUE(sync("")->chunks.empty());
    // Any anchor other than the empty set's fingerprint will do here. The chunk has no names, but
    // it must still be sent to carry the new validity and anchor; passing that anchor back then
    // ends the exchange.
    auto gone = sync("12345");
    ASSERT_EQ(gone->chunks.size(), 1u);
    const std::string empty = RemindersAssistantSyncHandler::calculateFinalAnchor({});
    EXPECT_EQ(gone->chunks[0].validity, empty);
    EXPECT_EQ(gone->chunks[0].post, empty);
    EXPECT_TRUE(gone->chunks[0].names.empty());
    EXPECT_TRUE(sync(empty)->chunks.empty());
}

}  // namespace
}  // namespace assistant::testing
