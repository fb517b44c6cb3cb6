// A relay message's batch from the phone: decoded through readFrom, and a
// batch that decodes converted and merged into a store in a temporary root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "platform/callhistory/call_history_db.h"
#include "platform/log/log.h"
#include "telephony/calllog/call_history_pb.h"
#include "telephony/calllog/merge_transactions.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto merge = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("callhistory-merge-fuzz");
        auto db = platform::callhistory::CallHistoryDBClientHandle::createForClient();
        if (!db) abort();
        return telephony::MergeTransactions::initWithDatabaseAndInteractionManager(db, nullptr);
    }();
    telephony::TransactionsPb batch;
    if (!batch.readFromData({data, size})) return 0;
    (void)batch.dictionaryRepresentation();
    (void)batch.copy()->isEqual(batch);
    merge->mergeWithRemoteTransactions({}, telephony::CHTransactionsFromMessage(batch));
    return 0;
}
