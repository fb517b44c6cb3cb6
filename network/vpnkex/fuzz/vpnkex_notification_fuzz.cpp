// What the engine and the host hand a tunnel: notification data
// (configuration attribute arrays, child dictionaries, redirect
// information) and credential answers, as property lists. The tunnel's
// record takes any of it without a crash, and pushes only dictionaries.
#include <cstdlib>
#include <span>

#include "network/vpnkex/plugin.h"
#include "platform/log/log.h"
#include "platform/netext/ike.h"
#include "platform/value/plist.h"

namespace {

using platform::Value;
namespace netext = platform::netext;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first two bytes steer the run and the rest is the property list. The low bit of data[0]
    // picks the child id and also fixes whether the kind is odd or even: 13 gives kind 3 with
    // child 7, 14 gives kind 4 with child 0.
    if (size < 2) return 0;
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data + 2, size - 2));
    // Bytes that don't parse become a null value, which still runs the whole sequence with no
    // attachment.
    const Value payload = parsed ? *parsed : Value();
    netext::_VPNTunnel tunnel;
    bool pushedOther = false;
    // This only notes a push that isn't a dictionary and reports success. The check waits until
    // after the dispose, so pushes during teardown count too.
    tunnel.services.setConfigurationEntities = [&](const Value &entities) {
        pushedOther |= !entities.isDictionary();
        return true;
    };
    void *record = nullptr;
    if (!Plugin_VPNTunnelInit(&tunnel, nullptr, &record)) std::abort();
    auto *session = static_cast<network::IKEv2Session *>(record);
    uint32_t kind = data[0] % 10;
    const uint32_t state = data[1] % 7;
    // A redirect to a host name would ask the system resolver: only literal targets here.
    if (kind == netext::kIKENotifyRedirected) {
        const Value *target = payload.get("RedirectedToServer");
        if (target && target->asString() && network::JXGetAddressFamilyFromString(*target->asString()) == 0)
            kind = netext::kIKENotifyCustomPayloadReceived;
    }
    // The record is filled in and the callbacks run on the plugin's own queue. The sync call waits
    // for the block, so its references to locals stay valid.
    network::ikev2_plugin_queue()->sync([&] {
        session->protocol = std::make_shared<network::JXVPNProtocolIKEv2>();
        session->protocol->serverAddress = "192.0.2.1";
        session->protocol->disableRedirect = data[1] & 0x80;
        session->server_address = "192.0.2.1";
        session->virtual_interface = std::make_shared<netext::VirtualInterface>("utun0");
        session->ike_ref = netext::JXIPSecIKECreateSessionWithInterface(
            0, Value::dictionary(), Value::dictionary(), session->virtual_interface, network::ikev2_callback, record);
        // Callbacks below that pass 7 match this child id, and those that pass 0 do not.
        session->child_id = 7;
        const Value *attached = payload.isNull() ? nullptr : &payload;
        const uint32_t configuration = netext::JXIKENotificationCode(netext::kIKENotifyConfiguration);
        network::ikev2_callback(session->ike_ref, 0, configuration, attached, record);
        network::ikev2_callback(session->ike_ref, 7, configuration, attached, record);
        network::ikev2_callback(session->ike_ref, data[0] & 1 ? 7 : 0, netext::JXIKENotificationCode(kind, state),
                                attached, record);
        // The connected states come last and without data, so they act on whatever the earlier
        // notifications left in the record.
        network::ikev2_callback(session->ike_ref, 0,
                                netext::JXIKENotificationCode(netext::kIKENotifyStatus, netext::kIKEStateConnected),
                                nullptr, record);
        network::ikev2_callback(session->ike_ref, 7,
                                netext::JXIKENotificationCode(netext::kIKENotifyStatus, netext::kIKEStateConnected),
                                nullptr, record);
    });
    // A credential answer of any shape.
    Plugin_VPNTunnelAuthenticateComplete(&tunnel, record, data[1] & 1, &payload);
    // The tunnel lives on this stack frame, so its record is disposed of before returning and not
    // used afterwards.
    Plugin_VPNTunnelDispose(&tunnel, record);
    if (pushedOther) std::abort();
    return 0;
}
