// The app-protocol manager's accessory records: built when an accessory is
// identified, refreshed when its identity changes, announced to the apps on
// attach, detach and update.

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/ea_usb_vendor_interfaces.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/features/destination_sharing.h"
#include "accessory/session/accessory_record_keys.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/data_logger.h"
#include "accessory/session/logging.h"
#include "accessory/session/nbx/event_logger.h"
#include "accessory/session/port.h"
#include "accessory/session/preferences.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/notify/distributed.h"

namespace accessory {
namespace {

using platform::Value;
using platform::log::Level;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
// The switch is tested inside, so the arguments are evaluated by the caller even when logging is
// off.
void debug(const char *fmt, auto... args) {
    if (Acp2Platform::GetInstance().ACPLoggingEnabled()) note(fmt, args...);
}
void fail(const char *fmt, auto... args) { Acp2CoreLog(Level::Error, fmt, args...); }

// Keys that never leave the daemon.
constexpr const char *kDevIDKey = "EAManagerAccessoryDevID";
constexpr const char *kHSProtocolsKey = "EAManagerAccessoryHSProtocolDict";
constexpr const char *kTransportProtocolsKey = "EAManagerAccessoryEATransportProtocols";
constexpr const char *kShownKey = "OptionalSDKProtocolsShownKey";
constexpr const char *kSessionsKey = "EAManagerAccessorySessions";

// The platform's own accessories, kept out of the accessory settings.
constexpr std::array<const char *, 17> kHiddenModels = {
    "CV-A1001", "CV-A1002", "CV-A1003", "CV-A1010", "CV-A1011", "CV-A1020", "CV-A1021", "CV-A1030", "CV-A1031",
    "CV-B2001", "CV-B2002", "CV-B2010", "CV-C3001", "CV-C3002", "CV-D4001", "CV-D4002", "CV-D4010"};

bool sendsAny(const Acp2IdentificationInfo &info, std::initializer_list<uint16_t> ids) {
    return std::any_of(ids.begin(), ids.end(), [&](uint16_t id) { return info.messagesSentByAccessorySet().count(id); });
}

// The connection questions the record answers, by the connection's rules.
bool doesAccessorySupportAccessibility(const Acp2IdentificationInfo &info) { return sendsAny(info, {0x5612, 0x5400}); }
bool isOOBBTPairingSupported(const Acp2IdentificationInfo &info) {
    return info.messagesRcvdByAccessorySet().count(0x00B0) != 0;
}
// Both parts must hold: the message check passes and at least one location message was seen. The
// call writes seen, and && guarantees that it is read afterwards.
bool isLocationDeclared(const Acp2IdentificationInfo &info) {
    bool seen = false;
    return info.checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2LocationMsgList, &seen) && seen;
}

// Formats the first six bytes and ignores the rest. A missing or shorter address gives
// 00:00:00:00:00:00, never a partial one, so the record's field is always well formed.
std::string macText(const std::optional<platform::Bytes> &mac) {
    uint8_t b[6] = {};
    if (mac && mac->size() >= 6) std::copy_n(mac->begin(), 6, b);
    return platform::format("%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Whole seconds of wall-clock time, with the nanoseconds dropped. The clock can be set while an
// accessory is attached, so differences between two readings are not guaranteed to be monotonic.
double wallSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec);
}

// Shared by buildRecord and updateAccessory, so that an identity change overwrites exactly the
// fields written at attach.
void setIdentity(Value &plist, const Acp2IdentificationInfo &info) {
    plist.set(AccessoryNameKey, info.accName());
    plist.set(AccessoryManufacturerKey, info.accManufacturer());
    plist.set(AccessoryModelNumberKey, info.accModel());
    plist.set(AccessorySerialNumberKey, info.accSerialNumber());
    plist.set(AccessoryFirmwareRevisionKey, info.accFirmwareVersion());
    plist.set(AccessoryHardwareRevisionKey, info.accHardwareVersion());
}

bool destinationSharingEnabled(const std::shared_ptr<Acp2Connection> &connection) {
    auto feature = connection->MsgDestinationSharing();
    return feature && feature->enabled();
}

// A missing key and a value that is not a string both read as an empty string, which lets the log
// methods skip checking each field.
std::string stringOf(const Value &record, const char *key) {
    const Value *v = record.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

// Apps hear of their accessories on the accessory framework's own centre.
void post(const char *name, const Value &info) {
    platform::notify::DistributedCenter::centerNamed(platform::accessoryfw::AccessoryAppNotificationCenterName)
        .post(name, info);
}

}  // namespace

// Makes the copy that goes to the apps and leaves the stored record whole. It removes a fixed list
// of keys, so any new key put in the record reaches the apps unless it is added here as well.
Value Acp2EAManager::newPlistForAccessory(const Value &record) {
    Value copy = record;
    for (const char *key : {kShownKey, kSessionsKey, kDevIDKey, kHSProtocolsKey, kTransportProtocolsKey,
                            AccessoryConnectionTimeInSecKey, AccessorySessionOpenedTimesKey})
        copy.remove(key);
    return copy;
}

// Compares the whole model number, ignoring case: "cv-a1001" matches, while "CV-A10010" does not.
bool Acp2EAManager::shouldHideAccessoryFromSettings(const std::string &modelNumber) {
    return std::any_of(kHiddenModels.begin(), kHiddenModels.end(),
                       [&](const char *m) { return ::strcasecmp(m, modelNumber.c_str()) == 0; });
}

bool Acp2EAManager::isAccessoryUsageLoggingEnabled() {
    return Acp2GetPreferenceBool("com.ovrin.accycarrierd", "Verdessa");
}

void Acp2EAManager::_setDirectProtocolReader(DirectProtocolReader reader) {
    std::lock_guard lock(_connectedAccessoriesLock);
    directReader_ = std::move(reader);
}

// An installed reader replaces the USB interface lookup entirely; if it yields nothing, the
// interfaces are not tried. An empty list is turned into nullopt, so a caller that gets a value
// can count on at least one name.
std::optional<std::vector<std::string>> Acp2EAManager::_EADirectProtocolArrayForDeviceID(uint64_t deviceID) {
    DirectProtocolReader reader;
    {
        // The reader is copied out under the lock and called after its release, so a slow reader
        // does not hold up the records and one that calls back into the manager does not find the
        // lock taken.
        std::lock_guard lock(_connectedAccessoriesLock);
        reader = directReader_;
    }
    std::optional<std::vector<std::string>> names;
    if (reader) {
        names = reader(deviceID);
    } else if (auto interfaces = EAUSBVendorInterfacesForDeviceID(deviceID)) {
        names.emplace();
        for (const EAUSBVendorInterface &each : *interfaces) names->push_back(each.protocolName);
    }
    if (names && names->empty()) return std::nullopt;
    return names;
}

// Computes the record without touching records_, and fills table and allProtocols as further
// results for the alert and the app launch. The caller must have checked that identification info
// exists, as it is dereferenced here unchecked. The direct protocol lookup takes
// _connectedAccessoriesLock, so call this with that lock free.
Value Acp2EAManager::buildRecord(const std::shared_ptr<Acp2Connection> &connection, AlertTable &table,
                                 std::vector<std::string> &allProtocols) {
    auto info = connection->IdentificationInfo();
    auto port = connection->port();
    const uint32_t connectionID = connection->ConnectionID();
    // Without a port the type is -1 and the device ID 0, values which the range and device tests
    // below turn away.
    const int32_t portType = port ? port->PortType() : -1;
    const uint64_t deviceID = port ? port->DeviceID() : 0;
    Value plist = Value::dictionary();

    // The USB audio port.
    auto usb = info->findFirstTransportComponentWithType(kAcp2TransportTypeUSBDevice);
    // Needs a USB device component, port type 0 or 1, and at least one sample rate bit. Otherwise
    // the record gets no ports entry, and later port property updates for this connection are
    // dropped.
    if (usb && portType >= 0 && portType < 2 && usb->sampleRateBitmask() != 0) {
        Value::Array rates;
        // Tests one bit per enum value and stores the rate in Hz, so the list follows enum order.
        for (uint32_t e = 0; e < kAcp2SampleRateEnumCount; ++e)
            if (usb->isSampleRateBitSet(e)) rates.emplace_back(static_cast<uint64_t>(sampleRateValueFromEnum(e)));
        Value properties = Value::dictionary();
        properties.set(PortPropertyIsConnected, uint64_t{1});
        properties.set(PortPropertySupportedSampleRatesInHz, Value(std::move(rates)));
        properties.set(PortPropertyCurrentSampleRate, uint64_t{0});
        Value ports = Value::dictionary();
        ports.set(AccessoryPortUSBOut, properties);
        Value byConnection = Value::dictionary();
        // The key is the connection ID in upper-case hex without a prefix: connection 26 is stored
        // under "1A". updateValueFromAcpForPortAndPortPropertyForAccessoryUpdateApp builds the
        // same text to find the entry, so the two formats must change together.
        byConnection.set(platform::format("%X", connectionID), ports);
        plist.set(AccessoryPortsKey, byConnection);
    }
    setIdentity(plist, *info);
    if (!info->accDockType().empty()) plist.set(AccessoryDockTypeKey, info->accDockType());
    if (info->maximumPOIDataFormatVersion() != 0)
        plist.set(AccessoryPointOfInterestEnabledKey, destinationSharingEnabled(connection));
    if (portType == kAcp2PortTypeUSB) plist.set(kDevIDKey, deviceID);
    plist.set(kEAAccessoryConnectionIDKey, static_cast<uint64_t>(connectionID));
    if (!info->preferredAppBundleSeedID().empty()) plist.set(AccessoryPreferredAppKey, info->preferredAppBundleSeedID());

    // Collects independent bits, stored once at the end. An accessory that declares location and
    // has one protocol with a non-zero match action ends with 0x0008 | 0x0001 = 0x0009, if nothing
    // else applies.
    uint32_t capabilities = 0;
    if (doesAccessorySupportAccessibility(*info)) capabilities |= 0x0002;
    if (isLocationDeclared(*info)) {
        capabilities |= 0x0008;
        // The capability bit rests on the declared messages alone; the sentence types are added
        // just when the location details are present too.
        if (const auto &location = info->locationInfo())
            plist.set(AccessoryLocationSentenceTypesKey, static_cast<uint64_t>(location->sentenceTypesBitmask()));
    }
    debug("AccName=%@, AccManufacturer=%@, AccModel=%@, AccSerialNumber=%@, AccFWVersion=%@, AccHWVersion=%@, "
          "AccDockType=%@",
          info->accName(), info->accManufacturer(), info->accModel(), info->accSerialNumber(),
          info->accFirmwareVersion(), info->accHardwareVersion(), info->accDockType());

    const auto &declared = info->eaProtocols();
    // A device ID alone is enough to enter, because high speed protocols are found through the
    // device even when the identification declares none.
    if ((declared && !declared->empty()) || deviceID != 0) {
        Value names = Value::dictionary();
        std::map<std::string, uint8_t> idOfName;
        if (declared)
            for (const auto &[id, protocol] : *declared) {
                // A null or unnamed protocol is logged and skipped, so it reaches neither the
                // record, the alert table nor the app launch. The other protocols still go
                // through.
                if (!protocol || protocol->protocolName().empty()) {
                    fail("ERROR - %s:%s - %d got a NULL protocolString", "Acp2EAManager", "attachAccessory", __LINE__);
                    continue;
                }
                const std::string &name = protocol->protocolName();
                allProtocols.push_back(name);
                names.set(name, static_cast<uint64_t>(id));
                // Reverse index from name to protocol ID, needed below because the direct lookup
                // returns names without IDs.
                idOfName[name] = id;
                table.protocols.emplace_back(name, protocol->matchAction());
                if (protocol->matchAction() != 0) capabilities |= 0x0001;
            }
        if (deviceID != 0 && portType == kAcp2PortTypeUSB) {
            platform::log::syslog(platform::log::kPriorityWarning, "%s:%s-%d checking for high speed ea protocols",
                                  "Acp2EAManager", "attachAccessory", __LINE__);
            if (auto direct = _EADirectProtocolArrayForDeviceID(deviceID)) {
                platform::log::syslog(platform::log::kPriorityWarning, "%s:%s-%d found high speed ea protocols",
                                      "Acp2EAManager", "attachAccessory", __LINE__);
                // Set as soon as the device offers any direct protocol, whatever the match actions
                // of the declared ones.
                capabilities |= 0x0001;
                Value hs = Value::dictionary();
                for (const std::string &name : *direct) {
                    // Names already declared are not added again, which keeps
                    // _launchBackgroundApps from looking up the same protocol twice on their
                    // account.
                    if (std::find(allProtocols.begin(), allProtocols.end(), name) == allProtocols.end()) {
                        note("adding high speed protocol %@ to allProtocolsArray", name);
                        allProtocols.push_back(name);
                    }
                    // Maps ID text to name: if "p.one" was declared with ID 2 and the device
                    // offers it, the entry is "2" -> "p.one". A name missing from the
                    // identification has no ID, so it gets an error line and no entry, yet it
                    // stays in allProtocols and can still start an app.
                    if (auto it = idOfName.find(name); it != idOfName.end())
                        hs.set(platform::format("%u", static_cast<unsigned>(it->second)), name);
                    else
                        fail("ERROR - EADirect protocol (%@) needs to be included in identification", name);
                }
                // Left out when empty, so the presence of the key means at least one usable pair.
                if (!hs.empty()) plist.set(kHSProtocolsKey, hs);
            }
        }
        // For native EA ports, maps the protocol ID as decimal text to its transport component.
        // Protocols that name no component are left out.
        if (deviceID != 0 && portType == kAcp2PortTypeNativeEA && declared) {
            Value transports = Value::dictionary();
            for (const auto &[id, protocol] : *declared)
                if (protocol && protocol->nativeTransportComponentID())
                    transports.set(platform::format("%u", static_cast<unsigned>(id)), *protocol->nativeTransportComponentID());
            if (!transports.empty()) plist.set(kTransportProtocolsKey, transports);
        }
        if (!names.empty()) plist.set(AccessoryProtocolsKey, names);
    }

    if (shouldHideAccessoryFromSettings(info->accModel())) {
        debug("%s:%s-%d should be hiding accessory from settings", "Acp2EAManager", "attachAccessory", __LINE__);
        capabilities |= 0x0100;
    }
    if (connection->isDrivloSupported()) capabilities |= 0x0400;
    if (connection->isDrivloSupportedOverUSB()) capabilities |= 0x4000;
    if (connection->isDrivloSupportedOverWiFi()) capabilities |= 0x1000;
    if (isOOBBTPairingSupported(*info)) capabilities |= 0x2000;
    plist.set(AccessoryCapabilitiesKey, static_cast<uint64_t>(capabilities));

    // logAccessoryDetachReason reads this back when the accessory goes, so the record itself
    // carries the attach time.
    plist.set(AccessoryConnectionTimeInSecKey, wallSeconds());
    plist.set(AccessoryAuthStartedTimeKey, connection->authStartedTime());
    plist.set(AccessoryAuthSucceededTimeKey, connection->authSucceededTime());
    plist.set(AccessoryMacAddressKey, macText(port ? port->MACAddress() : std::nullopt));
    return plist;
}

// Closes the sessions of any earlier record, builds the new one, stores it and then tells the
// apps. _connectedAccessoriesLock is taken in short blocks and is free during the building, the
// callbacks and the notices. Without identification info nothing is changed, and an earlier record
// stays.
void Acp2EAManager::attachAccessory(const std::shared_ptr<Acp2Connection> &connection) {
    if (!connection) return;
    note("EAManager: Attached connection ID=0x%x %@", connection->ConnectionID(), connection->description());
    if (!connection->IdentificationInfo()) {
        note("EAManager: No identification info available for connection.");
        return;
    }
    // A second identification: the old sessions go without a word to their apps.
    std::vector<uint16_t> stale;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        // Just the IDs are gathered here; the closing follows once the lock is released, so the
        // list is not walked while sessions are being removed from it.
        if (auto it = records_.find(connection->ConnectionID()); it != records_.end())
            if (auto all = it->second.sessions->sessions())
                for (auto &s : *all) stale.push_back(s->sessionID());
    }
    for (uint16_t id : stale) {
        note("Closing existing sessionID %d for re-identifying connectionID %du", id, connection->ConnectionID());
        closeSessionForConnectionSessionIDNotifyApp(connection, id, false);
    }

    AlertTable table{connection, {}};
    std::vector<std::string> allProtocols;
    Value plist = buildRecord(connection, table, allProtocols);
    AccessoryDescriptionAddition addition;
    {
        // The callback is copied under the lock and run outside it, before the record is stored,
        // so other threads do not see a record still being extended.
        std::lock_guard lock(_connectedAccessoriesLock);
        addition = descriptionAddition_;
    }
    if (addition) addition(connection, plist);
    takeClientAssertions("external-accessory.connect", false);
    size_t total = 0;
    ConnectionListStep onList;
    std::vector<std::shared_ptr<Acp2EASession>> opened;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        // Creates an empty record when the connection is new. The sessions pointer is dereferenced
        // at once, so a default-made Record must come with a session holder.
        Record &record = records_[connection->ConnectionID()];
        // One an app opened while the old ones closed goes with the old record.
        if (auto all = record.sessions->sessions()) opened = *all;
        // Assigning a fresh Record drops the old session list, which is why the sessions were
        // copied out first. They are ended below, after the lock is released.
        record = Record{};
        record.connection = connection;
        record.plist = plist;
        total = records_.size();
        onList = connectionListStep_;
    }
    endSessions(opened);
    // The queued work holds the connection by shared pointer, so it outlives a quick detach. The
    // manager is captured as a bare pointer and must outlive whatever is still queued.
    if (!allProtocols.empty())
        findAppQueue_->async([this, connection, allProtocols] { _launchBackgroundApps(connection, allProtocols); });
    if (!table.protocols.empty()) findAppQueue_->async([this, table] { _shouldPostNoAppAlert(table); });
    // Sent after the record is stored, so an app that reacts at once finds the accessory in
    // records_. It gets the reduced copy, while the log lines below use the full record.
    notifyEAClientsOfAccessoryEventAccessory(kEAProtocolAccessoryConnected, newPlistForAccessory(plist));
    if (connection->isDrivloSupported())
        platform::notify::DistributedCenter::defaultCenter().post("com.ovrin.wheelbase.drivlo-attached");
    // Counted where the connections are listed, after what is queued there.
    if (onList)
        onList([plist](size_t listed) {
            note("EA new accessory (%lu total) %@", static_cast<unsigned long>(listed), plist);
        });
    else
        note("EA new accessory (%lu total) %@", static_cast<unsigned long>(total), plist);
    logAccessoryAttachReason(plist, "Accessory attached");
}

// Applies from the next attach on. An attach that has already copied the previous function
// finishes with that one.
void Acp2EAManager::setAccessoryDescriptionAddition(AccessoryDescriptionAddition addition) {
    std::lock_guard lock(_connectedAccessoriesLock);
    descriptionAddition_ = std::move(addition);
}

void Acp2EAManager::setConnectionListStep(ConnectionListStep step) {
    std::lock_guard lock(_connectedAccessoriesLock);
    connectionListStep_ = std::move(step);
}

// Announces the loss and closes the sessions, but leaves the record in records_; forgetAccessory
// removes it. Between the two, recordForConnectionID still answers for the connection.
void Acp2EAManager::detachAccessory(const std::shared_ptr<Acp2Connection> &connection) {
    if (!connection) return;
    std::vector<uint16_t> ids;
    Value plist;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        auto it = records_.find(connection->ConnectionID());
        // Logged before the early return, so a detach for an unknown connection still leaves a
        // trace, with an empty dictionary as its accessory.
        note("EAManager: Detached connection ID=0x%x %@ accessory=%@", connection->ConnectionID(),
             connection->description(), it == records_.end() ? Value::dictionary() : it->second.plist);
        if (it == records_.end()) return;
        // The record and session IDs are copied because everything after this block runs without
        // the lock, when the stored entry may change or vanish.
        plist = it->second.plist;
        if (auto all = it->second.sessions->sessions())
            for (auto &s : *all) ids.push_back(s->sessionID());
    }
    // Also clears the reset mark of every client, so a later return to the foreground does not
    // replay accessories on account of a suspension before this detach.
    takeClientAssertions("external-accessory.disconnect", true);
    notifyEAClientsOfAccessoryEventAccessory(kEAProtocolAccessoryDisconnected, newPlistForAccessory(plist));
    note("EA accessory with connectionID=%d detached", static_cast<int>(connection->ConnectionID()));
    // The apps were told of the disconnect just above, so each session is closed without a notice
    // of its own.
    for (uint16_t id : ids) closeSessionForConnectionSessionIDNotifyApp(connection, id, false);
    logAccessoryDetachReason(plist, "Accessory detached");
}

// The last step for a connection, and harmless to repeat: an unknown ID returns at once. The
// sessions are copied as shared pointers before the erase, so they survive it and can be ended
// without the lock.
void Acp2EAManager::forgetAccessory(uint32_t connectionID) {
    std::vector<std::shared_ptr<Acp2EASession>> left;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        auto it = records_.find(connectionID);
        if (it == records_.end()) return;
        // Sessions an app opened while the accessory detached.
        if (auto all = it->second.sessions->sessions()) left = *all;
        records_.erase(it);
    }
    endSessions(left);
}

// The caller's vector keeps the sessions alive here, as the record that listed them has been
// replaced or erased. An empty list does nothing.
void Acp2EAManager::endSessions(const std::vector<std::shared_ptr<Acp2EASession>> &sessions) {
    // Unlisted already: ended as a close would, without a word to the app.
    for (const auto &session : sessions) {
        note("Closing sessionID %d left on connectionID 0x%x", session->sessionID(), session->connectionID());
        session->closeDataPipes();
        session->shuttingDownSession();
    }
}

// Refreshes the identity fields and the point of interest flag in the stored record. Protocols,
// capabilities, ports and times keep their values from the attach; changing those takes a new
// attachAccessory. A connection without a record is ignored, so an update cannot create one.
void Acp2EAManager::updateAccessory(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    if (!info) return;
    // Read before the lock is taken, so that the call into the connection is not made while the
    // records are held.
    const bool sharing = destinationSharingEnabled(connection);
    Value copy;
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        auto it = records_.find(connection->ConnectionID());
        if (it == records_.end()) return;
        setIdentity(it->second.plist, *info);
        it->second.plist.set(AccessoryPointOfInterestEnabledKey, sharing);
        note("EA Accessory Updated: %@", it->second.plist);
        // Copied under the lock and posted after it, so the apps get one consistent state and the
        // post does not hold up other users of the records.
        copy = newPlistForAccessory(it->second.plist);
    }
    post("AccessoryUpdatedNotification", copy);
}

// Changes a property of a port that buildRecord has already entered. With an unknown connection or
// port it returns early, and no notice goes out even when updateApp is true. The property itself
// need not exist yet.
void Acp2EAManager::updateValueFromAcpForPortAndPortPropertyForAccessoryUpdateApp(const Value &value,
                                                                                  const std::string &port,
                                                                                  const std::string &property,
                                                                                  uint32_t connectionID,
                                                                                  bool updateApp) {
    const std::string uid = platform::format("%X", connectionID);
    {
        std::lock_guard lock(_connectedAccessoriesLock);
        auto it = records_.find(connectionID);
        if (it == records_.end()) return;
        // These pointers lead into the stored record, so set changes it in place. They are valid
        // just while the lock is held.
        Value *ports = it->second.plist.get(AccessoryPortsKey);
        Value *mine = ports ? ports->get(uid) : nullptr;
        Value *properties = mine ? mine->get(port) : nullptr;
        if (!properties || !properties->isDictionary()) return;
        properties->set(property, value);
    }
    // With updateApp false the value is stored silently and appears in the next copy of the
    // record.
    if (!updateApp) return;
    Value info = Value::dictionary();
    info.set(kEAAccessoryConnectionIDKey, static_cast<uint64_t>(connectionID));
    info.set(AccessoryUIDKey, uid);
    info.set(AccessoryPortKey, port);
    info.set(AccessoryPortPropertyKey, property);
    info.set(AccessoryPortPropertyValueKey, value);
    post("AccessoryPortPropertyChangedNotification", info);
}

// Returns a copy of the full record, including the keys that newPlistForAccessory removes, so pass
// it through that method before giving it to an app. An unknown connection gives an empty
// dictionary, not a null value.
Value Acp2EAManager::recordForConnectionID(uint32_t connectionID) {
    std::lock_guard lock(_connectedAccessoriesLock);
    auto it = records_.find(connectionID);
    return it == records_.end() ? Value::dictionary() : it->second.plist;
}

// Takes the named assertion for every registered client, whichever protocols it uses. Attach
// passes false, which keeps pending reset marks for applicationStateChanged; detach passes true
// and drops them.
void Acp2EAManager::takeClientAssertions(const char *name, bool clearReconnect) {
    std::lock_guard lock(_clientLock);
    if (!_clients) return;
    for (auto &[key, client] : *_clients) {
        if (!clearReconnect) note("%s:%s-%d client %@", "Acp2EAManager", __func__, __LINE__, client->bundleId());
        client->takeProcessAssertion(name);
        if (clearReconnect) client->setClientRequiresAccReset(false);
    }
}

void Acp2EAManager::logAccessoryAttachReason(const Value &record, const char *reason) {
    note("%s", reason);
    std::string line;
    // Fields the record lacks are passed on as empty strings, so the line is built from the same
    // five keys for each accessory. The serial number is not among them.
    for (const char *key : {AccessoryNameKey, AccessoryManufacturerKey, AccessoryModelNumberKey,
                            AccessoryFirmwareRevisionKey, AccessoryHardwareRevisionKey})
        ACPEventLogger::AddToStrWithKeyAndValue(line, key, stringOf(record, key));
    ACPEventLogger::LogMsgWithStr(kACPEventLogTypeAccessoryInfo, line);
    ACPDataLogger::PowerlogAccAttach(record);
    if (isAccessoryUsageLoggingEnabled())
        ACPDataLogger::AggAccAttachWithManufacturer(stringOf(record, AccessoryModelNumberKey),
                                                   stringOf(record, AccessoryManufacturerKey));
}

void Acp2EAManager::logAccessoryDetachReason(const Value &record, const char *reason) {
    note("%s", reason);
    const Value *attached = record.get(AccessoryConnectionTimeInSecKey);
    // This is the moment of attachment, not a duration. A record without it still reaches the
    // power log, with 0, but is left out of the usage figures below.
    const double at = attached ? attached->realValue() : 0;
    ACPDataLogger::PowerlogAccDetachAndConnectionTime(record, at);
    if (attached && isAccessoryUsageLoggingEnabled())
        ACPDataLogger::AggAccDetachWithManufacturerAndConnectionTime(stringOf(record, AccessoryModelNumberKey),
                                                                    stringOf(record, AccessoryManufacturerKey), at);
}

}  // namespace accessory
