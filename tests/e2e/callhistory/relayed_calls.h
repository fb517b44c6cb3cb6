#pragma once
// What the call history's relay messages carry, as the phone reads them.

#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"
#include "telephony/calllog/call_history_pb.h"
#include "telephony/calllog/rly_sync.h"
#include "tests/support/phone_simulator.h"

// The unique ids of the calls in the message's transactions, in order.
inline std::vector<std::string> idsIn(const corvel::testing::SimMessage &message) {
    std::vector<std::string> out;
    const platform::Value *data = message.dict.get(telephony::kProtobufTransactionsKey);
    if (!data || !data->asData()) return out;
    auto pb = platform::protobuf::Message::createWithData<telephony::TransactionsPb>(*data->asData());
    if (pb)
        for (const auto &c : pb->calls()) out.push_back(c->uniqueId());
    return out;
}
