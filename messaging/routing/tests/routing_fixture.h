/*
 * Gives each case empty storage and helpers that fill it, run an operation and wait for the
 * answer. SetUp clears the files, then installs a new serial queue in the shared controller and
 * opens the database. Tests write settings, bag values, messages and attachments, and then use
 * call for controller operations or load for a message object to hand to the agent. The controller
 * and the agent outlive a case, so whatever they hold in memory carries over unless SetUp replaces
 * it.
 */
#pragma once
// A messages database, carrier settings, server bag and watermarks of their
// own for each case, under the program's root; handlers run on a queue of
// the test's.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "messaging/routing/imd_msa_routing_agent.h"
#include "messaging/routing/routing_preferences.h"
#include "messaging/routing/textrouting_agent_controller.h"
#include "platform/chatcore/chat_core.h"
#include "platform/chatdb/chat_database.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/server_bag.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace messaging::testing {

namespace cd = platform::chatdb;
using platform::Value;

// Nanoseconds since the reference of Value::Date, the unit of message dates here; fractions count,
// so 900 - 12.2 gives a message 887.8 s old.
inline int64_t secondsAgo(double seconds) {
    return static_cast<int64_t>((Value::Date::now().secondsSinceReference - seconds) * 1e9);
}

class RoutingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the first resolve, because the paths removed below must lie under the
        // test's root.
        corvel::testing::processTempRoot();
        namespace fs = std::filesystem;
        std::error_code ec;
        // Removes the whole folder, not just the database file, and must precede open. The error
        // code keeps a missing folder from throwing.
        fs::remove_all(fs::path(platform::paths::resolve(cd::kChatDatabasePath)).parent_path(), ec);
        for (const char *domain : {platform::chatcore::kIMCarrierSettingsDomain, kChatrelDaemonDomain,
                                   kExpireWatermark.domain, kWatchdogWatermark.domain, kDowngradeWatermark.domain})
            fs::remove(platform::prefs::pathForDomain(domain), ec);
        fs::remove(platform::relay::RLYServerBag::pathForBagType(1), ec);
        // Deleting the watermark files is not enough: the set of checked keys lives in memory and
        // would let a later case skip its first check.
        IMDResetWatermarkChecksForTesting();
        queue_ = platform::dispatch::Queue::createSerial("test main");
        textroutingagentController::sharedInstance().setMainQueue(queue_);
        db_ = cd::ChatDatabase::open();
        ASSERT_TRUE(db_);
        fs::create_directories(platform::paths::resolve(platform::chatcore::kIMAttachmentsFolder));
    }
    // The queue is serial, so this empty block returns only after the blocks queued before it have
    // run.
    void TearDown() override { queue_->sync([] {}); }

    static void setting(const char *domain, const char *key, Value value) {
        ASSERT_TRUE(platform::prefs::setValue(domain, key, std::move(value)));
        // Cached readers notice a change by the file's stamp, so the value has to reach the file
        // before the operation runs.
        ASSERT_TRUE(platform::prefs::synchronize(domain));
    }
    static void bag(Value::Dictionary values) {
        const std::string path = platform::relay::RLYServerBag::pathForBagType(1);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(values)), platform::plist::Format::Xml));
    }

    // A one-to-one chat (or one with the handles) and a sent Chatrel message in it.
    cd::MessageRecord addMessage(const std::string &guid, Value::Dictionary chatProperties = {},
                                 std::vector<std::string> handles = {"+15551230000"},
                                 std::function<void(cd::MessageRecord &)> shape = {}) {
        cd::ChatRecord chat;
        // Each message gets a chat of its own, and tests rely on this form of the name, such as
        // "chat-m" for "m".
        chat.guid = "chat-" + guid;
        chat.handles = std::move(handles);
        if (!chatProperties.empty()) chat.propertyData = *platform::plist::serialize(Value(chatProperties), platform::plist::Format::Binary);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_GT(db_->addChat(chat), 0);
        cd::MessageRecord m;
        m.guid = guid;
        m.service = "Chatrel";
        m.flags = cd::kMessageFlagFromMe;
        m.isSent = true;
        m.date = secondsAgo(10);
        // Runs after the defaults and before the insert, so a test can override any of them; the
        // row number is filled in afterwards.
        if (shape) shape(m);
        m.rowID = db_->addMessage(m, chat.guid);
        EXPECT_GT(m.rowID, 0);
        return m;
    }
    void addAttachment(const std::string &message, const std::string &guid, const std::string &uti,
                       const std::string &path = {}, bool sticker = false) {
        cd::AttachmentRecord a;
        a.guid = guid;
        a.utiType = uti;
        a.path = path;
        a.isSticker = sticker;
        EXPECT_GT(db_->addAttachment(a, message), 0);
    }
    std::shared_ptr<IMDMSAMessage> load(const std::string &guid) {
        auto record = db_->messageWithGUID(guid);
        if (!record) return nullptr;
        auto chats = db_->chatsForMessage(record->rowID);
        // A message without a chat loads as null, like a missing one; with several chats the first
        // is used.
        if (chats.empty()) return nullptr;
        return IMDMSAMessage::initWithMessageInChat(&*record, &chats.front(), *db_);
    }

    // Runs one controller operation and waits for its handler.
    std::pair<std::optional<Value>, double> call(
        const std::function<void(textroutingagentController &, IMDMessageServicesHandler)> &operation) {
        std::promise<std::pair<std::optional<Value>, double>> done;
        // The handler must run exactly once, as a second set_value would throw. It may run before
        // get_future is called, because the promise keeps the value.
        operation(textroutingagentController::sharedInstance(),
                  [&done](const std::optional<Value> &result, double interval) { done.set_value({result, interval}); });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // Still waits for the handler after a recorded timeout, which keeps the local promise
        // alive until it has been set.
        return future.get();
    }

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<cd::ChatDatabase> db_;
    IMDMSASMSRoutingAgent &agent_ = IMDMSASMSRoutingAgent::smsRoutingAgent();
};

}  // namespace messaging::testing
