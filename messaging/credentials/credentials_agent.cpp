#include "messaging/credentials/credentials_agent.h"

#include <cstdlib>

#include "platform/archive/value_objects.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/relay/messaging_log.h"
#include "platform/relay/relay_constants.h"
#include "platform/urlload/network_manager.h"

namespace messaging {

namespace relay = platform::relay;
namespace ids = platform::idservices;
using platform::Value;

namespace {

const platform::log::Handle &daemonLog() {
    static const platform::log::Handle log = relay::IMLogHandleForCategory("RLYCredentialsDaemon");
    return log;
}
const platform::log::Handle &agentLog() {
    static const platform::log::Handle log = relay::IMLogHandleForCategory("RemoteCredentialsAgent");
    return log;
}
const platform::log::Handle &pairingLog() {
    static const platform::log::Handle log = relay::IMLogHandleForCategory("Pairing");
    return log;
}

constexpr const char *kAgentToken = "RLYRemoteCredentialsAgent";
constexpr const char *kDaemonToken = "RLYCredentialsDaemon";
constexpr const char *kDeviceInfoQueueOne = "RLYRemoteCredentialCommandRequestDeviceInfo";
constexpr const char *kQueryListenerID = "__kRLYCredentialsProxyRLYQueryControllerListenerID";
constexpr double kIDStatusTimeout = 15;
constexpr int64_t kRelayPriority = 300;

const Value *member(const Value &v, const char *key) { return v.isDictionary() ? v.get(key) : nullptr; }
std::optional<std::string> stringOf(const Value &v, const char *key) {
    const Value *e = member(v, key);
    if (!e || !e->isString()) return std::nullopt;
    return e->stringValue();
}
std::string textOf(const Value &v, const char *key) { return stringOf(v, key).value_or(std::string()); }
// Booleans travel as numbers 0 or 1; a boolean is taken too.
bool flagOf(const Value &v, const char *key) {
    const Value *e = member(v, key);
    if (!e) return false;
    if (auto b = e->asBool()) return *b;
    if (auto n = e->asInt()) return *n != 0;
    return false;
}
Value flag(bool b) { return Value(int64_t{b ? 1 : 0}); }
uint64_t commandOf(const Value &v, const char *key) {
    const Value *e = member(v, key);
    auto n = e ? e->asUInt() : std::nullopt;
    return n.value_or(0);
}
Value::Array stringsOf(const Value &v, const char *key) {
    Value::Array out;
    const Value *e = member(v, key);
    if (e && e->asArray())
        for (const auto &item : *e->asArray())
            if (item.isString()) out.push_back(item);
    return out;
}
void copyString(const Value &from, const char *fromKey, Value &to, const char *toKey) {
    if (auto s = stringOf(from, fromKey)) to.set(toKey, *s);
}

// A message as a log may show it: its command and unique identifier.
std::string summary(const Value &message) {
    return platform::format("{command %llu, id %s}",
                            static_cast<unsigned long long>(commandOf(message, relay::RLYRemoteCredentialKeyCommand)),
                            textOf(message, relay::RLYRemoteCredentialKeyUniqueID));
}

// A local request as the log shows it: data only by its length.
std::string describeRequest(const Value &request) {
    std::string text = "{";
    if (const auto *d = request.asDictionary())
        for (const auto &[key, value] : *d) {
            text += (text.size() > 1 ? ", " : "") + key + " = ";
            if (const auto *data = value.asData())
                text += platform::format("<%zu bytes>", data->size());
            else if (value.isString() || value.isNumber() || value.asBool())
                text += platform::format("%@", value);
            else
                text += "…";
        }
    return text + "}";
}

const char *yesNo(bool b) { return b ? "YES" : "NO"; }

std::string processName(const platform::ipc::Connection &peer) {
    const std::string executable = peer.peer().executable;
    const size_t slash = executable.rfind('/');
    return slash == std::string::npos ? executable : executable.substr(slash + 1);
}

RLYCredentialsServices withDefaults(RLYCredentialsServices s) {
    if (!s.passwordManager) s.passwordManager = ids::IDSPasswordManager::sharedInstance();
    if (!s.pairedDeviceManager) s.pairedDeviceManager = ids::IDSPairedDeviceManager::sharedInstance();
    if (!s.queryController) s.queryController = ids::IDSIDQueryController::sharedInstance();
    if (!s.syncIntake) s.syncIntake = ids::IDSAccountSyncIntake::sharedInstance();
    if (!s.accountsForService)
        s.accountsForService = [](const std::string &service) { return ids::IDSAccountController(service).accounts(); };
    return s;
}

}  // namespace

// Device-link side.

std::shared_ptr<RLYCredentialsDaemonRLYInterface> RLYCredentialsDaemonRLYInterface::create(RLYCredentialsServices services) {
    auto rly = std::make_shared<RLYCredentialsDaemonRLYInterface>(std::move(services));
    platform::Error error;
    rly->service_ = relay::RLYService::createWithService(relay::kRLYRemoteCredentialsRelayService, &error);
    if (rly->service_)
        rly->service_->addDelegateQueue(rly, platform::dispatch::Queue::main());
    else
        daemonLog().error("Cannot open the relay service %s: %@", relay::kRLYRemoteCredentialsRelayService, error);
    return rly;
}

RLYCredentialsDaemonRLYInterface::RLYCredentialsDaemonRLYInterface(RLYCredentialsServices services)
    : services_(withDefaults(std::move(services))) {}

RLYCredentialsDaemonRLYInterface::~RLYCredentialsDaemonRLYInterface() = default;

void RLYCredentialsDaemonRLYInterface::forwardIPCRequestToRLYWithCompletionBlock(const Value &request,
                                                                                 Completion completion) {
    const Value *c = member(request, "command");
    const int64_t command = c ? c->asInt().value_or(0) : 0;
    Value message = Value::dictionary();
    switch (command) {
        case relay::RLYRemoteCredentialCommandFetchPassword:
        case relay::RLYRemoteCredentialCommandFetchAuthToken:
            copyString(request, "profileID", message, relay::RLYRemoteCredentialKeyProfileID);
            copyString(request, "username", message, relay::RLYRemoteCredentialKeyUserName);
            copyString(request, "service", message, relay::RLYRemoteCredentialKeyService);
            break;
        case relay::RLYRemoteCredentialCommandRequestPassword:
            copyString(request, "username", message, relay::RLYRemoteCredentialKeyUserName);
            copyString(request, "service", message, relay::RLYRemoteCredentialKeyService);
            message.set(relay::RLYRemoteCredentialKeyBadPassword, flag(flagOf(request, "badPassword")));
            message.set(relay::RLYRemoteCredentialKeyShowForgotPassword, flag(flagOf(request, "showForgotPassword")));
            message.set(relay::RLYRemoteCredentialKeyShouldRememberPassword,
                        flag(flagOf(request, "shouldRememberPassword")));
            break;
        case relay::RLYRemoteCredentialCommandRequestAuthToken:
            copyString(request, "profileID", message, relay::RLYRemoteCredentialKeyProfileID);
            copyString(request, "username", message, relay::RLYRemoteCredentialKeyUserName);
            copyString(request, "service", message, relay::RLYRemoteCredentialKeyService);
            message.set(relay::RLYRemoteCredentialKeyBadPassword, flag(flagOf(request, "badPassword")));
            message.set(relay::RLYRemoteCredentialKeyShowForgotPassword, flag(flagOf(request, "showForgotPassword")));
            break;
        case relay::RLYRemoteCredentialCommandFetchIMVD:
        case relay::RLYRemoteCredentialCommandRequestDeviceInfo:
            break;
        case relay::RLYRemoteCredentialCommandRequestIDStatus:
            message.set(relay::RLYRemoteCredentialKeyIDs, Value(stringsOf(request, "IDs")));
            copyString(request, "service", message, relay::RLYRemoteCredentialKeyService);
            message.set(relay::RLYRemoteCredentialKeyLightQuery, flag(flagOf(request, "lightQuery")));
            message.set(relay::RLYRemoteCredentialKeyAllowQuery, flag(flagOf(request, "allowQuery")));
            break;
        case relay::RLYRemoteCredentialCommandAccountSyncMessage: {
            // Only property-list classes are taken from the client's archive.
            const Value *archived = member(request, "message");
            std::optional<Value> payload;
            if (archived && archived->asData()) payload = platform::archive::unarchiveValue(*archived->asData());
            if (!payload) {
                daemonLog().error("Account sync request without a readable message, not forwarded");
                if (completion) completion(0, std::nullopt, false);
                return;
            }
            message.set(relay::RLYRemoteCredentialKeySyncPayload, std::move(*payload));
            break;
        }
        case relay::RLYRemoteCredentialCommandFetchRA:
            message.set(relay::RLYRemoteCredentialKeyServiceTypes, Value(stringsOf(request, "serviceTypes")));
            break;
        default:
            daemonLog().error("Could forward command %d to RLY", static_cast<int>(command));
            // Not forwarded: the client hears so at once.
            if (completion) completion(0, std::nullopt, false);
            return;
    }
    sendRequest(static_cast<uint64_t>(command), std::move(message), std::move(completion));
}

void RLYCredentialsDaemonRLYInterface::sendRequest(uint64_t command, Value message, Completion completion) {
    const std::string uniqueID = IMNewGUID();
    message.set(relay::RLYRemoteCredentialKeyCommand, Value(command));
    message.set(relay::RLYRemoteCredentialKeyUniqueID, uniqueID);
    if (completion) _addMessageInfo(uniqueID, relay::RLYRemoteCredentialCommandName(command), std::move(completion));

    std::weak_ptr<RLYCredentialsDaemonRLYInterface> weak = weak_from_this();
    auto failed = [weak, uniqueID] {
        if (auto self = weak.lock()) self->failPending(uniqueID);
    };
    const bool deviceInfo = command == relay::RLYRemoteCredentialCommandRequestDeviceInfo;
    const bool queuedUnderDeviceInfo = deviceInfo || command == relay::RLYRemoteCredentialCommandRequestIDStatus ||
                                       command == relay::RLYRemoteCredentialCommandAccountSyncMessage;
    const std::optional<std::string> queueOne =
        queuedUnderDeviceInfo ? std::optional<std::string>(kDeviceInfoQueueOne) : std::nullopt;
    if (_storeRLYMessageForLaterDeliveryIfNecessary(message, relay::RLYMaxMessageTimeout, queueOne, std::nullopt, failed,
                                                    deviceInfo))
        return;
    bool sent;
    if (deviceInfo)
        sent = _sendRLYPairingMessage(message, relay::RLYMaxMessageTimeout, queueOne, std::nullopt);
    else if (command == relay::RLYRemoteCredentialCommandRequestIDStatus)
        sent = _sendRLYMessage(message, kIDStatusTimeout, std::nullopt, uniqueID);
    else
        sent = _sendRLYMessage(message, relay::RLYMaxMessageTimeout, std::nullopt, std::nullopt);
    if (!sent) failPending(uniqueID);
}

std::shared_ptr<relay::RLYDevice> RLYCredentialsDaemonRLYInterface::activeDevice() const {
    if (!service_) return nullptr;
    for (const auto &device : service_->devices())
        if (device->isActive()) return device;
    return nullptr;
}

bool RLYCredentialsDaemonRLYInterface::_sendRLYMessage(const Value &message, double timeout,
                                                       const std::optional<std::string> &queueOne,
                                                       const std::optional<std::string> &forced) {
    auto device = activeDevice();
    const std::string destination = device ? relay::RLYCopyIDForDevice(*device) : std::string();
    if (destination.empty()) {
        daemonLog().error("Couldn't find active device to send message");
        return false;
    }
    return send(message, destination,
                "Sending message to local account (identifier %@)  (error %@)  (messageDict %@) success: %@", timeout,
                queueOne, forced);
}

bool RLYCredentialsDaemonRLYInterface::_sendRLYPairingMessage(const Value &message, double timeout,
                                                              const std::optional<std::string> &queueOne,
                                                              const std::optional<std::string> &forced) {
    return send(message, relay::RLYDefaultPairedDevice,
                "Sending pairing message to local account (identifier %@)  (error %@)  (messageDict %@) success: %@",
                timeout, queueOne, forced);
}

bool RLYCredentialsDaemonRLYInterface::send(const Value &message, const std::string &destination, const char *logFormat,
                                            double timeout, const std::optional<std::string> &queueOne,
                                            const std::optional<std::string> &forced) {
    if (!service_) return false;
    auto data = relay::RLYRemoteCredentialEncodeMessage(message);
    if (!data) return false;
    Value::Dictionary options{{relay::RLYSendMessageOptionEnforceRemoteTimeoutsKey, Value(false)}};
    if (timeout > 0) options[relay::RLYSendMessageOptionTimeoutKey] = Value(timeout);
    if (forced) options[relay::RLYSendMessageOptionUUIDKey] = Value(*forced);
    if (queueOne) options[relay::RLYSendMessageOptionQueueOneIdentifierKey] = Value(*queueOne);
    std::string identifier;
    platform::Error error;
    const bool sent = service_->sendDataToDestinationsPriorityOptionsIdentifierError(*data, {destination}, kRelayPriority,
                                                                                    options, &identifier, &error);
    (destination == relay::RLYDefaultPairedDevice ? pairingLog() : daemonLog())
        .info(logFormat, identifier, sent ? std::string("(null)") : error.description(), summary(message), yesNo(sent));
    const std::string uniqueID = textOf(message, relay::RLYRemoteCredentialKeyUniqueID);
    if (sent && !identifier.empty() && identifier != uniqueID && _blockForMessageIdentifier(uniqueID))
        sent_.emplace_back(identifier, uniqueID);
    return sent;
}

bool RLYCredentialsDaemonRLYInterface::_storeRLYMessageForLaterDeliveryIfNecessary(
    const Value &message, double timeout, const std::optional<std::string> &queueOne,
    const std::optional<std::string> &forced, std::function<void()> completionBlock, bool isPairing) {
    if (!service_ || !service_->accounts().empty()) return false;
    QueuedMessage record;
    record.isPairing = isPairing;
    record.request = message;
    record.timeout = timeout;
    record.queueOneIdentifier = queueOne;
    record.forcedIdentifier = forced;
    record.completionBlock = std::move(completionBlock);
    queued_.push_back(std::move(record));
    daemonLog().info("Queued message %@ until the relay has an account", summary(message));
    return true;
}

void RLYCredentialsDaemonRLYInterface::_addMessageInfo(const std::string &uniqueID, const std::string &description,
                                                       Completion completion) {
    if (description.empty()) daemonLog().error("Warning, missing %@ to add to %s", std::string("description"), "props");
    MessageInfo info;
    info.description = description;
    info.block = std::make_shared<Completion>(std::move(completion));
    if (description == kDeviceInfoQueueOne)
        if (auto device = activeDevice()) info.destinationDevice = device->uniqueIDOverride();
    info_.emplace_back(uniqueID, std::move(info));
}

std::shared_ptr<RLYCredentialsDaemonRLYInterface::Completion> RLYCredentialsDaemonRLYInterface::_blockForMessageIdentifier(
    const std::string &uniqueID) const {
    if (uniqueID.empty()) return nullptr;
    for (const auto &[id, info] : info_)
        if (id == uniqueID) return info.block;
    return nullptr;
}

void RLYCredentialsDaemonRLYInterface::_removeMessageInfo(const std::string &uniqueID) {
    std::erase_if(info_, [&](const auto &entry) { return entry.first == uniqueID; });
    std::erase_if(sent_, [&](const auto &entry) { return entry.second == uniqueID; });
}

void RLYCredentialsDaemonRLYInterface::failPending(const std::string &uniqueID) {
    auto block = _blockForMessageIdentifier(uniqueID);
    _removeMessageInfo(uniqueID);
    if (block && *block) (*block)(0, std::nullopt, false);
}

void RLYCredentialsDaemonRLYInterface::reply(Value response, bool pairing) {
    if (_storeRLYMessageForLaterDeliveryIfNecessary(response, relay::RLYMaxMessageTimeout, std::nullopt, std::nullopt,
                                                    nullptr, pairing))
        return;
    const bool sent = pairing ? _sendRLYPairingMessage(response, relay::RLYMaxMessageTimeout, std::nullopt, std::nullopt)
                              : _sendRLYMessage(response, relay::RLYMaxMessageTimeout, std::nullopt, std::nullopt);
    if (!sent) daemonLog().error("Failed sending response %@", summary(response));
}

bool RLYCredentialsDaemonRLYInterface::fromActivePairedDevice(const std::string &fromID) const {
    if (!service_) return false;
    auto device = service_->deviceForFromID(fromID);
    return device && device->isDefaultPairedDevice() && device->isActive();
}

void RLYCredentialsDaemonRLYInterface::serviceAccountIncomingDataFromIDContext(const Service &, const Account &account,
                                                                               const platform::Bytes &data,
                                                                               const std::string &fromID,
                                                                               const Context &) {
    daemonLog().info("incomingData on service %@, account %@ data %@ fromID %@ context %@",
                     relay::kRLYRemoteCredentialsRelayService,
                     account ? account->description() : std::string("(null)"),
                     platform::format("<%zu bytes>", data.size()), fromID, std::string());
    auto message = relay::RLYRemoteCredentialDecodeMessage(data);
    if (!message) {
        daemonLog().error("Dropped an incoming message that does not decode (%zu bytes)", data.size());
        return;
    }
    handleIncomingMessage(*message, fromID);
}

void RLYCredentialsDaemonRLYInterface::handleIncomingMessage(const Value &message, const std::string &fromID) {
    // Only the active paired device may ask or answer.
    if (!fromActivePairedDevice(fromID)) {
        daemonLog().error("Dropped a message from %@: not the active paired device", fromID);
        return;
    }
    dispatchIncomingMessage(message, fromID);
}

void RLYCredentialsDaemonRLYInterface::dispatchIncomingMessage(const Value &message, const std::string &fromID) {
    const uint64_t command = commandOf(message, relay::RLYRemoteCredentialKeyCommand);
    if (command < relay::RLYRemoteCredentialCommandFetchPassword ||
        command > relay::RLYRemoteCredentialCommandFetchRAResponse) {
        daemonLog().notice("Unknown incoming RLY message with command %d, ignoring...", static_cast<int>(command));
        return;
    }
    if (command % 2 == 1)
        handleRequest(command, message);
    else
        handleResponse(command, message, fromID);
}

void RLYCredentialsDaemonRLYInterface::handleRequest(uint64_t command, const Value &message) {
    Value response = Value::Dictionary{{relay::RLYRemoteCredentialKeyCommand, Value(command + 1)}};
    copyString(message, relay::RLYRemoteCredentialKeyUniqueID, response, relay::RLYRemoteCredentialKeyUniqueID);
    std::weak_ptr<RLYCredentialsDaemonRLYInterface> weak = weak_from_this();
    const std::string profileID = textOf(message, relay::RLYRemoteCredentialKeyProfileID);
    const std::string username = textOf(message, relay::RLYRemoteCredentialKeyUserName);
    const std::string service = textOf(message, relay::RLYRemoteCredentialKeyService);
    // The manager's answer as response keys; the secret only in the message.
    auto answerTo = [weak, response, profileID](bool withFlags) {
        return [weak, response, profileID, withFlags](const ids::IDSPasswordAnswer &answer) {
            auto self = weak.lock();
            if (!self) return;
            Value r = response;
            if (!profileID.empty()) r.set(relay::RLYRemoteCredentialKeyProfileID, profileID);
            r.set(relay::RLYRemoteCredentialKeyRequestID, answer.requestID);
            r.set(relay::RLYRemoteCredentialKeyUserName, answer.username);
            r.set(relay::RLYRemoteCredentialKeyService, answer.service);
            r.set(relay::RLYRemoteCredentialKeyOutServiceID, answer.outServiceID);
            r.set(relay::RLYRemoteCredentialKeyOutSelfID, answer.outSelfID);
            if (answer.passwordOrToken) r.set(relay::RLYRemoteCredentialKeyPasswordOrToken, *answer.passwordOrToken);
            if (withFlags) {
                r.set(relay::RLYRemoteCredentialKeyWasCancelled, flag(answer.wasCancelled));
                r.set(relay::RLYRemoteCredentialKeyWasSavedInKeychain, flag(answer.wasSavedInKeychain));
                r.set(relay::RLYRemoteCredentialKeyForgotPasswordClicked, flag(answer.forgotPasswordClicked));
            }
            self->reply(std::move(r));
        };
    };
    auto &passwords = *services_.passwordManager;
    std::string requestID;
    switch (command) {
        case relay::RLYRemoteCredentialCommandFetchPassword:
            passwords.fetchPasswordForProfileIDUsernameServiceOutRequestIDCompletionBlock(profileID, username, service,
                                                                                         &requestID, answerTo(false));
            break;
        case relay::RLYRemoteCredentialCommandFetchAuthToken:
            passwords.fetchAuthTokenForProfileIDUsernameServiceOutRequestIDCompletionBlock(profileID, username, service,
                                                                                          &requestID, answerTo(false));
            break;
        case relay::RLYRemoteCredentialCommandRequestPassword:
            passwords
                .requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPasswordOutRequestIDCompletionBlock(
                    username, service, flagOf(message, relay::RLYRemoteCredentialKeyBadPassword),
                    flagOf(message, relay::RLYRemoteCredentialKeyShowForgotPassword),
                    flagOf(message, relay::RLYRemoteCredentialKeyShouldRememberPassword), &requestID, answerTo(true));
            break;
        case relay::RLYRemoteCredentialCommandRequestAuthToken:
            passwords.requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPasswordOutRequestIDCompletionBlock(
                profileID, username, service, flagOf(message, relay::RLYRemoteCredentialKeyBadPassword),
                flagOf(message, relay::RLYRemoteCredentialKeyShowForgotPassword), &requestID, answerTo(true));
            break;
        case relay::RLYRemoteCredentialCommandFetchIMVD: {
            daemonLog().info("Received fetch Chatrel info message: %@", summary(message));
            daemonLog().info("Fetching All Accounts that support AccountSync: %@", relay::kRLYChatrelServiceName);
            Value::Array infos;
            for (const auto &account : services_.accountsForService(relay::kRLYChatrelServiceName))
                if (account.isEnabled()) infos.push_back(account.accountInfo());
            daemonLog().info("Sending Chatrel account info %@", static_cast<int64_t>(infos.size()));
            response.set(relay::RLYRemoteCredentialKeyChatrelAccountInfo, Value(std::move(infos)));
            reply(std::move(response));
            break;
        }
        case relay::RLYRemoteCredentialCommandRequestDeviceInfo:
            pairingLog().notice("Asked to provide my device info to remote device");
            services_.pairedDeviceManager->localDeviceInfoOnQueue(
                platform::dispatch::Queue::main(), [weak, response](const std::optional<Value> &info) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (!info) {
                        pairingLog().notice("No local device info, not answering");
                        return;
                    }
                    Value r = response;
                    const std::pair<const char *, const char *> keys[] = {
                        {ids::kIDSDevicePropertyIdentifier, relay::RLYRemoteCredentialKeyIdentifier},
                        {ids::kIDSDevicePropertyEncryptionKey, relay::RLYRemoteCredentialKeyEncryptionKey},
                        {ids::kIDSDevicePropertyEncryptionClassAKey, relay::RLYRemoteCredentialKeyEncryptionClassAKey},
                        {ids::kIDSDevicePropertyEncryptionClassCKey, relay::RLYRemoteCredentialKeyEncryptionClassCKey},
                        {ids::kIDSDevicePropertyPrivateDeviceData, relay::RLYRemoteCredentialKeyPrivateDeviceData},
                        {ids::kIDSDevicePropertyName, relay::RLYRemoteCredentialKeyDeviceName},
                        {ids::kIDSDevicePropertyHardwareVersion, relay::RLYRemoteCredentialKeyHardwareVersion}};
                    for (const auto &[from, to] : keys)
                        if (const Value *v = info->get(from)) r.set(to, *v);
                    r.set(relay::RLYRemoteCredentialKeySuccess, Value(true));
                    pairingLog().notice("Sending my device info (identifier %@)",
                                        textOf(*info, ids::kIDSDevicePropertyIdentifier));
                    self->reply(std::move(r), true);
                });
            break;
        case relay::RLYRemoteCredentialCommandRequestIDStatus: {
            std::vector<std::string> destinations;
            for (const auto &id : stringsOf(message, relay::RLYRemoteCredentialKeyIDs)) destinations.push_back(id.stringValue());
            daemonLog().info("Received IDs V2 Query Request message: %@", summary(message));
            daemonLog().info("RUNNING REMOTE ID QUERY V2 WITH IDs: %@", Value(stringsOf(message, relay::RLYRemoteCredentialKeyIDs)));
            Value results =
                services_.queryController->refreshIDStatusForDestinationsServiceListenerID(destinations, service, kQueryListenerID);
            daemonLog().info("Remote ID Status V2 Query has completed with the following results: %@", results);
            daemonLog().info("Remote IDs Query V2 - Sending results over RLY");
            response.set(relay::RLYRemoteCredentialKeyService, service);
            response.set(relay::RLYRemoteCredentialKeyIdStatusUpdates, std::move(results));
            response.set(relay::RLYRemoteCredentialKeySuccess, Value(true));
            reply(std::move(response));
            break;
        }
        case relay::RLYRemoteCredentialCommandAccountSyncMessage: {
            const Value *payload = member(message, relay::RLYRemoteCredentialKeySyncPayload);
            // Success only when the intake kept the payload.
            const bool taken = payload && services_.syncIntake->receiveSyncPayload(*payload);
            if (!taken) daemonLog().error("Account sync message not taken: %@", summary(message));
            response.set(relay::RLYRemoteCredentialKeySuccess, Value(taken));
            reply(std::move(response));
            break;
        }
        case relay::RLYRemoteCredentialCommandFetchRA: {
            const Value::Array services = stringsOf(message, relay::RLYRemoteCredentialKeyServiceTypes);
            daemonLog().info("Fetching All Accounts Passed In: %@", Value(services));
            Value map = Value::dictionary();
            for (const auto &name : services) {
                const std::string s = name.stringValue();
                Value::Array infos;
                for (const auto &account : services_.accountsForService(s))
                    if (account.isEnabled() && (s != relay::kRLYVoltpadServiceName || account.accountType() == 0))
                        infos.push_back(account.accountInfo());
                map.set(s, Value(std::move(infos)));
            }
            daemonLog().info("FetchRA - Sending my device AccountInfo For services requested: %@", Value(services));
            response.set(relay::RLYRemoteCredentialKeyAccountMap, std::move(map));
            reply(std::move(response));
            break;
        }
        default:
            break;
    }
}

void RLYCredentialsDaemonRLYInterface::handleResponse(uint64_t command, const Value &message, const std::string &fromID) {
    const std::string uniqueID = textOf(message, relay::RLYRemoteCredentialKeyUniqueID);
    const bool needsID = command != relay::RLYRemoteCredentialCommandRequestDeviceInfoResponse &&
                         command != relay::RLYRemoteCredentialCommandRequestIDStatusResponse &&
                         command != relay::RLYRemoteCredentialCommandAccountSyncMessageResponse;
    if (needsID && uniqueID.empty()) {
        daemonLog().notice("No unique ID in message, ignoring response...");
        return;
    }
    if (command == relay::RLYRemoteCredentialCommandRequestDeviceInfoResponse) {
        // The paired device's keys change only by its answer to our own ask.
        const MessageInfo *pending = nullptr;
        for (const auto &[id, info] : info_)
            if (!uniqueID.empty() && id == uniqueID) pending = &info;
        auto device = service_ ? service_->deviceForFromID(fromID) : nullptr;
        if (!pending || pending->description != kDeviceInfoQueueOne || !device ||
            (!pending->destinationDevice.empty() && pending->destinationDevice != device->uniqueIDOverride())) {
            pairingLog().error("Dropped device info %@ that answers no device-info request to this device",
                               uniqueID);
            return;
        }
        const std::pair<const char *, const char *> keys[] = {
            {relay::RLYRemoteCredentialKeyIdentifier, ids::kIDSDevicePropertyIdentifier},
            {relay::RLYRemoteCredentialKeyEncryptionKey, ids::kIDSDevicePropertyEncryptionKey},
            {relay::RLYRemoteCredentialKeyEncryptionClassAKey, ids::kIDSDevicePropertyEncryptionClassAKey},
            {relay::RLYRemoteCredentialKeyEncryptionClassCKey, ids::kIDSDevicePropertyEncryptionClassCKey},
            {relay::RLYRemoteCredentialKeyPrivateDeviceData, ids::kIDSDevicePropertyPrivateDeviceData},
            {relay::RLYRemoteCredentialKeyDeviceName, ids::kIDSDevicePropertyName},
            {relay::RLYRemoteCredentialKeyHardwareVersion, ids::kIDSDevicePropertyHardwareVersion}};
        Value info = Value::dictionary();
        for (const auto &[from, to] : keys)
            if (const Value *v = message.get(from)) info.set(to, *v);
        platform::Error error;
        if (!services_.pairedDeviceManager->setPairedDeviceInfo(info, &error))
            pairingLog().error("The paired device's info was not kept: %@", error.description());
        else
            pairingLog().notice("Kept the paired device's info (identifier %@)",
                                textOf(info, ids::kIDSDevicePropertyIdentifier));
    }
    auto block = _blockForMessageIdentifier(uniqueID);
    if (!block) {
        daemonLog().info("No completion for response %@, dropping it", summary(message));
        return;
    }
    _removeMessageInfo(uniqueID);
    if (*block) (*block)(command, message, true);
}

void RLYCredentialsDaemonRLYInterface::serviceAccountIdentifierDidSendWithSuccessError(
    const Service &, const Account &, const std::string &identifier, bool success,
    const std::optional<platform::Error> &error) {
    const std::string errorText = error ? error->description() : std::string("(null)");
    daemonLog().info("Sent message with identifier %@ success %@ error %@", identifier, yesNo(success), errorText);
    std::string pending;
    for (const auto &[id, info] : info_) pending += (pending.empty() ? "" : ", ") + id;
    pairingLog().info("Sent message with identifier %@ success %@ error %@. Messages still in the queue: %@", identifier,
                      yesNo(success), errorText, pending);
    std::string uniqueID = identifier;
    for (const auto &[relayID, id] : sent_)
        if (relayID == identifier) uniqueID = id;
    if (success) {
        std::erase_if(sent_, [&](const auto &entry) { return entry.first == identifier; });
        return;
    }
    daemonLog().error("Failed to send RLY message");
    if (_blockForMessageIdentifier(uniqueID)) {
        daemonLog().info("Found original completion block for this message");
        failPending(uniqueID);
    }
}

void RLYCredentialsDaemonRLYInterface::serviceActiveAccountsChanged(const Service &, const std::vector<Account> &accounts) {
    std::vector<QueuedMessage> queued = std::move(queued_);
    queued_.clear();
    for (auto &record : queued) {
        bool sent = false;
        if (!accounts.empty())
            sent = record.isPairing ? _sendRLYPairingMessage(record.request, record.timeout, record.queueOneIdentifier,
                                                             record.forcedIdentifier)
                                    : _sendRLYMessage(record.request, record.timeout, record.queueOneIdentifier,
                                                      record.forcedIdentifier);
        // Refused, or dropped with the queue: its client hears so now.
        if (!sent && record.completionBlock) record.completionBlock();
    }
}

void RLYCredentialsDaemonRLYInterface::serviceDidSwitchActivePairedDeviceAcknowledgementBlock(
    const Service &, const std::shared_ptr<relay::RLYDevice> &device, std::function<void()> acknowledge) {
    pairingLog().notice("didSwitchActivePairedDevice %@", device ? device->description() : std::string("(null)"));
    std::vector<QueuedMessage> queued = std::move(queued_);
    queued_.clear();
    for (auto &record : queued)
        if (record.completionBlock) record.completionBlock();
    if (acknowledge) acknowledge();
}

Value RLYCredentialsReplyForResponse(uint64_t responseCommand, const std::optional<Value> &response, bool success) {
    Value reply = Value::dictionary();
    if (!success || !response) return reply;
    const Value &r = *response;
    auto text = [&](const char *to, const char *from) { reply.set(to, textOf(r, from)); };
    auto boolean = [&](const char *to, const char *from) { reply.set(to, Value(flagOf(r, from))); };
    switch (responseCommand) {
        case relay::RLYRemoteCredentialCommandFetchPasswordResponse:
        case relay::RLYRemoteCredentialCommandFetchAuthTokenResponse:
            text("profileID", relay::RLYRemoteCredentialKeyProfileID);
            text("username", relay::RLYRemoteCredentialKeyUserName);
            text("serviceIdentifier", relay::RLYRemoteCredentialKeyService);
            text("outServiceID", relay::RLYRemoteCredentialKeyOutServiceID);
            text("outSelfID", relay::RLYRemoteCredentialKeyOutSelfID);
            text("passwordOrToken", relay::RLYRemoteCredentialKeyPasswordOrToken);
            break;
        case relay::RLYRemoteCredentialCommandRequestAuthTokenResponse:
            text("profileID", relay::RLYRemoteCredentialKeyProfileID);
            [[fallthrough]];
        case relay::RLYRemoteCredentialCommandRequestPasswordResponse:
            text("requestID", relay::RLYRemoteCredentialKeyRequestID);
            text("username", relay::RLYRemoteCredentialKeyUserName);
            text("serviceIdentifier", relay::RLYRemoteCredentialKeyService);
            text("outServiceID", relay::RLYRemoteCredentialKeyOutServiceID);
            text("outSelfID", relay::RLYRemoteCredentialKeyOutSelfID);
            text("passwordOrToken", relay::RLYRemoteCredentialKeyPasswordOrToken);
            boolean("wasCancelled", relay::RLYRemoteCredentialKeyWasCancelled);
            boolean("wasSavedInKeychain", relay::RLYRemoteCredentialKeyWasSavedInKeychain);
            boolean("forgotPasswordClicked", relay::RLYRemoteCredentialKeyForgotPasswordClicked);
            break;
        case relay::RLYRemoteCredentialCommandFetchIMVDResponse: {
            const Value *infos = r.get(relay::RLYRemoteCredentialKeyChatrelAccountInfo);
            reply.set("chatrel-account-info", infos && infos->asArray() ? *infos : Value(Value::Array{}));
            break;
        }
        case relay::RLYRemoteCredentialCommandRequestDeviceInfoResponse:
        case relay::RLYRemoteCredentialCommandAccountSyncMessageResponse:
            boolean("success", relay::RLYRemoteCredentialKeySuccess);
            break;
        case relay::RLYRemoteCredentialCommandRequestIDStatusResponse: {
            boolean("success", relay::RLYRemoteCredentialKeySuccess);
            const Value *updates = r.get(relay::RLYRemoteCredentialKeyIdStatusUpdates);
            reply.set("idStatusUpdates", updates && updates->isDictionary() ? *updates : Value::dictionary());
            text("fromURI", relay::RLYRemoteCredentialKeyFromURI);
            break;
        }
        case relay::RLYRemoteCredentialCommandFetchRAResponse: {
            const Value *map = r.get(relay::RLYRemoteCredentialKeyAccountMap);
            reply.set("accountMap", map && map->isDictionary() ? *map : Value::dictionary());
            break;
        }
        default:
            break;
    }
    return reply;
}

// Agent object.

std::shared_ptr<RLYCredentialsDaemon> RLYCredentialsDaemon::create(RLYCredentialsAgentSettings settings) {
    return std::make_shared<RLYCredentialsDaemon>(std::move(settings));
}

RLYCredentialsDaemon::RLYCredentialsDaemon(RLYCredentialsAgentSettings settings)
    : settings_(std::move(settings)), loaders_(daemonLog()) {}

RLYCredentialsDaemon::~RLYCredentialsDaemon() {
    if (server_) server_->denyIncomingGrantRequests();
    auto &network = platform::urlload::NetworkManager::sharedInstance();
    network.removeFastDormancyDisableToken(kAgentToken);
    network.removeFastDormancyDisableToken(kDaemonToken);
}

void RLYCredentialsDaemon::exitProcess(int status) const {
    if (settings_.exitProcess)
        settings_.exitProcess(status);
    else
        std::exit(status);
}

void RLYCredentialsDaemon::start() {
    daemonLog().notice("Opening up the grant MIG port");
    IMGrantPortServer::Configuration configuration;
    configuration.portName = relay::kRLYRemoteCredentialsGrantPortName;
    configuration.log = agentLog();
    configuration.couldNotCreateFormat = "RLYRemoteURLConnectionDaemonMIGInterface: Could not create server with name: %@";
    configuration.portDiedFormat = "RLYRemoteURLConnectionDaemonMIGInterface auth port died: %@";
    configuration.exitProcess = settings_.exitProcess;
    std::weak_ptr<RLYCredentialsDaemon> weak = weak_from_this();
    configuration.peerEventHandler = [weak](const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
        if (auto self = weak.lock()) self->handlePeerEvent(peer, event);
    };
    server_ = IMGrantPortServer::create(std::move(configuration));
    server_->acceptIncomingGrantRequests();
    daemonLog().notice("Now accepting grants, setup complete");
    daemonLog().notice("Opening up the RLY interface");
    rly_ = RLYCredentialsDaemonRLYInterface::create(settings_.services);
}

void RLYCredentialsDaemon::shutdown() {
    daemonLog().notice("Shutting down");
    _terminate();
}

void RLYCredentialsDaemon::_terminate() {
    if (server_) server_->denyIncomingGrantRequests();
    exitProcess(0);
}

void RLYCredentialsDaemon::_pidSuspended(pid_t pid) { daemonLog().info("PID: %d was suspended", static_cast<int>(pid)); }

void RLYCredentialsDaemon::handlePeerEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
    const int pid = static_cast<int>(peer->peer().pid());
    if (platform::ipc::isErrorEvent(event)) {
        if (event == platform::ipc::kErrorConnectionInvalid)
            agentLog().info("peer(%d) received NBX_ERROR_CONNECTION_INVALID", pid);
        else if (event == platform::ipc::kErrorConnectionInterrupted)
            agentLog().info("peer(%d) received NBX_ERROR_CONNECTION_INTERRUPTED", pid);
        else if (event == platform::ipc::kErrorTerminationImminent)
            agentLog().info("peer(%d) received NBX_ERROR_TERMINATION_IMMINENT", pid);
        return;
    }
    // Checked on every message, not once per connection.
    if (!peer->hasEntitlement(relay::kRLYRemoteCredentialsClientEntitlement)) {
        agentLog().error("Denying nbx connection, task does not have entitlement: %@  (%@:%d)",
                         std::string(relay::kRLYRemoteCredentialsClientEntitlement), processName(*peer), pid);
        peer->cancel();
        return;
    }
    if (!event.isDictionary()) return;
    agentLog().info("received message from peer(%d): %s", pid, describeRequest(event));
    if (inFlight_.fetch_add(1) == 0) platform::urlload::NetworkManager::sharedInstance().addFastDormancyDisableToken(kAgentToken);
    std::weak_ptr<RLYCredentialsDaemon> weak = weak_from_this();
    auto replyToPeer = [weak, peer, event](uint64_t responseCommand, const std::optional<Value> &response, bool success) {
        Value reply = platform::ipc::createReply(event);
        if (reply.isDictionary()) {
            const Value fields = RLYCredentialsReplyForResponse(responseCommand, response, success);
            for (const auto &[key, value] : *fields.asDictionary()) reply.set(key, value);
            peer->send(reply);  // a client that went away is no matter
        }
        auto self = weak.lock();
        if (self && self->inFlight_.fetch_sub(1) == 1)
            platform::urlload::NetworkManager::sharedInstance().removeFastDormancyDisableToken(kAgentToken);
    };
    platform::dispatch::Queue::main()->async([weak, event, replyToPeer] {
        auto self = weak.lock();
        if (!self || !self->rly_) {
            replyToPeer(0, std::nullopt, false);
            return;
        }
        self->rly_->forwardIPCRequestToRLYWithCompletionBlock(event, replyToPeer);
    });
}

void RLYCredentialsDaemon::addCredentialLoader(const std::shared_ptr<RLYCredentialLoader> &loader) {
    if (!loader || loader->uniqueID().empty() || loaders_.find(loader->uniqueID())) return;
    if (loaders_.empty()) platform::urlload::NetworkManager::sharedInstance().addFastDormancyDisableToken(kDaemonToken);
    ++idleGeneration_;
    loaders_.add(loader);
}

void RLYCredentialsDaemon::removeCredentialLoaderForUniqueID(const std::string &uniqueID) {
    if (uniqueID.empty()) return;
    loaders_.remove({uniqueID});
    daemonLog().info("Removing Loader for uniqueID %@", uniqueID);
    daemonLog().info("New map %@", loaders_.description());
    if (!loaders_.empty()) return;
    platform::urlload::NetworkManager::sharedInstance().removeFastDormancyDisableToken(kDaemonToken);
    const uint64_t generation = ++idleGeneration_;
    std::weak_ptr<RLYCredentialsDaemon> weak = weak_from_this();
    platform::dispatch::Queue::main()->after(settings_.idleExitDelay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->idleGeneration_ != generation || !self->loaders_.empty()) return;
        daemonLog().notice("Idle exiting, we're done here");
        self->_terminate();
    });
}

std::shared_ptr<RLYCredentialLoader> RLYCredentialsDaemon::credentialLoaderForUniqueID(const std::string &uniqueID) const {
    return loaders_.find(uniqueID);
}

}  // namespace messaging
