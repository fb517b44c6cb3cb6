#pragma once
// accysignd's key module: the device's accessory keys and certificates,
// kept under the data root in kACPSignKeyStoreDirectory (0700), one file per
// identifier (0600, owner only) holding the private key and its certificate.
// They are made on first start; a second process starting at the same time
// takes the files the first one wrote.
//
//   0x13000001  RSA 2048 private key          "key"
//   0x13000002  RSA 2048 signing identity     "finalTagging"
//   0x13000003  RSA 1024 private key          "finalSports" (its signature fits 128 bytes)
// Each identifier also has its certificate ("cert" hands them out).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/error.h"

namespace accessory {

inline constexpr uint32_t kACPSignPrivateKeyID = 0x13000001;
inline constexpr uint32_t kACPSignIdentityID = 0x13000002;
inline constexpr uint32_t kACPSignSportsKeyID = 0x13000003;
inline constexpr const char *kACPSignKeyStoreDirectory = "/var/db/accysignd";
inline constexpr const char *kACPSignErrorDomain = "com.ovrin.accysignd";

struct ACPSignIdentity {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> privateKey;
};

class ACPSignKeyStore {
  public:
    // The keys in the folder (a path on this machine), made there when
    // missing. subjectName goes into the certificates' subjects. Null (and
    // error) when they can be neither read nor made.
    static std::shared_ptr<ACPSignKeyStore> openOrCreate(const std::string &folder, std::string_view subjectName,
                                                         platform::Error *error = nullptr);

    std::shared_ptr<X509> copyCertificate(uint32_t identifier) const;
    std::shared_ptr<EVP_PKEY> copyPrivateKey(uint32_t identifier) const;
    std::optional<ACPSignIdentity> copyIdentity(uint32_t identifier) const;

    // The file that holds an identifier's key.
    static std::string fileName(uint32_t identifier);

  private:
    std::map<uint32_t, ACPSignIdentity> entries_;
};

}  // namespace accessory
