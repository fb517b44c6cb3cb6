#include "platform/netext/protocol.h"

#include "platform/base/format.h"
#include "platform/keychain/keychain.h"
#include "platform/runtime/boxes.h"

namespace platform::netext {

using runtime::QFArray;
using runtime::QFData;

PLATFORM_RUNTIME_REGISTER(JXVPNKeychainItem) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(JXVPNIKEv2SecurityAssociationParameters) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(JXVPNProtocolIKEv2) { c.conformsTo(archive::kSecureCodingProtocol); }

namespace {

// Far more proposals than any gateway offers.
constexpr size_t kMaxProposals = 64;

void encodeParametersArray(archive::QFKeyedArchiver &coder,
                           const std::vector<std::shared_ptr<JXVPNIKEv2SecurityAssociationParameters>> &list,
                           std::string_view key) {
    if (list.empty()) return;
    std::vector<runtime::Id> items(list.begin(), list.end());
    coder.encodeObjectForKey(std::make_shared<QFArray>(std::move(items)), key);
}

bool decodeParametersArray(archive::QFKeyedUnarchiver &coder,
                           std::vector<std::shared_ptr<JXVPNIKEv2SecurityAssociationParameters>> &out,
                           std::string_view key) {
    auto list = runtime::cast<QFArray>(coder.decodeObjectOfClassesForKey(
        {QFArray::runtimeClass(), JXVPNIKEv2SecurityAssociationParameters::runtimeClass()}, key));
    if (coder.error()) return false;
    out.clear();
    if (!list) return true;
    if (list->count() > kMaxProposals) return false;
    for (const auto &item : list->objects()) {
        auto parameters = runtime::cast<JXVPNIKEv2SecurityAssociationParameters>(item);
        if (!parameters) return false;
        out.push_back(std::move(parameters));
    }
    return true;
}

void encodeData(archive::QFKeyedArchiver &coder, const Bytes &bytes, std::string_view key) {
    if (!bytes.empty()) coder.encodeObjectForKey(std::make_shared<QFData>(bytes), key);
}

Bytes decodeData(archive::QFKeyedUnarchiver &coder, std::string_view key) {
    auto data = coder.decodeObjectOfClassForKey<QFData>(key);
    return data ? data->bytes() : Bytes{};
}

}  // namespace

std::string JXVPNKeychainItem::copyPassword() const {
    if (persistentReference_.empty()) return {};
    Value result;
    Value::Dictionary query{{keychain::kClass, keychain::kClassGenericPassword},
                            {keychain::kPersistentRef, persistentReference_},
                            {keychain::kReturnData, true}};
    if (keychain::copyMatching(query, &result) != keychain::kStatusSuccess) return {};
    const Bytes *bytes = result.asData();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void JXVPNKeychainItem::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    encodeData(coder, persistentReference_, "persistentReference");
}

bool JXVPNKeychainItem::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    persistentReference_ = decodeData(coder, "persistentReference");
    return !coder.error();
}

void JXVPNIKEv2SecurityAssociationParameters::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeInt32ForKey(encryptionAlgorithm, "EncryptionAlgorithm");
    coder.encodeInt32ForKey(integrityAlgorithm, "IntegrityAlgorithm");
    coder.encodeInt32ForKey(diffieHellmanGroup, "DiffieHellmanGroup");
    coder.encodeInt32ForKey(lifetimeMinutes, "LifetimeMinutes");
}

bool JXVPNIKEv2SecurityAssociationParameters::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    encryptionAlgorithm = coder.decodeInt32ForKey("EncryptionAlgorithm");
    integrityAlgorithm = coder.decodeInt32ForKey("IntegrityAlgorithm");
    diffieHellmanGroup = coder.decodeInt32ForKey("DiffieHellmanGroup");
    lifetimeMinutes = coder.decodeInt32ForKey("LifetimeMinutes");
    return !coder.error();
}

std::string JXVPNProtocolIKEv2::description() const {
    // No secrets here: the keychain references stand for them.
    return platform::format("<JXVPNProtocolIKEv2 server %s user %s auth %d xauth %d dpd %d mobike %d redirect %d>",
                            serverAddress, username, authenticationMethod, useExtendedAuthentication ? 1 : 0,
                            deadPeerDetectionRate, disableMOBIKE ? 0 : 1, disableRedirect ? 0 : 1);
}

void JXVPNProtocolIKEv2::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(serverAddress, "ServerAddress");
    coder.encodeStringForKey(username, "Username");
    coder.encodeObjectForKey(passwordKeychainItem, "PasswordKeychainItem");
    coder.encodeObjectForKey(sharedSecretKeychainItem, "SharedSecretKeychainItem");
    encodeData(coder, identityReferenceInternal, "IdentityReference");
    coder.encodeStringForKey(remoteIdentifier, "RemoteIdentifier");
    coder.encodeStringForKey(localIdentifier, "LocalIdentifier");
    coder.encodeStringForKey(serverCertificateIssuerCommonName, "ServerCertificateIssuerCommonName");
    coder.encodeStringForKey(serverCertificateCommonName, "ServerCertificateCommonName");
    coder.encodeBoolForKey(useExtendedAuthentication, "UseExtendedAuthentication");
    coder.encodeBoolForKey(disableMOBIKE, "DisableMOBIKE");
    coder.encodeBoolForKey(disableRedirect, "DisableRedirect");
    coder.encodeBoolForKey(disableMOBIKERetryOnWake, "DisableMOBIKERetryOnWake");
    coder.encodeBoolForKey(wakeForRekey, "WakeForRekey");
    coder.encodeInt32ForKey(enableRevocationCheck, "EnableRevocationCheck");
    coder.encodeInt32ForKey(strictRevocationCheck, "StrictRevocationCheck");
    coder.encodeInt32ForKey(minimumTLSVersion, "MinimumTLSVersion");
    coder.encodeInt32ForKey(maximumTLSVersion, "MaximumTLSVersion");
    coder.encodeInt32ForKey(deadPeerDetectionRate, "DeadPeerDetectionRate");
    coder.encodeInt32ForKey(disconnectOnIdle, "DisconnectOnIdle");
    coder.encodeInt32ForKey(disconnectOnIdleTimeout, "DisconnectOnIdleTimeout");
    coder.encodeInt32ForKey(natKeepAliveOffloadEnable, "NATKeepAliveOffloadEnable");
    coder.encodeInt32ForKey(natKeepAliveOffloadInterval, "NATKeepAliveOffloadInterval");
    coder.encodeInt32ForKey(useConfigurationAttributeInternalIPSubnet, "UseConfigurationAttributeInternalIPSubnet");
    coder.encodeInt32ForKey(authenticationMethod, "AuthenticationMethod");
    coder.encodeInt32ForKey(certificateType, "CertificateType");
    coder.encodeInt32ForKey(enablePFS, "EnablePFS");
    coder.encodeObjectForKey(IKESecurityAssociationParameters, "IKESecurityAssociationParameters");
    encodeParametersArray(coder, IKESecurityAssociationParametersArray, "IKESecurityAssociationParametersArray");
    coder.encodeObjectForKey(childSecurityAssociationParameters, "ChildSecurityAssociationParameters");
    encodeParametersArray(coder, childSecurityAssociationParametersArray, "ChildSecurityAssociationParametersArray");
}

bool JXVPNProtocolIKEv2::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    serverAddress = coder.decodeStringForKey("ServerAddress").value_or("");
    username = coder.decodeStringForKey("Username").value_or("");
    passwordKeychainItem = coder.decodeObjectOfClassForKey<JXVPNKeychainItem>("PasswordKeychainItem");
    sharedSecretKeychainItem = coder.decodeObjectOfClassForKey<JXVPNKeychainItem>("SharedSecretKeychainItem");
    identityReferenceInternal = decodeData(coder, "IdentityReference");
    remoteIdentifier = coder.decodeStringForKey("RemoteIdentifier").value_or("");
    localIdentifier = coder.decodeStringForKey("LocalIdentifier").value_or("");
    serverCertificateIssuerCommonName = coder.decodeStringForKey("ServerCertificateIssuerCommonName").value_or("");
    serverCertificateCommonName = coder.decodeStringForKey("ServerCertificateCommonName").value_or("");
    useExtendedAuthentication = coder.decodeBoolForKey("UseExtendedAuthentication");
    disableMOBIKE = coder.decodeBoolForKey("DisableMOBIKE");
    disableRedirect = coder.decodeBoolForKey("DisableRedirect");
    disableMOBIKERetryOnWake = coder.decodeBoolForKey("DisableMOBIKERetryOnWake");
    wakeForRekey = coder.decodeBoolForKey("WakeForRekey");
    enableRevocationCheck = coder.decodeInt32ForKey("EnableRevocationCheck");
    strictRevocationCheck = coder.decodeInt32ForKey("StrictRevocationCheck");
    minimumTLSVersion = coder.decodeInt32ForKey("MinimumTLSVersion");
    maximumTLSVersion = coder.decodeInt32ForKey("MaximumTLSVersion");
    deadPeerDetectionRate = coder.decodeInt32ForKey("DeadPeerDetectionRate");
    disconnectOnIdle = coder.decodeInt32ForKey("DisconnectOnIdle");
    disconnectOnIdleTimeout = coder.decodeInt32ForKey("DisconnectOnIdleTimeout");
    natKeepAliveOffloadEnable = coder.decodeInt32ForKey("NATKeepAliveOffloadEnable");
    natKeepAliveOffloadInterval = coder.decodeInt32ForKey("NATKeepAliveOffloadInterval");
    useConfigurationAttributeInternalIPSubnet = coder.decodeInt32ForKey("UseConfigurationAttributeInternalIPSubnet");
    authenticationMethod = coder.decodeInt32ForKey("AuthenticationMethod");
    certificateType = coder.decodeInt32ForKey("CertificateType");
    enablePFS = coder.decodeInt32ForKey("EnablePFS");
    // A protocol always carries its parameters: an archive without them
    // leaves the defaults, or the tunnel would offer the gateway nothing.
    if (auto p = coder.decodeObjectOfClassForKey<Parameters>("IKESecurityAssociationParameters"))
        IKESecurityAssociationParameters = std::move(p);
    if (auto p = coder.decodeObjectOfClassForKey<Parameters>("ChildSecurityAssociationParameters"))
        childSecurityAssociationParameters = std::move(p);
    if (coder.error()) return false;
    return decodeParametersArray(coder, IKESecurityAssociationParametersArray, "IKESecurityAssociationParametersArray") &&
           decodeParametersArray(coder, childSecurityAssociationParametersArray,
                                 "ChildSecurityAssociationParametersArray");
}

std::optional<Bytes> JXVPNProtocolIKEv2::archive(Error *error) const {
    // A copy: the configuration need not be owned by a shared pointer.
    return archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<JXVPNProtocolIKEv2>(*this), error);
}

std::shared_ptr<JXVPNProtocolIKEv2> JXVPNProtocolIKEv2::unarchive(std::span<const uint8_t> data, Error *error) {
    return archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<JXVPNProtocolIKEv2>(data, error);
}

}  // namespace platform::netext
