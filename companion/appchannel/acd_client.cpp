/*
 * Represents one app's session with the daemon: it holds the app's connection, tells the app when
 * its session state changes, passes its messages and files to the core, and hands back results.
 * initWithCommunicationIDConnection builds the client and registers it with the system monitor.
 * State changes from the monitor and the setters end in updateClientWithSessionState, which stays
 * silent until set-up is complete and both setters have been called once. That step also starts
 * the delivery of stored content, once per session-ready call. The core and delegate are held
 * weakly, so each use locks them first.
 */
#include "companion/appchannel/acd_client.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "companion/appchannel/acd_index_manager.h"

#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_sandbox.h"
#include "platform/archive/error_object.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/sandbox/sandbox.h"

namespace companion {

using platform::Error;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::QFString;
namespace ac = platform::appconnect;

namespace {

const platform::log::Handle &clientLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "client");
    return *h;
}
const char *yn(bool b) { return b ? "YES" : "NO"; }
Id str(const std::optional<std::string> &s) { return s ? std::make_shared<QFString>(*s) : nullptr; }

}  // namespace

// Transfers and application context are not carried yet: their callers hear
// the generic failure.
void ACDClientDaemonCore::updateApplicationContextClientIDClientPairingIDErrorHandler(
    const ACDProtoApplicationContext &, const std::string &, const std::optional<std::string> &, ACDErrorHandler handler) {
    if (handler) handler(ac::acErrorWithCode(ac::ACErrorGeneric));
}
void ACDClientDaemonCore::transferFileWithMetadataIdentifierForClientErrorHandler(const std::string &, const Value &,
                                                                                  const std::string &, ACDClient &,
                                                                                  ACDErrorHandler handler) {
    if (handler) handler(ac::acErrorWithCode(ac::ACErrorGeneric));
}
void ACDClientDaemonCore::transferUserInfoWithMetadataIdentifierClientIDClientPairingIDErrorHandler(
    const std::string &, const Value &, const std::string &, const std::string &, const std::optional<std::string> &,
    ACDErrorHandler handler) {
    if (handler) handler(ac::acErrorWithCode(ac::ACErrorGeneric));
}

ACDClient::ACDClient(Private, std::string communicationID, std::shared_ptr<ACDSystemMonitor> monitor,
                     std::weak_ptr<ACDClientDaemonCore> core)
    : communicationID_(std::move(communicationID)), monitor_(std::move(monitor)), core_(std::move(core)) {}

// Gives a client that is connected and observing the monitor, or null when the connection is
// missing or has no bundle ID. The bundle ID is stored before the observer is added, because the
// monitor's callbacks compare against it.
std::shared_ptr<ACDClient> ACDClient::initWithCommunicationIDConnection(
    const std::string &communicationID, const std::shared_ptr<ACDClientConnection> &connection,
    std::shared_ptr<ACDSystemMonitor> monitor, std::weak_ptr<ACDClientDaemonCore> core) {
    auto c = std::make_shared<ACDClient>(Private{}, communicationID, std::move(monitor), std::move(core));
    if (connection) {
        c->increasedPriorityTraffic_ = connection->connectionHasEntitlement(ac::ACServiceIncreasedPriorityTrafficEntitlement);
        c->alwaysReachable_ = connection->connectionHasEntitlement(ac::ACServiceAlwaysReachableEntitlement);
    }
    auto bundleID = connection ? connection->connectionBundleID() : std::nullopt;
    if (!bundleID) {
        clientLog().error("failed to get bundleID for %s", connection ? connection->description() : "(null)");
        return nullptr;
    }
    c->bundleID_ = *bundleID;
    // Works only now that a shared pointer owns the client, since setConnection calls
    // shared_from_this.
    c->setConnection(connection);
    c->monitor_->addObserver(c);
    c->monitor_->zidizAppBundleIDForCompanionAppBundleIDWithCompletionHandler(
        communicationID, [&](const std::optional<std::string> &app) {
            if (app) c->zidizAppBundleID_ = app;
            clientLog().debug("%s: set app bundle id %s", c->bundleID_, app.value_or("(null)"));
            c->monitor_->startMonitoringBundleID(c->bundleID_);
            c->monitor_->startMonitoringBundleID(c->zidizAppBundleID_);
            if (c->zidizAppBundleID_) {
                c->monitor_->addZidizAppBundleIDUIStateMonitoring(*c->zidizAppBundleID_);
                c->systemObserverProcessStateChangedForBundleID(*c->zidizAppBundleID_);
            }
        });
    clientLog().debug("Created new client object %s", c->description());
    return c;
}

// Undoes the registrations of initWithCommunicationIDConnection and ends the connection. The
// handlers given to the connection hold the client weakly and can no longer lock it, so the
// invalidation does not come back into the object through them.
ACDClient::~ACDClient() {
    monitor_->stopMonitoringBundleID(zidizAppBundleID_);
    if (zidizAppBundleID_) monitor_->removeZidizAppBundleIDUIStateMonitoring(*zidizAppBundleID_);
    monitor_->stopMonitoringBundleID(bundleID_);
    monitor_->removeObserver(this);
    if (connection_) connection_->invalidate();
}

// Sets, replaces or, with null, drops the connection. The old one is invalidated before the new
// one is stored, and the cached background and sending flags go back to true. Passing the current
// connection returns early, or it would be invalidated and then set up again.
void ACDClient::setConnection(const std::shared_ptr<ACDClientConnection> &connection) {
    if (connection == connection_) return;
    if (connection_) connection_->invalidate();
    currentBackground_ = true;
    allowMessageSending_ = true;
    connection_ = connection;
    if (connection_) {
        // The handlers go to a connection that the client owns, so they capture the client weakly;
        // a strong capture could keep both alive in a cycle. belongs remembers which connection
        // the handlers were made for.
        std::weak_ptr<ACDClient> weak = weak_from_this();
        std::weak_ptr<ACDClientConnection> belongs = connection_;
        auto self = shared_from_this();
        connection_->setUp(
            self,
            [weak] {
                auto c = weak.lock();
                if (!c) return;
                clientLog().debug("%s: NBX connection interrupted", c->loggingIdentifier());
                // An interruption is turned into an invalidation, so the clean-up lives in one
                // place, the handler below.
                if (c->connection_) c->connection_->invalidate();
            },
            [weak, belongs] {
                // By the time this runs on the main queue the client may be gone or have another
                // connection; both are checked there.
                platform::dispatch::Queue::main()->async([weak, belongs] {
                    auto c = weak.lock();
                    if (!c) return;
                    clientLog().debug("%s: NBX connection invalidated", c->loggingIdentifier());
                    // A stale invalidation of a replaced connection changes nothing.
                    if (!c->connection_ || belongs.lock() != c->connection_) return;
                    // Dropped before the delegate hears of it, so the delegate sees a client
                    // without a connection; this also gives up the transaction.
                    c->setConnection(nullptr);
                    if (auto d = c->delegate_.lock()) d->clientNBXConnectionDidDisconnect(*c);
                });
            });
        connection_->resume();
        if (!transaction_) transaction_ = std::make_shared<platform::ipc::Transaction>();
    } else {
        transaction_.reset();
    }
}

// Recomputes the answer from the four UI flags and stores it in currentBackground_; one flag set
// is enough for foreground. Callers that look for a change must copy the old value before calling.
bool ACDClient::background() {
    currentBackground_ = !(zidizAppUIActive_ || zidizNotificationUIActive_ || zidizNotificationUICreating_ ||
                           zidizAppActiveInBackground_);
    return currentBackground_;
}

bool ACDClient::foregroundOrPrivileged() { return !background() || privileged_; }

// With the always-reachable entitlement the answer is yes whatever the rest says. Otherwise the
// device has to be paired, connected and unlocked once, the counterpart able to connect, and the
// client in the foreground or privileged; one false gives no.
bool ACDClient::reachable() {
    const bool r = alwaysReachable_ || (counterpartCanEstablishNBXConnection_ && monitor_->isPaired() &&
                                        monitor_->activeDeviceConnected() && monitor_->remoteFirstUnlocked() &&
                                        foregroundOrPrivileged());
    // Reading the value has an effect: a change since the last call is told to the delegate.
    // previousReachable_ is updated first, so a delegate that asks again from its callback does
    // not set off a second notice for the same change.
    if (r != previousReachable_) {
        previousReachable_ = r;
        if (auto d = delegate_.lock()) d->clientReachabilityDidChange(*this);
    }
    return r;
}

bool ACDClient::MalvinDeviceNeedsFirstUnlock() {
    const bool paired = monitor_->isPaired(), connected = monitor_->activeDeviceConnected(),
               fg = foregroundOrPrivileged(), unlocked = monitor_->remoteFirstUnlocked();
    clientLog().debug("%s paired: %s, connected: %s, forgroundOrPrivileged: %s, remote first unlocked: %s",
                     loggingIdentifier(), yn(paired), yn(connected), yn(fg), yn(unlocked));
    // True only when the missing first unlock is what stands in the way: an unpaired or
    // disconnected device, or a background client without privilege, gives false whatever the lock
    // state.
    return paired && connected && fg && !unlocked;
}

// The first call counts even when it changes nothing, because updateClientWithSessionState waits
// for privilegedCalled_. A first call that changes the value passes both branches: the update in
// the first is held back by that flag, the one in the second can go out. A later call with the
// same value does nothing.
void ACDClient::setPrivileged(bool privileged) {
    if (privileged != privileged_) {
        privileged_ = privileged;
        updateClientWithSessionState();
    }
    if (!privilegedCalled_) {
        privilegedCalled_ = true;
        updateClientWithSessionState();
    }
}

void ACDClient::setCounterpartCanEstablishNBXConnection(bool) {
    if (!counterpartCanEstablishNBXConnection_) {
        counterpartCanEstablishNBXConnection_ = true;
        updateClientWithSessionState();
    }
    if (!counterpartCanEstablishNBXConnectionCalled_) {
        counterpartCanEstablishNBXConnectionCalled_ = true;
        updateClientWithSessionState();
    }
}

void ACDClient::setClientCurrentPairingID(const std::optional<std::string> &pairingID) {
    if (!clientCurrentPairingID_ || clientCurrentPairingID_ != pairingID) clientCurrentPairingID_ = pairingID;
}

void ACDClient::callApp(const char *selector, std::vector<Id> arguments) {
    // Without a connection the call is dropped, not kept for later.
    if (connection_) connection_->callApp(selector, std::move(arguments));
}

void ACDClient::updateClientWithSessionState() {
    // Nothing is sent until both setters have been called once and the monitor is set up, so the
    // app does not get a state built on defaults. Whichever of the three comes last calls this
    // method again.
    if (!counterpartCanEstablishNBXConnectionCalled_ || !privilegedCalled_ || !monitor_->initialSetUpComplete()) return;
    auto state = std::make_shared<ac::ACSessionState>(reachable(), MalvinDeviceNeedsFirstUnlock(), monitor_->pairingID());
    callApp("handleSessionStateChanged:", {state});
    // After the state, so the app is told of its session before it is told to look for content.
    dequeuePendingContent();
}

// Has the core and then the app go through each kind of stored content, but only when the pairing
// ID the app works with is the system's.
void ACDClient::dequeuePendingContent() {
    if (pendingContentDequeued_) return;
    // Set before the IDs are compared, so a mismatch uses up the attempt too; the next one needs a
    // new session-ready call, which clears the flag.
    pendingContentDequeued_ = true;
    const auto system = monitor_->pairingID();
    // The first test matters when both are absent: two empty optionals are equal, but there is no
    // pairing to deliver for.
    if (clientCurrentPairingID_ && clientCurrentPairingID_ == system) {
        clientLog().debug("%s causing client to check to see if there is any pending content awaiting",
                         loggingIdentifier());
        if (auto core = core_.lock()) core->dequeueContentForClient(*this);
        handleApplicationContextWithPairingID(clientCurrentPairingID_);
        handleUserInfoResultWithPairingID(clientCurrentPairingID_);
        handleIncomingUserInfoWithPairingID(clientCurrentPairingID_);
        handleFileResultWithPairingID(clientCurrentPairingID_);
        handleIncomingFileWithPairingID(clientCurrentPairingID_);
    } else if (!clientCurrentPairingID_) {
        clientLog().debug("%s not dequeueing content for client as it has no pairingID", loggingIdentifier());
    } else {
        clientLog().debug("%s not dequeueing content for client as pairingIDs don't match (%s vs %s)",
                         loggingIdentifier(), *clientCurrentPairingID_, system.value_or("(null)"));
    }
}

// Chooses how a newly ready app gets its first state. With a pairing ID from the app the choice
// falls between unpaired, matching and switching; without one the system's ID is adopted, now or
// once set-up is complete. For example, app ID A with system ID B takes the switching branch and
// sends nothing.
void ACDClient::sessionReadyForInitialStateForClientPairingIDSupportsActiveDeviceSwitchWithErrorHandler(
    const std::optional<std::string> &pairingID, bool supportsSwitch, const ACDErrorHandler &handler) {
    if (handler) handler(std::nullopt);
    pendingContentDequeued_ = false;
    clientSupportsActiveDeviceSwitch_ = supportsSwitch;
    const auto system = monitor_->pairingID();
    clientLog().debug("%s: client supports switch: %s, client pairingID: %s, system pairingID: %s", loggingIdentifier(),
                     yn(supportsSwitch), pairingID.value_or("(null)"), system.value_or("(null)"));
    if (pairingID) {
        setClientCurrentPairingID(pairingID);
        // Set-up is complete and there is still no system ID, so no pairing exists: the state
        // update goes ahead, but dequeuePendingContent finds no match and delivers nothing.
        if (!system && monitor_->initialSetUpComplete()) {
            clientLog().debug("%s: unpair occurred", loggingIdentifier());
            updateClientWithSessionState();
        } else if (system && clientCurrentPairingID_ == system) {
            clientLog().debug("%s: pairingIDs match. activating for currently active counterpart", loggingIdentifier());
            updateClientWithSessionState();
        } else {
            // Also reached when the system has no ID and set-up is not complete. The app's ID
            // stays stored and the state is left to a later update.
            clientLog().debug("%s: switch had started", loggingIdentifier());
        }
    } else if (monitor_->initialSetUpComplete()) {
        clientLog().debug("%s: activating for currently active counterpart", loggingIdentifier());
        setClientCurrentPairingID(system);
        updateClientWithSessionState();
    } else {
        clientLog().debug("%s: activating for currently active counterpart; awaiting initial set up complete",
                         loggingIdentifier());
        // An empty ID is what systemObserverInitialSetUpComplete looks for before it adopts the
        // system's.
        clientCurrentPairingID_.reset();
    }
}

// Hands a request or response to the core and tells the handler whether this message was taken and
// whether another may follow. An accepted message stays in outstandingMessagesToSend_ until its
// completion removes it. With 9 outstanding, a tenth is answered (true, false) unless a completion
// has already freed a slot; with 10 outstanding, the next gets (false, false).
void ACDClient::sendMessageClientPairingIDAcceptanceHandler(const Id &message,
                                                            const std::optional<std::string> &pairingID,
                                                            const std::function<void(bool, bool)> &handler) {
    if (outstandingMessagesToSend_.size() > 9) {
        allowMessageSending_ = false;
        clientLog().debug("%s outstanding messages at maximum", loggingIdentifier());
        if (handler) handler(false, false);
        return;
    }
    std::weak_ptr<ACDClient> weak = weak_from_this();
    // Builds one completion per identifier. It frees the slot first and then reports to the app,
    // with a null error on success; if the client is gone by then, nothing happens.
    auto completion = [weak](const std::string &identifier) {
        return [weak, identifier](const std::optional<Error> &error) {
            auto c = weak.lock();
            if (!c) return;
            c->removeOutstandingMessage(identifier);
            Id e = error ? std::make_shared<platform::archive::QFError>(*error) : nullptr;
            c->callApp("handleSentMessageWithIdentifier:error:", {std::make_shared<QFString>(identifier), e});
        };
    };
    auto core = core_.lock();
    if (auto request = platform::runtime::cast<ac::ACMessageRequest>(message)) {
        ACDProtoMessageRequest m;
        m.setVersion(1);
        m.setClientData(request->data());
        m.setExpectsResponse(request->expectsResponse());
        m.setDictionaryMessage(request->isDictionaryMessage());
        m.setIsInUse(isInUse_);
        // Listed before the core is called, so a completion that runs at once finds the identifier
        // to remove.
        outstandingMessagesToSend_.push_back(request->identifier());
        if (core)
            core->sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(
                m, request->identifier(), false, communicationID_, pairingID, completion(request->identifier()));
    } else if (auto response = platform::runtime::cast<ac::ACMessageResponse>(message)) {
        ACDProtoMessageResponse m;
        m.setVersion(1);
        m.setClientData(response->data());
        if (response->error()) m.setErrorCode(static_cast<uint32_t>(response->error()->code()));
        m.setDictionaryMessage(response->isDictionaryMessage());
        outstandingMessagesToSend_.push_back(response->identifier());
        if (core)
            core->sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(
                m, response->identifier(), true, communicationID_, pairingID, completion(response->identifier()));
    }
    allowMessageSending_ = outstandingMessagesToSend_.size() < 10;
    clientLog().debug("%s current YES, next %s", loggingIdentifier(), yn(allowMessageSending_));
    if (handler) handler(true, allowMessageSending_);
}

void ACDClient::removeOutstandingMessage(const std::optional<std::string> &identifier) {
    if (!identifier) return;
    auto it = std::find(outstandingMessagesToSend_.begin(), outstandingMessagesToSend_.end(), *identifier);
    if (it != outstandingMessagesToSend_.end()) outstandingMessagesToSend_.erase(it);
    updateMessagesClientIfNeeded();
}

void ACDClient::updateMessagesClientIfNeeded() {
    // Sending closes at 10 and opens again at 6, so four messages must finish first. The gap keeps
    // the app from being stopped and started with each single completion, and the flag makes the
    // notice go out once.
    if (!allowMessageSending_ && outstandingMessagesToSend_.size() <= 6) {
        allowMessageSending_ = true;
        callApp("handleMessageSendingAllowed", {});
    }
}

void ACDClient::updateApplicationContextClientPairingIDErrorHandler(const platform::Bytes &context,
                                                                    const std::optional<std::string> &pairingID,
                                                                    ACDErrorHandler handler) {
    ACDProtoApplicationContext m;
    m.setVersion(1);
    m.setClientData(context);
    if (auto core = core_.lock())
        core->updateApplicationContextClientIDClientPairingIDErrorHandler(m, communicationID_, pairingID,
                                                                          std::move(handler));
}

namespace {
// The file an app names lies where the app can write, so the name may
// mean another file (a pipe, a link elsewhere) a moment later. It is taken
// once, without opening it, and the send reads it through this descriptor.
struct AppFile {
    int fd = -1;
    // The object is shared by pointer and must not be copied, as a copy would close the same
    // descriptor twice.
    ~AppFile() {
        if (fd >= 0) ::close(fd);
    }
    // Names the file already taken, whatever has since happened to the app's path; it works only
    // inside this process and while fd is open.
    std::string descriptorPath() const { return "/proc/self/fd/" + std::to_string(fd); }
    // Where the taken file is, links resolved; empty for anything but a file.
    std::string location() const {
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(descriptorPath().c_str(), buffer, sizeof buffer);
        // readlink adds no end mark, so the length is passed along; a result that fills the buffer
        // may be cut short and is rejected.
        return n > 0 && static_cast<size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<size_t>(n))
                                                               : std::string();
    }
};
// The token check of a file an app names, made on the file taken: a handle
// above 0, released once the transfer is done with it.
int64_t checkToken(ACDClientConnection *connection, const AppFile &file, const std::string &token) {
    if (!connection) return 0;
    const std::string location = file.location();
    if (location.empty()) return 0;
    // The resolved location is checked, not the name the app sent, and against the process at the
    // other end of the connection.
    return ac::ACCheckFileAndConsumeSandboxTokenForProcessID(location, token, connection->processIdentifier());
}
std::shared_ptr<AppFile> takeAppFile(const std::string &path) {
    auto file = std::make_shared<AppFile>();
    // O_PATH takes a handle to the file without opening it for reading, so a pipe cannot block
    // here. An empty path or a failed open leaves fd at -1, which location turns into an empty
    // string and checkToken into 0: access denied.
    if (!path.empty()) file->fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    return file;
}
std::string textOf(const Value &v, const char *key) {
    const Value *x = v.get(key);
    return x && x->asString() ? *x->asString() : std::string();
}
}  // namespace

// Takes the file, checks the token, then passes the descriptor's path and the metadata to the
// core. Once there is a positive handle, the handler is reached only through done, so reporting
// the outcome also releases the handle.
void ACDClient::transferFileSandboxTokenClientPairingIDErrorHandler(const Value &file, const std::string &token,
                                                                    const std::optional<std::string> &,
                                                                    ACDErrorHandler handler) {
    const std::string path = textOf(file, ac::kTransferFileURLKey);
    const auto taken = takeAppFile(path);
    const int64_t handle = checkToken(connection_.get(), *taken, token);
    if (handle <= 0) {
        if (handler) handler(ac::acErrorWithCode(ac::ACErrorFileAccessDenied));
        return;
    }
    Value metadata(Value::Dictionary{{"t", Value(static_cast<uint64_t>(1))}});
    if (const Value *u = file.get(ac::kTransferUserInfoDataKey); u && u->asData()) metadata.set("u", *u);
    clientLog().debug("%s Client sending file %s with metadata %@", loggingIdentifier(), path, metadata);
    // Holds taken, which keeps the descriptor open, and so the path given to the core usable,
    // until the transfer reports back.
    auto done = [handle, handler, taken](const std::optional<Error> &error) {
        platform::sandbox::releaseExtension(handle);
        if (handler) handler(error);
    };
    // With the core gone, done is called directly, so the handle is still released and the app
    // hears a failure.
    if (auto core = core_.lock())
        core->transferFileWithMetadataIdentifierForClientErrorHandler(taken->descriptorPath(), metadata,
                                                                      textOf(file, ac::kTransferIdentifierKey), *this,
                                                                      done);
    else done(ac::acErrorWithCode(ac::ACErrorGeneric));
}

void ACDClient::transferUserInfoWithURLClientPairingIDErrorHandler(const Value &transfer, const std::string &url,
                                                                   const std::optional<std::string> &pairingID,
                                                                   ACDErrorHandler handler) {
    // The file is named by the app: the same token check as a file transfer.
    const auto taken = takeAppFile(url);
    const int64_t handle = checkToken(connection_.get(), *taken, textOf(transfer, ac::kTransferSandboxTokenKey));
    if (handle <= 0) {
        if (handler) handler(ac::acErrorWithCode(ac::ACErrorFileAccessDenied));
        return;
    }
    auto done = [handle, handler, taken](const std::optional<Error> &error) {
        platform::sandbox::releaseExtension(handle);
        if (handler) handler(error);
    };
    if (auto core = core_.lock())
        core->transferUserInfoWithMetadataIdentifierClientIDClientPairingIDErrorHandler(
            taken->descriptorPath(), Value(Value::Dictionary{{"t", Value(static_cast<uint64_t>(2))}}),
            textOf(transfer, ac::kTransferIdentifierKey), communicationID_, pairingID, done);
    else done(ac::acErrorWithCode(ac::ACErrorGeneric));
}

void ACDClient::cancelSendWithIdentifier(const std::string &identifier) {
    if (auto core = core_.lock()) core->cancelSendWithIdentifierForClientID(identifier, communicationID_);
}

void ACDClient::cancelAllOutstandingMessages() {
    // A copy, since a completion that runs during a cancel erases from the live list and would
    // break the loop.
    auto pending = outstandingMessagesToSend_;
    for (auto &id : pending) {
        clientLog().debug("%s %s", loggingIdentifier(), id);
        cancelSendWithIdentifier(id);
    }
    outstandingMessagesToSend_.clear();
}

// Removes an acknowledged item from the stored index of its kind, for the app's bundle and the
// given pairing ID. An unknown kind selects no index and, like a missing core or manager, ends
// without effect.
void ACDClient::acknowledgeIndexWithIdentifierClientPairingID(const char *index, const std::string &identifier,
                                                              const std::optional<std::string> &pairingID) {
    clientLog().debug("%s identifier: %s, clientPairingID: %s", loggingIdentifier(), identifier,
                      pairingID.value_or("(null)"));
    auto core = core_.lock();
    auto manager = core ? core->indexManager() : nullptr;
    if (!manager) return;
    const std::string kind = index;
    std::shared_ptr<ac::ACContentIndex> contentIndex;
    if (kind == "file") contentIndex = manager->fileIndexForBundleIDPairingID(bundleID_, pairingID);
    else if (kind == "fileResult") contentIndex = manager->fileResultsIndexForBundleIDPairingID(bundleID_, pairingID);
    else if (kind == "userInfo") contentIndex = manager->userInfoIndexForBundleIDPairingID(bundleID_, pairingID);
    else if (kind == "userInfoResult")
        contentIndex = manager->userInfoResultsIndexForBundleIDPairingID(bundleID_, pairingID);
    if (contentIndex) contentIndex->removeContentIdentifier(identifier);
}

void ACDClient::handleApplicationContextWithPairingID(const std::optional<std::string> &pairingID) {
    clientLog().debug("%s %s", loggingIdentifier(), pairingID.value_or("(null)"));
    callApp("handleApplicationContextWithPairingID:", {str(pairingID)});
}
void ACDClient::handleUserInfoResultWithPairingID(const std::optional<std::string> &pairingID) {
    clientLog().debug("%s %s", loggingIdentifier(), pairingID.value_or("(null)"));
    callApp("handleUserInfoResultWithPairingID:", {str(pairingID)});
}
void ACDClient::handleIncomingUserInfoWithPairingID(const std::optional<std::string> &pairingID) {
    clientLog().debug("%s %s", loggingIdentifier(), pairingID.value_or("(null)"));
    callApp("handleIncomingUserInfoWithPairingID:", {str(pairingID)});
}
void ACDClient::handleFileResultWithPairingID(const std::optional<std::string> &pairingID) {
    clientLog().debug("%s %s", loggingIdentifier(), pairingID.value_or("(null)"));
    callApp("handleFileResultWithPairingID:", {str(pairingID)});
}
void ACDClient::handleIncomingFileWithPairingID(const std::optional<std::string> &pairingID) {
    clientLog().debug("%s %s", loggingIdentifier(), pairingID.value_or("(null)"));
    callApp("handleIncomingFileWithPairingID:", {str(pairingID)});
}

void ACDClient::handleRequest(const std::shared_ptr<ac::ACMessageRequest> &request) { callApp("handleRequest:", {request}); }
void ACDClient::handleResponse(const std::shared_ptr<ac::ACMessageResponse> &response) {
    callApp("handleResponse:", {response});
}

void ACDClient::systemObserverInitialSetUpComplete() {
    clientLog().debug("%s", loggingIdentifier());
    // Fills in an ID only where none is stored, as after a session that became ready before set-up
    // was complete; an ID the app gave is kept.
    if (!clientCurrentPairingID_) setClientCurrentPairingID(monitor_->pairingID());
    updateClientWithSessionState();
}

void ACDClient::systemObserverActiveDeviceConnectedChanged() {
    clientLog().debug("%s", loggingIdentifier());
    updateClientWithSessionState();
}

void ACDClient::systemObserverZidizAppUIStatesChanged(const Value &states) {
    clientLog().debug("%s", loggingIdentifier());
    handleZidizAppUIStateChanged(states);
}

// Picks this client's companion app out of the states given. No companion app or no entry leaves
// the flags as they were, while an entry without a given key clears that flag.
void ACDClient::handleZidizAppUIStateChanged(const Value &states) {
    if (!zidizAppBundleID_) return;
    const Value *entry = states.get(*zidizAppBundleID_);
    if (!entry) return;
    // The flags are looked up under the texts "1", "2", "4" and "8", one key each, not as bits of
    // one number. A bool or number counts; other types read as false.
    auto flag = [&](int key) {
        const Value *v = entry->get(std::to_string(key));
        return v && (v->isBool() || v->isNumber()) && v->boolValue();
    };
    zidizAppUIActive_ = flag(1);
    zidizNotificationUIActive_ = flag(2);
    zidizNotificationUICreating_ = flag(4);
    zidizAppActiveInBackground_ = flag(8);
    isInUse_ = zidizAppUIActive_;
    clientLog().debug("%s, Updated app UI state zidizAppUIActive: %s, zidizNotificationUIActive: %s, "
                     "zidizNotificationUICreating %s, zidizAppActiveInBackground %s, isInUse %s",
                     loggingIdentifier(), yn(zidizAppUIActive_), yn(zidizNotificationUIActive_),
                     yn(zidizNotificationUICreating_), yn(zidizAppActiveInBackground_), yn(isInUse_));
    // Copied first, because background() overwrites currentBackground_. If the flag under "8" is
    // set while the one under "1" clears, background stays false and no update is sent.
    const bool before = currentBackground_;
    if (before != background()) {
        clientLog().debug("%s, App state changed background state: %s, updating client", loggingIdentifier(),
                         yn(currentBackground_));
        updateClientWithSessionState();
    }
}

void ACDClient::systemObserverAppDidSuspendForBundleID(const std::string &bundleID) {
    if (bundleID != zidizAppBundleID_ && bundleID != bundleID_) return;
    clientLog().debug("%s: suspended; invalidating nbx connection", loggingIdentifier());
    // Only invalidated here: clearing connection_ and telling the delegate are left to the
    // invalidation handler from setConnection.
    if (connection_) connection_->invalidate();
}

void ACDClient::systemObserverProcessStateChangedForBundleID(const std::string &bundleID) {
    if (bundleID != zidizAppBundleID_ && bundleID != bundleID_) return;
    handleZidizAppProcessState(monitor_->applicationStateForBundleID(bundleID));
}

void ACDClient::handleZidizAppProcessState(uint32_t) {
    const bool before = currentBackground_;
    if (before != background()) updateClientWithSessionState();
}

// Not a passive dump: reachable() and background() are worked out anew, and a change in
// reachability is told to the delegate on the way.
std::string ACDClient::state() {
    const std::string in = "    ";
    std::string s = "ACDClient\n";
    s += platform::format("%sCommunication ID: %s\n", in, communicationID_);
    s += platform::format("%sBundle ID: %s\n", in, bundleID_);
    s += platform::format("%sIs In Use: %s\n", in, yn(isInUse_));
    s += platform::format("%sRavav App Bundle ID: %s\n", in, zidizAppBundleID_.value_or("(null)"));
    s += platform::format("%sReachable: %s\n", in, yn(reachable()));
    s += platform::format("%sBackground: %s\n", in, yn(background()));
    s += platform::format("%sPrivileged: %s\n", in, yn(privileged_));
    s += platform::format("%sOutstanding Messages To Send Count: %d\n", in, outstandingMessagesToSendCount());
    return s;
}

std::string ACDClient::description() const {
    return platform::format("<ACDClient: %p, communicationID: %s, identifier: %s, connection: <%s>(%s,%s), "
                            "clientCurrentPairingID: %s%s>",
                            static_cast<const void *>(this), communicationID_, loggingIdentifier(),
                            connection_ ? connection_->description() : std::string("(null)"),
                            yn(increasedPriorityTraffic_), yn(alwaysReachable_),
                            clientCurrentPairingID_.value_or("(null)"), isInUse_ ? ", isInUse: YES" : "");
}

}  // namespace companion
