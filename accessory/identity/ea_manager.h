#pragma once
// The app-protocol manager: the one object between the apps that register
// over the daemon's IPC service and the app protocols of connected
// accessories. It keeps the client table and, per identified accessory, an
// accessory record with the accessory's open sessions, opens and closes
// sessions on the clients' behalf, and tells clients of accessories.
//
// Locks: _clientLock before _connectedAccessoriesLock, never the other way.
// Opening holds the client lock for the whole decision, so two openings
// never race over one protocol; closing takes only the accessory lock and
// lets it go before it talks to the app or shuts the session down.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessory/identity/ea_app_state_monitor.h"
#include "accessory/identity/ea_client.h"
#include "accessory/identity/ea_session.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace accessory {

// Client events.
inline constexpr const char *kEAProtocolAccessoryConnected = "EAProtocolAccessoryConnected";
inline constexpr const char *kEAProtocolAccessoryDisconnected = "EAProtocolAccessoryDisconnected";
inline constexpr const char *kEAProtocolAccessoryReconnected = "EAProtocolAccessoryReconnected";
inline constexpr const char *kEAProtocolAccessoryPlistData = "EAProtocolAccessoryPlistData";
// The accessory record's connection-ID key, as the apps' side reads it.
inline constexpr const char *kEAAccessoryConnectionIDKey = "EAAccessoryConnectionID";
inline constexpr uint32_t kEANoSession = 0x10000;

class Acp2EAManager : public ACPApplicationStateMonitorDelegate {
  public:
    static Acp2EAManager &sharedManager();
    static std::string stringForClientID(uint32_t clientID);

    // --- Clients ---
    uint32_t addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
        uint32_t capabilities, const platform::Bytes &auditToken, uint32_t currentClientID,
        const std::shared_ptr<platform::ipc::Connection> &nbxConnection, std::vector<std::string> eaProtocols,
        bool notify, const std::string &bundleId);
    void removeClientForNBXConnection(const std::shared_ptr<platform::ipc::Connection> &nbxConnection);
    void removeClientWithID(uint32_t clientID);
    void removeAllClients();
    // Caller holds _clientLock.
    uint32_t generateClientID();
    std::shared_ptr<ACPEAClient> clientWithID(uint32_t clientID);
    size_t clientCount();
    // Whether the client was registered on this IPC connection.
    bool clientBelongsToNBXConnection(uint32_t clientID, const platform::ipc::Connection &nbxConnection);

    // --- Accessory records (ea_manager_records.cpp) ---
    // Builds the record of an identified accessory and tells the clients; a
    // second identification of the connection closes the old sessions
    // without telling their apps and starts afresh.
    void attachAccessory(const std::shared_ptr<Acp2Connection> &connection);
    // Tells the clients and closes the accessory's sessions; the record stays
    // until the connection goes (forgetAccessory).
    void detachAccessory(const std::shared_ptr<Acp2Connection> &connection);
    // Drops the record of a connection that is going away.
    void forgetAccessory(uint32_t connectionID);
    // Sets the identity fields and the destination-sharing flag again and
    // posts "AccessoryUpdatedNotification".
    void updateAccessory(const std::shared_ptr<Acp2Connection> &connection);
    // Sets one property of a port the record lists; posts
    // "AccessoryPortPropertyChangedNotification" when updateApp. The
    // accessory's digital audio publishes its rates here.
    void updateValueFromAcpForPortAndPortPropertyForAccessoryUpdateApp(const platform::Value &value,
                                                                       const std::string &port,
                                                                       const std::string &property,
                                                                       uint32_t connectionID, bool updateApp = true);
    // The record without what stays inside the daemon.
    static platform::Value newPlistForAccessory(const platform::Value &record);
    // The record's dictionary as clients see it; an empty dictionary when none.
    platform::Value accessoryDictionaryForConnectionID(uint32_t connectionID);
    // The whole record, internal tables included; empty when none.
    platform::Value recordForConnectionID(uint32_t connectionID);
    // Names of the app-protocol interfaces of a USB device (the registry's,
    // unless a reader is set); none when it has none or cannot be read.
    using DirectProtocolReader = std::function<std::optional<std::vector<std::string>>(uint64_t deviceID)>;
    std::optional<std::vector<std::string>> _EADirectProtocolArrayForDeviceID(uint64_t deviceID);
    void _setDirectProtocolReader(DirectProtocolReader reader);
    static bool shouldHideAccessoryFromSettings(const std::string &modelNumber);
    static bool isAccessoryUsageLoggingEnabled();
    std::vector<platform::Value> connectedAccessories();
    std::vector<platform::Value> connectedAccessoriesForEAClient(uint32_t clientID);
    bool sessionsOpenForDisplayIdentifer(const std::string &bundleID);

    // --- Sessions ---
    bool accessoryForConnection(const std::shared_ptr<Acp2Connection> &connection);
    std::shared_ptr<Acp2EASession> sessionForAccessoryWithConnectionAndSessionID(
        const std::shared_ptr<Acp2Connection> &connection, uint16_t sessionID);
    bool isAllowedToOpenSessionForConnectionAndProtocolID(const std::shared_ptr<Acp2Connection> &connection,
                                                          uint8_t protocolID);
    bool openSessionForClientIDConnectionProtocolIDSessionID(uint32_t clientID,
                                                             const std::shared_ptr<Acp2Connection> &connection,
                                                             uint8_t protocolID, uint16_t *sessionID);
    bool closeSessionForConnectionSessionIDNotifyApp(const std::shared_ptr<Acp2Connection> &connection,
                                                     uint16_t sessionID, bool notifyApp);
    // An app-protocol payload from the link: bytes 0-1 the session ID.
    void routeEASessionData(const std::shared_ptr<Acp2Connection> &connection, const uint8_t *data, uint32_t length);

    // --- Client events ---
    void notifyEAClientOfAccessoryEventAccessory(const std::shared_ptr<ACPEAClient> &client, const char *event,
                                                 const platform::Value &accessory);
    void notifyEAClientsOfAccessoryEventAccessory(const char *event, const platform::Value &accessory);

    // --- App life cycle ---
    // An app's new state: its sessions close when it may not keep them, and
    // one that lost them while suspended hears of the accessories again
    // when it next runs.
    void applicationStateChanged(const ACPApplicationInfo &info) override;
    ACPApplicationStateMonitor &appStateMonitor() { return _appStateMonitor; }

    // --- Finding an app ---
    // The protocols an attached accessory declared, with their match actions.
    struct AlertTable {
        std::shared_ptr<Acp2Connection> connection;
        std::vector<std::pair<std::string, uint8_t>> protocols;
    };
    // Offers the user to look for an app when no installed app declares a
    // protocol of the accessory; each protocol is checked once per device.
    void _shouldPostNoAppAlert(const AlertTable &table);
    static bool _isProtocolContainedInWhitelist(const std::string &name);
    void updatePlistWithProtocolsForConnection(const std::shared_ptr<Acp2Connection> &connection);
    static void _updatePlistWithAccessoryProtocolsInternal(const platform::Value &protocols);
    static void removeConnectionFromAlertList(const std::shared_ptr<Acp2Connection> &connection);
    // Apps that declare one of the protocols, have not registered, are not
    // running and may run in the background for accessories are launched
    // into the background (on the manager's queue).
    void _launchBackgroundApps(const std::shared_ptr<Acp2Connection> &connection,
                               const std::vector<std::string> &protocols);
    // Keeps an app that has not registered running for a while around a
    // launch for an accessory.
    void takeProcessAssertionForBundleID(const std::string &bundleID);
    void _setUnregisteredAssertionDuration(std::chrono::milliseconds duration);
    size_t _unregisteredClientCount();
    // The user's answer to the newest find-an-app alert (1: the store).
    void noAppAlertAnswered(uint32_t response);
    // The store's look-up of apps for the record's protocols.
    static std::string accessoryLookupURL(const platform::Value &record);
    // Waits until the checks and launches queued by attaching have run (tests).
    void _drainFindAppChecks();
    // --- Feature events to the apps (ea_manager_feature_events.cpp), on the
    // accessory framework's named notification centre ---
    // The caller's dictionary with the connection ID added, posted as
    // "TimeSyncInfoUpdatedNotification".
    void updateTimeSyncInfoWithNewOffset(uint32_t connectionID, platform::Value info);
    // "PointOfInterestStatusUpdatedNotification" with the status of a shared destination.
    // What the features add to an accessory's description before apps hear
    // of it (vehicle data, camera components); set once by the daemon.
    using AccessoryDescriptionAddition =
        std::function<void(const std::shared_ptr<Acp2Connection> &connection, platform::Value &description)>;
    void setAccessoryDescriptionAddition(AccessoryDescriptionAddition addition);
    // Queues a step on the daemon's connection list, which it runs with the
    // number of listed connections; set once by the daemon. Without it the
    // step runs at once with the number of records.
    using ConnectionListStep = std::function<void(std::function<void(size_t listed)> step)>;
    void setConnectionListStep(ConnectionListStep step);
    // The camera update with the connection ID added, posted as
    // "ACPCameraInfoUpdatedNotification"; a non-dictionary is ignored.
    void updateCameraUpdate(uint32_t connectionID, platform::Value update);
    // The vehicle status update with the connection ID added, posted as
    // "ACPVehicleStatusUpdatedNotification"; a non-dictionary is ignored.
    void updateVehicleStatus(uint32_t connectionID, platform::Value status);
    // "ACPOOBBTPairingCompletedNotification" with the status, the connection
    // ID and the accessory's Bluetooth address.
    void updateOOBBTPairingStatusForConnectionID(uint64_t connectionID, const platform::Bytes &macAddress,
                                                 uint8_t status);
    void updatePointOfInterestInformationStatusForIdentifierDidSucceedParametersUsed(
        const std::string &identifier, bool didSucceed, const std::vector<std::string> &parametersUsed);
    // --- Location device ---
    using LocationUpdate = std::function<int(const std::shared_ptr<Acp2Connection> &)>;
    // The location feature's start and stop.
    void setLocationUpdateHandlers(LocationUpdate start, LocationUpdate stop);
    // An app switches location on or off: the first connected accessory that
    // declared location starts or stops its flow.
    void setLocationDeviceEnabledForClientID(bool enabled, uint32_t clientID);
    bool isLocationDeviceEnabled() const { return _bLocationDeviceEnabled.load(); }
    // A sentence is waiting: the location client hears
    // "LocationDidReceiveNMEASentenceNotification" (without the sentence).
    void locationDeviceNMEAAvailable();

    // Kinds of session the manager makes; tests put their own in.
    using BasicSessionFactory = std::function<std::shared_ptr<Acp2EASession>(
        std::shared_ptr<ACPEAClient>, std::shared_ptr<Acp2Connection>, uint8_t protocolID)>;
    void _setBasicSessionFactory(BasicSessionFactory factory);
    // Drops every client and record (tests).
    void _reset();

  private:
    struct Record {
        std::shared_ptr<Acp2Connection> connection;
        platform::Value plist;
        std::shared_ptr<Acp2EASessionList> sessions = std::make_shared<Acp2EASessionList>();
        // Protocol names to be added to the shown list once the find-an-app alert is answered.
        std::optional<platform::Value> shownPending;
    };
    platform::Value buildRecord(const std::shared_ptr<Acp2Connection> &connection, AlertTable &table,
                                std::vector<std::string> &allProtocols);
    void takeClientAssertions(const char *name, bool clearReconnect);
    void logAccessoryAttachReason(const platform::Value &record, const char *reason);
    void logAccessoryDetachReason(const platform::Value &record, const char *reason);
    Acp2EAManager();
    std::vector<std::shared_ptr<Acp2EASession>> sessionsOfClientLocked(uint32_t clientID);
    bool takeOverLocked(const std::shared_ptr<Acp2Connection> &connection, const std::shared_ptr<Acp2EASession> &s);
    void removeClientLocked(const std::shared_ptr<ACPEAClient> &client);
    // Ends sessions taken off a record's list, with no manager lock held.
    void endSessions(const std::vector<std::shared_ptr<Acp2EASession>> &sessions);

    std::mutex _connectedAccessoriesLock;
    std::atomic<bool> _bLocationDeviceEnabled{false};
    LocationUpdate locationStart_, locationStop_;  // under _clientLock
    std::optional<std::map<std::string, std::shared_ptr<ACPEAClient>>> _clients;
    std::mutex _clientLock;
    ACPApplicationStateMonitor _appStateMonitor;
    std::map<uint32_t, Record> records_;  // under _connectedAccessoriesLock
    AccessoryDescriptionAddition descriptionAddition_;  // under _connectedAccessoriesLock
    ConnectionListStep connectionListStep_;             // under _connectedAccessoriesLock
    BasicSessionFactory basicFactory_;    // under _clientLock
    std::vector<std::weak_ptr<Acp2Connection>> alertList_;  // under _connectedAccessoriesLock
    std::shared_ptr<platform::dispatch::Queue> findAppQueue_;
    DirectProtocolReader directReader_;  // under _connectedAccessoriesLock
    // Unregistered apps kept running, each until its timer fires.
    std::mutex unregisteredMutex_;
    std::map<uint64_t, std::shared_ptr<class ACPEAUnregisteredClient>> unregistered_;
    uint64_t nextUnregistered_ = 1;
    std::chrono::milliseconds unregisteredDuration_{10000};
};

}  // namespace accessory
