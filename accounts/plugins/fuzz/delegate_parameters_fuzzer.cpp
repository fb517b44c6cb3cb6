// What an identity server's login-delegates answer hands the cloud
// service's delegate and the relay's alert, from arbitrary bytes: the first
// byte picks the reader, the rest is a property list. The delegate's
// parameters (status, "qvid", "password", "tokens") go to AccountSigninDelegate
// for a cloud account never saved, so nothing is saved; a keychain write
// finds no keychain service and fails as it would. The relay's "alert" is
// read into the error details of -6.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "accounts/plugins/account_signin_delegate.h"
#include "platform/accounts/account_types.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace pa = platform::accounts;
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("accounts-delegate-parameters-fuzz");
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    auto value = platform::plist::parse(platform::Bytes(data + 1, data + size));
    if (!value || !value->isDictionary()) return 0;
    if (data[0] % 2 == 0) {
        static auto delegate = std::make_shared<accounts::AccountSigninDelegate>();
        static auto store = std::make_shared<pa::AccountStore>();
        auto account = std::make_shared<pa::Account>();
        account->identifier = "fuzz-cloud";
        account->accountTypeIdentifier = pa::kAccountTypeIdentifierOvrinAccount;
        account->username = "fuzz@example.com";
        bool completed = false;
        delegate->didReceiveAuthenticationResponseParametersAccountStoreAccountCompletion(
            *value->asDictionary(), store, account, [&completed] { completed = true; });
        if (!completed) std::abort();  // the completion runs in every case
    } else {
        pa::LoginDelegatesResponse response;
        response.responseParameters["com.ovrin.private.rly"] = *value;
        (void)accounts::AccountProofBundlePlugin::_parametersForRLYAlertFromLoginResponse(response);
    }
    return 0;
}
