/*
 * Hands decoded transactions to an interaction manager, donating inserts as they are met and
 * holding the deletes back until the loop ends.
 */
#include "platform/callhistory/interactions.h"

namespace platform::callhistory {

void HandleInteractionsForDeserializedTransactions(const std::vector<DeserializedTransaction> &transactions,
                                                   InteractionProtocol *manager) {
    if (!manager) return;
    std::vector<std::string> deleted;
    for (const auto &transaction : transactions) {
        if (!transaction.call) continue;
        if (transaction.type == kTransactionTypeInsert)
            manager->donateCallHistoryInteractionWithCall(*transaction.call);
        else if (transaction.type == kTransactionTypeDelete)
            deleted.push_back(transaction.call->uniqueId());
    }
    // Coming last, the deletes win over a donation of the same identifier in the batch, whichever
    // stood first.
    if (!deleted.empty()) manager->deleteInteractionWithCalls(deleted);
}

}  // namespace platform::callhistory
