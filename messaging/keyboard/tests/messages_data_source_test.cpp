/*
 * Runs the data source against a real message store that is rebuilt empty for each case. The cases
 * add rows through add(), fetch batches and check both the messages and the position, because the
 * position has to move on even when a fetch answers nothing.
 */
#include "messaging/keyboard/messages_data_source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/chatdb/chat_database.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace messaging {
namespace {

namespace cd = platform::chatdb;
namespace fs = std::filesystem;

class MessagesDataSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        std::error_code ec;
        fs::remove_all(fs::path(platform::paths::resolve(cd::kChatDatabasePath)).parent_path(), ec);
        db_ = cd::ChatDatabase::open();
        ASSERT_TRUE(db_);
    }
    // Inserts count rows in one transaction. The shape callback runs after the defaults are filled
    // in, so it can spoil any single field. i restarts at 0 on each call while next_ carries on,
    // which keeps guids distinct across calls within a case.
    void add(int count, const std::function<void(int, cd::MessageRecord &)> &shape = {}) {
        ASSERT_TRUE(db_->beginTransaction());
        for (int i = 0; i < count; ++i) {
            cd::MessageRecord m;
            m.guid = "m" + std::to_string(next_++);
            m.text = "text " + m.guid;
            m.handle = "+1555000" + std::to_string(i % 7);
            // next_ was already raised for the guid, so the first message, m0, gets 1000000000 *
            // (1 + 1) nanoseconds, the 2.0 seconds expected below.
            m.date = 1'000'000'000LL * (next_ + 1);
            m.flags = i % 2 ? cd::kMessageFlagFromMe : 0;
            if (shape) shape(i, m);
            ASSERT_GT(db_->addMessage(m, ""), 0);
        }
        ASSERT_TRUE(db_->commitTransaction());
    }
    // Counts an absent batch as 0, so a missing batch fails an assertion instead of being
    // dereferenced.
    static size_t size(const std::optional<platform::keyboard::TILinguisticDataSource::Batch> &batch) {
        return batch ? batch->size() : 0;
    }

    std::shared_ptr<cd::ChatDatabase> db_;
    int next_ = 0;
    MessagesTextInputModelDataSource source_;
};

TEST_F(MessagesDataSourceTest, HandsOutRowsInBatchesOfAThousandOnce) {
    add(2500);
    EXPECT_EQ(source_.lastDatabaseRowID(), 2500u);
    std::vector<uint32_t> firstRows;
    for (size_t expected : {1000u, 1000u, 500u}) {
        auto batch = source_.nextOutgoingMessageBatch();
        ASSERT_EQ(size(batch), expected);
        firstRows.push_back((*batch)[0]->rowID());
    }
    // Row ids start at 1 while the position starts at 0, so each batch begins one past the
    // position: 0, 1000 and 2000 give 1, 1001 and 2001.
    EXPECT_EQ(firstRows, (std::vector<uint32_t>{1, 1001, 2001}));
    EXPECT_FALSE(source_.nextOutgoingMessageBatch());
    EXPECT_EQ(source_.nextRowID(), 2500u);

    source_.reset();
    auto again = source_.nextOutgoingMessageBatch();
    ASSERT_EQ(size(again), 1000u);
    const auto &first = *(*again)[0];
    EXPECT_EQ(first.body(), "text m0");
    EXPECT_EQ(first.recipient(), "+15550000");
    EXPECT_FALSE(first.fromMe());
    EXPECT_TRUE((*again)[1]->fromMe());
    ASSERT_TRUE(first.dateSent());
    EXPECT_DOUBLE_EQ(first.dateSent()->secondsSinceReference, 2.0);
    auto *message = dynamic_cast<const MessagesDataSourceMessage *>(&first);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->description().find("text m0"), std::string::npos);
}

TEST_F(MessagesDataSourceTest, RowsWithoutTextRecipientOrDateAnswerNothingButAdvance) {
    add(4, [](int i, cd::MessageRecord &m) {
        if (i == 0) m.text.clear();
        if (i == 1) m.handle.clear();
        if (i == 2) m.date = 0;
        if (i == 3) m.date = -5;
    });
    // Each of the four rows fails a different check, yet the position still reaches 4; otherwise a
    // caller looping up to the count would never finish.
    EXPECT_FALSE(source_.nextOutgoingMessageBatch());
    EXPECT_EQ(source_.nextRowID(), 4u);

    // A row of another item type is no message.
    add(1, [](int, cd::MessageRecord &m) { m.itemType = 2; });
    EXPECT_FALSE(source_.nextOutgoingMessageBatch());
    add(1);
    // The position was 5 after the row of the other type, so this fetch covers row 6 alone.
    EXPECT_EQ(size(source_.nextOutgoingMessageBatch()), 1u);
}

TEST_F(MessagesDataSourceTest, APositionBeyondTheCountWaitsForIt) {
    add(3);
    // With 3 rows stored, position 5 lies past the end: the fetch returns early and leaves it
    // alone. Once the count is 6, the window is min(6 - 5, 1000) = 1 row, and rows 4 and 5 are not
    // offered.
    source_.setNextRowID(5);
    EXPECT_FALSE(source_.nextOutgoingMessageBatch());
    EXPECT_EQ(source_.nextRowID(), 5u);
    add(3);
    auto batch = source_.nextOutgoingMessageBatch();
    ASSERT_EQ(size(batch), 1u);
    EXPECT_EQ((*batch)[0]->rowID(), 6u);
}

TEST_F(MessagesDataSourceTest, NoStoreAnswersNothing) {
    // The fixture lets go of its handle before the folder is deleted. The count then reads as 0,
    // so the fetch stops at its position check before trying to read records.
    db_.reset();
    std::error_code ec;
    fs::remove_all(fs::path(platform::paths::resolve(cd::kChatDatabasePath)).parent_path(), ec);
    EXPECT_FALSE(source_.nextOutgoingMessageBatch());
    EXPECT_EQ(source_.nextRowID(), 0u);
    EXPECT_EQ(source_.lastDatabaseRowID(), 0u);
}

}  // namespace
}  // namespace messaging
