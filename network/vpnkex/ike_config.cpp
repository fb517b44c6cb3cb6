/*
 * Turns a session and its protocol settings into the nested dictionaries that describe an IKE
 * session and its child. Small helpers map setting numbers to names, the proposal builders combine
 * those names for one set of parameters, and the two create functions add the proposals to the
 * remaining settings. Both only read the session, and both return a null value when it has no
 * protocol. Dead-peer timing, identifier typing and the masking of secrets are separate functions
 * that need no session.
 */
#include "network/vpnkex/ike_config.h"

#include <net/if.h>

#include <algorithm>
#include <regex>

namespace network {

using platform::netext::JXVPNIKEv2SecurityAssociationParameters;
using Parameters = JXVPNIKEv2SecurityAssociationParameters;

namespace {

// A number without a case, 2 included, gives 3DES. The GCM numbers here must stay in step with
// isGCM.
const char *encryptionName(int value) {
    switch (value) {
    case 1: return "DES";
    case 3: return "AES-128";
    case 4: return "AES-256";
    case 5: return "AES-128-GCM";
    case 6: return "AES-256-GCM";
    default: return "3DES";
    }
}

// GCM authenticates the data as it encrypts, so both proposal builders leave out a separate
// integrity algorithm for these two.
bool isGCM(int encryption) { return encryption == 5 || encryption == 6; }

// One setting number decides all three values. The nonce size is in bytes and grows with the hash,
// since a nonce should be at least half as long as the PRF's key: 24 for the 48 bytes of SHA-384.
struct Integrity {
    const char *integrity, *prf;
    int nonce;
};

Integrity integrityOf(int value) {
    switch (value) {
    case 2: return {"SHA1-160", "SHA1-160", 16};
    case 3: return {"SHA2-256", "SHA2-256", 16};
    case 4: return {"SHA2-384", "SHA2-384", 24};
    case 5: return {"SHA2-512", "SHA2-512", 32};
    // Only the integrity check is truncated to 96 bits here; the PRF keeps the full 160, which is
    // why the two names differ.
    default: return {"SHA1-96", "SHA1-160", 16};
    }
}

const char *tlsVersion(int value) {
    switch (value) {
    case 1: return "1.0";
    case 2: return "1.1";
    case 3: return "1.2";
    // Null means no limit was chosen, and the caller then leaves the key out.
    default: return nullptr;
    }
}

Value one(Value v) {
    Value list = Value::array();
    list.push(std::move(v));
    return list;
}

// The proposals' parameters: the array when it has any, else the single object.
std::vector<std::shared_ptr<Parameters>> parametersOf(const std::vector<std::shared_ptr<Parameters>> &list,
                                                      const std::shared_ptr<Parameters> &single) {
    // Null entries are dropped before the fallback is considered, so an array holding only nulls
    // still yields the single object. Callers dereference each element unchecked and rely on this.
    // With neither source the list is empty, and so are the proposals.
    std::vector<std::shared_ptr<Parameters>> out;
    for (const auto &p : list)
        if (p) out.push_back(p);
    if (out.empty() && single) out.push_back(single);
    return out;
}

// Dereferences the protocol without a check, so the caller must have tested it first.
Value ikeProposal(const IKEv2Session &session, const Parameters &parameters) {
    const JXVPNProtocolIKEv2 &protocol = *session.protocol;
    Value proposal = Value::dictionary();
    Value eap = Value::array();
    if (!protocol.useExtendedAuthentication) {
        eap.push("None");
    } else {
        // A name and an identity together give EAP-PEAP, EAP-MSCHAPv2 and EAP-TLS, in that order.
        // A name alone gives EAP-MSCHAPv2, an identity alone EAP-TLS, and neither leaves the array
        // empty.
        const bool identity = !protocol.identityReferenceInternal.empty();
        if (!session.account_name.empty() || !protocol.username.empty()) {
            if (identity) eap.push("EAP-PEAP");
            eap.push("EAP-MSCHAPv2");
        }
        if (identity) eap.push("EAP-TLS");
    }
    proposal.set("EAPMethod", std::move(eap));
    const char *method = "None";
    if (protocol.authenticationMethod == 2) {
        method = "SharedSecret";
    } else if (protocol.authenticationMethod == 1) {
        // The certificate type matters only for method 1, and a type not listed here falls back to
        // the plain certificate method.
        switch (protocol.certificateType) {
        case 2: method = "ECDSA256"; break;
        case 3: method = "ECDSA384"; break;
        case 4: method = "ECDSA521"; break;
        default: method = "Certificate"; break;
        }
    }
    proposal.set("AuthenticationMethod", method);
    proposal.set("DHGroup", one(parameters.diffieHellmanGroup));
    proposal.set("EncryptionAlgorithm", one(encryptionName(parameters.encryptionAlgorithm)));
    const Integrity integrity = integrityOf(parameters.integrityAlgorithm);
    if (!isGCM(parameters.encryptionAlgorithm)) proposal.set("IntegrityAlgorithm", one(integrity.integrity));
    // The integrity number still selects the PRF under GCM, even though the integrity key itself
    // is left out.
    proposal.set("PRFAlgorithm", one(integrity.prf));
    // Minutes become seconds, 1440 giving 86400. Widening before the multiplication keeps a large
    // setting from overflowing an int.
    proposal.set("Lifetime", static_cast<int64_t>(parameters.lifetimeMinutes) * 60);
    return proposal;
}

Value childProposal(const JXVPNProtocolIKEv2 &protocol, const Parameters &parameters) {
    Value proposal = Value::dictionary();
    proposal.set("ChildProtocol", "ESP");
    proposal.set("EncryptionAlgorithm", one(encryptionName(parameters.encryptionAlgorithm)));
    if (!isGCM(parameters.encryptionAlgorithm))
        proposal.set("IntegrityAlgorithm", one(integrityOf(parameters.integrityAlgorithm).integrity));
    // A group in the child proposal asks for a fresh key exchange for the child's keys, so it is
    // present only with PFS on.
    if (protocol.enablePFS == 1) proposal.set("DHGroup", one(parameters.diffieHellmanGroup));
    proposal.set("Lifetime", static_cast<int64_t>(parameters.lifetimeMinutes) * 60);
    return proposal;
}

Value attributeRequest(const char *name) {
    Value request = Value::dictionary();
    request.set("Name", name);
    return request;
}

// Ports 0 to 65535 and protocol 0 place no limit on either, so the address range alone decides
// what matches.
Value trafficSelector(const char *start, const char *end, const char *type) {
    Value selector = Value::dictionary();
    selector.set("TSStartAddress", start);
    selector.set("TSEndAddress", end);
    selector.set("TSStartPort", 0);
    selector.set("TSEndPort", 65535);
    selector.set("TSProtocol", 0);
    selector.set("TSType", type);
    return selector;
}

}  // namespace

// The three numbers are retries, milliseconds between retries, and seconds between checks. Rate 0
// gives attributes only on wake, with an interval of 0, and rates outside 0 to 3 give none.
std::optional<IKEv2DPDAttributes> ikev2_dpd_attributes(int rate, bool onWake, bool nat) {
    const bool natOnWake = onWake && nat;
    switch (rate) {
    case 0:
        if (!onWake) return std::nullopt;
        return IKEv2DPDAttributes{5, 1000, 0};
    case 1: return IKEv2DPDAttributes{5, 1000, 1800};
    // On wake behind NAT, several short tries become one long one with the same total wait: five
    // of 1000 ms against one of 5000 here, three of 1000 against one of 3000 for rate 3.
    case 2: return IKEv2DPDAttributes{natOnWake ? 1u : 5u, natOnWake ? 5000u : 1000u, 600};
    case 3: return IKEv2DPDAttributes{natOnWake ? 1u : 3u, natOnWake ? 3000u : 1000u, 60};
    default: return std::nullopt;
    }
}

const char *ikev2_identifier_type(std::string_view identifier) {
    // The patterns are static so that they are compiled once, not on each call. This one is not
    // anchored, while the two address patterns must match from start to end.
    static const std::regex userFQDN(R"(.+@.+\..+)");
    static const std::regex ipv4(R"(^[1-2]?[0-9]{1,2}\.[1-2]?[0-9]{1,2}\.[1-2]?[0-9]{1,2}\.[1-2]?[0-9]{1,2}$)");
    static const std::regex ipv6(R"(^(:|(([0-9A-Fa-f]{1,4}):)){1,7}[0-9A-Fa-f]{1,4}$)");
    // Identifiers are short; a long one is a name, and is not searched.
    if (identifier.size() > 1024) return "IDFQDN";
    const std::string text(identifier);
    if (std::regex_search(text, userFQDN)) return "IDUserFQDN";
    if (std::regex_search(text, ipv4) || std::regex_search(text, ipv6)) return "IDAddress";
    return "IDFQDN";
}

Value ikev2_create_ike_cfg(const IKEv2Session &session) {
    Value cfg = Value::dictionary();
    cfg.set("IKEVersion", 2);
    // Index 0 means no interface was set. An index the system can't name leaves the key out, and
    // the rest of the configuration is still built.
    if (session.if_index) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(session.if_index, name)) cfg.set("OutgoingInterface", std::string(name));
    }
    // Drops what was built so far and returns a null value, which callers can tell from a
    // dictionary.
    if (!session.protocol) return {};
    const JXVPNProtocolIKEv2 &protocol = *session.protocol;
    if (!protocol.disableMOBIKE) cfg.set("MOBIKESupported", true);
    // Redirection is offered only until one has happened. After that the configuration names the
    // server that sent us on, while RemoteAddress below takes the new target in place of the
    // configured server.
    if (!protocol.disableRedirect) {
        if (session.redirect_address.empty()) cfg.set("RedirectSupported", true);
        else cfg.set("RedirectedFromServer", session.redirected_from);
    }
    if (!session.redirect_address.empty()) cfg.set("RemoteAddress", session.redirect_address);
    else if (!session.server_address.empty()) cfg.set("RemoteAddress", session.server_address);
    if (!protocol.remoteIdentifier.empty()) {
        cfg.set("RemoteIdentifier", protocol.remoteIdentifier);
        cfg.set("RemoteIdentifierType", ikev2_identifier_type(protocol.remoteIdentifier));
    }
    if (!protocol.localIdentifier.empty()) {
        cfg.set("LocalIdentifier", protocol.localIdentifier);
        cfg.set("LocalIdentifierType", ikev2_identifier_type(protocol.localIdentifier));
    }
    // What goes in is the keychain item's persistent reference, and an empty reference counts as
    // no secret.
    if (protocol.sharedSecretKeychainItem && !protocol.sharedSecretKeychainItem->persistentReference().empty())
        cfg.set("SharedSecretReference", protocol.sharedSecretKeychainItem->persistentReference());
    if (!protocol.identityReferenceInternal.empty())
        cfg.set("LocalCertificateReference", protocol.identityReferenceInternal);
    if (!protocol.serverCertificateIssuerCommonName.empty())
        cfg.set("RemoteCertificateAuthorityName", protocol.serverCertificateIssuerCommonName);
    if (!protocol.serverCertificateCommonName.empty())
        cfg.set("RemoteCertificateHostname", protocol.serverCertificateCommonName);
    if (protocol.enableRevocationCheck == 1) cfg.set("CertificateRevocationCheckEnable", true);
    // Strict checking is set only when revocation checking itself is on.
    if (protocol.enableRevocationCheck == 1 && protocol.strictRevocationCheck == 1)
        cfg.set("CertificateStrictRevocationCheck", true);
    if (const char *v = tlsVersion(protocol.minimumTLSVersion)) cfg.set("TLSMinimumVersion", v);
    if (const char *v = tlsVersion(protocol.maximumTLSVersion)) cfg.set("TLSMaximumVersion", v);
    // A name or password held by the session wins over the protocol's own. The keychain reference
    // is used only when the session has no password, so the two password keys never appear
    // together.
    const std::string &user = !session.account_name.empty() ? session.account_name : protocol.username;
    if (!user.empty()) cfg.set("Username", user);
    if (!session.password.empty()) cfg.set("Password", session.password);
    else if (protocol.passwordKeychainItem && !protocol.passwordKeychainItem->persistentReference().empty())
        cfg.set("PasswordReference", protocol.passwordKeychainItem->persistentReference());
    if (protocol.deadPeerDetectionRate != 0) {
        // Only rates up to 3 apply; others leave dead-peer detection to the engine.
        if (auto dpd = ikev2_dpd_attributes(protocol.deadPeerDetectionRate, false, false)) {
            // Wake and NAT are passed as false, so the regular timing applies: rate 2 sets 5
            // retries, 1000 ms and 600 seconds.
            cfg.set("DeadPeerDetectionEnabled", true);
            cfg.set("DeadPeerDetectionMaxRetries", dpd->retries);
            cfg.set("DeadPeerDetectionRetryIntervalMilliseconds", dpd->retryIntervalMilliseconds);
            cfg.set("DeadPeerDetectionInterval", dpd->intervalSeconds);
        }
    }
    // A timeout of 0 counts as unset, so idle disconnect needs both the switch and a number.
    if (protocol.disconnectOnIdle == 1 && protocol.disconnectOnIdleTimeout != 0) {
        cfg.set("IdleTimeoutEnabled", true);
        cfg.set("IdleTimeoutSeconds", protocol.disconnectOnIdleTimeout);
    }
    Value proposals = Value::array();
    // One nonce size serves all proposals, so it is the largest any of them needs: SHA2-256 with
    // 16 and SHA2-384 with 24 give 24. It never falls below 16.
    int nonce = 16;
    for (const auto &parameters :
         parametersOf(protocol.IKESecurityAssociationParametersArray, protocol.IKESecurityAssociationParameters)) {
        proposals.push(ikeProposal(session, *parameters));
        nonce = std::max(nonce, integrityOf(parameters->integrityAlgorithm).nonce);
    }
    cfg.set("NonceSize", nonce);
    cfg.set("Proposals", std::move(proposals));
    // Only the value 2 turns the offload on. An interval of 0 leaves its key out.
    if (protocol.natKeepAliveOffloadEnable == 2) {
        cfg.set("NATTKeepAliveOffload", true);
        if (protocol.natKeepAliveOffloadInterval != 0)
            cfg.set("NATTKeepAliveOffloadInterval", protocol.natKeepAliveOffloadInterval);
    }
    const bool subnets = protocol.useConfigurationAttributeInternalIPSubnet == 1;
    Value requests = Value::array();
    requests.push(attributeRequest("AssignedIPv4Address"));
    if (subnets) requests.push(attributeRequest("AssignedIPv4Subnet"));
    requests.push(attributeRequest("AssignedIPv4DHCP"));
    requests.push(attributeRequest("AssignedIPv4DNS"));
    requests.push(attributeRequest("AssignedIPv4NetMask"));
    requests.push(attributeRequest("AssignedIPv6Address"));
    if (subnets) {
        // This request also carries an address and a mask, both all zeros, so it names no
        // particular subnet.
        Value v6 = attributeRequest("AssignedIPv6Subnet");
        v6.set("Address", "::");
        v6.set("Netmask", "::");
        requests.push(std::move(v6));
    }
    requests.push(attributeRequest("AssignedIPv6DHCP"));
    requests.push(attributeRequest("AssignedIPv6DNS"));
    requests.push(attributeRequest("AssignedDNSDomain"));
    cfg.set("ConfigurationAttributeRequest", std::move(requests));
    return cfg;
}

Value ikev2_create_child_cfg(const IKEv2Session &session) {
    if (!session.protocol) return {};
    const JXVPNProtocolIKEv2 &protocol = *session.protocol;
    Value cfg = Value::dictionary();
    cfg.set("Mode", "Tunnel");
    // The selectors span the whole IPv4 and IPv6 address ranges, so the child is proposed for all
    // traffic.
    Value selectors = Value::array();
    selectors.push(trafficSelector("0.0.0.0", "255.255.255.255", "IPv4"));
    selectors.push(trafficSelector("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "IPv6"));
    // Both sides use the same list. It is copied here and moved on the next line, so these two
    // steps can't be swapped.
    cfg.set("TrafficSelectorsLocal", selectors);
    cfg.set("TrafficSelectorsRemote", std::move(selectors));
    Value proposals = Value::array();
    for (const auto &parameters :
         parametersOf(protocol.childSecurityAssociationParametersArray, protocol.childSecurityAssociationParameters))
        proposals.push(childProposal(protocol, *parameters));
    cfg.set("ChildProposals", std::move(proposals));
    return cfg;
}

// Works on a copy and looks only at top-level keys. A secret that is present has its value
// replaced and an absent one is not added, so the result still shows which were set. Anything but
// a dictionary comes back as it was.
Value ikev2_masked_cfg(const Value &configuration) {
    static constexpr const char *kSecrets[] = {"Password", "SharedSecretKey", "SharedSecret", "NewPassword"};
    Value copy = configuration;
    if (!copy.isDictionary()) return copy;
    for (const char *key : kSecrets)
        if (copy.contains(key)) copy.set(key, "<*****>");
    return copy;
}

}  // namespace network
