/*
 * Runs IKEv2 tunnels for a host that loads this code as a VPN plug-in, turning its calls into
 * engine sessions, status reports and network settings. The exported entry points at the end move
 * their work onto one serial queue and look the session record up among the live ones before using
 * it. A connect passes through name resolution, a password check and the opening of a virtual
 * interface to ikev2_tunnel_bringup. The engine then answers through ikev2_callback, which gathers
 * flags until the set is complete and tunnelUp can push addresses, DNS and routes. Redirects,
 * rekey timers and teardown share the record's ike_ref, child_id and flags; the queue takes the
 * place of a lock, so code that touches a live record must run on it.
 */
#include "network/vpnkex/plugin.h"

#include <net/if.h>

#include <algorithm>
#include <unordered_set>

#include "network/vpnkex/ike_config.h"
#include "network/vpnkex/internal.h"
#include "platform/base/assert.h"
#include "platform/log/log.h"

namespace network {

namespace netext = platform::netext;
using platform::Error;
using platform::dispatch::PersistentTimer;

namespace {

// The count is raised before it is compared, so five redirects within a window are followed and
// the sixth ends in kIKEv2ErrorRedirect.
constexpr uint32_t kRedirectLimit = 6;
// 300000 ms is five minutes; the repeating event set up in ikev2_tunnel_bringup sets
// redirect_count back to zero.
constexpr uint64_t kRedirectWindowMilliseconds = 300000;

// The records of tunnels not yet disposed; only on the plug-in queue.
std::unordered_set<IKEv2Session *> &liveSessions() {
    // Allocated once and not destroyed, so a block that still runs while the process exits cannot
    // meet a set whose destructor has already run.
    static auto *sessions = new std::unordered_set<IKEv2Session *>;
    return *sessions;
}

// Guards the functions that read and write session state without a lock. A call from another
// thread would race with the engine's notices and the timers.
void assertOnQueue() { PLATFORM_ASSERT(ikev2_plugin_queue()->isCurrent()); }

}  // namespace

// For messages written when no live record is left: plog needs a session for its tunnel_ref, while
// this handle needs none.
const platform::log::Handle &pluginLog() {
    static const platform::log::Handle handle("com.ovrin.vpnkex", "plugin");
    return handle;
}

// The pointer is compared with the set and not dereferenced, so a stale one from the host or the
// engine can be passed in. Null and unknown pointers both give null. The answer holds for the
// current block on the queue; a later block has to ask again, because a dispose may run in
// between.
IKEv2Session *live_session(void *record) {
    auto *session = static_cast<IKEv2Session *>(record);
    return session && liveSessions().count(session) ? session : nullptr;
}

// The allocator may hand a freed record's address to a new session, which the address alone cannot
// tell apart. The generation can: a key taken as {address, 3} no longer matches once the record at
// that address has generation 4. Blocks and timers that outlive the current call therefore carry a
// key. The address is looked up first, so generation is read from a live record only.
IKEv2Session *live_session(const IKEv2SessionKey &key) {
    IKEv2Session *session = live_session(static_cast<void *>(key.record));
    return session && session->generation == key.generation ? session : nullptr;
}


// Passes no error with the status; a disconnect that has a cause goes through
// set_disconnected_status.
void report_status(IKEv2Session &session, int status) {
    netext::VPNTunnelSetStatus(session.tunnel_ref, status, nullptr);
}

// Code 0 means a disconnect without a cause and sends no error object. Any other code is wrapped
// in an error of the plug-in's own domain, so that the host can tell a failure from an ordinary
// end. It only reports: engine session, timers and flags stay as they are, and the caller has to
// deal with them.
void set_disconnected_status(IKEv2Session &session, int code) {
    assertOnQueue();
    if (code == 0) {
        report_status(session, netext::kVPNTunnelStatusDisconnected);
        return;
    }
    const Error error = Error::make(kIKEv2ErrorDomain, code, {});
    netext::VPNTunnelSetStatus(session.tunnel_ref, netext::kVPNTunnelStatusDisconnected, &error);
}

// Needed for each new engine session: bits left over from the one before would make the flags
// complete too early, and tunnelUp would then push the old gateway's addresses and routes.
void clear_configurations(IKEv2Session &session) {
    session.flags = 0;
    session.ike_config = {};
    session.child_config = {};
}

// Forgets what was resolved or redirected to, so that a new connect starts from the configured
// server and not from the target of an earlier redirect.
static void releaseAddresses(IKEv2Session &session) {
    session.server_address.clear();
    session.redirect_server.clear();
    session.redirect_address.clear();
    session.redirected_from.clear();
}

// Second half of start_tunnel, run on the queue once the host has answered the interface request.
// The record may have been disposed in the meantime, hence the lookup by key before anything else.
static void openInterfaceHandler(const IKEv2SessionKey &record, std::shared_ptr<netext::VirtualInterface> interface) {
    IKEv2Session *session = live_session(record);
    if (!session) {
        pluginLog().info("%.30s:%-4d IKEv2 Plugin: Ignore OpenVirtualInterface, already disposed", __FILE_NAME__, __LINE__);
        return;
    }
    if (!interface) {
        plog(*session, netext::kVPNLogFailure, "OpenVirtualInterface Handler: no session/intfRef");
        return;
    }
    // Stored before the bring-up, which hands session.virtual_interface to the engine.
    session->virtual_interface = interface;
    plog(*session, netext::kVPNLogProgress, "OpenVirtualInterface Handler: intf %@",
         netext::JXVirtualInterfaceCopyName(interface));
    int error = 0;
    if (!ikev2_tunnel_bringup(*session, &error)) {
        plog(*session, netext::kVPNLogFailure, "OpenVirtualInterface Handler: fail to bringup tunnel");
        set_disconnected_status(*session, error);
        return;
    }
    // Cleared after the bring-up, yet no notice of the new session is lost: the engine has been
    // given this same serial queue, and the current block occupies it until Connecting is
    // reported.
    clear_configurations(*session);
    report_status(*session, netext::kVPNTunnelStatusConnecting);
    plog(*session, netext::kVPNLogProgress, "OpenVirtualInterface Handler:: bringing up tunnel");
}

// Called by connect_sequence once the server is known without a pending lookup, and again when the
// host has answered a password request. It has two ends: a question to the host, or a request for
// the virtual interface whose answer goes to openInterfaceHandler.
void start_tunnel(IKEv2Session &session) {
    assertOnQueue();
    const JXVPNProtocolIKEv2 *protocol = session.protocol.get();
    // The host is asked only if extended authentication is on, a username is set, and neither the
    // session nor the keychain item has a password. With certificate authentication, for example,
    // the whole block is skipped and an empty password does not hold up the tunnel.
    if (protocol && session.password.empty() && protocol->useExtendedAuthentication && !protocol->username.empty()) {
        const std::string stored =
            protocol->passwordKeychainItem ? protocol->passwordKeychainItem->copyPassword() : std::string();
        if (stored.empty()) {
            Value request = Value::dictionary();
            request.set("TextType", "RequestAuthenticationInformation");
            request.set("Password", "");
            // When the request is accepted, this attempt pauses here;
            // Plugin_VPNTunnelAuthenticateComplete calls start_tunnel again with the answer. An
            // empty answer leads back to this request. When the request is refused no answer will
            // come, so the attempt is ended at once.
            if (!netext::VPNTunnelAuthenticate(session.tunnel_ref, request)) disconnect_sequence(session);
            return;
        }
    }
    // The key is captured in place of the session itself, because the host may answer after the
    // tunnel has been disposed.
    const IKEv2SessionKey record = session_key(session);
    const bool requested = netext::JXVPNTunnelOpenVirtualInterface(
        session.tunnel_ref, 2, 0, [record](std::shared_ptr<netext::VirtualInterface> interface) {
            // Moves the answer onto the plug-in queue whatever thread the host calls from, so that
            // openInterfaceHandler may touch the record.
            ikev2_plugin_queue()->async([record, interface] { openInterfaceHandler(record, interface); });
        });
    if (!requested) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: fail to request virtual interface");
        set_disconnected_status(session, kIKEv2ErrorGeneric);
        return;
    }
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Connect done");
}

// Starts a connect from a clean record: refuses if an engine session exists, drops the addresses
// and credentials of the last attempt, takes over the options, then resolves the server. Each
// failure reports Disconnected with its own code and returns, so that the host is not left
// waiting.
void connect_sequence(IKEv2Session &session, const Value &options) {
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Connect Enter");
    // A second connect must not replace a running session, whose ike_ref would be lost without
    // being invalidated. The host gets the present status again: Connected if all flags are in,
    // else Connecting.
    if (session.ike_ref) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Connect: has active ike session, SKIP");
        report_status(session, session.flags == kIKEv2FlagsComplete ? netext::kVPNTunnelStatusConnected
                                                             : netext::kVPNTunnelStatusConnecting);
        return;
    }
    releaseAddresses(session);
    session.account_name.clear();
    // The wipe comes before the options are read, so a connect without a password cannot go on
    // with the one from the previous attempt; start_tunnel then sees an empty password and looks
    // further.
    JXWipeString(session.password);
    if (const Value *account = JXGetValueWithType(options, kIKEv2AccountNameKey, Value::Type::String))
        session.account_name = *account->asString();
    if (const Value *password = JXGetValueWithType(options, kIKEv2PasswordKey, Value::Type::String))
        JXReplaceSecret(session.password, *password->asString());
    // The protocol configuration travels as archived data inside this dictionary. If the
    // dictionary is absent, the protocol and the on-demand setting of an earlier connect stay in
    // force. If it is there, it has to yield a protocol, or the connect ends with
    // kIKEv2ErrorConfiguration.
    if (const Value *ikev2 = JXGetValueWithType(options, kIKEv2OptionsKey, Value::Type::Dictionary)) {
        const Value *data = JXGetValueWithType(*ikev2, kIKEv2ConfigurationKey, Value::Type::Data);
        std::shared_ptr<JXVPNProtocolIKEv2> protocol;
        if (data) {
            session.protocol.reset();
            Error error;
            protocol = JXVPNProtocolIKEv2::unarchive(*data->asData(), &error);
        }
        if (!protocol) {
            plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Connect: failed to save protocol");
            set_disconnected_status(session, kIKEv2ErrorConfiguration);
            return;
        }
        session.protocol = std::move(protocol);
        const Value *onDemand = JXGetValueWithType(*ikev2, kIKEv2OnDemandEnabledKey, Value::Type::Bool);
        // Keeps three cases apart: true, false, and nullopt when the option was not given.
        session.on_demand_enabled = onDemand ? std::optional(onDemand->boolValue()) : std::nullopt;
    }
    bool resolving = false;
    if (!ikev2_resolve_server_name(session, &resolving)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Connect: Attempt to query DNS failed");
        set_disconnected_status(session, kIKEv2ErrorResolution);
        return;
    }
    // With a lookup still pending, the sequence ends here and the tunnel is not started yet.
    // Starting it now would bring it up before the server's address is known.
    if (!resolving) start_tunnel(session);
}

// Ends a tunnel at any stage of its connect. A pending lookup goes first, so that its answer
// cannot start a tunnel the host has just given up.
void disconnect_sequence(IKEv2Session &session) {
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Disconnect Enter");
    cancel_dns_query(session);
    // Without an engine session there is nothing to tear down, but the status is still reported: a
    // disconnect during name resolution or a password request must reach its end too.
    if (!session.ike_ref) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Disconnect: null ikeRef, set Disconnected");
        report_status(session, netext::kVPNTunnelStatusDisconnected);
        return;
    }
    int error = 0;
    if (!ikev2_tunnel_teardown(session, &error)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Disconnect failed");
        set_disconnected_status(session, error);
        return;
    }
    // The teardown only invalidates the session; letting go of it is left to the caller. Clearing
    // ike_ref also makes ikev2_callback ignore late notices of the old session, and lets the next
    // connect pass its check for an active one.
    session.ike_ref.reset();
    session.child_id = 0;
    report_status(session, netext::kVPNTunnelStatusDisconnected);
    clear_configurations(session);
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Disconnect done");
}

// Shared by disposal and by the engine's own report that the tunnel is down. Name resolution is
// not covered: dispose_sequence cancels that separately.
static void stopEverything(IKEv2Session &session) {
    cancel_rekey_timers(session);
    JXRepeatingEventRelease(session.redirect_window);
    cancel_mobike_timer(session);
    stop_scoped_path_watch(session);
}

// Up: push what the gateway gave and report Connected.
static void tunnelUp(IKEv2Session &session) {
    // Runs once per engine session, when ikev2_callback has seen the flags become complete.
    // Connected is reported only after the host has accepted the network settings; reported
    // earlier, it would announce a tunnel that has no addresses or routes yet.
    watch_scoped_path(session);
    Value entities = ikev2_create_network_entities(session);
    bool ok = !entities.isNull();
    if (!ok) {
        plog(session, netext::kVPNLogFailure, "ikev2_callback: fail to create cfg dict\n");
    } else {
        plog(session, netext::kVPNLogDebug, "ikev2_callback: cfg_dict ---> %@\n", entities);
        if (!netext::VPNTunnelSetConfigurationEntities(session.tunnel_ref, entities)) {
            plog(session, netext::kVPNLogFailure, "ikev2_callback: fail to VPNTunnelSetConfigurationEntities\n");
            ok = false;
        }
    }
    if (const Value::Array *attributes = session.ike_config.asArray()) {
        for (const Value &attribute : *attributes) {
            // The first attribute that holds this boolean decides, and the search stops there even
            // if it is false. The loop only ever sets nat_detected to true; it does not reset it.
            if (const Value *nat = JXGetValueWithType(attribute, "UseNATTraversal", Value::Type::Bool)) {
                if (nat->boolValue()) session.nat_detected = true;
                break;
            }
        }
    }
    if (!ok) {
        set_disconnected_status(session, kIKEv2ErrorConfiguration);
        plog(session, netext::kVPNLogFailure, "ikev2_callback: Set Disconnected status\n");
        return;
    }
    report_status(session, netext::kVPNTunnelStatusConnected);
    plog(session, netext::kVPNLogProgress, "ikev2_callback: Set Connected status succeeded\n");
    // Asked here because the answer belongs to the session just negotiated; a later engine session
    // asks again when it comes up.
    session.is_mobile = netext::JXIPSecIKEConnectionIsMobile(session.ike_ref);
}

// Moves the tunnel to the gateway named in the notice: old session down, target resolved, new
// session up on the same virtual interface. The order matters, because the old address has to be
// saved in redirected_from before the redirect fields are emptied and filled again.
static void redirect(IKEv2Session &session, const Value *data) {
    if (session.protocol && session.protocol->disableRedirect) {
        plog(session, netext::kVPNLogFailure, "ikev2_callback: received redirect but redirect is disabled");
        set_disconnected_status(session, kIKEv2ErrorRedirectDisabled);
        return;
    }
    // Counts this redirect before testing it. Without a limit, two gateways that point at each
    // other would keep the tunnel moving between them for ever.
    if (++session.redirect_count >= kRedirectLimit) {
        plog(session, netext::kVPNLogFailure,
             "IKEv2 Plugin: Redirect: Exceeded max redirects in a specific time period");
        set_disconnected_status(session, kIKEv2ErrorRedirect);
        return;
    }
    int error = 0;
    if (!ikev2_tunnel_teardown(session, &error)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Redirect: tear down failed");
        set_disconnected_status(session, error);
        return;
    }
    // Read while the flags still describe the old session, since clear_configurations zeroes them
    // further down. A tunnel that was up is later reported as Reasserting, one that was still
    // being set up as Connecting.
    const bool wasUp = session.flags == kIKEv2FlagsComplete;
    session.ike_ref.reset();
    // The gateway being left is the last redirect target if there is one, else the configured
    // server's address. After a move from A to B and now on to C, with B in redirect_address, this
    // records B and not A.
    session.redirected_from = !session.redirect_address.empty() ? session.redirect_address : session.server_address;
    session.redirect_server.clear();
    session.redirect_address.clear();
    session.child_id = 0;
    cancel_rekey_timers(session);
    if (!data) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Redirect: notification data empty");
        set_disconnected_status(session, kIKEv2ErrorRedirect);
        return;
    }
    // The target is checked after the old session is gone, so a notice without a usable server
    // name ends the tunnel; there is nothing left to fall back to.
    const Value *target = JXGetValueWithType(*data, "RedirectedToServer", Value::Type::String);
    if (!target || target->asString()->empty()) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Redirect: missing redirect information");
        set_disconnected_status(session, kIKEv2ErrorRedirect);
        return;
    }
    session.redirect_server = *target->asString();
    bool resolving = false;
    if (!ikev2_resolve_server_name(session, &resolving)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Redirect: Attempt to query DNS failed");
        set_disconnected_status(session, kIKEv2ErrorResolution);
        return;
    }
    // A pending lookup leaves the record with the new redirect_server but no engine session; the
    // bring-up below is for a target that needs no waiting.
    if (resolving) return;
    if (!ikev2_tunnel_bringup(session, &error)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Redirect: fail to bringup tunnel");
        set_disconnected_status(session, error);
        return;
    }
    report_status(session, wasUp ? netext::kVPNTunnelStatusReasserting : netext::kVPNTunnelStatusConnecting);
    // Without this the old session's complete flags would make ikev2_callback treat the new
    // session's notices as repeats, and tunnelUp would not run for the new gateway.
    clear_configurations(session);
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Redirect: bringing up tunnel");
}

// The kind is a four-bit field, 0 to 15, while the table has nine names, so 9 to 15 give
// "Unknown". The position in the table is the number, which means the order must not change.
static const char *kindName(uint32_t kind) {
    static constexpr const char *kNames[] = {"Terminated",      "Status",           "Configuration",
                                             "CustomPayloadReceived", "Redirected", "IKE Socket Error",
                                             "AdditionalAddresses",   "ShortDPD",   "PrivateNotifyStatus"};
    return kind < std::size(kNames) ? kNames[kind] : "Unknown";
}

// The state is a full byte, so up to 255, against six names; the bounds test keeps an unexpected
// value from reading past the table.
static const char *stateName(uint32_t state) {
    static constexpr const char *kNames[] = {"Unknown", "Disconnected", "Connecting", "Connected", "Disconnecting",
                                             "Reasserting"};
    return state < std::size(kNames) ? kNames[state] : "Unknown";
}

// Dispatches a host event by its type. The sleep and the two vendor-data and name events need no
// action, but have cases of their own so that they are not logged as invalid.
void environment_event(IKEv2Session &session, int type, const Value &data) {
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: EnvironmentEvent Enter (event type %d)", type);
    if (!data.isNull()) plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: event data: %@", data);
    switch (type) {
    case netext::kVPNTunnelEventNetworkDetection:
        // This event expects an answer, and it is given at once; the record is not changed.
        netext::VPNTunnelEnvironmentEventComplete(session.tunnel_ref, 1);
        break;
    case netext::kVPNTunnelEventWakeUp:
        handle_wake_up(session);
        break;
    case netext::kVPNTunnelEventSleep:
    case netext::kVPNTunnelEventSleepCanceled:
        break;
    case netext::kVPNTunnelEventTransportUnavailable:
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: TransportUnavailable");
        // The event data is the interface name when it is a string; otherwise an empty name is
        // passed on.
        transport_unavailable(session, false, data.asString() ? *data.asString() : std::string());
        break;
    case netext::kVPNTunnelEventTransportAvailable:
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: TransportAvailable");
        transport_available(session);
        break;
    case netext::kVPNTunnelEventSavedConfigurationChanged:
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: SavedConfigurationChanged");
        saved_configuration_change(session, data);
        break;
    case netext::kVPNTunnelEventSavedVendorDataChanged:
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: SavedVendorDataChanged");
        break;
    case netext::kVPNTunnelEventSavedConfigurationNameChanged:
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: SavedConfigurationNameChanged");
        break;
    default:
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: invalid event type");
        break;
    }
}

// Hands out one serial queue for the whole plug-in, made on first use; the language makes the
// initialisation of a local static thread-safe. Since all tunnels share it, a block that waits
// long here holds up every other tunnel.
std::shared_ptr<platform::dispatch::Queue> ikev2_plugin_queue() {
    static auto *queue = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial(kIKEv2PluginQueueLabel));
    return *queue;
}

// Frees the record, so the reference is dead when this returns and callers must not use it again.
// The lookup that led here has to happen in the same block on the queue.
void dispose_sequence(IKEv2Session &session) {
    // Copied out because the last log line is written after the record has been deleted.
    const VPNTunnelRef tunnel = session.tunnel_ref;
    netext::VPNTunnelLog(tunnel, netext::kVPNLogProgress, "IKEv2 Plugin: Dispose Enter");
    // From here no callback, answer or timer finds the record.
    liveSessions().erase(&session);
    cancel_dns_query(session);
    stopEverything(session);
    // Nothing of the engine may call back into a freed record.
    if (session.ike_ref) netext::JXIPSecIKEInvalidateSession(session.ike_ref);
    session.ike_ref.reset();
    session.tunnel_ref = nullptr;
    releaseAddresses(session);
    session.account_name.clear();
    JXWipeString(session.password);
    session.protocol.reset();
    delete &session;
    netext::VPNTunnelLog(tunnel, netext::kVPNLogProgress, "IKEv2 Plugin: Dispose done");
}

// Must run on the queue, since neither the counter nor the set has a lock. Counting starts at 1,
// so a key with generation 0 matches no live record.
void insert_live_session(IKEv2Session *session) {
    static uint64_t generations = 0;
    session->generation = ++generations;
    liveSessions().insert(session);
}

// Builds both configurations, creates the engine session on the virtual interface and starts it.
// On success ike_ref and child_id are set; on failure they keep their values and *error holds the
// code. It reports no status and clears no flags: openInterfaceHandler and redirect do both after
// it returns.
bool ikev2_tunnel_bringup(IKEv2Session &session, int *error) {
    assertOnQueue();
    check_network_path(session);
    Value ikeCfg = ikev2_create_ike_cfg(session);
    if (ikeCfg.isNull()) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: ikev2_tunnel_bringup: NULL IKE cfg");
        *error = kIKEv2ErrorConfiguration;
        return false;
    }
    plog(session, netext::kVPNLogDebug, "IKEv2 Plugin: ikev2_create_ike_cfg %@",
         session.protocol->description());
    Value childCfg = ikev2_create_child_cfg(session);
    if (childCfg.isNull()) {
        plog(session, netext::kVPNLogFailure, "IKEv2 ikev2_tunnel_bringup: Plugin: NULL IKE Child cfg");
        *error = kIKEv2ErrorConfiguration;
        return false;
    }
    // The masked copy is for the log alone; the engine below is given ikeCfg itself. Do not log
    // ikeCfg directly.
    plog(session, netext::kVPNLogDebug, "IKEv2 Plugin: ike cfg %@", ikev2_masked_cfg(ikeCfg));
    plog(session, netext::kVPNLogDebug, "IKEv2 Plugin: ike child cfg %@", childCfg);
    // The record goes to the engine as a bare pointer. ikev2_callback does not trust it and passes
    // it through live_session before use.
    JXIPSecIKERef ike = netext::JXIPSecIKECreateSessionWithInterface(0, ikeCfg, childCfg, session.virtual_interface,
                                                                    ikev2_callback, &session);
    if (!ike) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: ikev2_tunnel_bringup: Could not create session");
        *error = kIKEv2ErrorGeneric;
        return false;
    }
    // Set before the connection is started, so that the first notices already arrive on the
    // plug-in queue.
    netext::JXIPSecIKESetDispatchQueue(ike, ikev2_plugin_queue());
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: ikev2_tunnel_bringup: Created session (%X).",
         reinterpret_cast<uintptr_t>(ike.get()));
    // Zero means the start failed. In ikev2_callback a child number of 0 stands for the IKE
    // session itself, so a real child cannot have that number.
    const uint32_t child = netext::JXIPSecIKEStartConnection(ike);
    if (child == 0) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: ikev2_tunnel_bringup: Could not start Child Connection");
        // ike_ref does not hold this session yet, so no later teardown would find it; it has to be
        // invalidated here while the local reference exists.
        netext::JXIPSecIKEInvalidateSession(ike);
        *error = kIKEv2ErrorGeneric;
        return false;
    }
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: ikev2_tunnel_bringup: Started Child Connection");
    session.ike_ref = std::move(ike);
    session.child_id = child;
    // The window is needed only where redirects are followed, and one that is already running is
    // kept, so that it is not started twice.
    if (!session.protocol->disableRedirect && !session.redirect_window) {
        const IKEv2SessionKey record = session_key(session);
        session.redirect_window = JXRepeatingEvent::create(
            ikev2_plugin_queue(), std::chrono::milliseconds(kRedirectWindowMilliseconds),
            kRedirectWindowMilliseconds, kRedirectWindowMilliseconds / 2, 0,
            [record] {
                if (IKEv2Session *s = live_session(record)) s->redirect_count = 0;
            },
            nullptr);
    }
    return true;
}

// Stops everything that belongs to the session and then invalidates it. No session counts as
// success, so callers need not ask first. ike_ref and child_id are left as they are:
// disconnect_sequence and redirect clear them after a true result. *error is written only on
// failure, which is why callers start it at 0.
bool ikev2_tunnel_teardown(IKEv2Session &session, int *error) {
    if (!session.ike_ref) return true;
    // The timers go before the session does, since their handlers use ike_ref to force a rekey.
    cancel_rekey_timers(session);
    JXRepeatingEventRelease(session.redirect_window);
    stop_scoped_path_watch(session);
    cancel_mobike_timer(session);
    if (!netext::JXIPSecIKEInvalidateSession(session.ike_ref)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: ikev2_tunnel_teardown: Could not invalidate session (%X)",
             reinterpret_cast<uintptr_t>(session.ike_ref.get()));
        *error = kIKEv2ErrorGeneric;
        return false;
    }
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: ikev2_tunnel_teardown: Invalidated session (%X).",
         reinterpret_cast<uintptr_t>(session.ike_ref.get()));
    return true;
}

// Receives the engine's notices on the plug-in queue. It drops those that are not for the current
// session, decodes the code, and then either ends the tunnel, follows a redirect, or sets one flag
// bit. IKE up, child up and their two configurations may come in any order; the notice that
// completes the set leads to tunnelUp.
void ikev2_callback(const JXIPSecIKERef &ike, uint32_t childID, uint32_t code, const Value *data, void *context) {
    IKEv2Session *found = live_session(context);
    if (!found) return;
    IKEv2Session &session = *found;
    plog(session, netext::kVPNLogDebug, "ikev2_callback: Received notification for ikeRef %X ChildRef %X",
         reinterpret_cast<uintptr_t>(ike.get()), childID);
    // After a redirect or reconnect, a notice of the previous engine session may still be waiting
    // on the queue. Acting on a late Disconnected from it would take down its successor.
    if (ike != session.ike_ref) {
        plog(session, netext::kVPNLogProgress, "ikev2_callback: callback ikeRef %X != ikeRef %X, Ignore",
             reinterpret_cast<uintptr_t>(ike.get()), reinterpret_cast<uintptr_t>(session.ike_ref.get()));
        return;
    }
    if (childID != 0 && childID != session.child_id) {
        plog(session, netext::kVPNLogProgress, "ikev2_callback: callback itemID %X != ikeChildID %X, Ignore", childID,
             session.child_id);
        return;
    }
    // The code packs three fields: bits 12 to 15 category, 8 to 11 kind, 0 to 7 state. For 0x1103
    // that is category 1, kind 1 and state 3; in the name tables above kind 1 is "Status" and
    // state 3 is "Connected".
    const uint32_t category = (code >> 12) & 0xF, kind = (code >> 8) & 0xF, state = code & 0xFF;
    const bool ikeCategory = category == netext::kIKENotifyCategoryIKE;
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: received notif %s (%u) %s (%u) %s (%u)",
         ikeCategory ? "IKE" : "Unknown", category, ikeCategory ? kindName(kind) : "Unknown", kind,
         kind == netext::kIKENotifyStatus ? stateName(state) : "", state);
    if (!ikeCategory) return;
    uint32_t bit = 0;
    const bool connected = kind == netext::kIKENotifyStatus && state == netext::kIKEStateConnected;
    const bool down = kind == netext::kIKENotifyTerminated ||
                      (kind == netext::kIKENotifyStatus && state == netext::kIKEStateDisconnected);
    if (connected) {
        bit = childID == 0 ? kIKEv2FlagIKEUp : kIKEv2FlagChildUp;
        // The IKE session and the child each have a lifetime of their own, so each gets its timer
        // when it comes up, and only if the configuration asks for rekeying with a wake. While a
        // MOBIKE timer is set, no lifetime timer is started.
        if (!session.mobike_timer && session.protocol && session.protocol->wakeForRekey) {
            if (childID == 0) set_ike_lifetime_timer(session);
            else set_child_lifetime_timer(session);
        }
    } else if (down) {
        // The end of either the IKE session or the current child ends the whole tunnel. ike_ref is
        // emptied before the status is reported, so that a connect following the report finds no
        // active session.
        netext::JXIPSecIKEInvalidateSession(session.ike_ref);
        session.ike_ref.reset();
        session.child_id = 0;
        stopEverything(session);
        report_status(session, netext::kVPNTunnelStatusDisconnected);
        plog(session, netext::kVPNLogProgress, "ikev2_callback: set status Disconnected");
        return;
    } else if (kind == netext::kIKENotifyConfiguration && data) {
        if (childID == 0) {
            if (data->isArray()) {
                session.ike_config = *data;
                plog(session, netext::kVPNLogDebug, "Saved ike config %@", *data);
            }
            // The bit is set even if the data is not an array. ike_config is then still null from
            // clear_configurations, ikev2_create_network_entities returns null, and tunnelUp ends
            // with a configuration error in place of waiting for ever.
            bit = kIKEv2FlagIKEConfig;
        } else {
            if (data->isDictionary()) {
                session.child_config = *data;
                plog(session, netext::kVPNLogDebug, "Saved child config %@", *data);
            }
            bit = kIKEv2FlagChildConfig;
        }
    } else if (kind == netext::kIKENotifyRedirected) {
        redirect(session, data);
        return;
    } else if (kind == netext::kIKENotifySocketError) {
        // On a complete tunnel a socket error is handled like a wake-up. During setup it sets no
        // bit, so the code below leaves the flags incomplete and returns.
        if (session.flags == kIKEv2FlagsComplete) {
            handle_wake_up(session);
            return;
        }
    }
    // The value before the update tells the notice that completes the set from one that arrives
    // when it is already complete; only the former may go on to tunnelUp.
    const uint32_t before = session.flags;
    session.flags |= bit;
    plog(session, netext::kVPNLogProgress, "ikev2_callback: flags %X", session.flags);
    if (session.flags != kIKEv2FlagsComplete) return;
    if (before == kIKEv2FlagsComplete && (session.mobike_timer || bit == 0)) return;
    if (before == kIKEv2FlagsComplete && !session.mobike_timer) {
        // A repeated notice on an up tunnel (a rekey's Connected) pushes nothing new.
        return;
    }
    tunnelUp(session);
}

// Takes the routes from the gateway's assigned subnets, or else from the child's remote traffic
// selectors. Null with *defaultRoute true means all traffic goes through the tunnel; null with
// false means there is nothing to route.
Value create_included_routes(const IKEv2Session &session, const std::string &gateway, bool ipv6, bool *defaultRoute) {
    *defaultRoute = false;
    Value routes = Value::array();
    const char *subnetName = ipv6 ? "AssignedIPv6Subnet" : "AssignedIPv4Subnet";
    std::vector<std::string> addresses, masks;
    if (const Value::Array *attributes = session.ike_config.asArray()) {
        for (const Value &attribute : *attributes) {
            const Value *name = JXGetValueWithType(attribute, "Name", Value::Type::String);
            if (!name || *name->asString() != subnetName) continue;
            const Value *address = JXGetValueWithType(attribute, "Address", Value::Type::String);
            const Value *mask = JXGetValueWithType(attribute, "Netmask", Value::Type::String);
            if (address) addresses.push_back(*address->asString());
            if (mask) masks.push_back(*mask->asString());
        }
    }
    auto addRoute = [&](const std::string &destination, int prefix, const std::string &maskText) {
        Value route = Value::dictionary();
        route.set(netext::kVPNPropDestinationAddress, destination);
        // The families describe their size differently: IPv6 routes carry a prefix length, IPv4
        // routes a mask text. The argument that does not apply is ignored, which is why callers
        // pass 0 or an empty string for it.
        if (ipv6) route.set(netext::kVPNPropPrefixLength, prefix);
        else route.set(netext::kVPNPropSubnetMask, maskText);
        route.set(netext::kVPNPropGatewayAddress, gateway);
        routes.push(std::move(route));
    };
    // Addresses and masks are paired by position, so the counts have to match. Two addresses with
    // one mask are not used at all, and the selectors decide instead.
    if (!addresses.empty() && addresses.size() == masks.size()) {
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (ipv6) {
                const int prefix = JXGetPrefixForIPv6NetmaskString(masks[i]);
                // A mask that gives no positive prefix ends the loop; the routes added before it
                // are kept.
                if (prefix <= 0) break;
                addRoute(addresses[i], prefix, {});
            } else {
                addRoute(addresses[i], 0, masks[i]);
            }
        }
    } else if (const Value *selectors = session.child_config.get("TrafficSelectorsRemote");
               selectors && selectors->asArray()) {
        const char *zero = ipv6 ? "::" : "0.0.0.0";
        const char *ones = ipv6 ? "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" : "255.255.255.255";
        for (const Value &selector : *selectors->asArray()) {
            const Value *type = JXGetValueWithType(selector, "TSType", Value::Type::String);
            if (!type || *type->asString() != (ipv6 ? "IPv6" : "IPv4")) continue;
            const Value *start = JXGetValueWithType(selector, "TSStartAddress", Value::Type::String);
            const Value *end = JXGetValueWithType(selector, "TSEndAddress", Value::Type::String);
            if (!start || !end) break;
            const std::string &from = *start->asString(), &to = *end->asString();
            const bool fromZero = JXCompareAddresses(from, zero) == 0;
            // A range from zero to the highest address covers everything, and zero to zero is read
            // the same way. It becomes the default route only if no narrower route has been added:
            // if it comes first, the loop ends with *defaultRoute true; if it comes after a
            // narrower selector, it is skipped and that route stays.
            if (fromZero && (JXCompareAddresses(to, ones) == 0 || JXCompareAddresses(to, zero) == 0)) {
                if (routes.empty()) {
                    *defaultRoute = true;
                    break;
                }
                continue;
            }
            const int prefix = JXGetPrefixForAddressRangeStrings(from, to);
            // Zero or less cannot be used as a route's prefix; the search ends here with the
            // routes found so far.
            if (prefix <= 0) break;
            if (ipv6) {
                addRoute(from, prefix, {});
            } else {
                auto mask = JXCreateIPv4AddressMaskStringFromPrefix(static_cast<unsigned>(prefix));
                addRoute(from, prefix, mask.value_or(""));
            }
        }
    }
    return routes.empty() ? Value() : routes;
}

// Translates the saved configurations into the dictionary the host applies: DNS, tunnel, IPv4 and
// IPv6 parts, each added only if there is something to put in it. Null comes back when either
// configuration or the protocol is missing, and tunnelUp treats that as a configuration error.
Value ikev2_create_network_entities(const IKEv2Session &session) {
    if (session.ike_config.isNull() || session.child_config.isNull() || !session.protocol) return {};
    const Value::Array empty;
    const Value::Array &attributes = session.ike_config.asArray() ? *session.ike_config.asArray() : empty;
    // An attribute name may occur several times, once per DNS server for example, so all matches
    // are collected in the order received. Entries without a string under the key are left out.
    auto values = [&](const char *name, const char *key) {
        std::vector<std::string> out;
        for (const Value &attribute : attributes) {
            const Value *n = JXGetValueWithType(attribute, "Name", Value::Type::String);
            if (!n || *n->asString() != name) continue;
            if (const Value *v = JXGetValueWithType(attribute, key, Value::Type::String)) out.push_back(*v->asString());
        }
        return out;
    };
    auto first = [&](const char *name, const char *key) -> std::optional<std::string> {
        auto all = values(name, key);
        if (all.empty()) return std::nullopt;
        return all.front();
    };
    auto hasAttribute = [&](const char *name) {
        for (const Value &attribute : attributes) {
            const Value *n = JXGetValueWithType(attribute, "Name", Value::Type::String);
            if (n && *n->asString() == name) return true;
        }
        return false;
    };
    auto list = [](const std::vector<std::string> &items) {
        Value out = Value::array();
        for (const auto &item : items) out.push(item);
        return out;
    };
    Value entities = Value::dictionary();
    std::vector<std::string> servers = values("AssignedIPv4DNS", "Address");
    // IPv6 servers follow the IPv4 ones in a single list.
    for (auto &server : values("AssignedIPv6DNS", "Address")) servers.push_back(std::move(server));
    if (!servers.empty()) {
        Value dns = Value::dictionary();
        dns.set(netext::kVPNPropServerAddresses, list(servers));
        auto domains = values("AssignedDNSDomain", "String");
        if (!domains.empty()) dns.set(netext::kVPNPropSupplementalMatchDomains, list(domains));
        entities.set(netext::kVPNEntityDNS, std::move(dns));
    }
    if (!session.protocol->serverAddress.empty()) {
        // The most specific address known wins: the resolved redirect target, then the resolved
        // server, then the redirect name, and last the configured name. After a redirect the host
        // must see the gateway in use and not the first one.
        const std::string &remote = !session.redirect_address.empty() ? session.redirect_address
                                    : !session.server_address.empty() ? session.server_address
                                    : !session.redirect_server.empty() ? session.redirect_server
                                                                       : session.protocol->serverAddress;
        Value vpn = Value::dictionary();
        vpn.set(netext::kVPNPropRemoteAddress, remote);
        vpn.set(netext::kVPNPropMTU, 1400);
        entities.set(netext::kVPNEntityVPN, std::move(vpn));
    }
    if (hasAttribute("AssignedIPv4Address")) {
        const std::string address = first("AssignedIPv4Address", "Address").value_or("");
        Value v4 = Value::dictionary();
        v4.set(netext::kVPNPropAddresses, list({address}));
        if (auto mask = first("AssignedIPv4NetMask", "Address")) v4.set(netext::kVPNPropSubnetMasks, list({*mask}));
        bool defaultRoute = false;
        // IPv4 routes use the assigned address itself as their gateway; the IPv6 part below uses
        // the subnet address computed from the prefix.
        Value routes = create_included_routes(session, address, false, &defaultRoute);
        // Either all traffic is taken over or a list of routes is given, never both.
        if (defaultRoute) v4.set(netext::kVPNPropOverridePrimary, 1);
        else if (!routes.isNull()) v4.set(netext::kVPNPropIncludedRoutes, std::move(routes));
        entities.set(netext::kVPNEntityIPv4, std::move(v4));
    }
    if (hasAttribute("AssignedIPv6Address")) {
        const std::string address = first("AssignedIPv6Address", "Address").value_or("");
        const auto mask = first("AssignedIPv6Address", "Netmask");
        const int prefix = mask ? JXGetPrefixForIPv6NetmaskString(*mask) : 0;
        // A negative prefix is raised to 0 before the cast; -1 as a 32-bit unsigned number would
        // be 4294967295.
        auto gateway = JXCreateIPv6SubnetAddressWithPrefix(address, static_cast<unsigned>(std::max(prefix, 0)));
        // A missing mask is accepted, and the prefix property is then left out. A mask that is
        // present but gives no positive prefix drops the whole IPv6 part, while the other parts
        // are still delivered.
        if ((!mask || prefix > 0) && gateway) {
            Value v6 = Value::dictionary();
            v6.set(netext::kVPNPropAddresses, list({address}));
            if (mask) {
                Value prefixes = Value::array();
                prefixes.push(prefix);
                v6.set(netext::kVPNPropPrefixLength, std::move(prefixes));
            }
            bool defaultRoute = false;
            Value routes = create_included_routes(session, *gateway, true, &defaultRoute);
            if (defaultRoute) v6.set(netext::kVPNPropOverridePrimary, 1);
            else if (!routes.isNull()) v6.set(netext::kVPNPropIncludedRoutes, std::move(routes));
            entities.set(netext::kVPNEntityIPv6, std::move(v6));
        }
    }
    return entities;
}

namespace {

// Turns the optional wake time into a value that "%@" can log; without a recorded wake it is null.
Value wakeDate(const std::optional<platform::dispatch::Date> &date) {
    if (!date) return {};
    return Value::Date::fromUnixTime(std::chrono::duration<double>(date->time_since_epoch()).count());
}

// Arms a timer for three quarters of the configured lifetime, so that the rekey comes before the
// keys run out: minutes times 45 is 75 percent of the seconds. 1440 minutes, for example, give
// 64800 seconds, or 18 of 24 hours. The callers have already checked that session.protocol is set.
std::unique_ptr<PersistentTimer> armTimer(IKEv2Session &session, bool child) {
    const auto &parameters = child ? session.protocol->childSecurityAssociationParameters
                                   : session.protocol->IKESecurityAssociationParameters;
    // A lifetime below zero from the configuration is a timer due at once,
    // logged as such: a negative figure has no unsigned form.
    const double seconds = parameters ? std::max(static_cast<double>(parameters->lifetimeMinutes) * 45, 0.0) : 0;
    const auto wake = PersistentTimer::lastSystemWakeDate();
    plog(session, netext::kVPNLogProgress,
         child ? "Setting child timer for %llu seconds, last wake date %@"
               : "Setting IKE timer for %llu seconds, last wake date %@",
         static_cast<unsigned long long>(seconds), wakeDate(wake));
    // The timer can outlive the record, so its handler carries the key and looks the session up
    // each time it fires.
    const IKEv2SessionKey record = session_key(session);
    auto timer = std::make_unique<PersistentTimer>(
        seconds, child ? "IKEv2Plugin Child Lifetime" : "IKEv2Plugin IKE Lifetime", [record, child] {
            IKEv2Session *s = live_session(record);
            if (!s) return;
            const auto lastWake = PersistentTimer::lastSystemWakeDate();
            plog(*s, netext::kVPNLogProgress,
                 child ? "childTimerFired, last wake date %@" : "ikeTimerFired, last wake date %@",
                 wakeDate(lastWake));
            if (child) netext::JXIPSecIKEForceChildSARekey(s->ike_ref, s->child_id);
            else netext::JXIPSecIKEForceIKESARekey(s->ike_ref);
            // Re-armed in a block of its own: the firing timer is not replaced inside its handler.
            ikev2_plugin_queue()->async([record, child] {
                if (IKEv2Session *again = live_session(record)) {
                    if (child) set_child_lifetime_timer(*again);
                    else set_ike_lifetime_timer(*again);
                }
            });
        });
    timer->scheduleInQueue(ikev2_plugin_queue());
    return timer;
}

// The old timer is invalidated before it is let go, so that it cannot fire beside the new one.
void replaceTimer(std::unique_ptr<PersistentTimer> &slot, std::unique_ptr<PersistentTimer> timer) {
    if (slot) slot->invalidate();
    slot = std::move(timer);
}

}  // namespace

// Called when the IKE session comes up and again after its timer has fired. A running timer is
// ended first, so there is one at most. Without a protocol there is no lifetime to read, and
// nothing changes.
void set_ike_lifetime_timer(IKEv2Session &session) {
    assertOnQueue();
    if (!session.protocol) return;
    if (session.ike_timer) session.ike_timer->invalidate();
    session.ike_timer.reset();
    replaceTimer(session.ike_timer, armTimer(session, false));
}

// The same for the child, with its own slot and lifetime, so that a rekey of one side does not
// move the other's schedule.
void set_child_lifetime_timer(IKEv2Session &session) {
    assertOnQueue();
    if (!session.protocol) return;
    if (session.child_timer) session.child_timer->invalidate();
    session.child_timer.reset();
    replaceTimer(session.child_timer, armTimer(session, true));
}

// May be called repeatedly, since empty slots are skipped; redirect relies on that when it calls
// this after a teardown that has already done so.
void cancel_rekey_timers(IKEv2Session &session) {
    if (session.ike_timer) session.ike_timer->invalidate();
    if (session.child_timer) session.child_timer->invalidate();
    session.ike_timer.reset();
    session.child_timer.reset();
}

}  // namespace network

namespace network {
void insert_live_session(IKEv2Session *session);
}

using network::IKEv2Session;
using network::ikev2_plugin_queue;
namespace netext = platform::netext;

extern "C" {

// Creates the record and hands it to the host as an opaque pointer, which comes back in each later
// call. If the allocation fails, *pluginData is null and the result is false.
__attribute__((visibility("default"))) bool Plugin_VPNTunnelInit(netext::VPNTunnelRef tunnel,
                                                                 const platform::Value *object, void **pluginData) {
    netext::VPNTunnelLog(tunnel, netext::kVPNLogDebug, "IKEv2 Plugin: Init Enter %@",
                         object ? *object : platform::Value());
    if (!pluginData) return false;
    auto *session = new (std::nothrow) IKEv2Session;
    *pluginData = session;
    if (!session) {
        netext::VPNTunnelLog(tunnel, netext::kVPNLogFailure, "IKEv2 Plugin: Init: fail to allocate a session object");
        return false;
    }
    // Written before the record enters the live set, so that no block on the queue can find a
    // session without its tunnel.
    session->tunnel_ref = tunnel;
    // Live from here on: disposal is per record.
    ikev2_plugin_queue()->sync([session] { network::insert_live_session(session); });
    netext::VPNTunnelLog(tunnel, netext::kVPNLogProgress, "IKEv2 Plugin: Init done");
    return true;
}

// Returns at once; the outcome reaches the host through status reports. The options are copied
// because the block runs after this call has returned, when the host's object may be gone. The
// pointer is checked on the queue and not here, where a dispose could still come between the check
// and the use.
__attribute__((visibility("default"))) void Plugin_VPNTunnelConnect(netext::VPNTunnelRef, void *pluginData,
                                                                    const platform::Value *options) {
    platform::Value copy = options ? *options : platform::Value();
    ikev2_plugin_queue()->async([pluginData, copy = std::move(copy)] {
        IKEv2Session *session = network::live_session(pluginData);
        if (!session) {
            network::pluginLog().info("%.30s:%-4d IKEv2 Plugin: Skip Connect, already disposed", __FILE_NAME__,
                                      __LINE__);
            return;
        }
        network::connect_sequence(*session, copy);
    });
}

// Does nothing for a record that is already gone, as its disposal has ended the session.
__attribute__((visibility("default"))) void Plugin_VPNTunnelDisconnect(netext::VPNTunnelRef, void *pluginData) {
    ikev2_plugin_queue()->async([pluginData] {
        if (IKEv2Session *session = network::live_session(pluginData)) network::disconnect_sequence(*session);
    });
}

// Continues the attempt that start_tunnel paused to ask for a password. Status 0 stores the answer
// and starts again, status 1 ends the attempt, and any other status leaves the session as it is.
__attribute__((visibility("default"))) void Plugin_VPNTunnelAuthenticateComplete(netext::VPNTunnelRef,
                                                                                 void *pluginData, int status,
                                                                                 const platform::Value *answer) {
    platform::Value copy = answer ? *answer : platform::Value();
    ikev2_plugin_queue()->async([pluginData, status, copy = std::move(copy)]() mutable {
        IKEv2Session *session = network::live_session(pluginData);
        if (!session) {
            network::pluginLog().info("%.30s:%-4d IKEv2 Plugin: Skip AuthenticateComplete, already disposed",
                                      __FILE_NAME__, __LINE__);
        } else if (status == 0) {
            const platform::Value *password =
                network::JXGetValueWithType(copy, network::kIKEv2PasswordKey, platform::Value::Type::String);
            // An answer without a password stores an empty string, so no earlier password remains
            // in the record.
            network::JXReplaceSecret(session->password, password ? *password->asString() : std::string());
            network::start_tunnel(*session);
        } else if (status == 1) {
            network::disconnect_sequence(*session);
        }
    });
}

// Null arguments are refused before anything is queued. The data is copied for the same reason as
// the options of a connect.
__attribute__((visibility("default"))) void Plugin_VPNTunnelEnvironmentEvent(netext::VPNTunnelRef tunnel,
                                                                             void *pluginData, int type,
                                                                             const platform::Value *data) {
    if (!tunnel || !pluginData) {
        netext::VPNTunnelLog(tunnel, netext::kVPNLogFailure, "IKEv2 Plugin: null tunnel_ref | plugin_info");
        return;
    }
    platform::Value copy = data ? *data : platform::Value();
    ikev2_plugin_queue()->async([pluginData, type, copy = std::move(copy)] {
        IKEv2Session *session = network::live_session(pluginData);
        if (!session) {
            network::pluginLog().info("%.30s:%-4d IKEv2 Plugin: Ignore EnvironmentEvent, already disposed",
                                      __FILE_NAME__, __LINE__);
            return;
        }
        network::environment_event(*session, type, copy);
    });
}

// Waits for the disposal, so the record is gone when the host gets control back. Blocks queued
// earlier run first and still find it; later ones find nothing, and a second dispose of the same
// record has no effect.
__attribute__((visibility("default"))) void Plugin_VPNTunnelDispose(netext::VPNTunnelRef, void *pluginData) {
    auto dispose = [pluginData] {
        if (IKEv2Session *session = network::live_session(pluginData)) network::dispose_sequence(*session);
    };
    // A host may dispose from a callback the plug-in made on its queue.
    if (ikev2_plugin_queue()->isCurrent()) dispose();
    else ikev2_plugin_queue()->sync(dispose);
}

}  // extern "C"
