#pragma once
// The mail service corvel-maild as its clients and its control reach it:
// its service name, the entitlements it asks for and its records as
// dictionaries. Every request carries "op" and is answered {ok, error?, …}.
//
// Clients (kMailClientEntitlement):
//   subscribe                    then events {event, …}: "added" / "updated" {message},
//                                "deleted" {id}, "content" {content}, "contentFailed" {id},
//                                "account" {account}
//   message {id}               → message?, content?, failed?
//   accounts                   → accounts
//   updateStatus {messages}      the status of each stored message (by identifier)
//   delete {messages}            each stored message's status (with its deletion
//                                state) and its removal from the mailbox
// The control (kMailControlEntitlement), as `corvel-maild add|content|fail|update|delete|show`:
//   add {message, account?}, content {id, text, partial?}, fail {id},
//   update {id, status}, delete {id}, show {id} → message, deleted

#include <optional>
#include <vector>

#include "platform/mailkit/mail_service.h"
#include "platform/value/value.h"

namespace platform::mailkit {

inline constexpr const char *kMailServiceName = "com.ovrin.corvel-maild";
inline constexpr const char *kMailClientEntitlement = "com.ovrin.corvel-maild.client";
inline constexpr const char *kMailControlEntitlement = "com.ovrin.corvel-maild.control";

Value messageToValue(const TMKMessage &message);
// None unless a dictionary with a non-empty "messageId" whose present
// entries have their types.
std::optional<TMKMessage> messageFromValue(const Value &value);
Value accountToValue(const TMKAccount &account);
std::optional<TMKAccount> accountFromValue(const Value &value);
Value contentToValue(const TMKMessageContent &content);
std::optional<TMKMessageContent> contentFromValue(const Value &value);
// A list of messages; none when any entry is no message.
std::optional<std::vector<TMKMessage>> messagesFromValue(const Value &value);

}  // namespace platform::mailkit
