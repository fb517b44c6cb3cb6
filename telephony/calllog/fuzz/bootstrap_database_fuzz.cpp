// A bootstrap database from the phone: any bytes as the file the relay
// hands over, taken in by a store in a temporary root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/callhistory/call_history_db.h"
#include "platform/log/log.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string file;
    static const auto db = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("callhistory-bootstrap-fuzz");
        file = std::string(folder) + "/incoming.db";
        auto db = platform::callhistory::CallHistoryDBClientHandle::createForClient();
        if (!db) abort();
        return db;
    }();
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    db->moveCallRecordsFromDatabaseAtURL(file);
    return 0;
}
