/*
 * Looks up facts about interfaces, certificates and entitlements, and works on lists of scheduled
 * objects. Nothing is cached between calls: interfaces, addresses, the default path and the
 * keychain are read afresh, and a schedule list belongs to its caller. The Wi-Fi and cellular
 * tests both rest on JXGetInterfaceType, and the lookup and removal of schedule entries share one
 * matching rule. A fact that cannot be found comes back as 0, false or an empty optional rather
 * than as an exception.
 */
#include "network/vpnkex/system_facts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "network/vpnkex/utilities.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/urlload/network_paths.h"

namespace network {

namespace urlload = platform::urlload;

namespace {

const platform::log::Handle kLog("com.ovrin.vpnkex", "system");

// A null argument is a wildcard, so three nulls match whatever entry is passed. Object and run
// loop are compared by address, the mode by its text.
bool matches(const JXScheduleEntry &e, const void *object, const platform::dispatch::RunLoop *runLoop,
             const std::string *mode) {
    return (!object || e.object == object) && (!runLoop || e.runLoop == runLoop) && (!mode || e.mode == *mode);
}

}  // namespace

// Both flags are cleared before the lookup, so a caller reads false rather than a stale value when
// the name is unknown. Either pointer may be null.
int JXGetInterfaceType(const std::string &name, bool *isEthernet, bool *isWiFi) {
    if (isEthernet) *isEthernet = false;
    if (isWiFi) *isWiFi = false;
    const auto found = urlload::networkInterfaceNamed(name);
    if (!found) return 0;
    switch (found->linkType) {
    // Wi-Fi falls through into the wired case: it sets both flags and returns 6. The return value
    // alone therefore cannot tell Wi-Fi from a cable; that takes isWiFi.
    case urlload::kNetworkLinkWiFi:
        if (isWiFi) *isWiFi = true;
        [[fallthrough]];
    case urlload::kNetworkLinkWired:
        if (isEthernet) *isEthernet = true;
        return kJXInterfaceTypeEthernet;
    case urlload::kNetworkLinkCellular: return kJXInterfaceTypeCellular;
    case urlload::kNetworkLinkLoopback: return kJXInterfaceTypeLoopback;
    default: return kJXInterfaceTypeOther;
    }
}

bool JXIsInterfaceWIFI(const std::string &name) {
    bool wifi = false;
    // The type is 0 just when the interface does not exist, so a wired interface gives false
    // without an error in the log.
    if (!JXGetInterfaceType(name, nullptr, &wifi)) {
        kLog.error("%.30s:%-4d %s: Failed to get media", __FILE_NAME__, __LINE__, __func__);
        return false;
    }
    return wifi;
}

bool JXIsInterfaceCellular(const std::string &name) {
    return JXGetInterfaceType(name, nullptr, nullptr) == kJXInterfaceTypeCellular;
}

std::optional<std::string> JXCopyInterfaceAddress(const std::string &name, int family) {
    if (family != kJXFamilyIPv4 && family != kJXFamilyIPv6) return std::nullopt;
    // The family arrives in the header's numbering (2 or 30) and is mapped to the host's
    // constants, because the value of AF_INET6 differs between platforms.
    const int wanted = family == kJXFamilyIPv4 ? AF_INET : AF_INET6;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> out;
    for (ifaddrs *a = list; a && !out; a = a->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that test has to come
        // before sa_family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != wanted || !a->ifa_name || name != a->ifa_name) continue;
        out = JXCreateAddressString(a->ifa_addr, wanted == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    }
    freeifaddrs(list);
    return out;
}

// The prefixes describe the network of the default path, so they are used just when that path is
// scoped to the interface asked about. Another index, or index 0, gets nothing rather than an
// address built with a different network's prefix.
std::optional<std::string> JXCopySynthesizedIPv6Address(const std::string &ipv4, uint32_t interfaceIndex) {
    if (!interfaceIndex) return std::nullopt;
    const urlload::NetworkPathRecord path = urlload::evaluateDefaultPath();
    if (path.scopedInterface != interfaceIndex || path.nat64Prefixes.empty()) return std::nullopt;
    return JXCopySynthesizedIPv6Address(ipv4, path.nat64Prefixes);
}

namespace {

// Whether a DER certificate's basic constraints name it a certificate authority.
bool isCACertificate(const platform::Bytes &der) {
    // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets this local copy.
    const unsigned char *p = der.data();
    X509 *certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!certificate) return false;
    auto *constraints =
        static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(certificate, NID_basic_constraints, nullptr, nullptr));
    // A certificate without the extension yields null constraints and counts as no authority.
    // BASIC_CONSTRAINTS_free accepts that null.
    const bool ca = constraints && constraints->ca;
    BASIC_CONSTRAINTS_free(constraints);
    X509_free(certificate);
    return ca;
}

}  // namespace

// The query asks for two things per certificate: the DER data, needed here to read the
// constraints, and the persistent reference, which is what the caller receives. An item lacking
// either is skipped without failing the rest.
std::optional<platform::Value::Array> JXCopyAllCACertificates() {
    namespace keychain = platform::keychain;
    platform::Value found;
    const keychain::Status status = keychain::copyMatching({{keychain::kClass, keychain::kClassCertificate},
                                                            {keychain::kMatchLimit, keychain::kMatchLimitAll},
                                                            {keychain::kReturnData, true},
                                                            {keychain::kReturnPersistentRef, true}},
                                                           &found);
    if (status != keychain::kStatusSuccess || !found.asArray()) return std::nullopt;
    kLog.debug("%.30s:%-4d %s: certificates %zu", __FILE_NAME__, __LINE__, __func__, found.size());
    platform::Value::Array references;
    for (const platform::Value &item : *found.asArray()) {
        const platform::Value *der = item.get(keychain::kValueData);
        const platform::Value *reference = item.get(keychain::kPersistentRef);
        if (!der || !der->asData() || !reference || !reference->asData()) continue;
        const bool ca = isCACertificate(*der->asData());
        kLog.debug("%.30s:%-4d %s: certRef is CA cert: %s", __FILE_NAME__, __LINE__, __func__, ca ? "Yes" : "No");
        if (ca) references.push_back(*reference);
    }
    if (references.empty()) return std::nullopt;
    kLog.debug("%.30s:%-4d %s: all CA certificates %zu", __FILE_NAME__, __LINE__, __func__, references.size());
    return references;
}

// The IPC array wins whenever its pointer is not null. If it then turns out not to be an array the
// result is 0, with no second try at the property list.
uint32_t JXGetEntitlement(const platform::Value *ipcArray, const platform::Value *plistArray) {
    struct Name {
        const char *text;
        uint32_t bit;
    };
    static constexpr Name kIPCOrder[] = {
        {"packet-tunnel-provider", kJXEntitlementPacketTunnelProvider},
        {"app-proxy-provider", kJXEntitlementAppProxyProvider},
        {"app-proxy-provider-system", kJXEntitlementAppProxyProviderSystem},
        {"content-filter-provider", kJXEntitlementContentFilterProvider},
        {"dns-proxy", kJXEntitlementDNSProxy},
    };
    // A property list names only the first four.
    const platform::Value *array = ipcArray ? ipcArray : plistArray;
    // Dropping the last entry is what hides dns-proxy from property lists, so that entry must stay
    // last in the table. For the names dns-proxy and packet-tunnel-provider, an IPC array gives 16
    // + 1 = 17 and a property list gives 1.
    const size_t names = ipcArray ? std::size(kIPCOrder) : std::size(kIPCOrder) - 1;
    if (!array || !array->asArray()) return 0;
    uint32_t bits = 0;
    for (const platform::Value &element : *array->asArray()) {
        const std::string *text = element.asString();
        if (!text) continue;
        // Whole names only: a truncated value grants nothing.
        for (size_t i = 0; i < names; ++i) {
            if (*text == kIPCOrder[i].text) {
                bits |= kIPCOrder[i].bit;
                break;
            }
        }
    }
    return bits;
}

bool JXIsScheduled(const void *object, const platform::dispatch::RunLoop *runLoop, const std::string *mode,
                   const JXScheduleList &list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const JXScheduleEntry &e) { return matches(e, object, runLoop, mode); });
}

// Duplicates are kept: a triple scheduled twice needs two removals, or one with all set.
void JXSchedule(const void *object, platform::dispatch::RunLoop *runLoop, std::string mode, JXScheduleList *list) {
    if (list) list->push_back({object, runLoop, std::move(mode)});
}

bool JXUnschedule(const void *object, const platform::dispatch::RunLoop *runLoop, const std::string *mode,
                  JXScheduleList *list, bool all) {
    if (!list) return false;
    bool removed = false;
    // erase returns the entry after the removed one, so the iterator advances by hand just when
    // nothing was erased. Without all, the earliest match in the list goes and the loop ends.
    for (auto it = list->begin(); it != list->end();) {
        if (matches(*it, object, runLoop, mode)) {
            it = list->erase(it);
            removed = true;
            if (!all) break;
        } else {
            ++it;
        }
    }
    return removed;
}

void JXWakeup(const void *object, const platform::dispatch::RunLoopSource *source, const JXScheduleList *list) {
    if (!object) {
        kLog.error("%.30s:%-4d BACKTRACE %s called with null obj", __FILE_NAME__, __LINE__, __func__);
        return;
    }
    if (!source) {
        kLog.error("%.30s:%-4d BACKTRACE %s called with null rls", __FILE_NAME__, __LINE__, __func__);
        return;
    }
    if (!list) {
        kLog.error("%.30s:%-4d BACKTRACE %s called with null rlList", __FILE_NAME__, __LINE__, __func__);
        return;
    }
    // Run loops here have no modes to wait in: the object's first loop
    // serves it, as does the one loop all its triples name.
    for (const JXScheduleEntry &e : *list) {
        // An entry without a run loop is passed over, so a later entry of the same object can
        // still serve.
        if (e.object != object || !e.runLoop) continue;
        // The block is empty on purpose: handing the loop something to perform is what wakes it.
        e.runLoop->perform([] {});
        return;
    }
}

}  // namespace network
