#pragma once
// The network extension framework's IKEv2 protocol configuration, as a VPN
// host hands it to its plug-in: a keyed archive (secure decoding) of a
// JXVPNProtocolIKEv2 with its security association parameters and keychain
// references. Properties keep the framework's names and numeric values.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::netext {

// An item of the keychain known by its persistent reference.
class JXVPNKeychainItem : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(JXVPNKeychainItem, runtime::QFObject)
    JXVPNKeychainItem() = default;
    explicit JXVPNKeychainItem(Bytes reference) : persistentReference_(std::move(reference)) {}
    const Bytes &persistentReference() const { return persistentReference_; }
    // The item's secret as text; empty when there is none or it cannot be read.
    std::string copyPassword() const;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

  private:
    Bytes persistentReference_;
};

class JXVPNIKEv2SecurityAssociationParameters : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(JXVPNIKEv2SecurityAssociationParameters, runtime::QFObject)
    int32_t encryptionAlgorithm = 4;  // 1 DES, 2 3DES, 3 AES-128, 4 AES-256, 5/6 the GCM forms
    int32_t integrityAlgorithm = 3;   // 1 SHA1-96, 2 SHA1-160, 3 SHA2-256, 4 SHA2-384, 5 SHA2-512
    int32_t diffieHellmanGroup = 14;
    int32_t lifetimeMinutes = 1440;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
};

class JXVPNProtocolIKEv2 : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(JXVPNProtocolIKEv2, runtime::QFObject)
    using Parameters = JXVPNIKEv2SecurityAssociationParameters;

    std::string serverAddress;
    std::string username;
    std::shared_ptr<JXVPNKeychainItem> passwordKeychainItem;
    std::shared_ptr<JXVPNKeychainItem> sharedSecretKeychainItem;
    Bytes identityReferenceInternal;
    std::string remoteIdentifier, localIdentifier;
    std::string serverCertificateIssuerCommonName, serverCertificateCommonName;
    bool useExtendedAuthentication = false;
    bool disableMOBIKE = false;
    bool disableRedirect = false;
    bool disableMOBIKERetryOnWake = false;
    bool wakeForRekey = false;
    int32_t enableRevocationCheck = 0, strictRevocationCheck = 0;
    int32_t minimumTLSVersion = 0, maximumTLSVersion = 0;
    int32_t deadPeerDetectionRate = 0;
    int32_t disconnectOnIdle = 0, disconnectOnIdleTimeout = 0;
    int32_t natKeepAliveOffloadEnable = 0, natKeepAliveOffloadInterval = 0;
    int32_t useConfigurationAttributeInternalIPSubnet = 0;
    int32_t authenticationMethod = 0;  // 1 certificate, 2 shared secret
    int32_t certificateType = 0;       // 1 RSA, 2-4 ECDSA 256/384/521
    int32_t enablePFS = 0;
    std::shared_ptr<Parameters> IKESecurityAssociationParameters = std::make_shared<Parameters>();
    std::vector<std::shared_ptr<Parameters>> IKESecurityAssociationParametersArray;
    std::shared_ptr<Parameters> childSecurityAssociationParameters = std::make_shared<Parameters>();
    std::vector<std::shared_ptr<Parameters>> childSecurityAssociationParametersArray;

    std::string description() const override;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

    std::optional<Bytes> archive(Error *error = nullptr) const;
    // Secure decoding: only this class, its parameters and keychain items.
    static std::shared_ptr<JXVPNProtocolIKEv2> unarchive(std::span<const uint8_t> data, Error *error = nullptr);
};

}  // namespace platform::netext
