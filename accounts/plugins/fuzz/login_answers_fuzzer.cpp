// The identity server's answers from arbitrary bytes: a login-delegates
// answer judged as the plug-in judges it (two-factor, relay alert, each
// delegate's share), a sign-in answer read as a provisioning response and
// applied to an account, a cloud setup registration answer, a serialised
// device record (a proxied device's detail) and a legacy item's data tested
// as UTF-8. The first byte picks the reader; the rest is a property list (or
// raw data).

#include <cstddef>
#include <cstdint>

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "platform/accounts/cloud_setup.h"
#include "platform/accounts/generic_password.h"
#include "platform/accounts/login_plugin.h"
#include "platform/authkit/authentication.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    if (size == 0) return 0;
    const platform::Bytes rest(data + 1, data + size);
    namespace pa = platform::accounts;
    switch (data[0] % 5) {
        case 0: {
            auto value = platform::plist::parse(rest);
            auto response = value ? pa::LoginDelegatesResponse::fromValue(*value) : std::nullopt;
            if (!response) break;
            (void)accounts::AccountProofBundlePlugin::_isNimbraTwoFactorAuthRequiredForLoginResponse(*response);
            (void)accounts::AccountProofBundlePlugin::_parametersForRLYAlertFromLoginResponse(*response);
            for (const auto &entry : response->responseParameters)
                (void)response->responseParametersForServiceIdentifier(entry.first);
            break;
        }
        case 1: {
            auto value = platform::plist::parse(rest);
            const auto *dictionary = value ? value->asDictionary() : nullptr;
            auto provisioning = dictionary ? pa::ProvisioningResponse::fromDictionary(*dictionary) : std::nullopt;
            if (!provisioning) break;
            pa::Account account;
            provisioning->updateAccount(account);
            break;
        }
        case 2: {
            auto value = platform::plist::parse(rest);
            if (auto r = value ? pa::CloudRegistrationResponse::fromValue(*value) : std::nullopt)
                (void)(r->error ? r->error->description() : std::string());
            break;
        }
        case 3:
            if (auto record = platform::authkit::DeviceRecord::fromSerializedData(rest)) (void)record->serializedData();
            break;
        default:
            (void)pa::isValidUTF8(rest);
            break;
    }
    return 0;
}
