/*
 * Checks a settings message against the stored settings, and reads and writes those settings in
 * the preferences domain. Evaluation touches no storage: it returns the new settings with a
 * changed flag, or a reason for refusal. Writing stores or removes each key, synchronizes the
 * domain and then posts the change notification.
 */
#include "media/ListeningLogPlugin/pas_settings.h"

#include <algorithm>

#include "media/ListeningLogPlugin/pas_log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace media {

using platform::Value;

PASSettingsEvaluation PASEvaluateSettings(const Value::Dictionary &params, const PASSettings &stored) {
    PASSettingsEvaluation out;
    out.settings = stored;
    // Clears whatever was filled in before, so a refused message never carries settings or a
    // changed flag.
    auto refuse = [&out](std::string why) {
        out.valid = false;
        out.problem = std::move(why);
        out.settings = {};
        out.changed = false;
        return out;
    };

    // A missing key means none, not "keep the stored value", so the account falls to 0.
    uint64_t account = 0;
    if (auto it = params.find(kPASSettingsAccountIDKey); it != params.end()) {
        auto id = (it->second.isInt() || it->second.isUInt()) ? it->second.asUInt() : std::nullopt;
        if (!id) return refuse("the account identifier is not an unsigned integer");
        account = *id;
    }
    std::optional<std::string> storefront;
    if (auto it = params.find(kPASSettingsStorefrontIDKey); it != params.end()) {
        const std::string *s = it->second.asString();
        if (!s) return refuse("the storefront identifier is not a string");
        // Accepts printable ASCII without spaces; bytes from 0x7f up fail whether char is signed
        // or not.
        if (s->size() > kPASMaxStorefrontLength ||
            !std::all_of(s->begin(), s->end(), [](char c) { return c > 0x20 && c < 0x7f; }))
            return refuse("the storefront identifier is not a storefront");
        storefront = *s;
    }
    std::optional<bool> reporting;
    if (auto it = params.find(kPASSettingsReportingKey); it != params.end()) {
        if (!it->second.isBool()) return refuse("the reporting switch is not a boolean");
        reporting = it->second.boolValue();
    }

    // The message replaces the stored settings whole: with 7, a storefront and true stored, a
    // message holding only account 7 gives no storefront and false, and counts as changed.
    PASSettings next{account, storefront, reporting.value_or(false)};
    out.changed = next != stored;
    out.settings = next;
    return out;
}

PASSettings PASReadStoredSettings() {
    auto all = platform::prefs::copyAll(kPASDefaultsDomain);
    PASSettings s;
    if (auto it = all.find(kPASActiveStoreAccountIDDefault); it != all.end()) s.accountID = it->second.uintValue();
    // A stored value that is not a string is treated as absent.
    if (auto it = all.find(kPASActiveStoreFrontIDDefault); it != all.end() && it->second.asString())
        s.storefrontID = *it->second.asString();
    if (auto it = all.find(kPASShouldReportDefault); it != all.end()) s.shouldReport = it->second.boolValue();
    return s;
}

bool PASWriteStoredSettings(const PASSettings &s) {
    namespace prefs = platform::prefs;
    bool ok = s.accountID ? prefs::setValue(kPASDefaultsDomain, kPASActiveStoreAccountIDDefault, s.accountID)
                          : prefs::removeValue(kPASDefaultsDomain, kPASActiveStoreAccountIDDefault);
    // The write stands left of the &&, so it runs even when an earlier one failed.
    ok = (s.storefrontID ? prefs::setValue(kPASDefaultsDomain, kPASActiveStoreFrontIDDefault, *s.storefrontID)
                         : prefs::removeValue(kPASDefaultsDomain, kPASActiveStoreFrontIDDefault)) &&
         ok;
    // Stored only as true.
    ok = (s.shouldReport ? prefs::setValue(kPASDefaultsDomain, kPASShouldReportDefault, true)
                         : prefs::removeValue(kPASDefaultsDomain, kPASShouldReportDefault)) &&
         ok;
    ok = prefs::synchronize(kPASDefaultsDomain) && ok;
    // Posted after synchronizing, so listeners that read at once find the new values, and posted
    // even if a write failed.
    platform::notify::post(kPASDefaultsDidChangeNotification);
    return ok;
}

}  // namespace media
