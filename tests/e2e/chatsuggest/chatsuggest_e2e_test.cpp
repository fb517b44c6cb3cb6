// The keyboard's side of ChatSuggestPlugin: the bundle installed where the
// keyboard looks, loaded by this program as a data-source host, reading the
// messages that corvel-chatdbctl seeded, in batches.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/keyboard/linguistic_data_source.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace kb = platform::keyboard;
using platform::Value;

namespace {

// Seeds 1200 messages through the command-line tool, then reads them back through the plugin that
// the host loads from the temporary root. The order matters: the bundle and the messages must be
// in place before the host loads its sources. The batch calls share one read position in the
// source, so each expectation depends on the calls before it.
TEST(ChatSuggestE2E, KeyboardHostReadsSeededMessagesInBatches) {
    auto &root = corvel::testing::processTempRoot();
    const std::string folder = root.resolve(kb::kTILinguisticDataSourcesFolder);
    fs::create_directories(folder);
    // Installed once: a repeated case must not write over the loaded code.
    if (!fs::exists(folder + "/ChatSuggestPlugin.bundle"))
        fs::copy(CHATSUGGEST_BUNDLE, folder + "/ChatSuggestPlugin.bundle", fs::copy_options::recursive);
    // The root is shared by the whole process, so a repeated case would otherwise find the earlier
    // run's messages, and the row numbers expected below count from 1.
    fs::remove_all(root.resolve("/var/mobile/Library/SMS"));

    // Message i lands in row i + 1, so the empty text at i == 3 is row 4. The last date, 1200 *
    // 1'000'000'000, needs 64 bits.
    Value::Array messages;
    for (int i = 0; i < 1200; ++i)
        messages.push_back(Value(Value::Dictionary{{"guid", "g" + std::to_string(i)},
                                                   {"text", i == 3 ? "" : "hello " + std::to_string(i)},
                                                   {"handle", "+15550100"},
                                                   {"date", int64_t{1'000'000'000} * (i + 1)},
                                                   {"flags", 4}}));
    const std::string seed = root.path() + "/seed.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(seed, Value(Value::Dictionary{{"messages", messages}}),
                                                     platform::plist::Format::Binary));
    auto tool = corvel::testing::ChildProcess::start(CHATDBCTL_PATH, {"seed", seed});
    auto status = tool.wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    kb::TILinguisticDataSourceHost host;
    const auto &sources = host.loadDataSources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].bundleIdentifier, "com.ovrin.ChatSuggestPlugin");
    kb::TILinguisticDataSource &source = *sources[0].dataSource;
    EXPECT_EQ(source.lastDatabaseRowID(), 1200u);

    auto first = source.nextOutgoingMessageBatch();
    ASSERT_TRUE(first);
    // A batch spans 1000 rows, not 1000 messages: rows 1 to 1000 less the empty one give 999.
    EXPECT_EQ(first->size(), 999u);  // row 4 has no text
    EXPECT_EQ(first->front()->body(), "hello 0");
    EXPECT_TRUE(first->front()->fromMe());
    auto second = source.nextOutgoingMessageBatch();
    ASSERT_TRUE(second);
    // The remaining rows, 1001 to 1200, all have text.
    EXPECT_EQ(second->size(), 200u);
    EXPECT_EQ(second->back()->rowID(), 1200u);
    EXPECT_FALSE(source.nextOutgoingMessageBatch());
    // At the end the position rests on the last row read, not one past it.
    EXPECT_EQ(source.nextRowID(), 1200u);
}

}  // namespace
