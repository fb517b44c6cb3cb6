/*
 * Admits peers to the messages database by entitlement and passes their events to the persistence
 * library, while tracking whether the device has been unlocked since boot. The parts meet in
 * token_: start() has it filled when it runs under the first-unlock lock, the unlock handler
 * clears it before exiting, and handlePeerEvent deletes the temporary database when no
 * registration is held. Callbacks hold the agent weakly, so the owner of the pointer from create()
 * must keep it alive. token_ has no lock, so the handlers have to share one queue.
 */
#include "messaging/store/chat_store_agent.h"

#include <cstdlib>

#include "platform/chatcore/chat_core.h"
#include "platform/chatdb/chat_database.h"
#include "platform/ipc/error_event.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/messaging_log.h"

namespace messaging {

namespace cd = platform::chatdb;
using platform::Value;

namespace {

platform::log::Handle databaseLog() { return platform::relay::IMLogHandleForCategory("Database"); }

// The last path component, for the denial log: "/usr/libexec/foo" gives "foo", and a path with no
// slash comes back whole.
std::string processNameOf(const platform::ipc::PeerIdentity &peer) {
    const auto slash = peer.executable.rfind('/');
    return slash == std::string::npos ? peer.executable : peer.executable.substr(slash + 1);
}

}  // namespace

const std::vector<std::string> &IMDPersistenceAgentEntitlements() {
    static const auto *set = new std::vector<std::string>{
        "com.ovrin.private.chatcore.spi.database-access",
        "com.ovrin.private.chatcore.chatvault.data-detection-access",
        "com.ovrin.private.chatcore.chatvault.database-access",
    };
    return *set;
}

// Fills in the defaults, so the other methods use queue and exit without testing them. The agent
// has to be owned by a shared_ptr, because start() and serve() call weak_from_this().
std::shared_ptr<ChatStoreAgent> ChatStoreAgent::create(Options options) {
    if (!options.queue) options.queue = platform::dispatch::Queue::main();
    if (!options.exit) options.exit = [](int status) { std::exit(status); };
    return std::shared_ptr<ChatStoreAgent>(new ChatStoreAgent(std::move(options)));
}

ChatStoreAgent::~ChatStoreAgent() {
    if (token_ != -1) platform::notify::cancel(token_);
}

bool ChatStoreAgent::isUnderFirstDataProtectionLock() {
    return platform::chatcore::IMIsUnderFirstDataProtectionLock();
}

void ChatStoreAgent::start() {
    cd::IMDSetIsRunningInDatabaseServerProcess(true);
    if (isUnderFirstDataProtectionLock()) {
        databaseLog().notice(
            "ProtectionMerge: device has not been unlocked since boot, registering for lock state notifications");
        // Weak, so that a registration still waiting for the unlock does not keep the agent alive.
        std::weak_ptr<ChatStoreAgent> weak = weak_from_this();
        platform::notify::registerDispatch(platform::keystore::kFirstUnlockNotification, &token_, options_.queue,
                                           [weak](int) {
                                               if (auto self = weak.lock())
                                                   self->handleFirstUnlockNotification(
                                                       platform::keystore::kFirstUnlockNotification);
                                           });
        // Looked at again once registered: an unlock posted between the
        // first look and the registration would otherwise go unheard, and
        // the agent would keep the temporary store until it is stopped.
        if (platform::keystore::deviceHasBeenUnlockedSinceBoot())
            options_.queue->async([weak] {
                // The notification's own handler may have run before this block. It sets token_ to
                // -1 on the same queue, so the test keeps the exit from being requested twice.
                if (auto self = weak.lock(); self && self->token_ != -1)
                    self->handleFirstUnlockNotification(platform::keystore::kFirstUnlockNotification);
            });
    } else {
        databaseLog().notice("ProtectionMerge: postponing merge until first NBX message for CPU boost");
    }
    platform::prefs::setValue(kChatAppPreferencesDomain, "LogAllIOErrors", Value(true));
    platform::prefs::synchronize(kChatAppPreferencesDomain);
}

void ChatStoreAgent::handleFirstUnlockNotification(const std::string &name) {
    databaseLog().notice("ProtectionMerge: %s notification", name);
    // A notification that comes while the device still counts as locked changes nothing: the
    // registration stays and a later one is handled.
    if (!platform::keystore::deviceHasBeenUnlockedSinceBoot()) return;
    databaseLog().notice("ProtectionMerge: device unlocked after boot, chatstoreagent dying");
    // Cleared before exit is called, since a given exit function may return; the destructor would
    // then cancel the same token again.
    if (token_ != -1) platform::notify::cancel(token_);
    token_ = -1;
    options_.exit(0);
}

void ChatStoreAgent::serve(const std::shared_ptr<platform::ipc::Listener> &listener) {
    std::weak_ptr<ChatStoreAgent> weak = weak_from_this();
    listener->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
        auto self = weak.lock();
        if (self && event.peer) self->handleNewPeer(event.peer);
    });
    listener->activate();
}

void ChatStoreAgent::handleNewPeer(const std::shared_ptr<platform::ipc::Connection> &peer) {
    bool admitted = false;
    // One entitlement of the list is enough; the search stops at the first match.
    for (const auto &entitlement : IMDPersistenceAgentEntitlements())
        if (cd::IMDAuditTokenTaskHasEntitlement(peer, entitlement)) {
            admitted = true;
            break;
        }
    if (!admitted) {
        const auto identity = peer->peer();
        const std::string line = "Denying nbx connection, task does not have database entitlement  (%s:%d)";
        platform::relay::IMLogHandleForCategory("Warning").info(line, processNameOf(identity), identity.pid());
        platform::relay::IMLogHandleForCategory("Event").notice(line, processNameOf(identity), identity.pid());
        peer->cancel();
        return;
    }
    peer->setTargetQueue(options_.queue);
    std::weak_ptr<ChatStoreAgent> weak = weak_from_this();
    // The connection keeps this handler, so a strong pointer to it here would form a cycle and
    // neither would be freed.
    std::weak_ptr<platform::ipc::Connection> connection = peer;
    peer->setEventHandler([weak, connection](const Value &event) {
        auto self = weak.lock();
        auto c = connection.lock();
        if (self && c) self->handlePeerEvent(c, event);
    });
    peer->activate();
}

void ChatStoreAgent::handlePeerEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
    // A token still held means this process started before the first unlock, so it leaves the
    // temporary database alone. The cleanup comes before the event is served, and later events
    // skip it once the database is gone.
    if (token_ == -1 && !isUnderFirstDataProtectionLock() && cd::IMDTemporaryUnprotectedDatabaseExists()) {
        databaseLog().notice("ProtectionDelete: device unlocked after boot and need to delete temp db");
        if (!cd::IMDDeleteTemporaryUnprotectedDatabase())
            databaseLog().error("ProtectionDelete: the temporary database could not be removed whole");
        databaseLog().notice("ProtectionDelete: telling the messaging daemon to rebuild its chats");
        platform::notify::post(kChatStoreSwitchCompletedNotification);
    }
    cd::IMDXPCEventHandlerForPeer(peer, event);
}

}  // namespace messaging
