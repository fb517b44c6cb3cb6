#pragma once
// What the framework asks of an interaction manager when transactions are
// applied: inserted calls are donated, deleted calls' donations removed.

#include <string>
#include <vector>

#include "platform/callhistory/recent_call.h"
#include "platform/callhistory/transaction.h"

namespace platform::callhistory {

class InteractionProtocol {
  public:
    virtual ~InteractionProtocol() = default;
    virtual void donateCallHistoryInteractionWithCall(const CHRecentCall &call) = 0;
    virtual void deleteInteractionWithCall(const std::string &identifier) = 0;
    virtual void deleteInteractionWithCalls(const std::vector<std::string> &identifiers) {
        for (const auto &identifier : identifiers) deleteInteractionWithCall(identifier);
    }
};

// Inserts donate their call; deletes delete the interactions of their
// call's identifier (in one call); other kinds do nothing. A null manager
// does nothing.
void HandleInteractionsForDeserializedTransactions(const std::vector<DeserializedTransaction> &transactions,
                                                   InteractionProtocol *manager);

}  // namespace platform::callhistory
