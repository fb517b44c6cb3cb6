// The mail service's records as dictionaries, and its store file at start.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/mailkit/mail_daemon.h"
#include "platform/mailkit/mail_wire.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

namespace mk = platform::mailkit;
using platform::Value;

Value message() {
    mk::TMKMessage m;
    m.messageId = "m1";
    m.from = "ann@example.com";
    m.subject = "The plan";
    m.to = {"me@example.com"};
    m.cc = {"bo@example.com"};
    m.dateReceived = 1.5;
    m.status = mk::kTMKMessageStateUnread | mk::kTMKMessageDeletionStateTrashed;
    return mk::messageToValue(m);
}

TEST(MailRecordsTest, RecordsReadBackAsWrittenAndEntriesOfAnotherTypeRefuseTheWholeRecord) {
    auto m = mk::messageFromValue(message());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cc, std::vector<std::string>{"bo@example.com"});
    EXPECT_EQ(m->status, 513u);
    EXPECT_EQ(mk::messageToValue(*m), message());

    const struct {
        const char *key;
        Value value;
    } bad[] = {
        {"messageId", Value("")},          {"messageId", Value(int64_t(1))}, {"to", Value("me@example.com")},
        {"cc", Value(Value::Array{Value(int64_t(2))})}, {"status", Value(int64_t(-1))}, {"dateSent", Value("today")},
    };
    for (const auto &b : bad) {
        Value v = message();
        v.set(b.key, b.value);
        EXPECT_FALSE(mk::messageFromValue(v)) << b.key << " " << b.value.description();
    }
    EXPECT_FALSE(mk::messagesFromValue(Value(Value::Array{message(), Value("no record")})));

    mk::TMKMessageContent content;
    content.messageId = "m1";
    content.textData = mk::archiveMessageText("Body");
    Value c = mk::contentToValue(content);
    ASSERT_TRUE(mk::contentFromValue(c));
    EXPECT_EQ(*mk::unarchiveMessageText(mk::contentFromValue(c)->textData), "Body");
    c.set("textData", Value("not data"));
    EXPECT_FALSE(mk::contentFromValue(c));
    EXPECT_FALSE(mk::accountFromValue(Value::dictionary()));  // no identifier
}

TEST(MailRecordsTest, AStoreThatDoesNotReadIsKeptAsideAndANewOneBegun) {
    corvel::testing::TempRoot root;
    const std::string path = platform::paths::resolve(mk::kMailStoreFile);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "not a property list";
    mk::MailServer server;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(corvel::testing::readFile(path + ".unreadable"), "not a property list");
}

}  // namespace
