/*
 * Answers the block list's IPC clients: an event goes on only if its sender is entitled and it is
 * a dictionary, then its code picks one store operation and the outcome goes into the reply.
 * Processing is kept apart from the connection: BlocklistMirrorProcessRequest() returns a payload
 * and a changed flag, and the handler posts the notice and sends the reply from them.
 */
#include "companion/agents/blocklistmirror/blocklist_mirror_peer.h"

#include "companion/agents/blocklistmirror/cmf_block_list_store.h"
#include "platform/commfilter/cmf_item.h"
#include "platform/ipc/error_event.h"

namespace companion {

using platform::Value;
namespace cmf = platform::commfilter;

BlocklistMirrorResult BlocklistMirrorProcessRequest(const Value &message) {
    BlocklistMirrorResult result;
    const Value *code = message.get(cmf::kCMFEventKey);
    const auto event = code ? code->asInt() : std::nullopt;
    std::shared_ptr<cmf::CMFItem> item;
    if (const Value *i = message.get(cmf::kCMFItemKey)) item = cmf::CMFItem::createWithDictionary(*i);
    // Fetched before the code is checked, so even a message without a usable code sets the store
    // up, cloud observer included, if nothing has yet.
    auto &store = CommunicationsFilterBlockListStore::sharedInstance();
    if (!event) return result;
    switch (*event) {
        case 0:
            // Without a valid item nothing changes, and the reply carries no payload, just as for
            // an item already in the list.
            if (item) result.shouldPostDidChange = store.addItemForAllServices(*item);
            break;
        case 1:
            if (item) result.shouldPostDidChange = store.removeItemForAllServices(*item);
            break;
        case 2: {
            result.response = Value::dictionary();
            result.response.set(cmf::kCMFResultKey, Value(store.copyAllItemsAsDictionaries()));
            break;
        }
        case 3:
            result.response = Value::dictionary();
            // A missing or unreadable item still gets an answer, false, rather than an empty
            // reply.
            result.response.set(cmf::kCMFResultKey, item ? store.isItemInList(*item) : false);
            break;
        default:
            break;
    }
    return result;
}

bool BlocklistMirrorPeerIsEntitled(const platform::ipc::Connection &connection) {
    for (const char *e : {cmf::kCMFPrivateEntitlement, kBlocklistMirrorAVChatEntitlement,
                          kBlocklistMirrorCallFilterEntitlement})
        if (connection.hasEntitlement(e)) return true;
    return false;
}

void BlocklistMirror_peer_event_handler(const std::shared_ptr<platform::ipc::Connection> &connection,
                                        const Value &event) {
    blocklist_log().info("Incoming peer auth grant request");
    const auto peer = connection->peer();
    // Checked for each event, ahead of its content, so a client without an entitlement is
    // cancelled even if the event is an error.
    if (!BlocklistMirrorPeerIsEntitled(*connection)) {
        if (connection->mayLogRefusal())
            blocklist_log().error("Denying nbx connection, task does not have entitlement: %s  (%s:%d)",
                                  cmf::kCMFPrivateEntitlement, peer.executable, static_cast<int>(peer.pid()));
        connection->cancel();
        return;
    }
    if (platform::ipc::isErrorEvent(event)) {
        if (event == platform::ipc::kErrorConnectionInvalid)
            blocklist_log().info("NBX_ERROR_CONNECTION_INVALID");
        else if (event == platform::ipc::kErrorTerminationImminent)
            blocklist_log().info("NBX_ERROR_TERMINATION_IMMINENT");
        return;
    }
    if (!event.isDictionary()) return;
    blocklist_log().info("received message from peer(%d): %@", static_cast<int>(peer.pid()), event);
    Value reply = platform::ipc::createReply(event);
    BlocklistMirrorResult result = BlocklistMirrorProcessRequest(event);
    blocklist_log().info("BlocklistMirrorProcessRequest  = %@, shouldPostDidChange = %d", result.response,
                         result.shouldPostDidChange ? 1 : 0);
    if (!result.response.isNull() && !reply.isNull()) reply.set(cmf::kCMFResponseKey, result.response);
    // A null reply doesn't hold back the change or its notice. For an add that succeeds the
    // payload is null: the notice goes out first, then the bare reply.
    if (result.shouldPostDidChange) CMFPostBlockListUpdated();
    if (!reply.isNull() && connection->send(reply)) blocklist_log().info("Reply sent");
}

}  // namespace companion
