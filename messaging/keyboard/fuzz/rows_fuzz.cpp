// Data-source rows of any shape: a store seeded from the input (a property
// list, platform/chatdb/chat_seed.h), read through the keyboard's batches
// until the position reaches the count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "messaging/keyboard/messages_data_source.h"
#include "platform/chatdb/chat_database.h"
#include "platform/chatdb/chat_seed.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace cd = platform::chatdb;
    static const bool root = (corvel::testing::processTempRoot(), true);
    (void)root;
    auto seed = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!seed) return 0;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(platform::paths::resolve(cd::kChatDatabasePath)).parent_path(), ec);
    auto db = cd::ChatDatabase::open();
    if (!db) return 0;
    std::string why;
    cd::seedFromValue(*db, *seed, &why);
    messaging::MessagesTextInputModelDataSource source;
    const uint32_t total = source.lastDatabaseRowID();
    for (int calls = 0; source.nextRowID() < total; ++calls) {
        if (calls > 10) std::abort();  // the position must reach the count
        if (auto batch = source.nextOutgoingMessageBatch())
            for (const auto &m : *batch)
                if (m->body().empty() || m->recipient().empty() || !m->dateSent()) std::abort();
    }
    return 0;
}
