#include "accessory/identity/ea_manager.h"

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "accessory/identity/ea_session_high_speed.h"
#include "accessory/identity/ea_session_transport.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/accessory_record_keys.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "accessory/session/port.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/ipc/connection.h"
#include "platform/value/plist.h"

namespace accessory {

std::shared_ptr<Acp2EASession> Acp2EASessionBasicCreate(std::shared_ptr<ACPEAClient> client,
                                                        std::shared_ptr<Acp2Connection> connection,
                                                        uint8_t protocolID);

namespace {

using platform::Value;
using platform::log::Level;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
void debug(const char *fmt, auto... args) {
    if (Acp2Platform::GetInstance().ACPLoggingEnabled()) note(fmt, args...);
}
void fail(const char *fmt, auto... args) { Acp2CoreLog(Level::Error, fmt, args...); }

void emptyPipeDirectory() {
    const std::string dir = platform::accessoryfw::AppProtocolPipeDirectory();
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (::unlink(path.c_str()) != 0)
            fail("ERROR - %s:%s - %d couldn't delete %s errno = %d", "Acp2EAManager", "sharedManager", __LINE__, path,
                 errno);
    }
    ::closedir(d);
}

}  // namespace

Acp2EAManager::Acp2EAManager() : findAppQueue_(platform::dispatch::Queue::createSerial("com.ovrin.acp.findApp")) {
    // Writing to a session socket whose app went away must fail, not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    _appStateMonitor.setDelegate(this);
    _appStateMonitor.startObserving();
}

Acp2EAManager &Acp2EAManager::sharedManager() {
    static Acp2EAManager *manager = [] {
        emptyPipeDirectory();
        return new Acp2EAManager;
    }();
    return *manager;
}

std::string Acp2EAManager::stringForClientID(uint32_t clientID) { return platform::format("%d", static_cast<int>(clientID)); }

// --- Clients ---

uint32_t Acp2EAManager::
    addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
        uint32_t capabilities, const platform::Bytes &auditToken, uint32_t currentClientID,
        const std::shared_ptr<platform::ipc::Connection> &nbxConnection, std::vector<std::string> eaProtocols,
        bool notify, const std::string &bundleId) {
    std::lock_guard lock(_clientLock);
    if (_clients && currentClientID != 0 && _clients->count(stringForClientID(currentClientID))) {
        fail("ERROR - %s:%s - %d already have client for clientID 0x%08x", "Acp2EAManager", "addClient", __LINE__,
             currentClientID);
        return 0;
    }
    auto client = std::make_shared<ACPEAClient>(capabilities, auditToken, nbxConnection, std::move(eaProtocols), bundleId);
    if (!_clients) _clients.emplace();
    const uint32_t id = currentClientID != 0 ? currentClientID : generateClientID();
    client->setClientID(id);
    (*_clients)[stringForClientID(id)] = client;
    if (notify) {
        std::lock_guard accessories(_connectedAccessoriesLock);
        for (auto &[cid, record] : records_)
            notifyEAClientOfAccessoryEventAccessory(client, kEAProtocolAccessoryConnected,
                                                    newPlistForAccessory(record.plist));
    }
    return id;
}

uint32_t Acp2EAManager::generateClientID() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> below(0, 0xFFFFFFFEu);
    for (;;) {
        const uint32_t id = below(random);
        if (id != 0 && (!_clients || !_clients->count(stringForClientID(id)))) return id;
    }
}

std::shared_ptr<ACPEAClient> Acp2EAManager::clientWithID(uint32_t clientID) {
    std::lock_guard lock(_clientLock);
    if (!_clients) return nullptr;
    auto it = _clients->find(stringForClientID(clientID));
    return it == _clients->end() ? nullptr : it->second;
}

size_t Acp2EAManager::clientCount() {
    std::lock_guard lock(_clientLock);
    return _clients ? _clients->size() : 0;
}

bool Acp2EAManager::clientBelongsToNBXConnection(uint32_t clientID, const platform::ipc::Connection &nbx) {
    auto client = clientWithID(clientID);
    return client && client->nbxConnection().get() == &nbx;
}

std::vector<std::shared_ptr<Acp2EASession>> Acp2EAManager::sessionsOfClientLocked(uint32_t clientID) {
    std::vector<std::shared_ptr<Acp2EASession>> out;
    std::lock_guard lock(_connectedAccessoriesLock);
    for (auto &[cid, record] : records_)
        if (auto list = record.sessions->sessionsForClientID(clientID))
            out.insert(out.end(), list->begin(), list->end());
    return out;
}

void Acp2EAManager::removeClientLocked(const std::shared_ptr<ACPEAClient> &client) {
    if (client->locationSupportedByClient()) {
        client->setLocationSupportedByClient(false);
        _bLocationDeviceEnabled = false;
    }
    if (client->cameraSupportedByClient()) client->setCameraSupportedByClient(false);
    for (auto &session : sessionsOfClientLocked(client->clientID()))
        closeSessionForConnectionSessionIDNotifyApp(session->connection(), session->sessionID(), false);
    _clients->erase(stringForClientID(client->clientID()));
    if (_clients->empty()) _clients.reset();
}

void Acp2EAManager::removeClientForNBXConnection(const std::shared_ptr<platform::ipc::Connection> &nbx) {
    std::lock_guard lock(_clientLock);
    // An app may register several clients on one connection: all of them
    // go with it, or the rest would hold its connection and sessions open.
    std::vector<std::shared_ptr<ACPEAClient>> found;
    if (_clients)
        for (auto &[key, c] : *_clients)
            if (c->nbxConnection() == nbx) found.push_back(c);
    if (found.empty()) {
        debug("Didn't find client to remove");
        fail("ERROR - %s:%s - %d couldn't find client for nbx client %hhx", "Acp2EAManager", __func__, __LINE__,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(nbx.get()) & 0xFF));
        return;
    }
    for (const auto &client : found) {
        debug("Found client to remove, client bundleID is %@", client->bundleId());
        removeClientLocked(client);
    }
}

void Acp2EAManager::removeClientWithID(uint32_t clientID) {
    std::lock_guard lock(_clientLock);
    std::shared_ptr<ACPEAClient> client;
    if (_clients)
        if (auto it = _clients->find(stringForClientID(clientID)); it != _clients->end()) client = it->second;
    if (!client) {
        fail("ERROR - %s:%s - %d couldn't find client for clientID 0x%08x", "Acp2EAManager", __func__, __LINE__,
             clientID);
        return;
    }
    removeClientLocked(client);
}

void Acp2EAManager::removeAllClients() {
    std::lock_guard lock(_clientLock);
    if (!_clients) return;
    auto all = *_clients;
    for (auto &[key, client] : all) {
        if (client->locationSupportedByClient()) {
            client->setLocationSupportedByClient(false);
            _bLocationDeviceEnabled = false;
        }
        for (auto &session : sessionsOfClientLocked(client->clientID()))
            closeSessionForConnectionSessionIDNotifyApp(session->connection(), session->sessionID(), false);
    }
    _clients.reset();
}

// --- Accessory records ---

Value Acp2EAManager::accessoryDictionaryForConnectionID(uint32_t connectionID) {
    std::lock_guard lock(_connectedAccessoriesLock);
    auto it = records_.find(connectionID);
    return it == records_.end() ? Value::dictionary() : newPlistForAccessory(it->second.plist);
}

std::vector<Value> Acp2EAManager::connectedAccessories() {
    std::lock_guard lock(_connectedAccessoriesLock);
    std::vector<Value> out;
    for (auto &[id, record] : records_) out.push_back(newPlistForAccessory(record.plist));
    return out;
}

std::vector<Value> Acp2EAManager::connectedAccessoriesForEAClient(uint32_t clientID) {
    auto all = connectedAccessories();
    auto client = clientWithID(clientID);
    std::vector<Value> out;
    if (!client) return out;
    for (auto &a : all)
        if (client->canSendConnectionEventForAccessory(a)) out.push_back(a);
    debug("returning connectedAccessories %@", platform::format("%zu", out.size()));
    return out;
}

bool Acp2EAManager::sessionsOpenForDisplayIdentifer(const std::string &bundleID) {
    std::lock_guard lock(_clientLock);
    if (!_clients) return false;
    std::lock_guard accessories(_connectedAccessoriesLock);
    for (auto &[key, client] : *_clients) {
        if (::strcasecmp(client->bundleId().c_str(), bundleID.c_str()) != 0) continue;
        for (auto &[id, record] : records_)
            if (record.sessions->sessionsForClientID(client->clientID())) return true;
    }
    return false;
}

// --- Sessions ---

bool Acp2EAManager::accessoryForConnection(const std::shared_ptr<Acp2Connection> &connection) {
    if (!connection) return false;
    std::lock_guard lock(_connectedAccessoriesLock);
    return records_.count(connection->ConnectionID()) != 0;
}

std::shared_ptr<Acp2EASession> Acp2EAManager::sessionForAccessoryWithConnectionAndSessionID(
    const std::shared_ptr<Acp2Connection> &connection, uint16_t sessionID) {
    if (!connection) return nullptr;
    std::lock_guard lock(_connectedAccessoriesLock);
    auto it = records_.find(connection->ConnectionID());
    return it == records_.end() ? nullptr : it->second.sessions->sessionWithSessionID(sessionID);
}

bool Acp2EAManager::isAllowedToOpenSessionForConnectionAndProtocolID(const std::shared_ptr<Acp2Connection> &connection,
                                                                     uint8_t protocolID) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    if (!info || !info->eaProtocols()) return false;
    auto it = info->eaProtocols()->find(protocolID);
    if (it == info->eaProtocols()->end() || !it->second) return false;
    note("%s:%s-%d protocolForID = %@", "Acp2EAManager", __func__, __LINE__, it->second->protocolName());
    note("matchAction = %d", it->second->matchAction());
    return it->second->matchAction() != 3;
}

// Caller holds _clientLock.
bool Acp2EAManager::takeOverLocked(const std::shared_ptr<Acp2Connection> &connection,
                                   const std::shared_ptr<Acp2EASession> &session) {
    std::shared_ptr<ACPEAClient> owner;
    if (session->client() && _clients)
        if (auto it = _clients->find(stringForClientID(session->client()->clientID())); it != _clients->end())
            owner = it->second;
    if (!owner || owner->bundleId().empty()) return false;
    const uint32_t state = _appStateMonitor.applicationInfoForBundleIDSync(owner->bundleId()).applicationState;
    if (state != kACPApplicationStateTerminated && state != kACPApplicationStateSuspended &&
        state != kACPApplicationStateBackground)
        return false;
    const bool closed = closeSessionForConnectionSessionIDNotifyApp(connection, session->sessionID(), true);
    note("session already found, replacing it was %ssuccessful", closed ? "" : "not ");
    return closed;
}

bool Acp2EAManager::openSessionForClientIDConnectionProtocolIDSessionID(uint32_t clientID,
                                                                        const std::shared_ptr<Acp2Connection> &connection,
                                                                        uint8_t protocolID, uint16_t *sessionID) {
    note("openSessionForClientID:%d connection:%hhx protocolID:%d sessionID:%hhx", static_cast<int>(clientID),
         connection ? connection->ConnectionID() & 0xFF : 0, protocolID, 0);
    const bool allowed = isAllowedToOpenSessionForConnectionAndProtocolID(connection, protocolID);
    if (!allowed) {
        debug("%s:%s allowToOpenSession = %d for protocolID %@. Not allowing to open session and returning early",
              "Acp2EAManager", __func__, 0, platform::format("%d", protocolID));
        return false;
    }
    std::lock_guard lock(_clientLock);
    std::shared_ptr<Acp2EASessionList> list;
    {
        std::lock_guard accessories(_connectedAccessoriesLock);
        auto it = records_.find(connection->ConnectionID());
        if (it == records_.end()) return false;
        list = it->second.sessions;
    }
    // A protocol the accessory also offers on a USB vendor interface.
    std::optional<std::string> highSpeedName;
    uint64_t usbDeviceID = 0;
    {
        std::lock_guard accessories(_connectedAccessoriesLock);
        auto it = records_.find(connection->ConnectionID());
        if (it == records_.end()) return false;
        if (const Value *table = it->second.plist.get("EAManagerAccessoryHSProtocolDict"))
            if (const Value *name = table->get(platform::format("%u", static_cast<unsigned>(protocolID))))
                if (const std::string *text = name->asString()) highSpeedName = *text;
        if (const Value *device = it->second.plist.get("EAManagerAccessoryDevID")) usbDeviceID = device->uintValue();
    }
    const bool transport = connection->port() && connection->port()->PortType() == kAcp2PortTypeNativeEA;
    const bool several = connection->isMessageSentByAccessory(kAcp2MsgEASessionStatusUpdate);
    auto existing = [&]() -> std::shared_ptr<Acp2EASession> {
        std::lock_guard accessories(_connectedAccessoriesLock);
        return list->sessionWithProtocolID(protocolID);
    };
    debug("%s:%s isHSProtocol = %d, isEATransportProtocol = %d, isBasicEASession = %d, allowToOpenSession = %d",
          "Acp2EAManager", __func__, highSpeedName ? 1 : 0, transport ? 1 : 0, highSpeedName || transport ? 0 : 1, 1);
    if (highSpeedName || transport) {
        if (auto s = existing(); s && !takeOverLocked(connection, s)) return false;
    } else if (several) {
        debug("Supports multiple sessions per protocol for Acp2");
        std::lock_guard accessories(_connectedAccessoriesLock);
        if (auto same = list->sessionsWithProtocolID(protocolID))
            for (auto &s : *same)
                if (s->client() && s->client()->clientID() == clientID) {
                    note("%s:%s found existing sessionID %d for protocol %d and client %@, not opening new one",
                         "Acp2EAManager", __func__, s->sessionID(), protocolID, stringForClientID(clientID));
                    return false;
                }
    } else {
        debug("Doesn't support multiple sessions per protocol in Acp2");
        if (auto s = existing(); s && !takeOverLocked(connection, s)) return false;
    }
    std::shared_ptr<ACPEAClient> client;
    if (_clients)
        if (auto it = _clients->find(stringForClientID(clientID)); it != _clients->end()) client = it->second;
    std::shared_ptr<Acp2EASession> session;
    if (highSpeedName) {
        note("Creating HS session");
        session = Acp2SessionHighSpeed::create(client, connection, protocolID, usbDeviceID, *highSpeedName);
    } else if (transport) {
        note("Creating EA Transport session");
        uint64_t deviceID = 0;
        {
            std::lock_guard accessories(_connectedAccessoriesLock);
            auto it = records_.find(connection->ConnectionID());
            if (it == records_.end()) return false;
            if (const Value *table = it->second.plist.get("EAManagerAccessoryEATransportProtocols"))
                if (const Value *id = table->get(platform::format("%u", static_cast<unsigned>(protocolID))))
                    deviceID = id->uintValue();
        }
        session = Acp2SessionEATransport::create(client, connection, protocolID, deviceID, "?");
    } else {
        note("Creating ACP session");
        session = basicFactory_ ? basicFactory_(client, connection, protocolID)
                                : Acp2EASessionBasicCreate(client, connection, protocolID);
    }
    if (!session) return false;
    {
        std::lock_guard accessories(_connectedAccessoriesLock);
        list->addSessionWithSessionID(session, session->sessionID());
    }
    if (sessionID) *sessionID = session->sessionID();
    return true;
}

bool Acp2EAManager::closeSessionForConnectionSessionIDNotifyApp(const std::shared_ptr<Acp2Connection> &connection,
                                                                uint16_t sessionID, bool notifyApp) {
    std::shared_ptr<Acp2EASession> session;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        auto it = connection ? records_.find(connection->ConnectionID()) : records_.end();
        if (it != records_.end()) {
            session = it->second.sessions->sessionWithSessionID(sessionID);
            if (session) {
                session->closeDataPipes();
                it->second.sessions->removeSessionWithSessionID(sessionID);
            } else {
                fail("ERROR - %s:%s - %d unable to find sessionID=0x%x for connectionID=0x%x", "Acp2EAManager",
                     __func__, __LINE__, sessionID, connection->ConnectionID());
            }
        }
    }
    if (!session) return false;
    if (notifyApp && session->client() && session->client()->nbxConnection()) {
        Value m = Value::dictionary();
        m.set("requestType", "eaNotifyAppOfSessionClose");
        m.set("connectionID", static_cast<uint64_t>(connection->ConnectionID()));
        m.set("eaSessionID", static_cast<uint64_t>(sessionID));
        session->client()->nbxConnection()->send(m);
    }
    session->shuttingDownSession();
    return true;
}

void Acp2EAManager::routeEASessionData(const std::shared_ptr<Acp2Connection> &connection, const uint8_t *data,
                                       uint32_t length) {
    if (!connection || !data || length < 2) return;
    const uint16_t sessionID = static_cast<uint16_t>(data[0] << 8 | data[1]);
    std::shared_ptr<Acp2EASession> session;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        auto it = records_.find(connection->ConnectionID());
        if (it == records_.end()) return;
        if (auto all = it->second.sessions->sessions())
            for (auto &s : *all)
                if (s->sessionID() == sessionID) session = s;
    }
    if (session) session->sendEABufferDataToApp(data + 2, length - 2);
}

// --- Client events ---

void Acp2EAManager::notifyEAClientOfAccessoryEventAccessory(const std::shared_ptr<ACPEAClient> &client,
                                                            const char *event, const Value &accessory) {
    if (!client) return;
    const bool can = client->canSendConnectionEventForAccessory(accessory);
    debug("eaClientToNotify bundle = %@, request = %s, canSendConnectionEvent = %d", client->bundleId(), event,
          can ? 1 : 0);
    if (!can || !client->nbxConnection()) return;
    auto bytes = platform::plist::serialize(accessory, platform::plist::Format::Binary);
    if (!bytes) return;
    Value m = Value::dictionary();
    m.set("requestType", event);
    m.set(kEAProtocolAccessoryPlistData, *bytes);
    client->nbxConnection()->send(m);
}

void Acp2EAManager::notifyEAClientsOfAccessoryEventAccessory(const char *event, const Value &accessory) {
    std::lock_guard lock(_clientLock);
    if (!_clients) return;
    for (auto &[key, client] : *_clients) notifyEAClientOfAccessoryEventAccessory(client, event, accessory);
}

void Acp2EAManager::_setBasicSessionFactory(BasicSessionFactory factory) {
    std::lock_guard lock(_clientLock);
    basicFactory_ = std::move(factory);
}

void Acp2EAManager::_reset() {
    removeAllClients();
    std::vector<std::shared_ptr<Acp2Connection>> connections;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        for (auto &[id, record] : records_) connections.push_back(record.connection);
    }
    for (auto &c : connections) detachAccessory(c);
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        records_.clear();
    }
    std::lock_guard lock(unregisteredMutex_);
    unregistered_.clear();
}

}  // namespace accessory
