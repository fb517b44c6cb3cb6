// Wake, interface changes, path checks and MOBIKE.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "network/vpnkex/ike_config.h"
#include "network/vpnkex/internal.h"
#include "network/vpnkex/utilities.h"
#include "platform/urlload/network_paths.h"

namespace network {

namespace urlload = platform::urlload;

namespace netext = platform::netext;

namespace {

constexpr uint32_t kPathSatisfied = urlload::kNetworkPathSatisfied;
// With keepTrying, attempts 0 to 3 run and a count of 4 gives up. Without it the limit is 1, so
// the first failed attempt is also the last.
constexpr uint32_t kMobikeAttemptsKeepTrying = 4;

const char *pathStatusName(uint32_t status) {
    switch (status) {
    case 0: return "invalid";
    case 1: return "satisfied";
    case 2: return "unsatisfied";
    case 3: return "satisfiable";
    default: return "unknown";
    }
}

// Returns empty text when the index has no known interface. Callers take that as the interface
// being gone.
std::string interfaceName(uint32_t index) {
    auto found = urlload::networkInterfaceWithIndex(index);
    return found ? found->name : std::string();
}

// inet_pton returns 1 only for a well-formed dotted address, so IPv6 text, host names and empty
// text all give false.
bool isIPv4Literal(const std::string &text) {
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

void schedule_mobike_attempt(IKEv2Session &session, uint32_t ifIndex, uint32_t pathStatus, bool keepTrying);

// Starts a new series for the session's current interface and path status. Cancelling first sets
// mobike_attempt back to 0, so failures from an earlier series do not count against this one. With
// on-demand enabled the retry wish is dropped: one failed attempt then ends in a forced
// transport_unavailable.
void try_mobike(IKEv2Session &session, bool retry) {
    cancel_mobike_timer(session);
    const bool onDemand = session.on_demand_enabled.value_or(false);
    schedule_mobike_attempt(session, session.if_index, session.path_status, retry && !onDemand);
}

// Runs when the timer from schedule_mobike_attempt fires. It first checks that the attempt still
// applies, then works out a server address usable on the default path and starts the exchange.
// mobike_timer stays set until the response handler clears it, so a non-null timer means an
// attempt is either waiting to fire or waiting for its answer.
void mobike_attempt(const IKEv2SessionKey &record, uint32_t ifIndex, uint32_t pathStatus, bool keepTrying,
                    const platform::dispatch::TimerSource *timer) {
    IKEv2Session *found = live_session(record);
    if (!found) return;
    IKEv2Session &session = *found;
    // A cancelled or replaced timer may still have its handler queued. Comparing sources makes
    // such a late firing do nothing.
    if (session.mobike_timer.get() != timer) return;
    // The path must still be the one the attempt was scheduled for. If it was scheduled for
    // interface 5 and the session has since moved to 7, it stops here.
    if (ifIndex != session.if_index || pathStatus != session.path_status || pathStatus != kPathSatisfied) return;
    const std::string name = interfaceName(ifIndex);
    if (name.empty() || !session.ike_ref) return;
    bool pathValid = false;
    // The existing IKE path is evaluated on the first attempt of a series only; attempts 1 and
    // later go out with pathValid false.
    if (session.mobike_attempt == 0) {
        sockaddr_storage local{}, remote{};
        if (!netext::JXIPSecIKEGetLocalAddress(session.ike_ref, &local) ||
            !netext::JXIPSecIKEGetRemoteAddress(session.ike_ref, &remote) || !session.if_index) {
            plog(session, netext::kVPNLogFailure,
                 "IKEv2 Plugin: IKE path invalid, missing info ifIndex / local address / remote address");
        } else {
            auto remoteText = JXCreateAddressString(reinterpret_cast<sockaddr *>(&remote), sizeof remote);
            auto localText = JXCreateAddressString(reinterpret_cast<sockaddr *>(&local), sizeof local);
            // The path is evaluated only when the remote address could be turned into text;
            // otherwise pathValid stays false.
            pathValid = remoteText && urlload::evaluateEndpointPath(*remoteText, session.if_index).status ==
                                          urlload::kNetworkPathSatisfied;
            plog(session, netext::kVPNLogProgress,
                 "IKEv2 Plugin: IKE path is %s: ifIndex %ld (local address %@, remote address %@)",
                 pathValid ? "Valid" : "Invalid", static_cast<long>(session.if_index), localText.value_or(""),
                 remoteText.value_or(""));
        }
    }
    // Stays empty when no server address is known, none fits the path or synthesis fails. The
    // exchange is started even so, with no address given.
    std::optional<std::string> viable;
    // An address received by redirect takes precedence over the configured server, as in
    // check_network_path.
    const std::string &server = !session.redirect_address.empty() ? session.redirect_address : session.server_address;
    if (server.empty()) {
        plog(session, netext::kVPNLogFailure, "No viable resolved server address");
    } else {
        const urlload::NetworkPathRecord path = urlload::evaluateDefaultPath();
        const bool v4 = isIPv4Literal(server);
        // A path with both families takes the server as it is; otherwise the path must have the
        // server's own family. For example, an IPv4 server on an IPv6-only path fails both tests
        // and goes on to synthesis.
        if ((path.ipv4 && path.ipv6) || (v4 ? path.ipv4 : path.ipv6)) {
            viable = server;
            plog(session, netext::kVPNLogProgress, "Viable server address %@", server);
        } else if (path.synthesisEligible) {
            viable = JXCopySynthesizedIPv6Address(server, path.nat64Prefixes);
            if (viable) plog(session, netext::kVPNLogProgress, "Viable server synthesized address %@", *viable);
            else plog(session, netext::kVPNLogFailure, "Failed to synthesize server address %@", server);
        } else {
            plog(session, netext::kVPNLogFailure, "Failed to get viable server address for default path %d",
                 static_cast<int>(path.status));
        }
    }
    // The handler keeps its own reference to the timer. While it does, no new timer can be given
    // the same address, so an equal pointer later means the same attempt.
    const auto attemptTimer = session.mobike_timer;
    netext::JXIPSecIKEStartMOBIKEReuseSocket(
        session.ike_ref, name, viable, 1, 3000, 0, pathValid, ikev2_plugin_queue(),
        [record, ifIndex, pathStatus, keepTrying, attemptTimer](bool success, const Value &info) {
            IKEv2Session *s = live_session(record);
            // cancel_mobike_timer or a newer attempt changes mobike_timer, so an answer to an
            // abandoned attempt is dropped here without touching the session.
            if (!s || s->mobike_timer != attemptTimer) return;
            if (s->mobike_timer) s->mobike_timer->cancel();
            // Cleared before the result is looked at, so that success and failure alike leave no
            // timer behind. handle_wake_up would otherwise take a finished attempt for a pending
            // one.
            s->mobike_timer.reset();
            if (success) return;
            const Value *reason = info.get("ReasonCode");
            plog(*s, netext::kVPNLogFailure, "Failed to receive MOBIKE response over ifindex %u Reason %u", ifIndex,
                 static_cast<unsigned>(reason ? reason->intValue() : 0));
            // The session goes back to reasserting on each failed attempt. The count is raised
            // before scheduling because the limit test there expects the number of attempts that
            // have already failed.
            enter_reasserting(*s);
            ++s->mobike_attempt;
            schedule_mobike_attempt(*s, ifIndex, pathStatus, keepTrying);
        });
}

// Queues one attempt, delayed by its own number in seconds. With keepTrying the four attempts wait
// 0, 1, 2 and 3 seconds, each counted from the failure before it, and the fourth failure brings
// the count to 4 and tears the tunnel down.
void schedule_mobike_attempt(IKEv2Session &session, uint32_t ifIndex, uint32_t pathStatus, bool keepTrying) {
    const uint32_t limit = keepTrying ? kMobikeAttemptsKeepTrying : 1;
    if (session.mobike_attempt >= limit) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: failed to receive MOBIKE response");
        // Forced, because an unforced call on a mobile session would only check the path again and
        // leave the tunnel up.
        transport_unavailable(session, true, {});
        return;
    }
    // Only the timer is dropped here. Calling cancel_mobike_timer would also zero the count, and a
    // failing series would then never reach its limit.
    if (session.mobike_timer) session.mobike_timer->cancel();
    session.mobike_timer.reset();
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: trying MOBIKE[%u] over ifindex %u", session.mobike_attempt,
         ifIndex);
    // The handler keeps the key and not the session itself, since the session may be gone when the
    // timer fires; live_session then finds nothing.
    const IKEv2SessionKey record = session_key(session);
    // The handler learns its own source through a holder set once it exists.
    auto self = std::make_shared<const platform::dispatch::TimerSource *>(nullptr);
    session.mobike_timer = JXCreateTimerSource(ikev2_plugin_queue(), session.mobike_attempt,
                                               [record, ifIndex, pathStatus, keepTrying, self] {
                                                   mobike_attempt(record, ifIndex, pathStatus, keepTrying, *self);
                                               });
    *self = session.mobike_timer.get();
}

}  // namespace

// Ends the whole series: the count returns to 0, and an exchange already under way has its answer
// ignored because its timer no longer matches.
void cancel_mobike_timer(IKEv2Session &session) {
    session.mobike_attempt = 0;
    if (session.mobike_timer) session.mobike_timer->cancel();
    session.mobike_timer.reset();
}

// Marks IKE as down and clears the tunnel's configuration but keeps ike_ref, which a following
// MOBIKE attempt needs. It leaves mobike_attempt alone, so it can be called between retries.
void enter_reasserting(IKEv2Session &session) {
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: reasserting");
    session.flags &= ~static_cast<uint32_t>(kIKEv2FlagIKEUp);
    report_status(session, netext::kVPNTunnelStatusReasserting);
    netext::VPNTunnelClearConfiguration(session.tunnel_ref);
}

void stop_scoped_path_watch(IKEv2Session &session) {
    if (session.scoped_path_watch) session.scoped_path_watch->cancel();
    session.scoped_path_watch.reset();
}

// Watches the path from the session's interface to the current IKE remote address. The old watch
// is stopped first, so every early return leaves the session with no watch and not with one for an
// outdated endpoint. The watch ends itself at the first report that is not satisfied.
void watch_scoped_path(IKEv2Session &session) {
    stop_scoped_path_watch(session);
    sockaddr_storage local{}, remote{};
    if (!session.ike_ref || !netext::JXIPSecIKEGetLocalAddress(session.ike_ref, &local) ||
        !netext::JXIPSecIKEGetRemoteAddress(session.ike_ref, &remote) || !session.if_index)
        return;
    const auto localText = JXCreateAddressString(reinterpret_cast<sockaddr *>(&local), sizeof local);
    const auto remoteText = JXCreateAddressString(reinterpret_cast<sockaddr *>(&remote), sizeof remote);
    if (!localText || !remoteText || interfaceName(session.if_index).empty()) {
        plog(session, netext::kVPNLogFailure,
             "IKEv2 Plugin: Failed to watch scoped path, NULL interface, local/remote endpoints");
        return;
    }
    const IKEv2SessionKey record = session_key(session);
    session.scoped_path_watch = urlload::watchEndpointPath(
        *remoteText, session.if_index, ikev2_plugin_queue(), [record](const urlload::NetworkPathRecord &path) {
            IKEv2Session *s = live_session(record);
            if (!s) return;
            plog(*s, netext::kVPNLogProgress, "IKEv2 Plugin: Scoped path changed %s[%u] if_index %u reason: %s",
                 pathStatusName(path.status), path.status, path.scopedInterface, path.reason);
            // Satisfied reports are only logged, and the watch goes on.
            if (path.status == kPathSatisfied) return;
            plog(*s, netext::kVPNLogProgress, "IKEv2 Plugin: Scoped path went UNSATISFIED, flap tunnel");
            // This may release the watch that owns the running handler, so nothing captured is
            // used from here on, only the session pointer.
            stop_scoped_path_watch(*s);
            check_network_path(*s);
            // The check above has already stored the new path, so a second check in
            // transport_available could find no difference. The flag makes it act regardless of
            // what the check returned.
            s->force_recheck = true;
            s->scoped_path_lost = true;
            transport_available(*s);
        });
    if (!session.scoped_path_watch) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: Failed to watch scoped path, NULL evaluator");
        return;
    }
    plog(session, netext::kVPNLogProgress,
         "IKEv2 Plugin: Watching scoped path ifIndex %ld (local address %s, remote address %s)\n",
         static_cast<long>(session.if_index), *localText, *remoteText);
}

// Evaluates the path to the server, or the default path when no server is known, stores the result
// in the session and tells whether it differs from what was stored. Because it stores, a second
// call on the same path returns false; callers that check first and then call transport_available
// set force_recheck for that reason.
bool check_network_path(IKEv2Session &session) {
    const std::string &server = !session.redirect_address.empty() ? session.redirect_address : session.server_address;
    urlload::NetworkPathRecord path;
    if (server.empty()) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: checking default path");
        path = urlload::evaluateDefaultPath();
    } else {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: checking path to %s", server);
        path = urlload::evaluateEndpointPath(server);
        // An invalid path counts as no change, and the stored path is left as it was.
        if (path.status == urlload::kNetworkPathInvalid) {
            plog(session, netext::kVPNLogFailure, "remote address returned is NULL");
            return false;
        }
        // An IPv4 server may still be reached over a path that synthesizes
        // addresses for it.
        if (isIPv4Literal(server) && path.status != urlload::kNetworkPathSatisfied) {
            plog(session, netext::kVPNLogProgress, "Server address is not viable on endpoint path - status %@ (%d)",
                 "Not Satisified", static_cast<int>(path.status));
            const urlload::NetworkPathRecord fallback = urlload::evaluateDefaultPath();
            const bool satisfied = fallback.status == urlload::kNetworkPathSatisfied;
            plog(session, netext::kVPNLogProgress,
                 "IKEv2 Plugin: default path status %s interface %u %sIPv4 %sIPv6 %sDNS reason: %s synthesis %s",
                 satisfied ? "Satisifed" : "Not Satisified", fallback.scopedInterface, fallback.ipv4 ? "has" : "no",
                 fallback.ipv6 ? "has" : "no", fallback.dns ? "has" : "no", fallback.reason,
                 fallback.synthesisEligible ? "eligible" : "not eligible");
            // Both conditions are needed; otherwise the unsatisfied endpoint path is the one
            // recorded. For an IPv4 server on an IPv6-only network with synthesis, the satisfied
            // default path is stored, which lets MOBIKE go ahead and synthesize the address in
            // mobike_attempt.
            if (satisfied && fallback.synthesisEligible) {
                plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: swapping out endpoint path for default path");
                path = fallback;
            }
        }
    }
    const uint32_t ifIndex = path.scopedInterface;
    // Must be worked out before the fields below are overwritten. Index 0 means no interface and
    // is no change by itself: with 5 stored, a result of 0 keeps 5, while 7 counts as changed and
    // replaces it.
    const bool changed = path.status != session.path_status || path.ipv4 != session.path_has_ipv4 ||
                         path.ipv6 != session.path_has_ipv6 || path.dns != session.path_has_dns ||
                         (ifIndex != 0 && ifIndex != session.if_index);
    session.path_status = path.status;
    session.path_has_ipv4 = path.ipv4;
    session.path_has_ipv6 = path.ipv6;
    session.path_has_dns = path.dns;
    if (ifIndex) session.if_index = ifIndex;
    plog(session, netext::kVPNLogProgress,
         "IKEv2 Plugin: new path [%s] status %s[%u] if_index %u %sIPv4 %sIPv6 %sDNS reason: %s",
         changed ? "changed" : "same", pathStatusName(path.status), path.status, ifIndex, path.ipv4 ? "has" : "no",
         path.ipv6 ? "has" : "no", path.dns ? "has" : "no", path.reason);
    return changed;
}

// After wake a mobile session either reacts to a changed path or tests the unchanged one with
// MOBIKE. Other sessions send a dead peer detection packet instead.
void handle_wake_up(IKEv2Session &session) {
    if (!session.tunnel_ref || !session.ike_ref) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: wake_up: Session down, ignore WakeUp");
        return;
    }
    // A timer still set means MOBIKE had not finished before the wake. This has to be tested
    // before the next line clears the timer.
    if (session.mobike_timer) enter_reasserting(session);
    cancel_mobike_timer(session);
    if (session.is_mobile) {
        if (check_network_path(session)) {
            plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: handle_wake_up, interface changed");
            session.force_recheck = true;
            transport_available(session);
        } else {
            plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: wake_up: Trying MOBIKE");
            // Retries are on unless the protocol configuration turns them off; a session with no
            // configuration retries. try_mobike still limits on-demand sessions to one attempt.
            try_mobike(session, !(session.protocol && session.protocol->disableMOBIKERetryOnWake));
        }
        return;
    }
    const int rate = session.protocol ? session.protocol->deadPeerDetectionRate : 0;
    auto dpd = ikev2_dpd_attributes(rate, true, session.nat_detected);
    if (!dpd) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: handle_wake_up: failed to get DPD attributes");
        return;
    }
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: dpd: WakeUp %d, NAT %d, retry %lu, timeout %lu, frequency %lu",
         1, session.nat_detected ? 1 : 0, static_cast<unsigned long>(dpd->retries),
         static_cast<unsigned long>(dpd->retryIntervalMilliseconds), static_cast<unsigned long>(dpd->intervalSeconds));
    const IKEv2SessionKey record = session_key(session);
    // The result is only logged here; a failed probe does not change the session's state in this
    // handler.
    netext::JXIPSecIKESendDeadPeerDetectionPacket(session.ike_ref, dpd->retries, dpd->retryIntervalMilliseconds,
                                                  ikev2_plugin_queue(), [record](bool success) {
                                                      IKEv2Session *s = live_session(record);
                                                      if (!s) return;
                                                      plog(*s, netext::kVPNLogProgress,
                                                           success ? "IKEv2 Plugin: [%d] WakeUP: DPD succeeded"
                                                                   : "IKEv2 Plugin: [%d] WakeUP: DPD failed",
                                                           s->if_index);
                                                  });
}

// Forced calls always go on to the teardown. Unforced calls are filtered first: a mobile session
// only checks its path again, and other sessions ignore the loss of an interface they do not use.
void transport_unavailable(IKEv2Session &session, bool forced, const std::string &name) {
    plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: %@ is unavailable", name);
    // This branch can call transport_available, which calls back with forced set only, so the two
    // cannot loop through here.
    if (session.is_mobile && !forced) {
        if (check_network_path(session)) {
            session.force_recheck = true;
            transport_available(session);
        }
        return;
    }
    if (!forced && !name.empty()) {
        const auto found = urlload::networkInterfaceNamed(name);
        // An interface that can no longer be found gets index 0 and is not skipped below, so its
        // loss leads to teardown. With the session on 5, a named interface at 7 is skipped.
        const uint32_t index = found ? found->index : 0;
        if (index != 0 && index != session.if_index) {
            plog(session, netext::kVPNLogProgress,
                 "IKEv2 Plugin: %@ is unavailable but not tunnel physical interface, skip!", name);
            return;
        }
    }
    // Pending work is cancelled before the test for an IKE session, so that a session still
    // resolving its server is stopped too.
    cancel_dns_query(session);
    cancel_mobike_timer(session);
    if (!session.ike_ref) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: transport_unavailable: no ike / ikeChild");
        report_status(session, netext::kVPNTunnelStatusDisconnected);
        return;
    }
    // On failure the IKE session and the reported status are left as they were.
    if (!netext::VPNTunnelClearConfiguration(session.tunnel_ref)) {
        plog(session, netext::kVPNLogFailure,
             "IKEv2 Plugin: transport_unavailable:: failed VPNTunnelClearConfiguration\n");
        return;
    }
    int error = 0;
    if (!ikev2_tunnel_teardown(session, &error)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: transport_unavailable: tear down failed");
        set_disconnected_status(session, error);
        return;
    }
    // Without ike_ref, transport_available treats the session as down and brings up a new tunnel.
    session.ike_ref.reset();
    session.child_id = 0;
    report_status(session, netext::kVPNTunnelStatusDisconnected);
    clear_configurations(session);
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: transport_unavailable: done");
}

// With an IKE session and a changed path, it moves, suspends or tears down the tunnel. With an IKE
// session and no change, it only reports the status. With no IKE session it brings the tunnel up,
// whether or not the path changed.
void transport_available(IKEv2Session &session) {
    const uint32_t previousIndex = session.if_index;
    const bool forced = session.force_recheck;
    // The request holds for one call, so it is cleared before anything below can return.
    session.force_recheck = false;
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: start transport_available");
    // When forced, the path is not checked again and if_index cannot change here, so it equals
    // previousIndex in the tests below.
    const bool changed = forced || check_network_path(session);
    if (session.ike_ref && changed) {
        if (session.is_mobile) {
            if (session.path_status == kPathSatisfied && !interfaceName(session.if_index).empty()) {
                plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: reasserting to cleanup and wait for server");
                enter_reasserting(session);
                // Comes after enter_reasserting, so the old tunnel configuration is cleared before
                // the first attempt is scheduled.
                try_mobike(session, true);
            } else if (session.on_demand_enabled.value_or(false)) {
                plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: Disconnecting tunnel as on demand is enabled");
                transport_unavailable(session, true, {});
            } else {
                plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: waiting for interface");
                // No attempt can work without a usable path. The IKE session is kept, and a later
                // call that finds a satisfied path starts MOBIKE again.
                cancel_mobike_timer(session);
                enter_reasserting(session);
            }
            return;
        }
        const auto previous = urlload::networkInterfaceWithIndex(previousIndex);
        // Applies only when the check in this call moved the session off a cellular interface, for
        // example from cellular index 3 to index 6. With on-demand off, the tunnel is left in
        // place.
        if (session.if_index != previousIndex && previous && session.on_demand_enabled.value_or(false) &&
            previous->linkType == urlload::kNetworkLinkCellular) {
            plog(session, netext::kVPNLogProgress,
                 "IKEv2 Plugin: Disconnecting tunnel over cellular in favor of better interface");
            transport_unavailable(session, true, {});
            return;
        }
        const auto current = urlload::networkInterfaceWithIndex(session.if_index);
        // The scoped path was lost although the interface index is the same, which points to a new
        // network on the same link. Cellular is left out; an interface that cannot be found counts
        // as not cellular.
        if (session.scoped_path_lost && session.if_index == previousIndex &&
            !(current && current->linkType == urlload::kNetworkLinkCellular)) {
            plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: WiFi SSID switched, tear down tunnel");
            transport_unavailable(session, true, {});
        }
        return;
    }
    if (session.ike_ref) {
        plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: transport_available, has active ike session, SKIP");
        // Connected needs exactly the complete set of flags; anything else is reported as
        // connecting.
        report_status(session, session.flags == kIKEv2FlagsComplete ? netext::kVPNTunnelStatusConnected
                                                                    : netext::kVPNTunnelStatusConnecting);
        return;
    }
    if (!session.protocol) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: transport_available: no protocol configuration");
        set_disconnected_status(session, kIKEv2ErrorConfiguration);
        return;
    }
    int error = 0;
    if (!ikev2_tunnel_bringup(session, &error)) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: transport_available: Connect failed");
        set_disconnected_status(session, error);
        return;
    }
    report_status(session, netext::kVPNTunnelStatusConnecting);
    clear_configurations(session);
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: transport_available: done");
}

// Replaces the configuration and restarts the tunnel with it. Data that is missing, of another
// type or cannot be unarchived sets the disconnected status and leaves the old configuration in
// the session.
void saved_configuration_change(IKEv2Session &session, const Value &data) {
    const Value *configuration = JXGetValueWithType(data, kIKEv2ConfigurationKey, Value::Type::Data);
    std::shared_ptr<JXVPNProtocolIKEv2> protocol =
        configuration ? JXVPNProtocolIKEv2::unarchive(*configuration->asData()) : nullptr;
    if (!protocol) {
        plog(session, netext::kVPNLogFailure, "IKEv2 Plugin: saved_configuration_change: invalid protocol config");
        set_disconnected_status(session, kIKEv2ErrorConfiguration);
        return;
    }
    session.protocol = std::move(protocol);
    plog(session, netext::kVPNLogDebug, "IKEv2 Plugin: saved_configuration_change: Updated config %@",
         session.protocol->description());
    // Forced, so that a mobile session really loses its old tunnel. The new configuration is used
    // for a fresh start only if this clears ike_ref, since transport_available does not bring up a
    // second tunnel beside an existing one.
    transport_unavailable(session, true, {});
    transport_available(session);
    plog(session, netext::kVPNLogProgress, "IKEv2 Plugin: saved_configuration_change: done");
}

}  // namespace network
