// A transaction log file as found on disk: read back in batches and
// confirmed until nothing is left.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "telephony/calllog/transaction_log.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto log = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("callhistory-log-fuzz");
        auto log = telephony::TransactionLog::initWithDescription("TransactionLog-NBX");
        // Waits until the log reports itself ready, so that the first input does not meet one that
        // is still being set up.
        log->executeSync([] {});
        while (!log->isReady()) log->executeSync([] {});
        return log;
    }();
    // Clearing comes before the write, so that leftovers of the previous input go and the new
    // bytes stay.
    log->clear();
    std::ofstream(log->path(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    // The cap ends the loop even if confirming never empties the log: 64 rounds of 3 ask for at
    // most 192 transactions. The count confirmed is the batch's real size, which may be below 3 at
    // the end.
    for (int round = 0; round < 64; ++round) {
        auto batch = log->getNTransactions(3);
        if (batch.empty()) break;
        log->readTransactionsProcessed(static_cast<uint32_t>(batch.size()));
    }
    return 0;
}
