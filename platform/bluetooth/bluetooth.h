#pragma once
// The Bluetooth stack: sessions with the stack, the local module's power,
// the devices it knows with the profiles connected on each, and the
// accessory manager's register, plug and unplug. The stack is the service
// corvel-btd ("com.ovrin.corvel-btd"); there is no radio here, so devices
// are simulated: a test, or `./dev run` with its sample device, adds them
// through the control requests, switches the module and connects profiles.
//
// Who may do what (entitlements of the peer):
//   kSessionEntitlement  attach a session and use it
//   kControlEntitlement  the control requests (devices, module power,
//                        profiles, ending sessions) and the device states
// A peer without the one a request needs is refused and logged.
//
// A Session lives from attach() until detach() or until the stack ends it;
// its handler hears kSessionAttached once it is attached (with the session)
// and kSessionTerminated when the stack went away or ended it (a session is
// never re-attached by itself: attach a new one). Every callback runs on
// the queue given to attach(). Calls on a session block for the stack's
// answer (at most a few seconds) and return a Result.
//
// Pairing keys given to registerDevice() are stored by the stack and never
// written to a log by either side.
//
// Protocol (IPC dictionaries, the operation under "requestType"; replies
// carry "result", a Result):
//   "attach"            {"name"} → {"result"}; the connection is the session
//                       from then on, and the stack sends events on it:
//                       {"event": "localDevice", "type"} and
//                       {"event": "service", "address", "services",
//                        "eventClass", "eventType", "status"}
//   "modulePower"       → {"result", "power"}
//   "connectedDevices"  → {"result", "addresses": [string]} (at most 16)
//   "connectedServices" {"address"} → {"result", "services"}
//   "registerDevice"    {"address", "name", "key" (16 bytes)} → {"result"}
//   "plug", "unplug", "connect", "disconnect" {"address"} → {"result"}
//   control: "addDevice" {"address", "name", "services", "connected"},
//            "removeDevice" {"address"}, "setModulePower" {"power"},
//            "setConnectedServices" {"address", "services"},
//            "endSessions", "deviceStates" → {"result", "devices": [...]}
// Addresses travel as "00:11:22:aa:bb:cc" strings.
//
// The accessory-link profile's serial nodes: a device offering
// kServiceAccessoryLink has a pty of its own, made when it is added. A
// session asks for the node of a connected device with a token ("serialNode"
// {"address", "services"} → {"result", "path", "token"}) and gives the token
// back when it closes the node ("releaseToken" {"token"}); the device's end
// is what the control request "deviceNode" {"address"} → {"result", "fd"}
// hands out. Tokens are never logged.
//   "supportedServices" {"address"} → {"result", "services"}
//   "disconnectServices" {"address", "services"} ends just those profiles
//   "setHIDProperties" {"address", "authenticated", "hidType"} → {"result"}
//
// Pairing with a key made for the device (not over the air): the stack's
// own address, a device's pairing status, a fresh link key for a device and
// storing it. Stored link keys are kept in a file only the stack's user may
// read, and travel only in these replies and requests, never in a log.
//   "localAddress"      → {"result", "address"}
//   "pairingStatus"     {"address"} → {"result", "status"} (kPairingStatus…)
//   "generateLinkKey"   {"address"} → {"result", "key" (16 bytes)}
//   "storeLinkKey"      {"address", "key", "name", "attribute", "flags"}
//                       → {"result"}; the device is paired from then on

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::bluetooth {

inline constexpr const char *kServiceName = "com.ovrin.corvel-btd";
inline constexpr const char *kSessionEntitlement = "com.ovrin.corvel-btd.session";
inline constexpr const char *kControlEntitlement = "com.ovrin.corvel-btd.control";

using Address = std::array<uint8_t, 6>;
// "00:11:22:aa:bb:cc"; fromString takes either case and refuses anything else.
std::string addressToString(const Address &address);
std::optional<Address> addressFromString(std::string_view text);

using PairingKey = std::array<uint8_t, 16>;

// A device's pairing status.
enum PairingStatus : int32_t {
    kPairingStatusNotPaired = 0,
    kPairingStatusPaired = 1,
};
// The address the stand-in's module has.
inline constexpr Address kLocalAddress = {0x02, 0x1b, 0xdc, 0x00, 0x00, 0x01};
using LinkKey = std::array<uint8_t, 16>;

enum Result : int32_t {
    kResultSuccess = 0,
    kResultNotAttached = 1,   // no session, or the stack cannot be reached
    kResultNotFound = 2,      // no such device
    kResultRefused = 3,       // the peer lacks the entitlement, or a bad request
    kResultPoweredOff = 4,    // the module is off
    kResultNotStored = 5,     // a link key could not be kept
    kResultAlreadyPlugged = 603,
    kResultNotPlugged = 604,
};

// Session events.
enum SessionEvent : int32_t {
    kSessionAttached = 0,
    kSessionTerminated = 2,
};
// Local-device events: the module's power changed (read it with modulePower()).
enum LocalDeviceEvent : int32_t {
    kLocalDevicePowerChanged = 0,
};
// The module's power as modulePower() reads it.
enum ModulePower : uint32_t {
    kModulePowerOff = 0,
    kModulePowerOn = 0xFFFFFFFF,
};
// Service events: a profile connected (class 0, event 11) or disconnected
// (class 1, event 12) on a device; services is the profile bit.
enum ServiceEventClass : uint32_t {
    kServiceEventClassConnection = 0,
    kServiceEventClassDisconnection = 1,
};
enum ServiceEventType : uint32_t {
    kServiceEventConnected = 11,
    kServiceEventDisconnected = 12,
};

// Profile bits of a device's services mask.
enum Service : uint32_t {
    kServiceHandsFree = 0x1,
    kServiceHeadset = 0x2,
    kServicePhonebook = 0x4,
    kServiceAudioSink = 0x10,
    kServiceRemoteControl = 0x20,
    kServiceNetwork = 0x40,
    kServiceAccessoryLink = 0x80,
    kServiceHID = 0x100,
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    using EventHandler = std::function<void(const std::shared_ptr<Session> &session, SessionEvent event, int32_t result)>;
    using LocalDeviceHandler = std::function<void(LocalDeviceEvent event)>;
    using ServiceHandler = std::function<void(const Address &device, uint32_t services, uint32_t eventClass,
                                              uint32_t event, int32_t status)>;

    // Attaches asynchronously; the handler hears kSessionAttached or, when
    // the stack cannot be reached or refuses, kSessionTerminated with a
    // nonzero result. Null only for an empty name or a missing handler.
    static std::shared_ptr<Session> attach(const std::string &name, std::shared_ptr<dispatch::Queue> queue,
                                           EventHandler handler);
    ~Session();

    // Set before or after attaching; they run on the session's queue.
    void setLocalDeviceHandler(LocalDeviceHandler handler);
    void setServiceHandler(ServiceHandler handler);

    Result modulePower(uint32_t *power);
    // The devices with at least one profile connected (at most 16).
    Result connectedDevices(std::vector<Address> *devices);
    // The device's connected profile mask; kResultNotFound for an unknown one.
    Result connectedServices(const Address &device, uint32_t *services);

    // The accessory manager: make the device known with a name and key,
    // plug it in (kResultAlreadyPlugged when it is), unplug it
    // (kResultNotPlugged when it is not).
    Result registerDevice(const Address &device, const std::string &name, const PairingKey &key);
    Result plugDevice(const Address &device);
    Result unplugDevice(const Address &device);
    // Connect and disconnect the device's profiles.
    Result connectDevice(const Address &device);
    Result disconnectDevice(const Address &device);

    // The profiles the device offers; kResultNotFound for an unknown one.
    Result supportedServices(const Address &device, uint32_t *services);
    // Ends only these of the device's connected profiles.
    Result disconnectServices(const Address &device, uint32_t services);
    // The serial node of a connected profile (only kServiceAccessoryLink has
    // one) and a fresh token for it; kResultNotFound when there is none.
    Result serialNode(const Address &device, uint32_t service, std::string *path, std::string *token);
    Result releaseToken(const std::string &token);
    // What the device's HID driver is told of its accessory.
    Result setHIDProperties(const Address &device, bool authenticated, int32_t hidType);

    // The module's own address.
    Result localAddress(Address *address);
    // Any address names a device; one the stack holds no key for is not paired.
    Result pairingStatus(const Address &device, int32_t *status);
    // A fresh key for the device; it is the device's only once stored.
    Result generateLinkKey(const Address &device, LinkKey *key);
    // Stores the key with a name, the accessory's link-key attribute (kept
    // as given) and flags; the device is paired from then on.
    Result storeLinkKey(const Address &device, const LinkKey &key, const std::string &name, uint32_t attribute,
                        uint32_t flags);

    // Ends the session; no callback follows. Idempotent.
    void detach();
    bool isAttached() const;
    const std::string &name() const { return name_; }

    struct Private {};
    Session(Private, std::string name, std::shared_ptr<dispatch::Queue> queue, EventHandler handler);

  private:
    void start();
    void handleEvent(const Value &event);
    void terminated(int32_t result);
    Result request(Value message, Value *reply = nullptr);
    Result addressRequest(const char *type, const Address &device, Value *reply = nullptr);

    const std::string name_;
    const std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    EventHandler handler_;
    LocalDeviceHandler localHandler_;
    ServiceHandler serviceHandler_;
    std::shared_ptr<ipc::Connection> connection_;
    bool attached_ = false;
    bool ended_ = false;
};

// --- The control side (tests, `corvel-btd` commands) ---

struct DeviceSpec {
    Address address{};
    std::string name;
    uint32_t services = 0;   // the profiles the device offers
    bool connected = false;  // its profiles are connected from the start
};

// What the stack knows of one device.
struct DeviceState {
    Address address{};
    std::string name;
    uint32_t services = 0;           // offered
    uint32_t connectedServices = 0;  // connected now (0 while the module is off)
    bool registered = false;         // through an accessory manager
    bool plugged = false;
    uint32_t connectRequests = 0;
    uint32_t disconnectRequests = 0;
    // The last HID properties a session set (hidType -1: none set).
    bool hidAuthenticated = false;
    int32_t hidType = -1;
    uint32_t tokensOutstanding = 0;  // serial-node tokens not given back
    // A stored link key (its bytes are never shown): attribute and flags.
    bool paired = false;
    uint32_t linkKeyAttribute = 0;
    uint32_t linkKeyFlags = 0;
};

// Each false (with error) when the stack cannot be asked or refuses.
bool addDevice(const DeviceSpec &device, Error *error = nullptr);
bool removeDevice(const Address &device, Error *error = nullptr);
// Switching the module off ends every connected profile's report (the
// sessions hear kLocalDevicePowerChanged); on again restores the profiles
// of devices added connected.
bool setModulePower(bool on, Error *error = nullptr);
// Connects exactly these profiles (of those offered); sessions hear a
// service event per profile that changed.
bool setConnectedServices(const Address &device, uint32_t services, Error *error = nullptr);
// Ends every attached session as if the stack had restarted.
bool endSessions(Error *error = nullptr);
std::vector<DeviceState> deviceStates(Error *error = nullptr);
// The device's end of its serial node (raw mode): what the accessory reads
// and writes. Invalid when the device has none.
FileDescriptor deviceNode(const Address &device, Error *error = nullptr);
std::optional<DeviceState> deviceState(const Address &device, Error *error = nullptr);

}  // namespace platform::bluetooth
