#include "accounts/agent/key_pair.h"

#include <atomic>

#include "accounts/agent/agent_services.h"
#include "platform/trust/certificate_request.h"

namespace accounts {

namespace {
std::atomic<bool> gPersistentKeys{true};
constexpr int kKeyGenerationFailed = -67673;
}  // namespace

platform::Value::Dictionary __OvrinIDCopyKeyPairParameters(const std::optional<std::string> &name) {
    const std::string account = name.value_or("");
    platform::Value::Dictionary params{{"type", platform::Value("RSA")},
                                       {"bits", platform::Value(kOvrinIDKeySizeInBits)},
                                       {"label", platform::Value("Ovrin ID " + account + " key")}};
    if (!__OvrinIDPersistentKeys()) {
        params["permanent"] = platform::Value(false);
        return params;
    }
    params["permanent"] = platform::Value(true);
    params["accessGroup"] = platform::Value(kOvrinIDKeychainAccessGroup);
    params["private"] = platform::Value(platform::Value::Dictionary{
        {"permanent", platform::Value(false)},
        {"accessible", platform::Value("afterFirstUnlock")},
        {"label", platform::Value("Ovrin ID " + account + " private key")}});
    params["public"] = platform::Value(platform::Value::Dictionary{
        {"permanent", platform::Value(false)},
        {"accessible", platform::Value("always")},
        {"label", platform::Value("Ovrin ID " + account + " public key")}});
    return params;
}

int __OvrinIDCreateKeyPairAndCSR(const std::optional<std::string> &name, std::optional<std::string> *pem,
                                 std::shared_ptr<const platform::crypto::Key> *publicKey,
                                 std::shared_ptr<const platform::crypto::Key> *privateKey) {
    if (pem) pem->reset();
    if (publicKey) publicKey->reset();
    if (privateKey) privateKey->reset();
    platform::Value::Dictionary params = __OvrinIDCopyKeyPairParameters(name);
    platform::Error error;
    auto key = platform::crypto::Key::generateRSA(static_cast<unsigned>(params["bits"].intValue()), &error);
    if (!key) return error.code() != 0 ? static_cast<int>(error.code()) : kKeyGenerationFailed;

    platform::trust::CertificateRequestTemplate request;
    request.subject = {{"CN", name.value_or("")}, {"C", "US"}, {"O", "Ovrin, Inc."}};
    request.keyUsage = kOvrinIDRequestKeyUsage;
    auto der = platform::trust::createCertificateRequest(request, *key);
    if (!der) return 0;
    auto text = copyBase64StringWithAffixes(*der, "-----BEGIN CERTIFICATE REQUEST-----\n",
                                   "-----END CERTIFICATE REQUEST-----\n", 64);
    if (!text) return 0;
    if (pem) *pem = std::move(*text);
    if (publicKey) *publicKey = key->publicKey();
    if (privateKey) *privateKey = key;
    return 0;
}

std::optional<std::string> __OvrinIDCopyCertificateLabel(const std::optional<std::string> &name) {
    if (!name) return std::nullopt;
    return "Ovrin ID authorization certificate for " + *name;
}

bool __OvrinIDPersistentKeys() { return gPersistentKeys.load(); }
void __OvrinIDSetPersistentKeys(bool persistent) { gPersistentKeys.store(persistent); }

}  // namespace accounts
