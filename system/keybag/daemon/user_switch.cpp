/*
 * Coordinates user switches and background sync between client processes, which reach the shared
 * RDServer over proxy connections that RDNBXListener accepts. Requests read the calling connection
 * first, then hop to the userManager queue, where the client records, the switch state and the
 * foreground session's service list are read and changed. A switch moves switchState from 0 to 1
 * while registered stakeholders are told and finish their blocking tasks, then to 2 once it is
 * committed, and callSwitchNow hands the target over. switchGeneration_ marks each attempt, so
 * that late replies and time-outs of an earlier one do nothing. The free functions at the end keep
 * the mach services of a session in step with the saved sessions and the keychain.
 */
#include "system/keybag/daemon/user_switch.h"

#include <algorithm>

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/keychain/user_transfer.h"
#include "platform/launch/check_in.h"
#include "platform/proxy/interface.h"
#include "platform/value/error.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/next_session.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/sync_bags.h"
#include "system/keybag/daemon/sync_bubbles.h"
#include "system/keybag/daemon/user_sessions.h"

namespace sys {

using platform::proxy::Connection;
using platform::proxy::typesOf;
using platform::runtime::Requirement;

namespace {

using Dict = RDId;  // a property-list dictionary object

// A null object gives no value, just as a failed conversion may, so callers test the optional once
// and need no null check of their own.
std::optional<Value> valueOf(const RDId &object) { return object ? platform::archive::valueFromObject(object) : std::nullopt; }

// Success is a null object and not an error with code 0, so a receiver tells the two apart by the
// pointer alone. A nonzero code is wrapped in the POSIX domain.
RDId errorObject(int code) {
    if (code == 0) return nullptr;
    return std::make_shared<platform::archive::QFError>(platform::Error(platform::kPOSIXErrorDomain, code));
}

// The reply may be empty: the selectors without a completion handler run through the same code as
// those with one and pass nullptr for it.
void answer(const RDErrorReply &reply, int code) {
    if (reply) reply(errorObject(code));
}

// Accepts a missing record and gives an empty string, which lets handlers log a request before
// they have checked whether the caller has a record.
std::string describe(const std::shared_ptr<RDClient> &c) { return c ? c->executablePath() : std::string(); }

// Only the arguments the sync-bubble daemon and clients send.
std::string stringOf(const RDId &object) {
    // A missing object and one that is not a string both come out as an empty string, so callers
    // have a single case to turn down.
    auto v = valueOf(object);
    return v && v->isString() ? *v->asString() : std::string();
}

}  // namespace

// The interface exported to ordinary clients. The selector text has to match the names bound to
// RDServer's methods further down, and each type list has to match the method's parameters in
// order, the reply block included.
PLATFORM_RUNTIME_PROTOCOL(kRDServerProtocol) {
    constexpr Requirement r = Requirement::Required;
    using E = RDErrorReply;
    p.instanceMethod("registerUserSwitchStakeholderForPID:completionHandler:", r, typesOf<void(int32_t, E)>());
    p.instanceMethod("registerCriticalUserSwitchStakeholderForPID:completionHandler:", r, typesOf<void(int32_t, E)>());
    p.instanceMethod("registerBubblePopStakeholderForPID:completionHandler:", r, typesOf<void(int32_t, E)>());
    p.instanceMethod("registerUserSyncStakeholderForPID:machServiceName:completionHandler:", r,
                     typesOf<void(int32_t, RDId, E)>());
    p.instanceMethod("unregisterStakeholderForPID:status:reason:completionHandler:", r,
                     typesOf<void(int32_t, int32_t, RDId, E)>());
    p.instanceMethod("switchToUser:passcodeData:context:preferences:pid:completionHandler:", r,
                     typesOf<void(RDId, RDId, RDId, RDId, int32_t, E)>());
    p.instanceMethod("switchToUser:passcodeData:context:pid:completionHandler:", r,
                     typesOf<void(RDId, RDId, RDId, int32_t, E)>());
    p.instanceMethod("switchToLoginUserWithPID:completionHandler:", r, typesOf<void(int32_t, E)>());
    p.instanceMethod("loginComplete", r, typesOf<void()>());
    p.instanceMethod("terminateSyncBubbleForPID:completionHandler:", r, typesOf<void(int32_t, E)>());
    p.instanceMethod("resumeSyncBubbleForPID:completionHandler:", r, typesOf<void(int32_t, E)>());
    p.instanceMethod("addUserSwitchBlockingTask:forPID:completionHandler:", r, typesOf<void(RDId, int32_t, E)>());
    p.instanceMethod("addUserSwitchBlockingTask:forPID:", r, typesOf<void(RDId, int32_t)>());
    p.instanceMethod("removeUserSwitchBlockingTask:forPID:completionHandler:", r, typesOf<void(RDId, int32_t, E)>());
    p.instanceMethod("removeUserSwitchBlockingTask:forPID:", r, typesOf<void(RDId, int32_t)>());
    p.instanceMethod("fetchUserSwitchBlockingTaskListWithCompletionHandler:", r,
                     typesOf<void(std::function<void(RDId)>)>());
    p.instanceMethod("addUserSyncTask:forPID:completionHandler:", r, typesOf<void(RDId, int32_t, E)>());
    p.instanceMethod("addUserSyncTask:forPID:", r, typesOf<void(RDId, int32_t)>());
    p.instanceMethod("removeUserSyncTask:forPID:completionHandler:", r, typesOf<void(RDId, int32_t, E)>());
    p.instanceMethod("removeUserSyncTask:forPID:", r, typesOf<void(RDId, int32_t)>());
    p.instanceMethod("suspendUserQuotaForPID:completionHandler:", r, typesOf<void(int32_t, E)>());
    p.instanceMethod("reengageUserQuotaForPID:completionHandler:", r, typesOf<void(int32_t, E)>());
}

// The smaller interface exported to the sync-bubble daemon in place of the one above. The same
// RDServer object answers both; the listener picks the interface for each connection by its
// entitlement.
PLATFORM_RUNTIME_PROTOCOL(kBDProtclassdProtocol) {
    constexpr Requirement r = Requirement::Required;
    p.instanceMethod("fetchMachServiceNameswithPID:WithUID:WithCompletionHandler:", r,
                     typesOf<void(int32_t, int32_t, std::function<void(RDId)>)>());
    p.instanceMethod("removeMachServiceName:withPID:WithUID:", r, typesOf<void(RDId, int32_t, int32_t)>());
    p.instanceMethod("StopBubbleWithPID:WithUID:WithStatus:", r, typesOf<void(int32_t, int32_t, int32_t)>());
}

// Messages sent the other way, to ordinary clients. The first two and the upload carry a reply
// block with no arguments: that the reply arrives is the whole answer.
PLATFORM_RUNTIME_PROTOCOL(kRDClientProtocol) {
    constexpr Requirement r = Requirement::Required;
    p.instanceMethod("willSwitchToUser:completionHandler:", r, typesOf<void(RDId, std::function<void()>)>());
    p.instanceMethod("readyToSwitchToUser:completionHandler:", r, typesOf<void(RDId, std::function<void()>)>());
    p.instanceMethod("userSwitchTaskListDidUpdate", r, typesOf<void()>());
    p.instanceMethod("uploadContentWithCompletionHandler:", r, typesOf<void(std::function<void()>)>());
    p.instanceMethod("bubbleDidPop", r, typesOf<void()>());
}

// The one message for the sync-bubble daemon. It is kept apart from the client protocol because a
// bubble connection gets this interface as its remote side, so bubbleShouldPop is meant for such a
// record and bubbleDidPop for the others.
PLATFORM_RUNTIME_PROTOCOL(kBDBubbledProtocol) {
    p.instanceMethod("bubbleShouldPop", Requirement::Required, typesOf<void()>());
}

// No methods are bound here: connections export RDServer, and an RDClient is the daemon's own
// record of a peer, used for sending to it.
PLATFORM_RUNTIME_REGISTER(RDClient) {}

// Binds selector text to methods for both protocols at once. A method added to a protocol needs
// its entry here under the identical string, since the string is what links the incoming message
// to the C++ function.
PLATFORM_RUNTIME_REGISTER(RDServer) {
    using S = RDServer;
    c.method<&S::registerUserSwitchStakeholderForPIDCompletionHandler>("registerUserSwitchStakeholderForPID:completionHandler:");
    c.method<&S::registerCriticalUserSwitchStakeholderForPIDCompletionHandler>(
        "registerCriticalUserSwitchStakeholderForPID:completionHandler:");
    c.method<&S::registerBubblePopStakeholderForPIDCompletionHandler>("registerBubblePopStakeholderForPID:completionHandler:");
    c.method<&S::registerUserSyncStakeholderForPIDMachServiceNameCompletionHandler>(
        "registerUserSyncStakeholderForPID:machServiceName:completionHandler:");
    c.method<&S::unregisterStakeholderForPIDStatusReasonCompletionHandler>(
        "unregisterStakeholderForPID:status:reason:completionHandler:");
    c.method<&S::switchToUserPasscodeDataContextPreferencesPidCompletionHandler>(
        "switchToUser:passcodeData:context:preferences:pid:completionHandler:");
    c.method<&S::switchToUserPasscodeDataContextPidCompletionHandler>("switchToUser:passcodeData:context:pid:completionHandler:");
    c.method<&S::switchToLoginUserWithPIDCompletionHandler>("switchToLoginUserWithPID:completionHandler:");
    c.method<&S::loginComplete>("loginComplete");
    c.method<&S::terminateSyncBubbleForPIDCompletionHandler>("terminateSyncBubbleForPID:completionHandler:");
    c.method<&S::resumeSyncBubbleForPIDCompletionHandler>("resumeSyncBubbleForPID:completionHandler:");
    c.method<&S::addUserSwitchBlockingTaskForPIDCompletionHandler>("addUserSwitchBlockingTask:forPID:completionHandler:");
    c.method<&S::addUserSwitchBlockingTaskForPID>("addUserSwitchBlockingTask:forPID:");
    c.method<&S::removeUserSwitchBlockingTaskForPIDCompletionHandler>("removeUserSwitchBlockingTask:forPID:completionHandler:");
    c.method<&S::removeUserSwitchBlockingTaskForPID>("removeUserSwitchBlockingTask:forPID:");
    c.method<&S::fetchUserSwitchBlockingTaskListWithCompletionHandler>("fetchUserSwitchBlockingTaskListWithCompletionHandler:");
    c.method<&S::addUserSyncTaskForPIDCompletionHandler>("addUserSyncTask:forPID:completionHandler:");
    c.method<&S::addUserSyncTaskForPID>("addUserSyncTask:forPID:");
    c.method<&S::removeUserSyncTaskForPIDCompletionHandler>("removeUserSyncTask:forPID:completionHandler:");
    c.method<&S::removeUserSyncTaskForPID>("removeUserSyncTask:forPID:");
    c.method<&S::suspendUserQuotaForPIDCompletionHandler>("suspendUserQuotaForPID:completionHandler:");
    c.method<&S::reengageUserQuotaForPIDCompletionHandler>("reengageUserQuotaForPID:completionHandler:");
    c.method<&S::fetchMachServiceNameswithPIDWithUIDWithCompletionHandler>(
        "fetchMachServiceNameswithPID:WithUID:WithCompletionHandler:");
    c.method<&S::removeMachServiceNameWithPIDWithUID>("removeMachServiceName:withPID:WithUID:");
    c.method<&S::StopBubbleWithPIDWithUIDWithStatus>("StopBubbleWithPID:WithUID:WithStatus:");
    c.conformsTo(kRDServerProtocol);
    c.conformsTo(kBDProtclassdProtocol);
}

// ---- RDClient ----

std::shared_ptr<RDClient> RDClient::clientWithNBXConnection(const std::shared_ptr<Connection> &connection) {
    // The pid and path are copied from the peer now, so they can still be used for lookup and
    // logging after the connection has closed. The connection itself is not kept alive by the
    // record; proxy() has to lock it for each message.
    auto c = std::make_shared<RDClient>();
    c->connection_ = connection;
    const auto peer = connection->peer();
    c->pid_ = peer.pid();
    c->path_ = peer.executable;
    return c;
}

std::shared_ptr<platform::proxy::Interface> RDClient::sharedNBXInterface() {
    static const auto i = platform::proxy::Interface::createWithProtocolName(kRDClientProtocol);
    return i;
}

std::shared_ptr<platform::proxy::Interface> RDClient::sharedBubbleNBXInterface() {
    static const auto i = platform::proxy::Interface::createWithProtocolName(kBDBubbledProtocol);
    return i;
}

// Tasks are appended without a look for duplicates. A task added twice under one UUID takes two
// removals before it stops blocking a switch.
void RDClient::addUserSwitchTask(const Value &task) { userSwitchTasks.push_back(task); }

// Gives the index of the first task whose UUID string equals the one asked for, or -1. Entries
// with no UUID, or one that is not a string, are passed over. For tasks with UUIDs A, B, B a
// search for B gives 1.
long RDClient::taskDictionaryInArrayWithUUIDString(const Value::Array &tasks, const std::string &uuid) {
    for (size_t i = 0; i < tasks.size(); ++i) {
        const Value *u = tasks[i].get(kMKBUserSwitchTaskUUIDKey);
        if (u && u->isString() && *u->asString() == uuid) return static_cast<long>(i);
    }
    return -1;
}

namespace {
// Matches by UUID alone, so the task passed in need not equal the stored one in its other keys.
// One entry at most is erased per call, and false means that nothing changed, whether for want of
// a UUID or of a match.
bool removeByUUID(Value::Array &tasks, const Value &task) {
    const Value *u = task.get(kMKBUserSwitchTaskUUIDKey);
    if (!u || !u->isString()) return false;
    const long at = RDClient::taskDictionaryInArrayWithUUIDString(tasks, *u->asString());
    if (at < 0) return false;
    tasks.erase(tasks.begin() + at);
    return true;
}
}  // namespace

bool RDClient::removeUserSwitchTask(const Value &task) { return removeByUUID(userSwitchTasks, task); }
void RDClient::addUserSyncTask(const Value &task) { userSyncTasks.push_back(task); }
bool RDClient::removeUserSyncTask(const Value &task) { return removeByUUID(userSyncTasks, task); }

void RDClient::clearTaskLists() {
    userSwitchTasks.clear();
    userSyncTasks.clear();
}

// Null once the connection is gone, which each sender below takes as a reason to send nothing. The
// error handler only logs; the calls with a reply learn of a failure through their own error
// argument.
std::shared_ptr<platform::proxy::RemoteProxy> RDClient::proxy() {
    auto connection = connection_.lock();
    if (!connection) return nullptr;
    return connection->remoteObjectProxyWithErrorHandler([](const platform::Error &error) {
        KBLog("RDClient", "Could not get proxy object for client connection: %@", error);
    });
}

// The completion runs on a successful reply alone. With no connection, an error or a record that
// has gone meanwhile it is dropped silently, so a caller must not wait on it without another way
// forward; switchToUser has its time-out and removeClient's new check for that.
void RDClient::willSwitchToUserCompletionHandler(const Value &session, RDCompletion done) {
    auto p = proxy();
    if (!p) return;
    // Held weakly so that a reply still outstanding does not keep the record of a departed client
    // alive.
    std::weak_ptr<RDClient> weak = std::static_pointer_cast<RDClient>(shared_from_this());
    p->callWithReply(platform::runtime::selector("willSwitchToUser:completionHandler:"),
                     {platform::archive::objectFromValue(session)},
                     [weak, done](const std::vector<RDId> &, const std::optional<platform::Error> &error) {
                         if (error) {
                             KBLog("RDClient", "Could not get proxy object for client connection: %@", *error);
                             return;
                         }
                         auto self = weak.lock();
                         if (!self) return;
                         KBLog("RDClient", "willSwitchToUser:client: Set wasToldWillSwitchUser: Pid:%d", self->pid());
                         if (done) done();
                     });
}

// As with the first notice, a failure means that the completion is never run. _reallySwitchUser
// therefore sets its own time-out before it calls this.
void RDClient::readyToSwitchToUserCompletionHandler(const Value &session, RDCompletion done) {
    auto p = proxy();
    if (!p) return;
    p->callWithReply(platform::runtime::selector("readyToSwitchToUser:completionHandler:"),
                     {platform::archive::objectFromValue(session)},
                     [done](const std::vector<RDId> &, const std::optional<platform::Error> &error) {
                         if (error) {
                             KBLog("RDClient", "Could not get proxy object for client connection: %@", *error);
                             return;
                         }
                         if (done) done();
                     });
}

void RDClient::userSwitchTaskListDidUpdate() {
    if (auto p = proxy()) p->call(platform::runtime::selector("userSwitchTaskListDidUpdate"), {});
}

// Success and failure are not told apart for the caller beyond silence: an error, like a lost
// connection, leaves the completion uncalled.
void RDClient::uploadContentWithCompletionHandler(RDCompletion done) {
    KBLog("RDClient", "BD: CLIENT IS ABOUT TO SEND UPLOAD CONTENT...");
    auto p = proxy();
    if (!p) return;
    p->callWithReply(platform::runtime::selector("uploadContentWithCompletionHandler:"), {},
                     [done](const std::vector<RDId> &, const std::optional<platform::Error> &error) {
                         if (!error && done) done();
                     });
}

void RDClient::bubbleDidPop() {
    if (auto p = proxy()) p->call(platform::runtime::selector("bubbleDidPop"), {});
}

// Only useful on a record whose connection has the bubble interface as its remote side. popBubble
// picks that record by its bubbleStakeHolder flag, which the sync-bubble daemon's own calls set.
void RDClient::bubbleShouldPop() {
    KBLog("RDClient", "IN bubbleShouldPop: RDClient");
    if (auto p = proxy()) p->call(platform::runtime::selector("bubbleShouldPop"), {});
}

// ---- RDServer ----

std::shared_ptr<RDServer> RDServer::sharedServer() {
    static const auto server = std::make_shared<RDServer>();
    return server;
}

std::shared_ptr<platform::proxy::Interface> RDServer::sharedNBXInterface() {
    static const auto i = platform::proxy::Interface::createWithProtocolName(kRDServerProtocol);
    return i;
}

std::shared_ptr<platform::proxy::Interface> RDServer::sharedBubbleNBXInterface() {
    static const auto i = platform::proxy::Interface::createWithProtocolName(kBDProtclassdProtocol);
    return i;
}

// The queued block holds a shared reference to the server, which keeps the raw this captured by
// the work valid until it has run. Client records and switch state are to be touched from such
// blocks and not from the connection's own thread, since they have no lock.
void RDServer::onQueue(std::function<void()> work) {
    auto self = std::static_pointer_cast<RDServer>(shared_from_this());
    KBQueues::shared().userManager->async([self, work = std::move(work)] { work(); });
}

// Raising the generation matters as much as clearing the fields: time-outs and replies already
// queued compare their number with it and drop out, instead of acting on the emptied state.
void RDServer::reset() {
    pidsToClients.clear();
    userToSwitchTo.reset();
    switchState = 0;
    ++switchGeneration_;
    switchNow = nullptr;
}

// Shared path of the four task requests. The work gets the caller's record, which may be null, and
// the converted task, which may be absent, and has to check both itself. The reply comes after the
// work, so a client that has its answer knows the lists and any resulting switch check are done.
void RDServer::onTaskRequest(const RDId &task, int32_t pid, RDErrorReply reply, TaskWork work) {
    // The current connection belongs to the call being delivered, so it is read here and carried
    // along; inside the queued block it could no longer be asked for.
    auto caller = Connection::current();
    auto t = valueOf(task);
    onQueue([this, caller, pid, reply = std::move(reply), t, work = std::move(work)] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        if (foreign) return answer(reply, kRDErrorNotPermitted);
        work(c, t);
        answer(reply, 0);
    });
}

// Three outcomes: a record; null with foreign set, when the pid is not the caller's own; and null
// with foreign clear, when the call has no connection or the connection has no record. A process
// with pid 120 that asks on behalf of 85 is foreign, while 120 asking for itself before it has a
// record is not.
std::shared_ptr<RDClient> RDServer::recordOf(const std::shared_ptr<Connection> &caller, int32_t pid, bool *foreign) const {
    *foreign = false;
    if (!caller) return nullptr;
    const int32_t own = caller->peer().pid();
    if (pid != own) {
        KBLog("RDServer", "pid %d is not the caller's own (%d): refused", pid, own);
        *foreign = true;
        return nullptr;
    }
    auto c = _clientForPID(pid);
    // A second connection of a process with a record has none of its own.
    if (c && c->nbxConnection() != caller) c = nullptr;
    if (!c) KBLog("RDServer", "We do not have a client for pid: %d", pid);
    return c;
}

std::shared_ptr<RDClient> RDServer::_clientForPID(int32_t pid) const {
    auto it = pidsToClients.find(pid);
    return it == pidsToClients.end() ? nullptr : it->second;
}

// Visits the clients in map order until the block sets stop. The block must not add or remove
// clients, as the loop is still walking the map.
void RDServer::_enumerateClientsWithBlock(
    const std::function<void(const std::shared_ptr<RDClient> &, bool *stop)> &block) const {
    bool stop = false;
    for (const auto &[pid, c] : pidsToClients) {
        block(c, &stop);
        if (stop) break;
    }
}

// The first client with the flag, registered or not: unregistering clears stakeholderIsRegistered
// and leaves this flag set. Users of the result must therefore test the registration as well, as
// _reallySwitchUser does.
std::shared_ptr<RDClient> RDServer::criticalStakeHolder() const {
    for (const auto &[pid, c] : pidsToClients)
        if (c->criticalStakeHolder) return c;
    return nullptr;
}

std::shared_ptr<RDClient> RDServer::bubbleStakeHolder() const {
    for (const auto &[pid, c] : pidsToClients)
        if (c->bubbleStakeHolder) return c;
    return nullptr;
}

bool RDServer::anyBubblePopClients() const {
    for (const auto &[pid, c] : pidsToClients)
        if (c->bubblePopstakeholderIsRegistered) return true;
    return false;
}

// Joins the sync tasks of the clients in map order; the result is a copy, so later changes to a
// client's list do not show in it.
Value::Array RDServer::fetchUserSyncTaskList() const {
    Value::Array all;
    for (const auto &[pid, c] : pidsToClients) all.insert(all.end(), c->userSyncTasks.begin(), c->userSyncTasks.end());
    return all;
}

Value::Array RDServer::fetchUserBlockTaskList() const {
    Value::Array all;
    for (const auto &[pid, c] : pidsToClients)
        all.insert(all.end(), c->userSwitchTasks.begin(), c->userSwitchTasks.end());
    return all;
}

// The first record for a pid wins. When a process opens a second connection, its new record is
// dropped here, which is why recordOf compares connections and not just pids.
void RDServer::addClient(const std::shared_ptr<RDClient> &client) {
    if (_clientForPID(client->pid())) {
        KBLog("RDServer", "We already have a client for pid: %d", client->pid());
        return;
    }
    pidsToClients[client->pid()] = client;
}

void RDServer::addBubbleClient(const std::shared_ptr<RDClient> &client) { addClient(client); }

// The record itself is compared and not just its pid, so that closing a second connection of a
// process leaves the first one's record in place.
void RDServer::removeClient(const std::shared_ptr<RDClient> &client) {
    auto it = pidsToClients.find(client->pid());
    if (it == pidsToClients.end() || it->second != client) return;
    pidsToClients.erase(it);
    // The client that left may have been the last one holding up the switch. Without this check
    // the switch would then wait for its time-out.
    if (switchState == 1) _checkIfWeShouldSwitchUser();
}

// Takes the record out without looking at a pending switch, unlike removeClient.
void RDServer::removeBubbleClient(const std::shared_ptr<RDClient> &client) {
    auto it = pidsToClients.find(client->pid());
    if (it != pidsToClients.end() && it->second == client) pidsToClients.erase(it);
}

// Registrations.

void RDServer::registerUserSwitchStakeholderForPIDCompletionHandler(int32_t pid, RDErrorReply reply) {
    // Makes the caller a plain stakeholder, kind 0: from now on a switch waits until it has been
    // told and has no blocking tasks left.
    auto caller = Connection::current();
    onQueue([this, caller, pid, reply] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        KBLog("RDServer", "UserSwitch Stake Holder Registration for pid:(%d,%s)", pid, describe(c));
        if (foreign) return answer(reply, kRDErrorNotPermitted);
        if (!c) return;
        // Joining in mid-switch is refused. The newcomer would not have been told of the switch,
        // and _checkIfWeShouldSwitchUser counts a registered client that was not told as blocking.
        if (inLogoutProcess()) return answer(reply, kRDErrorBusy);
        answer(reply, 0);
        c->stakeholderIsRegistered = true;
        c->switchStakeHolderKind = 0;
        KBLog("RDServer", "UserSwitch Stake Holder registration(pid:%d) - DONE", pid);
    });
}

// A critical stakeholder, kind 1, blocks like a plain one and has two further roles: it hears of
// each change to the blocking tasks, and it is asked a last time, through readyToSwitchToUser,
// before the switch is carried out.
void RDServer::registerCriticalUserSwitchStakeholderForPIDCompletionHandler(int32_t pid, RDErrorReply reply) {
    auto caller = Connection::current();
    onQueue([this, caller, pid, reply] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        if (foreign) return answer(reply, kRDErrorNotPermitted);
        if (!c) return;
        KBLog("RDServer", "Critical User Switch Stake Holder registration for pid:(%d,%s)", pid, describe(c));
        if (inLogoutProcess()) return answer(reply, kRDErrorBusy);
        c->criticalStakeHolder = true;
        c->switchStakeHolderKind = 1;
        answer(reply, 0);
        c->stakeholderIsRegistered = true;
        KBLog("RDServer", "Critical UserSwitch Stake Holder registration(pid:%d)-DONE", pid);
    });
}

// With a sync-bubble daemon known, it is asked to stop, and the stakeholders are told later, when
// its StopBubble call comes in. With none there is no bubble to wait for, so they are told at
// once.
void RDServer::popBubble() {
    if (auto bubble = bubbleStakeHolder()) bubble->bubbleShouldPop();
    else broadcastBubbleDidPop();
}

void RDServer::broadcastBubbleDidPop() {
    for (const auto &[pid, c] : pidsToClients)
        if (c->bubblePopstakeholderIsRegistered) c->bubbleDidPop();
}

void RDServer::registerBubblePopStakeholderForPIDCompletionHandler(int32_t pid, RDErrorReply reply) {
    popBubbleFor(pid, std::move(reply), true);
}

// An entitled client with a record becomes the pop's stakeholder (and, when
// registering, a switch stakeholder too) and the bubble is popped.
void RDServer::popBubbleFor(int32_t pid, RDErrorReply reply, bool registering) {
    // Connection and entitlement are both read before the hop to the queue, while the call is
    // still current. The entitlement result travels as a plain bool.
    auto caller = Connection::current();
    const bool entitled = caller && caller->hasEntitlement(kRDBubblePopEntitlement);
    onQueue([this, caller, pid, reply = std::move(reply), entitled, registering] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        if (foreign) return answer(reply, kRDErrorNotPermitted);
        if (!c) return;
        KBLog("RDServer",
              registering ? "BubblePop Stake Holder registration started for pid:(%d,%s)"
                          : "Terminate sync bubble started for pid:(%d,%s)",
              pid, describe(c));
        if (!entitled) return answer(reply, kRDErrorNotPermitted);
        if (inLogoutProcess()) return answer(reply, kRDErrorBusy);
        answer(reply, 0);
        // This is the sole difference in state between registering and terminating: a client that
        // just ends the bubble gets the pop notice but does not become one that a user switch
        // waits for.
        if (registering) c->stakeholderIsRegistered = true;
        // Has to be set before popBubble below. With no sync-bubble daemon the notice goes out
        // within that call, and it reaches flagged clients only.
        c->bubblePopstakeholderIsRegistered = true;
        c->switchStakeHolderKind = 3;
        KBLog("RDServer", registering ? "BubblePop Stake Holder registration(pid:%d)" : "Terminate sync bubble(pid:%d)",
              pid);
        popBubble();
    });
}

// Makes the caller a sync stakeholder, kind 2, and enters its mach service in the foreground
// session's list. Entitlement, a switch under way and the name are checked before anything is
// stored, so a refused request leaves the record as it was.
void RDServer::registerUserSyncStakeholderForPIDMachServiceNameCompletionHandler(int32_t pid, RDId name,
                                                                                 RDErrorReply reply) {
    auto caller = Connection::current();
    const bool entitled = caller && caller->hasEntitlement(kRDSyncEntitlement);
    const std::string service = stringOf(name);
    onQueue([this, caller, pid, reply, entitled, service] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        if (foreign) return answer(reply, kRDErrorNotPermitted);
        if (!c) return;
        KBLog("RDServer", "Registering Sync Stake Holder(pid:%d,%s):machservice is %@", pid, describe(c), service);
        if (!entitled) return answer(reply, kRDErrorNotPermitted);
        if (inLogoutProcess()) return answer(reply, kRDErrorBusy);
        // An empty name cannot be let in, because an empty machServiceName is how the rest of the
        // code recognises a client that takes no part in sync.
        if (service.empty()) return answer(reply, kRDErrorNotPermitted);
        c->machServiceName = service;
        RegisterSyncService(service);
        c->stakeholderIsRegistered = true;
        c->switchStakeHolderKind = 2;
        answer(reply, 0);
        KBLog("RDServer", "Sync Stake Holder registration done(pid:%d)", pid);
    });
}

// Ends the caller's part in switches. For a sync client the status decides what becomes of its
// service, for a pop stakeholder bubbles may load again, and last the pending switch is looked at
// once more, since this client may have been what held it up.
void RDServer::unregisterStakeholderForPIDStatusReasonCompletionHandler(int32_t pid, int32_t status, RDId,
                                                                        RDErrorReply reply) {
    auto caller = Connection::current();
    onQueue([this, caller, pid, status, reply] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        KBLog("RDServer", "Unregister Stakeholder (Pid:%d,%s)", pid, describe(c));
        if (foreign) return answer(reply, kRDErrorNotPermitted);
        if (!c) return;
        if (!c->machServiceName.empty()) {
            KBLog("RDServer", "Unregister Sync Stake holder");
            // Status 0 or 2 takes the service off the foreground session's list. With another
            // status, say 1, the service stays listed and the outstanding sync tasks are stored on
            // the session.
            if (status == 0 || status == 2) {
                UnRegisterSyncService(c->machServiceName);
            } else {
                KBLog("RDServer", "Unregister  Switch Stake holder");
                RegisterSyncService(c->machServiceName);
                // Collects the tasks of all connected clients and not just this one's, because the
                // session key holds one list and is overwritten as a whole.
                const Value::Array tasks = fetchUserSyncTaskList();
                if (!tasks.empty())
                    if (UserSession fore = findUsersessionByForeground())
                        fore->set(kUserSessionSyncTasksKey, Value(tasks));
            }
        }
        if (c->bubblePopstakeholderIsRegistered) {
            if (userSessionHooks().startAutoLoadSyncBubbleSessions) userSessionHooks().startAutoLoadSyncBubbleSessions();
            else startAutoLoadSyncBubbleSessions();
        }
        // Must come before the check below. A client that still counts as registered and has a
        // task left, or was not told, would block the very switch its leaving should release.
        c->stakeholderIsRegistered = false;
        KBLog("RDServer", "checking if we need to switch(unregister)-> _checkIfWeShouldSwitchUser..");
        _checkIfWeShouldSwitchUser();
        KBLog("RDServer", "Unregister Stakeholder(pid:%d)-DONE", pid);
        answer(reply, 0);
    });
}

// Switches.

void RDServer::switchToUserPasscodeDataContextPreferencesPidCompletionHandler(RDId user, RDId, RDId context,
                                                                              RDId preferences, int32_t pid,
                                                                              RDErrorReply reply) {
    // The passcode argument is not used; the bytes handed on with the switch come from the
    // context. The arguments are converted here, and the foreground and switch state are read on
    // the queue, where they cannot change between the check and the switch.
    auto caller = Connection::current();
    const bool entitled = caller && caller->hasEntitlement(kRDSwitchEntitlement);
    auto target = valueOf(user);
    auto data = valueOf(context);
    const bool hasPreferences = preferences != nullptr;
    onQueue([this, caller, pid, reply, entitled, target, data, hasPreferences] {
        KBLog("RDServer", "in SwitchtoUser");
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        // Starts with permission, which takes a record as well as the entitlement. A switch under
        // way then replaces the result, so a caller without permission hears busy during a switch.
        int error = c && entitled ? 0 : kRDErrorNotPermitted;
        if (inLogoutProcess()) {
            KBLog("RDServer", "Already in SwitchtoUser, ignore current one");
            error = kRDErrorBusy;
        }
        const bool dictionary = target && target->isDictionary();
        // Asking for the user already in the foreground is answered with success and goes no
        // further, whatever the error worked out above. The test for -1 keeps a dictionary whose
        // ID reads as -1 from matching when there is no foreground session.
        if (dictionary && UserSessionInt(*target, kMKBUserSessionIDKey) == findCurrentForegroundID() &&
            findCurrentForegroundID() != -1)
            return answer(reply, 0);
        if (!dictionary && error == 0) error = kRDErrorNotPermitted;
        // The client is answered before the switch starts, so a reply of success means that the
        // request was accepted and not that the user has changed.
        answer(reply, error);
        if (error) return;
        // Per-user preferences are not kept on this platform; the switch goes on without them.
        if (hasPreferences) KBLog("RDServer", "Need to set user preferences");
        KBLog("RDServer", "Moving Along with SwitchtoUser");
        // Points into the value captured by this block, so the bytes are good only until the block
        // ends; whatever needs them longer has to copy them.
        const platform::Bytes *bytes = data && data->isData() ? data->asData() : nullptr;
        // A session already in the table is switched to directly. An unknown user goes through
        // switchUserSession with the full options instead.
        UserSession session = _copyUserSessionWithOptions(*target);
        if (session) switchToUserSessionNoUID(session, bytes);
        else switchUserSession(*target, bytes);
    });
}

// The older form without preferences; a null in their place makes the longer form skip the note
// about them.
void RDServer::switchToUserPasscodeDataContextPidCompletionHandler(RDId user, RDId passcode, RDId context, int32_t pid,
                                                                   RDErrorReply reply) {
    switchToUserPasscodeDataContextPreferencesPidCompletionHandler(std::move(user), std::move(passcode),
                                                                   std::move(context), nullptr, pid, std::move(reply));
}

// Follows the same order as a switch to a user: permission, then busy, then success at once if the
// login window is already in front, and the reply before the switch itself.
void RDServer::switchToLoginUserWithPIDCompletionHandler(int32_t pid, RDErrorReply reply) {
    auto caller = Connection::current();
    const bool entitled = caller && caller->hasEntitlement(kRDLoginWindowEntitlement);
    onQueue([this, caller, pid, reply, entitled] {
        KBLog("RDServer", "in SwitchtoLoginUser");
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        int error = c && entitled ? 0 : kRDErrorNotPermitted;
        if (inLogoutProcess()) {
            KBLog("RDServer", "Already in SwitchtoUser, ignore current one");
            error = kRDErrorBusy;
        }
        if (findCurrentForegroundID() == kLoginWindowUID) return answer(reply, 0);
        answer(reply, error);
        if (error) return;
        KBLog("RDServer", "Moving Along with SwitchtoUser");
        switchToLoginWindowSession();
    });
}

// There is no reply to carry an error, so a call that comes during a switch is logged and dropped.
void RDServer::loginComplete() {
    onQueue([this] {
        KBLog("RDServer", "in loginComplete");
        if (inLogoutProcess()) KBLog("RDServer", "Already in SwitchtoUser, ignore current one");
        else noteLoginComplete();
    });
}

// Last step of a switch, reached with switchState at 2. It separates the opaque data from the
// target session and passes both on, to the switchNow hook when one is set and otherwise to
// USRSwitchNow. Without a target both arguments are empty.
void RDServer::callSwitchNow() {
    const platform::Bytes *data = nullptr;
    Value kept;
    if (userToSwitchTo) {
        if (const Value *d = userToSwitchTo->get(kUserSwitchTaskOpaqueDataKey); d && d->isData()) {
            // The data is copied before its key is removed from the session. A pointer taken
            // straight from the session would be left dangling by the remove below, which keeps
            // the blob out of the session that is handed on.
            kept = *d;
            data = kept.asData();
            KBLog("RDServer", "switchToUser: with BLOB of size %ld", static_cast<long>(data->size()));
        }
        userToSwitchTo->remove(kUserSwitchTaskOpaqueDataKey);
    }
    KBLog("RDServer", "calling USR");
    const int r = switchNow ? switchNow(userToSwitchTo, data) : USRSwitchNow(userToSwitchTo, data);
    // Here 0 means failure, the reverse of the error codes used for replies. Any other result
    // leaves switchState at 2.
    if (r == 0) {
        // A failed save must not leave every later request busy.
        KBLog("RDServer", "Save next switch session failed, the switch is over");
        switchState = 0;
        userToSwitchTo.reset();
        ++switchGeneration_;
    }
}

// Starts an attempt: notes the target, enters state 1 and tells each registered stakeholder. From
// there the switch goes ahead when the last blocker clears, through a reply, a removed task, an
// unregistration or a closed connection, or else when kRDLogoutTimeout has passed.
void RDServer::switchToUser(const UserSession &session) {
    userToSwitchTo = session;
    switchState = 1;
    // Each attempt takes a fresh number, and the closures below keep their own copy. If this one
    // is 5 and a failed save raises the counter to 6, the time-out of 5 wakes, sees 6 and returns.
    const uint64_t generation = ++switchGeneration_;
    KBLog("RDServer", "in SwitchtoUser Internal");
    // With no clients there is nobody to tell and no reply to wait for, so the state goes straight
    // to 2 and no time-out is needed.
    if (pidsToClients.empty()) {
        switchState = 2;
        callSwitchNow();
        return;
    }
    auto self = std::static_pointer_cast<RDServer>(shared_from_this());
    KBQueues::shared().userManager->after(kRDLogoutTimeout, [self, generation] {
        if (self->switchGeneration_ != generation) return;
        // State 2 under the same generation means that the switch is already waiting for a
        // critical stakeholder. That wait has a time-out of its own, so this one leaves it alone.
        if (self->switchState == 2) {
            KBLog("RDServer", "LOGOUT TIMEOUT, ignore already in _reallySwitchUser");
            return;
        }
        KBLog("RDServer", "LOGOUT TIMEOUT, forcing _reallySwitchUser");
        self->_reallySwitchUser();
    });
    const Value target = *session;
    for (const auto &[pid, c] : pidsToClients) {
        // Clients that are connected but not registered are not told, and the check does not count
        // them as blocking either.
        if (!c->stakeholderIsRegistered) continue;
        std::weak_ptr<RDClient> weak = c;
        c->willSwitchToUserCompletionHandler(target, [self, weak, generation] {
            // The told flag is set on the reply's queue, as the record's state
            // belongs to the coordinator queue it is set there.
            KBQueues::shared().userManager->async([self, weak, generation] {
                auto client = weak.lock();
                if (client) client->wasToldWillSwitchUser = true;
                if (self->switchGeneration_ != generation) return;
                KBLog("RDServer", "switchToUser: willswitch completion handler -> _checkIfWeShouldSwitchUser");
                self->_checkIfWeShouldSwitchUser();
            });
        });
    }
}

// Called after each event that could release a switch, and cheap to call at other times, since it
// acts in state 1 alone. A registered client blocks while it has tasks or has not confirmed the
// notice. With A told and free of tasks and B told with one task, it returns at B; once B removes
// the task, the next call goes through.
void RDServer::_checkIfWeShouldSwitchUser() {
    KBLog("RDServer", "IN _checkIfWeShouldSwitchUser");
    if (switchState != 1) {
        KBLog("RDServer", "_checkIfWeShouldSwitchUser returns as device not in userswitch yet");
        return;
    }
    for (const auto &[pid, c] : pidsToClients) {
        const bool blocks = c->stakeholderIsRegistered && (c->hasUserSwitchTasks() || !c->wasToldWillSwitchUser);
        const char *format = blocks ? "Client(stakeholderIsRegistered:%d) was told will switch:%d, has tasks: %d with pid(%d,%s)"
                                    : "!!Client(stakeholderIsRegistered:%d) was told will switch:%d, has tasks: %d with pid(%d,%s)";
        KBLog("RDServer", format, c->stakeholderIsRegistered ? 1 : 0, c->wasToldWillSwitchUser ? 1 : 0,
              c->hasUserSwitchTasks() ? 1 : 0, c->pid(), c->executablePath());
        if (blocks) return;
    }
    KBLog("RDServer", "_checkIfWeShouldSwitchUser should switch");
    _reallySwitchUser();
}

// The point of no return, reached when nobody blocks or when time has run out. It settles the sync
// services of the user being left, then gives a registered critical stakeholder its last word
// before callSwitchNow.
void RDServer::_reallySwitchUser() {
    KBLog("RDServer", "in _reallySwitchUser");
    // Set first, so that further calls of _checkIfWeShouldSwitchUser return at once and cannot
    // start the same switch twice.
    switchState = 2;
    if (kernelForegroundUID() == kLoginWindowUID) {
        KBLog("RDServer", "LoginUI should not have any sync bubble content, remove if any is left out..");
        clearSyncBubbleContent(findUsersessionByUID(kLoginWindowUID), kLoginWindowUID);
    } else {
        KBLog("RDServer", "ENUMERATING SYNCTASKS");
        for (const auto &[pid, c] : pidsToClients) {
            if (!c->machServiceName.empty()) {
                // The tasks still open decide whether the service goes on in the bubble. A client
                // with two sync tasks stays listed, which changes nothing if it already was; one
                // with none is taken off the list.
                if (c->hasUserSyncTasks()) {
                    KBLog("RDServer", "Registering Bubble mach service %@, with tasks %@", c->machServiceName,
                          Value(c->userSyncTasks));
                    RegisterSyncService(c->machServiceName);
                } else {
                    KBLog("RDServer", "Unregistering from Bubble mach service %@", c->machServiceName);
                    UnRegisterSyncService(c->machServiceName);
                }
                if (userSessionHooks().attemptSyncBagRemoval) userSessionHooks().attemptSyncBagRemoval();
                else attemptSyncBagRemoval();
            }
            // Does not hold anything up; it records which tasks were cut short when the time-out
            // forced the switch.
            if (c->stakeholderIsRegistered && c->wasToldWillSwitchUser && c->hasUserSwitchTasks())
                KBLog("RDServer", "PENDING BLOCKING SWITCH TASK AT SWITCH(Pid:%d):%s", c->pid(), c->executablePath());
        }
        // Runs after the loop so that the keychain gets the list as it finally stands, even when
        // neither registering nor unregistering changed it and so sent nothing.
        UpdateFinalSyncServiceKeychain();
    }
    auto critical = criticalStakeHolder();
    if (!critical) KBLog("RDServer", "No critical Client");
    else KBLog("RDServer", "Have A critical Client, and %d", critical->stakeholderIsRegistered ? 1 : 0);
    // All three are needed: the critical flag outlives unregistration, and the call has to have a
    // session to pass.
    if (critical && critical->stakeholderIsRegistered && userToSwitchTo) {
        KBLog("RDServer", "Calling readyToSwitchToUser");
        auto self = std::static_pointer_cast<RDServer>(shared_from_this());
        // Reply and time-out race for the same switch. Both carry this number, say 7, and the
        // first to run raises the counter to 8, so the second finds a mismatch and leaves. Without
        // that callSwitchNow could run twice.
        const uint64_t generation = switchGeneration_;
        // A critical stakeholder that never answers must not hold the switch for good.
        KBQueues::shared().userManager->after(kRDLogoutTimeout, [self, generation] {
            if (self->switchGeneration_ != generation || self->switchState != 2) return;
            KBLog("RDServer", "LOGOUT TIMEOUT, critical stakeholder did not answer, calling USR");
            ++self->switchGeneration_;
            self->callSwitchNow();
        });
        critical->readyToSwitchToUserCompletionHandler(*userToSwitchTo, [self, generation] {
            // The reply may arrive on another queue, so the generation is compared after the hop,
            // where no other block can change it between the test and the switch.
            KBQueues::shared().userManager->async([self, generation] {
                if (self->switchGeneration_ != generation || self->switchState != 2) return;
                KBLog("RDServer", "In readyToSwitchToUser-CompletionHandler");
                ++self->switchGeneration_;  // once only: its time-out is over too
                self->callSwitchNow();
            });
        });
        return;
    }
    KBLog("RDServer", "NO Critical Stake holder, USR anyway");
    // Makes the logout time-out set in switchToUser stale before the switch is carried out.
    ++switchGeneration_;
    callSwitchNow();
}

// Bubbles.

void RDServer::terminateSyncBubbleForPIDCompletionHandler(int32_t pid, RDErrorReply reply) {
    // Same path as the registration, without making the caller a switch stakeholder.
    popBubbleFor(pid, std::move(reply), false);
}

// Undoes the pop: the caller no longer gets pop notices and bubbles may start again. Its standing
// as a switch stakeholder, if it registered for the pop, is left as it is.
void RDServer::resumeSyncBubbleForPIDCompletionHandler(int32_t pid, RDErrorReply reply) {
    auto caller = Connection::current();
    onQueue([this, caller, pid, reply] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        KBLog("RDServer", "Resume sync (Pid:%d,%s)", pid, describe(c));
        if (foreign) return answer(reply, kRDErrorNotPermitted);
        if (c) {
            c->bubblePopstakeholderIsRegistered = false;
            // The hook takes the place of the real function when it is set, so the two never both
            // run. The same pattern is used for the other bubble calls in this code.
            if (userSessionHooks().startAutoLoadSyncBubbleSessions) userSessionHooks().startAutoLoadSyncBubbleSessions();
            else startAutoLoadSyncBubbleSessions();
        }
        answer(reply, 0);
    });
}

// Tasks.

void RDServer::addUserSwitchBlockingTaskForPIDCompletionHandler(RDId task, int32_t pid, RDErrorReply reply) {
    // A task needs a record to hang on and has to be a dictionary; otherwise nothing is stored. It
    // holds up a switch only while its owner is also a registered stakeholder, because the check
    // looks at both.
    onTaskRequest(task, pid, std::move(reply), [this, pid](const auto &c, const auto &t) {
        if (c && t && t->isDictionary()) {
            KBLog("RDServer", "Adding BlockSwitchTask(pid:%d,%s) %@", pid, describe(c), *t);
            c->addUserSwitchTask(*t);
            // Critical stakeholders are told that the list changed but not how; the message has no
            // arguments, and the list is to be fetched separately.
            for (const auto &[p, other] : pidsToClients)
                if (other->criticalStakeHolder && other->stakeholderIsRegistered) other->userSwitchTaskListDidUpdate();
            KBLog("RDServer", "Adding BlockSwitchTask(pid:%d,%s) DONE", pid, describe(c));
        }
    });
}

void RDServer::addUserSwitchBlockingTaskForPID(RDId task, int32_t pid) {
    addUserSwitchBlockingTaskForPIDCompletionHandler(std::move(task), pid, nullptr);
}

void RDServer::removeUserSwitchBlockingTaskForPIDCompletionHandler(RDId task, int32_t pid, RDErrorReply reply) {
    // The mirror of adding, with one step more: a removal that took something out may have cleared
    // the last obstacle, so the switch is checked again. A task that was not found changes nothing
    // and causes neither notice nor check.
    onTaskRequest(task, pid, std::move(reply), [this, pid](const auto &c, const auto &t) {
        if (c && t && t->isDictionary()) {
            KBLog("RDServer", "Removing BlockSwitchTask(pid:%d,%s) %@", pid, describe(c), *t);
            if (!c->removeUserSwitchTask(*t)) {
                KBLog("RDServer", "Client %@ does not have user switch task %@", describe(c), *t);
            } else {
                for (const auto &[p, other] : pidsToClients)
                    if (other->criticalStakeHolder && other->stakeholderIsRegistered) other->userSwitchTaskListDidUpdate();
                KBLog("RDServer", "remove BlockSwitch Task checking -> _checkIfWeShouldSwitchUser");
                _checkIfWeShouldSwitchUser();
                KBLog("RDServer", "Removed switch task(pid:%d, %s)", pid, describe(c));
            }
        }
    });
}

void RDServer::removeUserSwitchBlockingTaskForPID(RDId task, int32_t pid) {
    // The null reply is accepted by answer(), so this form runs the same steps without telling the
    // caller the outcome.
    removeUserSwitchBlockingTaskForPIDCompletionHandler(std::move(task), pid, nullptr);
}

// Answers with the blocking tasks of all clients joined in one array, read on the queue so that no
// add or remove can fall in the middle.
void RDServer::fetchUserSwitchBlockingTaskListWithCompletionHandler(std::function<void(RDId)> reply) {
    onQueue([this, reply] {
        if (reply) reply(platform::archive::objectFromValue(Value(fetchUserBlockTaskList())));
    });
}

// Sync tasks count only for a client that gave a mach service name when it registered, since that
// service is what the bubble is to run.
void RDServer::addUserSyncTaskForPIDCompletionHandler(RDId task, int32_t pid, RDErrorReply reply) {
    onTaskRequest(task, pid, std::move(reply), [pid](const auto &c, const auto &t) {
        if (c && !c->machServiceName.empty() && t && t->isDictionary()) {
            KBLog("RDServer", "Adding Sync Task(pid:%d,%s) %@", pid, describe(c), *t);
            c->addUserSyncTask(*t);
            // The service is entered when the list goes from 0 to 1 task. A second or third task
            // finds it already entered, and the size test spares the repeated call.
            if (c->userSyncTasks.size() == 1) {
                KBLog("RDServer", "Adding mach service for bubble due to arrival of first sync tasks");
                RegisterSyncService(c->machServiceName);
            }
        }
    });
}

void RDServer::addUserSyncTaskForPID(RDId task, int32_t pid) {
    addUserSyncTaskForPIDCompletionHandler(std::move(task), pid, nullptr);
}

void RDServer::removeUserSyncTaskForPIDCompletionHandler(RDId task, int32_t pid, RDErrorReply reply) {
    onTaskRequest(task, pid, std::move(reply), [pid](const auto &c, const auto &t) {
        if (c && !c->machServiceName.empty() && t && t->isDictionary()) {
            KBLog("RDServer", "Removing Sync Task(pid:%d,%s) %@", pid, describe(c), *t);
            if (!c->removeUserSyncTask(*t)) KBLog("RDServer", "Client %@ does not have user sync task %@", describe(c), *t);
            // The other end of the rule for adding: when the last task goes, the service goes with
            // it. The size is tested whether or not this task was found, so a removal on an
            // already empty list also asks for the service to be taken off.
            if (c->userSyncTasks.empty()) {
                KBLog("RDServer", "Removing mach service for bubble as no pending sync tasks");
                UnRegisterSyncService(c->machServiceName);
            }
        }
    });
}

void RDServer::removeUserSyncTaskForPID(RDId task, int32_t pid) {
    removeUserSyncTaskForPIDCompletionHandler(std::move(task), pid, nullptr);
}

// Quotas cannot be suspended here. The answer still goes through the queue, so it keeps its place
// behind requests queued before it.
void RDServer::suspendUserQuotaForPIDCompletionHandler(int32_t, RDErrorReply reply) {
    onQueue([reply] { answer(reply, kRDErrorNotSupported); });
}

void RDServer::reengageUserQuotaForPIDCompletionHandler(int32_t, RDErrorReply reply) {
    onQueue([reply] { answer(reply, kRDErrorNotSupported); });
}

// The sync-bubble daemon's calls.

void RDServer::fetchMachServiceNameswithPIDWithUIDWithCompletionHandler(int32_t pid, int32_t uid,
                                                                        std::function<void(RDId)> reply) {
    // Gives the sync-bubble daemon the services listed for a user's session. The list is null when
    // the session or its key is missing, and also when the pid is not the caller's own, since this
    // reply has no room for an error.
    auto caller = Connection::current();
    onQueue([this, caller, pid, uid, reply] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        if (foreign) {
            if (reply) reply(nullptr);
            return;
        }
        // This call is also how the daemon makes itself known: popBubble looks for the flag to
        // decide whom to ask to stop.
        if (c) c->bubbleStakeHolder = true;
        KBLog("RDServer", "BUBBLE REQ machservice for uid:%d", uid);
        RDId list;
        if (UserSession s = findUsersessionByUID(uid))
            if (const Value *services = s->get(kUserSessionSyncMachServicesKey); services && services->isArray())
                list = platform::archive::objectFromValue(*services);
        KBLog("RDServer", "MachServiceList %@", list ? list->description() : std::string("(null)"));
        if (reply) reply(list);
    });
}

// Works on the session of the given uid and not on the foreground one, because a bubble syncs for
// a user who may no longer be in front.
void RDServer::removeMachServiceNameWithPIDWithUID(RDId name, int32_t pid, int32_t uid) {
    auto caller = Connection::current();
    const std::string service = stringOf(name);
    onQueue([this, caller, pid, uid, service] {
        bool foreign = false;
        auto c = recordOf(caller, pid, &foreign);
        if (foreign) return;
        if (c) c->bubbleStakeHolder = true;
        KBLog("RDServer", "Removing machservice from bubble");
        if (UserSession s = findUsersessionByUID(uid)) UnRegisterSyncServiceWithSession(s, service);
    });
}

// The sync-bubble daemon reports that it has finished for a user. The domain is unloaded before
// the stakeholders are told, so that the notice does not go out while the bubble is still loaded,
// and after that other bubbles may start.
void RDServer::StopBubbleWithPIDWithUIDWithStatus(int32_t pid, int32_t uid, int32_t status) {
    auto caller = Connection::current();
    onQueue([this, caller, pid, uid, status] {
        bool foreign = false;
        // The record is not needed here; the lookup is made for the check that the pid is the
        // caller's own.
        recordOf(caller, pid, &foreign);
        if (foreign) return;
        KBLog("RDServer", "UNLOADING SYNC BUBBLE (BUBBLE StopBubble)FOR uid %d:", uid);
        if (userSessionHooks().unloadSyncDomain) userSessionHooks().unloadSyncDomain(uid);
        else unload_syncdomain(uid, true);
        // Status 1 enters the user in the list of bubble sessions once more. It is done before
        // auto-loading is started below, so that the entry is already there by then.
        if (status == 1) AppendSyncBubbleSession(uid);
        broadcastBubbleDidPop();
        if (userSessionHooks().startAutoLoadSyncBubbleSessions) userSessionHooks().startAutoLoadSyncBubbleSessions();
        else startAutoLoadSyncBubbleSessions();
    });
}

// ---- RDNBXListener ----

std::shared_ptr<RDNBXListener> RDNBXListener::sharedListener() {
    static const auto listener = std::make_shared<RDNBXListener>();
    return listener;
}

// Can be called again: an existing listener is merely resumed. False means that the service could
// not be set up, in which case nothing is stored and a later call tries afresh.
bool RDNBXListener::startListening() {
    if (!nbxListener_) {
        platform::Error error;
        auto service = platform::launch::ServiceListener::create(kRDServiceName, nullptr, &error);
        if (!service) {
            KBLog("RDNBXListener", "cannot listen on %s: %@", kRDServiceName, error);
            return false;
        }
        nbxListener_ = platform::proxy::Listener::createWithIpcListener(service->listener());
        // The launcher's listener lives as long as the proxy listener.
        static std::shared_ptr<platform::launch::ServiceListener> keep;
        keep = service;
        // The delegate is passed as a weak reference, so this object has to be owned by a shared
        // pointer, as sharedListener's is, or there would be nobody to accept connections.
        nbxListener_->setDelegate(weak_from_this());
    }
    nbxListener_->resume();
    return true;
}

// Dropping the pointer as well as invalidating it makes the next startListening build a new
// listener and not resume a dead one.
void RDNBXListener::stopListening() {
    if (nbxListener_) nbxListener_->invalidate();
    nbxListener_.reset();
}

// Accepts every connection and decides by entitlement which pair of interfaces it gets. What a
// peer may do beyond that is checked in the individual requests.
bool RDNBXListener::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                      const std::shared_ptr<Connection> &connection) {
    auto client = RDClient::clientWithNBXConnection(connection);
    auto server = RDServer::sharedServer();
    const bool bubble = connection->hasEntitlement(kRDBubbledEntitlement);
    auto queue = KBQueues::shared().userManager;
    if (bubble) {
        KBLog("RDNBXListener", "BUBBLED Client ARRIVED");
        KBLog("RDNBXListener", "BUBBLE Client NBX CONN SETUP");
        // The record is added on the coordinator queue, like other changes to the map. Requests
        // hop to the same queue, so those that arrive afterwards line up behind the block that
        // adds it.
        queue->async([server, client] { server->addBubbleClient(client); });
        connection->setRemoteObjectInterface(RDClient::sharedBubbleNBXInterface());
        connection->setExportedInterface(RDServer::sharedBubbleNBXInterface());
    } else {
        KBLog("RDNBXListener", "OTHER Clients NBX CONN SETUP");
        queue->async([server, client] { server->addClient(client); });
        connection->setRemoteObjectInterface(RDClient::sharedNBXInterface());
        connection->setExportedInterface(RDServer::sharedNBXInterface());
    }
    connection->setExportedObject(server);
    // The queued block and then the map own the record. The handlers below hold it weakly, so a
    // record refused as a duplicate goes away at once and its handler later finds nothing to
    // remove.
    std::weak_ptr<RDClient> weak = client;
    auto gone = [server, weak, queue] {
        queue->async([server, weak] {
            if (auto c = weak.lock()) server->removeClient(c);
        });
    };
    // Either event ends the client's part. If both come, the second finds the record gone or no
    // longer in the map, and removeClient ignores it.
    connection->setInvalidationHandler(gone);
    connection->setInterruptionHandler(gone);
    return true;
}

// ---- sync services of the foreground session ----

void RegisterSyncServiceWithSession(const UserSession &session, const std::string &name) {
    // Adds a service to a session and passes the change on: the session is marked dirty, its uid
    // joins the bubble sessions, the sessions are saved and the keychain gets the list. A missing
    // session or an empty name does nothing.
    if (!session || name.empty()) return;
    Value::Array services;
    if (const Value *v = session->get(kUserSessionSyncMachServicesKey); v && v->isArray()) services = *v->asArray();
    KBLog(__func__, "RegisterSyncService: machservice %@", name);
    // A name already listed ends the call here, with no save and no keychain transfer, so
    // registering again is harmless and cheap.
    for (const Value &s : services)
        if (s.isString() && *s.asString() == name) {
            KBLog(__func__, "RegisterSyncService: machservice already present: %@", name);
            return;
        }
    services.push_back(Value(name));
    session->set(kUserSessionSyncMachServicesKey, Value(services));
    KBLog(__func__, "RegisterSyncService: machservices list array: %@", Value(services));
    session->set(kMKBUserSessionDirtyKey, Value(true));
    const int32_t uid = UserSessionInt(*session, kMKBUserSessionIDKey);
    AppendSyncBubbleSession(uid);
    diskSaveUserSessions();
    KBLog(__func__, "Calling _SecSyncBubbleTransfer(Register) for uid %d with array %@", uid, Value(services));
    std::vector<std::string> names;
    for (const Value &s : services)
        if (s.isString()) names.push_back(*s.asString());
    // The transfer carries the complete list and not just the addition: with a listed and b added,
    // both names are sent. Entries that are not strings are left out.
    platform::keychain::_SecSyncBubbleTransfer(names, static_cast<uint32_t>(uid), 0);
}

// The session is whichever is in the foreground at the time of the call. Without one the request
// is dropped.
void RegisterSyncService(const std::string &name) {
    KBLog(__func__, "RegisterSyncService: machservice %@", name);
    if (UserSession fore = findUsersessionByForeground()) RegisterSyncServiceWithSession(fore, name);
}

// Takes a service off a session's list. From a list of a and b, removing b stores and sends a
// alone; removing a after that clears the bubble content and sends an empty list; removing an
// unknown c changes nothing and sends nothing.
void UnRegisterSyncServiceWithSession(const UserSession &session, const std::string &name) {
    if (!session) return;
    const Value *v = session->get(kUserSessionSyncMachServicesKey);
    if (!v) {
        KBLog(__func__, "NO MachServices Key in Current session");
        return;
    }
    if (!v->isArray() || v->asArray()->empty()) return;
    // Works on a copy, because the pointer leads into the session, which is changed below by
    // clearing or by storing the shorter list.
    Value::Array services = *v->asArray();
    auto it = std::find_if(services.begin(), services.end(),
                           [&](const Value &s) { return s.isString() && *s.asString() == name; });
    const bool found = it != services.end();
    if (found) services.erase(it);
    const int32_t uid = UserSessionInt(*session, kMKBUserSessionIDKey);
    // The list held at least one entry on the way in, so being empty here means that the match was
    // found and was the last one. That is why this case can be tested before the one for no match.
    if (services.empty()) {
        KBLog(__func__, "NO More MachServices, remove key");
        clearSyncBubbleContent(session, uid);
    } else if (!found) {
        return;
    } else {
        session->set(kUserSessionSyncMachServicesKey, Value(services));
    }
    diskSaveUserSessions();
    KBLog(__func__, "Calling _SecSyncBubbleTransfer(Unregister) for uid %d with array %@", uid, Value(services));
    std::vector<std::string> names;
    for (const Value &s : services)
        if (s.isString()) names.push_back(*s.asString());
    platform::keychain::_SecSyncBubbleTransfer(names, static_cast<uint32_t>(uid), 0);
}

// Foreground form, used for the clients' own services; the sync-bubble daemon's removal names its
// session by uid instead.
void UnRegisterSyncService(const std::string &name) {
    if (UserSession fore = findUsersessionByForeground()) UnRegisterSyncServiceWithSession(fore, name);
}

// Sends the foreground session's services to the keychain once more without changing or saving the
// session. It does nothing when the key is missing, as it may be after the last service has been
// taken off.
void UpdateFinalSyncServiceKeychain() {
    UserSession fore = findUsersessionByForeground();
    if (!fore) return;
    const Value *v = fore->get(kUserSessionSyncMachServicesKey);
    if (!v || !v->isArray()) return;
    KBLog(__func__, "Notifying Bubble machservice list for keychain update");
    std::vector<std::string> names;
    for (const Value &s : *v->asArray())
        if (s.isString()) names.push_back(*s.asString());
    platform::keychain::_SecSyncBubbleTransfer(names, static_cast<uint32_t>(UserSessionInt(*fore, kMKBUserSessionIDKey)), 0);
}

}  // namespace sys
