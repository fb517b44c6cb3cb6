/*
 * Serves voicemail clients over IPC and stores the voicemails that a phone session delivers. The
 * listener handler admits a connection, adds it to the shared peer list and passes its messages to
 * request_handler, which works on the database and hands read and trash marks to replication. From
 * the other side, the store delegate writes a recording, then its row, and reports whether both
 * succeeded. Its change pushes go out through the peer list, which is touched only on one serial
 * queue, so callers on different threads need no lock.
 */
#include "telephony/voicemail/voicemail_service.h"

#include <filesystem>
#include <future>
#include <system_error>

#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"
#include "telephony/voicemail/general_log.h"

namespace telephony {

using platform::Value;
using platform::telephony::kVoicemailFlagTrashed;

namespace {

const platform::log::Handle &log() { return tph_general_log(); }

Value didChangePush() { return Value(Value::Dictionary{{kRequestTypeKey, Value(kVmdbDidChange)}}); }

}  // namespace

TikoTelephonyUtilitiesSubscriber::TikoTelephonyUtilitiesSubscriber()
    : _peerQueue(platform::dispatch::Queue::createSerial("peer_queue")) {}

void TikoTelephonyUtilitiesSubscriber::addObjectToPeerConnections(
    const std::shared_ptr<platform::ipc::Connection> &connection) {
    // The block holds a strong reference, so the subscriber outlives work still queued. This needs
    // an object already owned by a shared_ptr; on any other, shared_from_this throws.
    auto self = shared_from_this();
    _peerQueue->async([self, connection] { self->_peerConnections.push_back(connection); });
}

void TikoTelephonyUtilitiesSubscriber::removeObjectFromPeerConnections(
    const std::shared_ptr<platform::ipc::Connection> &connection) {
    auto self = shared_from_this();
    _peerQueue->async([self, connection] { std::erase(self->_peerConnections, connection); });
}

void TikoTelephonyUtilitiesSubscriber::sendMessageToPeers(const Value &message) {
    auto self = shared_from_this();
    _peerQueue->async([self, message] {
        for (const auto &c : self->_peerConnections) c->send(message);
    });
}

size_t TikoTelephonyUtilitiesSubscriber::peerCount() {
    size_t n = 0;
    // Waits its turn behind adds and removes already queued, so the count includes them. Calling
    // this from a block on the peer queue would make the queue wait for itself.
    _peerQueue->sync([&] { n = _peerConnections.size(); });
    return n;
}

VoicemailStoreDelegate::VoicemailStoreDelegate(std::shared_ptr<TPHMutableVoicemailDb> db,
                                               std::shared_ptr<TikoTelephonyUtilitiesSubscriber> peers)
    : db_(std::move(db)), peers_(std::move(peers)) {}

void VoicemailStoreDelegate::notifyVoicemailSubscribers() { peers_->sendMessageToPeers(didChangePush()); }

void VoicemailStoreDelegate::voicemailNotifierSendNotice(TPHVoicemailNotifier &) { notifyVoicemailSubscribers(); }

// Turns a completion-style database write into a blocking call: the calling thread sleeps until
// the completion delivers its result. The completion must run exactly once, and not on a queue
// that this thread is holding up. The promise is shared so that the callback stays copyable and
// keeps it alive.
bool VoicemailStoreDelegate::waitForDb(const std::function<void(TPHMutableVoicemailDb::Done)> &write) {
    auto written = std::make_shared<std::promise<bool>>();
    auto result = written->get_future();
    write([written](bool ok) { written->set_value(ok); });
    return result.get();
}

// Sets dataPath even when no recording came, so the row written afterwards carries the daemon's
// path. The number comes from the body when there is one, otherwise from the record.
bool VoicemailStoreDelegate::writeBody(TPHVoicemail &record) {
    // The daemon names the file; a path the phone sent is never kept.
    const int64_t number = record.voicemailBody ? record.voicemailBody->voicemailNumber : record.voicemailNumber;
    record.dataPath = TPHVoicemailRecordingPath(number);
    // A record without a recording counts as success, since there is nothing to write.
    if (!record.hasVoicemailBody || !record.voicemailBody) return true;
    const auto &bytes = record.voicemailBody->voicemailRecording;
    platform::paths::makeDirectories(platform::paths::resolve(kVoicemailFolder));
    // Only the file access uses the resolved path; the record keeps the unresolved one. Mode 0600
    // limits the recording to its owner.
    if (!platform::paths::writeFileWhole(platform::paths::resolve(record.dataPath),
                                         std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
                                         0600)) {
        log().error("cannot write the recording of voicemail %lld", static_cast<long long>(record.identifier));
        return false;
    }
    return true;
}

bool VoicemailStoreDelegate::syncSessionVoicemailAdded(const std::shared_ptr<TPHVoicemail> &record) {
    log().notice("VoicemailMeta insert %@", *record);
    log().debug("VoicemailMeta insert %s", record->debugDescription());
    // The body goes first because it fills in the dataPath that the row stores. A failed body does
    // not stop the row from being written, but the method then returns false.
    const bool body = writeBody(*record);
    const bool row = waitForDb([&](auto done) { db_->insertVoicemail(*record, done); });
    // The notifier is optional until setNotifier is called. It runs after the row write has
    // finished, whatever the result, and its notice comes back through voicemailNotifierSendNotice
    // to reach the peers.
    if (notifier_) notifier_->processMeta(*record);
    return body && row;
}

bool VoicemailStoreDelegate::syncSessionVoicemailUpdated(const std::shared_ptr<TPHVoicemail> &record) {
    log().notice("VoicemailMeta update %@", *record);
    log().debug("VoicemailMeta update %s", record->debugDescription());
    const bool body = writeBody(*record);
    bool row = waitForDb([&](auto done) { db_->updateVoicemail(*record, done); });
    if (notifier_) notifier_->processMeta(*record);
    // The trash write stands left of && so that it runs even when the update failed. With row
    // false from the update and a successful trash write, the result is still false.
    if (record->flags & kVoicemailFlagTrashed) row = waitForDb([&](auto done) { db_->markAsTrash(*record, done); }) && row;
    return body && row;
}

bool VoicemailStoreDelegate::syncSessionVoicemailDeleted(const std::shared_ptr<TPHVoicemail> &record) {
    log().notice("VoicemailMeta delete %@", *record);
    // A deletion on the phone marks the row as trash here instead of erasing it. Peers are told
    // directly, as the notifier takes no part.
    const bool row = waitForDb([&](auto done) { db_->markAsTrash(*record, done); });
    notifyVoicemailSubscribers();
    return row;
}

void VoicemailStoreDelegate::syncSessionAllObjectsDeleted() {
    log().notice("%s", "-[VoicemailStoreDelegate syncSessionAllObjectsDeleted]");
    db_->deleteAllVoicemailMetaAndBody();
}

void request_handler(const VoicemailServiceContext &context,
                     const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message) {
    const Value *type = message.isDictionary() ? message.get(kRequestTypeKey) : nullptr;
    if (type && type->isString())
        log().notice("request_handler %s", type->stringValue());
    else
        log().notice("request_handler NOT String");
    // A message that is no dictionary or has no request type is dropped without an answer, unlike
    // an unknown request string, which gets an error reply.
    if (!message.isDictionary() || !type) return;
    if (!type->isString()) {
        log().notice("request_type_string not a string");
        return;
    }
    const std::string &request = *type->asString();
    Value reply = platform::ipc::createReply(message);
    if (request == kVmdbCount) {
        reply.set(kArg0Key, Value(static_cast<int64_t>(context.db->count())));
        connection->send(reply);
    } else if (request == kVmdbGetNth) {
        const Value *arg = message.get(kArg0Key);
        // A missing or non-integer arg0 selects index 0.
        const int64_t index = arg && (arg->isInt() || arg->isUInt()) ? arg->intValue() : 0;
        auto record = context.db->getObjectAtIndex(index);
        // Starts from the reply's own entries, so whatever createReply put there is sent along
        // with the record's fields.
        Value::Dictionary d = reply.asDictionary() ? *reply.asDictionary() : Value::Dictionary{};
        record->attachToNbxObject(d);
        connection->send(Value(std::move(d)));
    } else if (request == kVmdbMarkRead || request == kVmdbMarkTrash) {
        // The client names the voicemail; the stored row is what changes and what the phone hears of.
        auto client = TPHVoicemail::voicemailWithMessage(message);
        const bool read = request == kVmdbMarkRead;
        auto stored = read ? context.db->markAsRead(*client) : context.db->markAsTrash(*client);
        if (!stored) log().notice("%s for a voicemail that is not stored", request);
        if (context.replication) {
            // If no row matched, the client's own record is passed on, so the phone still hears of
            // the mark. For example, vmdbMarkTrash for an unknown voicemail logs a notice, then
            // calls deleteVoicemail with the client's record.
            const TPHVoicemail &told = stored ? *stored : *client;
            if (read)
                context.replication->updateVoicemail(told);
            else
                context.replication->deleteVoicemail(told);
        }
        // Marks are answered with the change push instead of a reply, on the requesting connection
        // only, and also when no row matched.
        connection->send(didChangePush());
    } else {
        reply.set(kErrorRequestTypeKey, Value("Unrecognized request_type in request"));
        connection->send(reply);
    }
}

platform::ipc::ListenerHandler VoicemailServiceListenerHandler(
    VoicemailServiceContext context, std::shared_ptr<TikoTelephonyUtilitiesSubscriber> peers) {
    return [context, peers](const platform::ipc::ListenerEvent &event) {
        const auto &connection = event.peer;
        if (!connection) return;
        if (!connection->hasEntitlement(kVoicemailServiceEntitlement)) {
            // This limits only the log line; the connection is refused either way. It never joins
            // the peer list, so it gets no pushes, and its empty handler keeps its messages from
            // request_handler.
            if (connection->mayLogRefusal())
                log().error("refused a voicemail client without %s: %s", kVoicemailServiceEntitlement,
                            connection->description());
            connection->setEventHandler([](const Value &) {});
            connection->activate();
            connection->cancel();
            return;
        }
        // Queued before activation, so the removal that the invalid event queues later runs after
        // this add on the serial peer queue.
        peers->addObjectToPeerConnections(connection);
        connection->setTargetQueue(platform::dispatch::Queue::createSerial("com.ovrin.tikophone.server.peer"));
        // The handler holds the connection until its invalid event.
        connection->setEventHandler([context, peers, connection](const Value &event) {
            // Tested ahead of the general error check, which returns without removing the peer and
            // would leave a dead connection in the list. Other error events keep the peer
            // registered.
            if (event == platform::ipc::kErrorConnectionInvalid) {
                peers->removeObjectFromPeerConnections(connection);
                return;
            }
            if (platform::ipc::isErrorEvent(event)) return;
            request_handler(context, connection, event);
        });
        connection->activate();
    };
}

}  // namespace telephony
