/*
 * Serves preference reads, updates and syncs by decoding a message and calling the VQB functions
 * of vocabra. The peer handler hands each event to lexiconworker_handle_message, which picks the
 * command and returns a reply only for reads. This code holds no preference state of its own; the
 * values live in the preferences domain behind those functions.
 */
#include "system/services/lexiconworker/lexiconworker.h"

#include <string_view>

#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "system/services/lexiconworker/vocabra.h"

namespace sys {

namespace {

using platform::Value;

// Allocated once and never deleted, so it can still be used while other statics are being
// destroyed at exit.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.lexiconworker", "main");
    return *h;
}

// substr stops at the end of a shorter command, so "read" does not match "read_preference", while
// "read_preferences_now" does.
bool commandIs(std::string_view command, std::string_view literal) { return command.substr(0, literal.size()) == literal; }

std::string stringOf(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

}  // namespace

Value ReadSharedPreference(const Value &request) {
    Value reply = Value::dictionary();
    const Value *current = request.get("currentVersion");
    const Value *check = request.get("checkVersion");
    uint64_t saved = 0;
    const Value value = VQBCopySharedPreferenceValue(stringOf(request, "key"),
                                                     current && current->isUInt() ? current->uintValue() : 0, &saved);
    // An unset key and a value that cannot be serialized look the same to the caller: a reply with
    // neither "value" nor "savedVersion".
    if (value.isNull()) return reply;
    auto bytes = platform::plist::serialize(value, platform::plist::Format::Binary);
    if (!bytes) return reply;
    reply.set("value", Value(std::move(*bytes)));
    if (check && check->isBool() && *check->asBool()) reply.set("savedVersion", Value(uint64_t{saved}));
    return reply;
}

void UpdateSharedPreference(const Value &request) {
    const std::string key = stringOf(request, "key");
    const Value *data = request.get("value");
    // Stays null when "value" is missing, is not data, is empty or does not parse. The write below
    // is then skipped, so a bad update cannot replace what is stored.
    Value value;
    if (data && data->isData() && !data->asData()->empty())
        if (auto parsed = platform::plist::parse(*data->asData())) value = std::move(*parsed);
    if (!key.empty() && !value.isNull()) VQBUpdateSharedPreferenceValue(key, value);
    VQBSynchronizeSharedPreference();
}

std::optional<Value> lexiconworker_handle_message(const Value &event) {
    if (platform::ipc::isErrorEvent(event)) return std::nullopt;
    if (!event.isDictionary()) {
        logger().error("dropping a message that is not a dictionary");
        return std::nullopt;
    }
    // A "command" that is not a string reads as empty and ends here too.
    const std::string command = stringOf(event, "command");
    if (command.empty()) return std::nullopt;
    if (commandIs(command, "read_preference")) {
        // Made before the read, so a request that wants no reply never touches the preferences.
        Value reply = platform::ipc::createReply(event);
        if (reply.isNull()) return std::nullopt;  // sent without asking for one
        const Value answer = ReadSharedPreference(event);
        for (const auto &[k, v] : *answer.asDictionary()) reply.set(k, v);
        return reply;
    }
    if (commandIs(command, "update_preference")) UpdateSharedPreference(event);
    else if (commandIs(command, "sync_preference")) VQBSynchronizeSharedPreference();
    return std::nullopt;
}

void lexiconworker_peer_event_handler(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
    if (auto reply = lexiconworker_handle_message(event); reply && peer) peer->send(*reply);
}

}  // namespace sys
