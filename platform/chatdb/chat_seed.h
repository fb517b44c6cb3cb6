#pragma once
// Rows for the messages database from a property list, as corvel-chatdbctl
// and tests write them:
//
//   {"chats": [{"guid", "handles": [ids], "properties": {…}}],
//    "messages": [{"guid", "chat", "text", "subject", "service", "senderLogin",
//                  "balloonBundleID", "handle", "itemType", "date", "dateDelivered",
//                  "datePlayed", "flags", "error", "expireState", "chatrelOnly",
//                  "isSent", "isDelivered"}],
//    "attachments": [{"guid", "message", "path", "utiType", "mimeType",
//                     "isOutgoing", "isSticker", "hideAttachment"}]}
//
// Dates are counts of 10^-9 s since the reference date. Values of the wrong
// type are refused, with the entry named.

#include <string>

#include "platform/chatdb/chat_database.h"
#include "platform/value/value.h"

namespace platform::chatdb {

bool seedFromValue(ChatDatabase &db, const Value &seed, std::string *why);

}  // namespace platform::chatdb
