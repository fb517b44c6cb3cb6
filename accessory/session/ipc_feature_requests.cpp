/*
 * Serves feature requests that client processes send by name: digital audio, navigation, vehicle
 * status, Wi-Fi, pairing and camera. Acp2HandleFeatureRequest looks the name up in one static
 * table and runs its handler on the caller's thread. A handler finds the active audio object or
 * the accessory connection, calls the feature object, and in most groups replies through answer;
 * camera, Wi-Fi and pairing requests check an entitlement and send no reply. Separately,
 * Acp2NavigationHandleAppConnectionError tells navigation objects bound to a peer that its
 * connection failed.
 */
#include "accessory/session/ipc_feature_requests.h"

#include <functional>
#include <optional>
#include <unordered_map>

#include "accessory/features/camera.h"
#include "accessory/features/digital_audio.h"
#include "accessory/features/navigation.h"
#include "accessory/features/oob_pairing.h"
#include "accessory/features/vehicle_status.h"
#include "accessory/features/wifi.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/logging.h"
#include "accessory/session/request_entries.h"
#include "platform/ipc/connection.h"
#include "platform/archive/value_objects.h"
#include "platform/value/plist.h"

namespace accessory {
namespace {

using platform::Value;
using platform::log::Level;
namespace ipc = platform::ipc;
using Peer = Acp2FeatureRequestPeer;

using request::connectionEntry;
using request::plistEntry;
using request::uintEntry;

// The result depends on the entitlement alone; mayLogRefusal decides just whether the refusal is
// logged. Callers must return on false, since nothing is sent to the peer from here.
bool entitled(const Peer &peer, const char *entitlement, const std::string &type) {
    if (peer->hasEntitlement(entitlement)) return true;
    if (peer->mayLogRefusal())
        Acp2CoreLog(Level::Error, "Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(), entitlement);
    return false;
}

// Sends entries back as the reply to request. Handlers call this after doing their work, so a
// message without a reply context still has its effect, such as a changed sample rate, and loses
// just the answer. The name is used for the log line.
void answer(const Peer &peer, const Value &request, const std::string &name, Value::Dictionary entries) {
    Value reply = ipc::createReply(request);
    if (reply.isNull()) {
        Acp2CoreLog(Level::Error, "ERROR: Client sent %s nbx message without a reply context", name);
        return;
    }
    for (auto &[key, value] : entries) reply.set(key, std::move(value));
    peer->send(reply);
}

// The active digital audio object while it is active.
std::shared_ptr<Acp2MsgDigitalAudio> activeAudio() {
    // An audio object can exist without being active, so both are checked. Handlers that use this
    // report false in that state.
    auto audio = Acp2MsgDigitalAudio::getActiveDigitalAudioInstance();
    return audio && audio->bDigAudIsActive() ? audio : nullptr;
}

// The listed connections, taken off the list's queue.
std::vector<std::shared_ptr<Acp2ConnectionImpl>> listedConnections() {
    std::vector<std::shared_ptr<Acp2ConnectionImpl>> all;
    // The callback fills a local by reference, so this relies on ConnectionListPerform having run
    // it before returning. The copied shared pointers keep the connections alive while the caller
    // uses them outside the list.
    Acp2ConnectionImpl::ConnectionListPerform([&](Acp2ConnectionImpl::ConnectionList &list) {
        for (auto &[id, c] : list)
            if (c) all.push_back(c);
    });
    return all;
}

// A guidance or maneuver update for the accessory the request names; the
// payload is a keyed archive read with the property-list classes only.
void navigationUpdate(const Peer &p, const Value &m, const std::string &n, bool guidance) {
    // Starts as true so that each failure below is answered with result false. The send methods
    // return true for a refusal, hence the negation in the reply.
    bool refused = true;
    auto c = Acp2ConnectionImpl::ConnectionFromID(static_cast<uint32_t>(uintEntry(m, "nav_accessoryIdentifier")));
    auto navigation = c ? c->MsgNavigation() : nullptr;
    const Value *payload = m.get("nav_payload");
    // A missing payload, one that is not data, and an archive that cannot be read all end up as
    // nullopt and share one error branch.
    std::optional<Value> dict =
        payload && payload->asData() ? platform::archive::unarchiveValue(*payload->asData()) : std::nullopt;
    if (!navigation) {
        Acp2CoreLog(Level::Error, "ERROR: %s for no connected accessory", n);
    } else if (!dict || !dict->isDictionary()) {
        Acp2CoreLog(Level::Error, "ERROR: %s with a payload that is not an archived dictionary", n);
    } else {
        refused = guidance ? navigation->sendNavigationRouteGuidanceUpdateWithDict(*dict, p)
                           : navigation->sendNavigationRouteGuidanceManeuverInfoUpdateWithDict(*dict, p);
    }
    answer(p, m, n, {{"result", !refused}});
}

using Handler = std::function<void(const Peer &, const Value &, const std::string &)>;

// Camera requests have no reply.
void cameraRequest(const Peer &p, const Value &m, const std::string &n,
                   const std::function<void(Acp2MsgCamera &, const Value &)> &send) {
    // The entitlement comes first, so a peer without it causes no connection lookup and no camera
    // call.
    if (!entitled(p, kAcp2CameraEntitlement, n)) return;
    auto c = connectionEntry(m);
    auto camera = c ? c->MsgCamera() : nullptr;
    if (!camera) {
        Acp2CoreLog(Level::Error, "ERROR: %s for a connection without a camera (%llu)", n,
                    static_cast<unsigned long long>(uintEntry(m, "connectionID")));
        return;
    }
    // send runs before this function returns, which is why handlers may pass lambdas that capture
    // their locals by reference.
    send(*camera, plistEntry(m, "ACPCameraIds"));
}

// Maps request names to handlers. The table is built once, on first use, and C++ makes that
// initialisation thread-safe. It is deliberately never deleted, so requests arriving during
// process exit still find it intact.
const std::unordered_map<std::string, Handler> &handlers() {
    static const auto *table = new std::unordered_map<std::string, Handler>{
        {"ACPAudioCopyDeviceStates",
         [](const Peer &p, const Value &m, const std::string &n) {
             // Stays empty when there is no audio object or serialising fails. The reply says
             // result true either way, so a client has to look at deviceStates to tell.
             platform::Bytes data;
             std::string shown = "(null)";
             // Uses the plain getter, not activeAudio, because an inactive object is also
             // reported: its ACPAudioUSBAudioState is 4, and 2 when active.
             if (auto audio = Acp2MsgDigitalAudio::getActiveDigitalAudioInstance()) {
                 Value state = Value::dictionary();
                 state.set("ACPAudioTransportName", uint64_t{1});
                 state.set("ACPAudioLineOutState", uint64_t{4});
                 state.set("ACPAudioLineInState", uint64_t{4});
                 state.set("ACPAudioUSBAudioState", uint64_t{audio->bDigAudIsActive() ? 2u : 4u});
                 // The client receives an XML property list holding an array with one dictionary,
                 // even though there is a single state.
                 Value states(Value::Array{state});
                 if (auto xml = platform::plist::serialize(states, platform::plist::Format::Xml)) data = *xml;
                 shown = "1 state";
             }
             Acp2CoreLog(Level::Default, "ACPAudioCopyDeviceStates pAudioDeviceStates = %s, pAudioData = %s", shown,
                         data.empty() ? "(null)" : "data");
             answer(p, m, n, {{"result", true}, {"deviceStates", std::move(data)}});
         }},
        {"ACPDigitalAudioCopySupportSampleRates",
         [](const Peer &p, const Value &m, const std::string &n) {
             platform::Bytes rates;
             auto audio = activeAudio();
             // Without active audio this is a null value, asArray gives no array, and the reply
             // carries result false with empty data. An empty rate list is answered the same way.
             Value list = audio ? audio->supportedSampleRatesList() : Value();
             if (const Value::Array *a = list.asArray())
                 for (size_t i = 0; i < a->size() && i < 9; ++i) {
                     const auto r = static_cast<uint32_t>((*a)[i].uintValue());
                     // Each rate is packed as 4 bytes, low byte first: 48000 is 0xBB80 and becomes
                     // 80 BB 00 00. With at most 9 rates the data is no longer than 36 bytes.
                     for (int b = 0; b < 4; ++b) rates.push_back(static_cast<uint8_t>(r >> (8 * b)));
                 }
             const bool ok = !rates.empty();
             answer(p, m, n, {{"result", ok}, {"sampleRates", std::move(rates)}});
         }},
        {"ACPDigitalAudioCurrentSampleRate",
         [](const Peer &p, const Value &m, const std::string &n) {
             // Without active audio the rate is sent as 0 together with result false, so both keys
             // are present in either case.
             auto audio = activeAudio();
             answer(p, m, n, {{"result", audio != nullptr},
                              {"sampleRate", uint64_t{audio ? audio->currentSampleRate() : 0u}}});
         }},
        {"ACPDigitalAudioSetSampleRate",
         [](const Peer &p, const Value &m, const std::string &n) {
             auto audio = activeAudio();
             // The result in the reply says that audio was active, not that the rate was accepted;
             // the call's outcome is not looked at.
             if (audio) audio->updateSampleRate(static_cast<uint32_t>(uintEntry(m, "inputRate")));
             answer(p, m, n, {{"result", audio != nullptr}});
         }},
        {"ACPDigitalAudioSupportedSampleRate",
         [](const Peer &p, const Value &m, const std::string &n) {
             auto audio = activeAudio();
             // An outputRate of 0 comes with result false when audio is inactive, so clients
             // should test result before using the rate.
             const uint32_t out =
                 audio ? audio->convertToSupportedSampleRate(static_cast<uint32_t>(uintEntry(m, "inputRate"))) : 0;
             answer(p, m, n, {{"result", audio != nullptr}, {"outputRate", uint64_t{out}}});
         }},
        {"ACPDigitalAudioSetVolumeOffset",
         [](const Peer &p, const Value &m, const std::string &n) {
             auto audio = activeAudio();
             // As with the sample rate, result reports active audio and not the effect of the
             // change.
             if (audio) audio->updateVolumeLevel(static_cast<uint32_t>(uintEntry(m, "offset")));
             answer(p, m, n, {{"result", audio != nullptr}});
         }},
        {"nav_requestConnectedAccessories",
         [](const Peer &p, const Value &m, const std::string &n) {
             Value::Array accessories;
             // Connections without a navigation object are left out. If none has one, the reply is
             // an empty array with result true.
             for (auto &c : listedConnections())
                 if (auto navigation = c->MsgNavigation()) accessories.push_back(navigation->create_nbx_representation());
             answer(p, m, n, {{"result", true}, {"nav_accessoriesConnected", Value(std::move(accessories))}});
         }},
        {"nav_sendGuidanceUpdate",
         [](const Peer &p, const Value &m, const std::string &n) { navigationUpdate(p, m, n, true); }},
        {"nav_sendManeuverUpdate",
         [](const Peer &p, const Value &m, const std::string &n) { navigationUpdate(p, m, n, false); }},
        {"ACPVehicleStatusGetData",
         [](const Peer &p, const Value &m, const std::string &n) {
             // An unknown connection and one without vehicle status both give an empty dictionary
             // with result true, so the client cannot tell them apart.
             auto c = connectionEntry(m);
             auto vehicle = c ? c->MsgVehicleStatus() : nullptr;
             answer(p, m, n, {{"result", true},
                              {"ACPVehicleStatusDictionary",
                               vehicle ? vehicle->vehicleStatusDictionary() : Value::dictionary()}});
         }},
        // Not answered: the accessory's network arrives as 0x5703.
        {"ACPRequestAccessoryWiFiCredentials",
         [](const Peer &p, const Value &m, const std::string &n) {
             if (!entitled(p, kAcp2WiFiEntitlement, n)) return;
             auto c = connectionEntry(m);
             // An unknown connection or one without Wi-Fi support ends here without a log line or
             // a reply.
             if (auto wifi = c ? c->MsgWifi() : nullptr) wifi->Acp2RequestAccessoryWiFiConfigInfoIfSupported();
         }},
        // Not answered; pairing needs its own entitlement.
        {"ACPAppBeginOOBPairingStr",
         [](const Peer &p, const Value &m, const std::string &n) {
             Acp2CoreLog(Level::Default, "[#%s] Handling kNBXACPAppBeginOOBPairingStr request", "OOBBTPairing");
             if (!entitled(p, kAcp2OOBBTPairingEntitlement, n)) return;
             const uint64_t id = uintEntry(m, "connectionID");
             // The ID is checked before it is narrowed: 0x100000001 would otherwise become 1 and
             // start pairing on a different connection.
             auto c = id <= UINT32_MAX ? Acp2ConnectionImpl::ConnectionFromID(static_cast<uint32_t>(id)) : nullptr;
             // Support is tested before the pairing object is fetched, so an unsupported accessory
             // takes the same error path as an unknown connection.
             auto pairing = c && isOOBBTPairingSupported(c) ? c->MsgOOBBTPairing() : nullptr;
             if (!pairing) {
                 Acp2CoreLog(Level::Error, "ERROR: %s for a connection without out-of-band pairing (%llu)", n,
                             static_cast<unsigned long long>(id));
                 return;
             }
             pairing->beginPairingWithCurrentAccessoryWithConnectionID(id);
         }},
        {"ACPCameraSendStartCamera",
         [](const Peer &p, const Value &m, const std::string &n) {
             // The camera handlers differ just in the method they call; cameraRequest does the
             // entitlement check, the lookup and the reading of the camera IDs.
             cameraRequest(p, m, n, [](Acp2MsgCamera &c, const Value &ids) { c.sendStartCamera(ids); });
         }},
        {"ACPCameraSendStopCamera",
         [](const Peer &p, const Value &m, const std::string &n) {
             cameraRequest(p, m, n, [](Acp2MsgCamera &c, const Value &ids) { c.sendStopCamera(ids); });
         }},
        {"ACPCameraSendStopCameraUpdates",
         [](const Peer &p, const Value &m, const std::string &n) {
             cameraRequest(p, m, n, [](Acp2MsgCamera &c, const Value &ids) { c.sendStopCameraUpdates(ids); });
         }},
        {"ACPCameraSendStopLivePreview",
         [](const Peer &p, const Value &m, const std::string &n) {
             cameraRequest(p, m, n, [](Acp2MsgCamera &c, const Value &ids) { c.sendStopLivePreview(ids); });
         }},
        {"ACPCameraSendCaptureStillImage",
         [](const Peer &p, const Value &m, const std::string &n) {
             cameraRequest(p, m, n, [](Acp2MsgCamera &c, const Value &ids) { c.sendCaptureStillImage(ids); });
         }},
        {"ACPCameraSendStartLivePreview",
         [](const Peer &p, const Value &m, const std::string &n) {
             // The index is read here because cameraRequest passes on the camera IDs alone; the
             // lambda carries it along.
             const auto index = static_cast<uint16_t>(uintEntry(m, "ACPCameraLivePreviewFormatIndexStr"));
             cameraRequest(p, m, n,
                           [index](Acp2MsgCamera &c, const Value &ids) { c.sendStartLivePreview(ids, index); });
         }},
        {"ACPCameraSendStartCameraUpdates",
         [](const Peer &p, const Value &m, const std::string &n) {
             // Both lists are decoded outside the lambda, which then borrows them by reference
             // until cameraRequest returns.
             const Value properties = plistEntry(m, "ACPCameraProperties");
             const Value capabilities = plistEntry(m, "ACPCameraCapabilities");
             cameraRequest(p, m, n, [&](Acp2MsgCamera &c, const Value &ids) {
                 c.sendStartCameraUpdates(ids, properties, capabilities);
             });
         }},
        {"ACPCameraSendSetCameraProperties",
         [](const Peer &p, const Value &m, const std::string &n) {
             // This request addresses one camera through ACPCameraId, so the list of IDs that
             // cameraRequest passes in is ignored.
             const auto id = static_cast<uint16_t>(uintEntry(m, "ACPCameraId"));
             const Value properties = plistEntry(m, "ACPCameraProperties");
             cameraRequest(p, m, n, [&](Acp2MsgCamera &c, const Value &) { c.sendSetCameraProperties(id, properties); });
         }},
    };
    return *table;
}

}  // namespace

// Returns before the work is done: one block runs on the connection list, and a second on a global
// queue makes the calls. The peer is captured by value so that it outlives this call.
void Acp2NavigationHandleAppConnectionError(const Peer &peer) {
    if (!peer) return;
    Acp2ConnectionImpl::ConnectionListPerformAsync([peer](Acp2ConnectionImpl::ConnectionList &list) {
        std::vector<std::shared_ptr<Acp2ConnectionImpl>> all;
        // The copied pointers keep the connections alive until the second block runs, even if they
        // leave the list in between. Null entries are copied too and skipped there.
        for (auto &[id, c] : list) all.push_back(c);
        // Off the list's queue: the sends go through each connection.
        platform::dispatch::Queue::global()->async([all, peer] {
            for (auto &c : all) {
                if (!c) continue;
                // Navigation objects bound to a different peer are left alone, so one client's
                // failure does not disturb another's guidance.
                if (auto navigation = c->MsgNavigation(); navigation && navigation->isBoundTo(peer))
                    navigation->handleNbxConnectionError(peer);
            }
        });
    });
}

// Reads the same table as Acp2HandleFeatureRequest, so a name accepted here is one that function
// will handle.
bool Acp2IsFeatureRequest(const std::string &type) { return handlers().count(type) > 0; }

// Returns true when the name is known, even if the handler refused the request or failed; failures
// go to the reply or the log. Handlers dereference peer, so it must not be null.
bool Acp2HandleFeatureRequest(const Peer &peer, const Value &request, const std::string &type) {
    const auto &table = handlers();
    auto it = table.find(type);
    if (it == table.end()) return false;
    it->second(peer, request, type);
    return true;
}

}  // namespace accessory
