// corvel-chatdbctl: the messages database under CORVEL_ROOT by hand.
//
//   corvel-chatdbctl seed <plist file>   adds the rows the file holds (platform/chatdb/chat_seed.h)
//   corvel-chatdbctl count               prints the number of messages and the sequence number
//   corvel-chatdbctl make-temporary      makes the temporary unprotected database
//   corvel-chatdbctl has-temporary       exits 0 when it exists, 1 when not
//   corvel-chatdbctl setting <key> <value>  sets a carrier setting (platform/chatcore/chat_core.h):
//                                        true/false, an integer or a real

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/chatdb/chat_database.h"
#include "platform/chatcore/chat_core.h"
#include "platform/chatdb/chat_seed.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace cd = platform::chatdb;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-chatdbctl seed <plist file> | count | make-temporary | has-temporary |"
                 " setting <key> <value>\n");
    return 2;
}

std::shared_ptr<cd::ChatDatabase> openStore(const std::string &devicePath = cd::kChatDatabasePath) {
    platform::Error error;
    auto db = cd::ChatDatabase::open(&error, true, devicePath);
    if (!db) std::fprintf(stderr, "corvel-chatdbctl: %s\n", error.localizedDescription().c_str());
    return db;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    if (verb == "seed" && argc == 3) {
        platform::Error readError;
        auto seed = platform::plist::readFile(argv[2], &readError);
        if (!seed) {
            std::fprintf(stderr, "corvel-chatdbctl: %s\n", readError.localizedDescription().c_str());
            return 1;
        }
        auto db = openStore();
        if (!db) return 1;
        std::string why;
        if (!cd::seedFromValue(*db, *seed, &why)) {
            std::fprintf(stderr, "corvel-chatdbctl: %s\n", why.c_str());
            return 1;
        }
        std::printf("%lld messages\n", static_cast<long long>(db->messageCount()));
        return 0;
    }
    if (verb == "count" && argc == 2) {
        auto db = openStore();
        if (!db) return 1;
        std::printf("%lld messages, sequence %lld\n", static_cast<long long>(db->messageCount()),
                    static_cast<long long>(db->sequenceNumber()));
        return 0;
    }
    if (verb == "make-temporary" && argc == 2) return openStore(cd::kTemporaryUnprotectedDatabasePath) ? 0 : 1;
    if (verb == "has-temporary" && argc == 2) return cd::IMDTemporaryUnprotectedDatabaseExists() ? 0 : 1;
    if (verb == "setting" && argc == 4) {
        const std::string text = argv[3];
        platform::Value value;
        // A whole number past 64 bits is refused, not taken as the real nearest it.
        const bool looksWhole = text.find_first_of(".eE") == std::string::npos;
        if (text == "true" || text == "false") {
            value = platform::Value(text == "true");
        } else if (const auto whole = platform::parseInteger(text)) {
            value = platform::Value(*whole);
        } else if (const auto real = platform::parseReal(text); real && !looksWhole) {
            value = platform::Value(*real);
        } else {
            std::fprintf(stderr, "corvel-chatdbctl: %s is no boolean or number\n", argv[3]);
            return 2;
        }
        namespace cc = platform::chatcore;
        platform::Error error;
        if (!platform::prefs::setValue(cc::kIMCarrierSettingsDomain, argv[2], value, &error) ||
            !platform::prefs::synchronize(cc::kIMCarrierSettingsDomain, &error)) {
            std::fprintf(stderr, "corvel-chatdbctl: %s\n", error.localizedDescription().c_str());
            return 1;
        }
        return 0;
    }
    return usage();
}
