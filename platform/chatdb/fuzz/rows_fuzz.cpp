// Rows of the messages database from any property list: seeded into a
// store under the fuzzer's root, then read back through every listing and
// every chat's property data.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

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
    if (!seed) {
        cd::ChatPropertiesFromData(platform::Bytes(data, data + size));
        return 0;
    }
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(platform::paths::resolve(cd::kChatDatabasePath)).parent_path(), ec);
    auto db = cd::ChatDatabase::open();
    if (!db) return 0;
    std::string why;
    cd::seedFromValue(*db, *seed, &why);
    for (const auto &m : db->messagesBetweenRowIDs(0, 100)) {
        for (const auto &chat : db->chatsForMessage(m.rowID)) cd::ChatPropertiesFromData(chat.propertyData);
        db->attachmentsForMessage(m.rowID);
    }
    db->expiringOrExpiredMessagesAbove(0);
    db->unsentUnfailedMessagesAbove(0);
    db->undeliveredOneToOneChatrelMessagesAbove(0);
    db->sequenceNumber();
    return 0;
}
