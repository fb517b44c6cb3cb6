// The relay's part of a login answer from arbitrary bytes (a property
// list), as RelaySigninDelegate takes it: parsed, turned into a relay
// account's properties and set on one, and made into the relay's service
// defaults; and the setup assistant's answer as the icon-layout step reads it.

#include <cstddef>
#include <cstdint>

#include "accounts/plugins/hd_sync_service_rly_delegate.h"
#include "accounts/plugins/relay_service_defaults.h"
#include "platform/accounts/account_store.h"
#include "platform/log/log.h"
#include "platform/relay/rly_cloud_account.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    namespace rly = platform::relay;
    auto value = platform::plist::parse(platform::Bytes(data, data + size));
    if (!value) return 0;
    const auto parsed = rly::RLYParseAuthenticationResponse(*value);
    const auto properties = rly::RLYAccountPropertiesFromParsedResponse(parsed);
    platform::accounts::Account account;
    for (const auto &[key, v] : properties) account.setAccountPropertyForKey(v, key);
    for (const char *key : {rly::kRLYServerResponseAccountExistsKey, rly::kRLYServerResponseStatusKey,
                            rly::kRLYServerResponseAlertKey})
        if (const platform::Value *v = value->get(rly::RLYAccountPropertyKeyForServerResponseKey(key)))
            account.setAccountPropertyForKey(*v, key);
    auto profile = properties.find(rly::kRLYAuthProfileIDKey);
    (void)accounts::relayServiceDefaults(properties, profile == properties.end() ? nullptr : &profile->second);
    // Defaults from unparsed values too: every entry of any kind; and the
    // setup step's sign-in from the whole answer.
    if (const auto *raw = value->asDictionary()) {
        (void)accounts::relayServiceDefaults(*raw, value->get("id"));
        (void)accounts::HDSyncServiceRLYDelegate::signInFromResponseParameters(*raw);
    }
    return 0;
}
