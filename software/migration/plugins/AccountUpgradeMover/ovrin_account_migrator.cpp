/*
 * Brings the stored accounts up to date in a fixed series of steps: child accounts for the primary
 * account, dataclasses switched off on secondary ones, a missing QVID filled in, and a pending
 * follow-up dismissed. The store and the follow-up controller answer through completions, and a
 * Waiter turns each into a bounded wait, so the steps run one after another. Failures and
 * time-outs are logged and the next step goes on. The steps share the primary account read at
 * construction and a cached list of accounts.
 */
#include "software/migration/plugins/AccountUpgradeMover/ovrin_account_migrator.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/accounts/follow_up.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"

namespace software {

namespace {

using platform::Value;
namespace accounts = platform::accounts;

const platform::log::Handle &accountsLog() {
    static auto *h = new platform::log::Handle("com.ovrin.accounts", "migration");
    return *h;
}

// Every message is written between double quotes, which are part of it.
template <class... A>
void note(std::string_view text, const A &...args) {
    accountsLog().notice(std::string("\"") + std::string(text) + "\"", args...);
}

// A setting of ages waits a century: converted as it stands it would leave
// the clock's range.
std::chrono::nanoseconds completionTimeout() {
    const Value v = platform::prefs::copyValue(kAccountMigratorDomain, kAccountCompletionTimeoutKey);
    // A real or an integer is taken as seconds; a missing setting, another type, zero or a
    // negative number ends as 30. It is read again for each wait.
    const double seconds = v.isReal() ? v.realValue() : v.isNumber() ? static_cast<double>(v.intValue()) : -1;
    return platform::dispatch::waitOfSeconds(seconds > 0 ? seconds : 30.0);
}

// A completion the caller waits for, at most the time-out.
class Waiter {
  public:
    // The closure shares ownership of the state and does not refer to the Waiter. A completion
    // that comes after the time-out, when the Waiter has left the stack, still finds a live mutex
    // and flag.
    std::function<void()> signal() {
        auto s = state_;
        return [s] {
            std::lock_guard lock(s->mutex);
            s->done = true;
            s->cv.notify_all();
        };
    }
    void wait(const char *what) {
        std::unique_lock lock(state_->mutex);
        // The flag covers a completion that ran before the wait began, as well as spurious
        // wake-ups. A time-out is only logged; the caller is not told.
        if (!state_->cv.wait_for(lock, completionTimeout(), [&] { return state_->done; }))
            accountsLog().error("\"%s did not complete in time, going on\"", std::string(what));
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

// The initialiser calls _store, so the class must declare _store before _primaryAccount: members
// are built in the order of declaration. The primary account is not read again later.
OvrinAccountMigrator::OvrinAccountMigrator() : _primaryAccount(_store.primaryCloudAccount()) {}

const std::vector<accounts::Account> &OvrinAccountMigrator::_ovrinAccounts() {
    // Filled on first use and then kept, so a step that changes an account has to update the cache
    // itself if later steps are to see it.
    if (!_ovrinAccountsCache) _ovrinAccountsCache = _store.ovrinAccounts();
    return *_ovrinAccountsCache;
}

// The bookmarks step has to come before the notes step, which starts from the cached accounts the
// former has updated. The result is true even when saves have failed; those show in the log only.
bool OvrinAccountMigrator::performMigration() {
    _addStrayguardToPrimaryAccount();
    _removeBookmarksDataclassFromSecondaryAccount();
    _addAmicorToPrimaryAccount();
    _removeNotesDataclassFromIneligibleSecondaryAccounts();
    _addQVIDToOvrinIDAuthenticationAccounts();
    _validateExclusivityOfOvrinAccountAndStartUsingFollowUp();
    return true;
}

void OvrinAccountMigrator::addChild(const char *type, const char *name, const char *article) {
    note(std::string("Check for a primary Nimbra account without ") + article + " " + name + " child account");
    // Set before the check for a primary account, so it holds for the later steps' saves through
    // the same store in either case.
    _store.setNotificationsEnabled(false);
    if (!_primaryAccount) return;
    const accounts::AccountType childType{type};
    // An existing child ends the step, so running the migration again adds no second one.
    if (_store.childAccountOfType(*_primaryAccount, childType)) return;
    note(std::string("%@ is a primary account with no ") + name + " child account", _primaryAccount->username);
    accounts::Account child = accounts::AccountStore::newAccountOfType(childType);
    // The child takes the parent's user name and is tied to it by identifier.
    child.username = _primaryAccount->username;
    child.parentAccountIdentifier = _primaryAccount->identifier;
    Waiter waiter;
    const std::string saved = std::string("Saved a ") + name + " child account";
    const std::string failed = std::string("Failed to save a ") + name + " child account: %@";
    // The texts are captured by value, because the completion may run after this method has timed
    // out and returned.
    _store.saveAccountWithDataclassActionsDoVerifyCompletion(
        child, {}, false, [saved, failed, done = waiter.signal()](bool success, const platform::Error &error) {
            if (success)
                note(saved);
            else
                note(failed, error);
            // Called after success and failure alike, so a failed save does not cost the whole
            // time-out, and after the message, so the log keeps the order of the steps.
            done();
        });
    waiter.wait("The child account's save");
}

void OvrinAccountMigrator::_addStrayguardToPrimaryAccount() {
    addChild(accounts::kAccountTypeIdentifierDeviceLocator, "Strayguard", "a");
}

void OvrinAccountMigrator::_addAmicorToPrimaryAccount() {
    addChild(accounts::kAccountTypeIdentifierFriendFinding, "Amicor", "an");
}

void OvrinAccountMigrator::saveSecondary(const accounts::Account &account) {
    Waiter waiter;
    _store.saveAccountWithDataclassActionsDoVerifyCompletion(
        account, {}, false, [done = waiter.signal()](bool success, const platform::Error &error) {
            if (success)
                note("Saved the secondary account");
            else
                note("Failed to save the secondary account: %@", error);
            done();
        });
    waiter.wait("The secondary account's save");
}

void OvrinAccountMigrator::_removeBookmarksDataclassFromSecondaryAccount() {
    note("Attempt to remove unused dataclasses from secondary accounts");
    // The loop works on a copy of each account. The cached entries are overwritten in place below
    // and the vector never changes size, so the loop's iterators stay valid. Without that update
    // the notes step would save an old copy and switch bookmarks on again.
    for (accounts::Account account : _ovrinAccounts()) {
        if (account.isPrimaryAccount) continue;
        note("Found a secondary account - disabling bookmarks dataclass");
        account.setEnabledForDataclass(false, accounts::kAccountDataclassBookmarks);
        saveSecondary(account);
        // Later steps see what was saved.
        for (auto &cached : *_ovrinAccountsCache)
            if (cached.identifier == account.identifier) cached = account;
    }
}

void OvrinAccountMigrator::_removeNotesDataclassFromIneligibleSecondaryAccounts() {
    note("Attempt to remove notes dataclass from ineligible secondary accounts");
    // Ineligible means not primary and with notesMigrated set; other secondary accounts keep their
    // notes.
    std::vector<accounts::Account> ineligible;
    for (const auto &a : _ovrinAccounts())
        if (!a.isPrimaryAccount && a.notesMigrated) ineligible.push_back(a);
    for (accounts::Account account : ineligible) {
        note("Found an ineligible secondary account - disabling notes dataclass");
        // Taken out of both sets, so notes are neither enabled nor offered as provisioned, whereas
        // the bookmarks step only disables. The cache is not updated, as no later step reads it.
        account.enabledDataclasses.erase(accounts::kAccountDataclassNotes);
        account.provisionedDataclasses.erase(accounts::kAccountDataclassNotes);
        saveSecondary(account);
    }
}

void OvrinAccountMigrator::_addQVIDToOvrinIDAuthenticationAccounts() {
    note("Looking for OIDA accounts without a QVID...");
    const auto type = _store.accountTypeWithAccountTypeIdentifier(accounts::kAccountTypeIdentifierIDAuthentication);
    if (!type) return;
    for (accounts::Account account : _store.accountsWithAccountType(*type)) {
        note("Checking OIDA account %@", account.identifier);
        // Any value that is present is kept, so accounts done in an earlier run are passed over.
        if (!account.accountPropertyForKey("qvid").isNull()) {
            note("Account already contains QVID, ignoring...");
            continue;
        }
        Value alt = account.accountPropertyForKey("altQVID");
        // The legacy key is tried only when altQVID is missing. An altQVID that is present but not
        // a string is not replaced by it, and the account is skipped below.
        if (alt.isNull()) {
            note("Looking up altQVID with legacy format...");
            alt = account.accountPropertyForKey("aqvid");
        }
        if (!alt.isString()) {
            note("Failed to find altQVID for account, bailing!");
            continue;
        }
        const auto match = _store.ovrinAccountWithAltPersonID(alt.stringValue());
        // A match without a personID is no use, since that is the value stored as qvid.
        if (!match || !match->personID) {
            note("Failed to find matching Ovrin account, bailing!");
            continue;
        }
        account.setAccountPropertyForKey(Value(*match->personID), "qvid");
        // Each account is saved and waited for before the next, so three saves that never complete
        // hold the run for 90 seconds at the default time-out.
        Waiter waiter;
        _store.saveAccountWithCompletionHandler(account, [done = waiter.signal()](bool success, const platform::Error &error) {
            if (success)
                note("Successfully updated OIDA account QVID!");
            else
                note("Failed to update OIDA account QVID: %@", error);
            done();
        });
        waiter.wait("The OIDA account's save");
    }
}

void OvrinAccountMigrator::_validateExclusivityOfOvrinAccountAndStartUsingFollowUp() {
    accountsLog().debug("\"Asked to update StartUsing follow up...\"");
    if (!_primaryAccount) {
        note("No primary account, not removing StartUsing follow up.");
        return;
    }
    note("Found primary Nimbra account, removing pending follow up...");
    // The completion shares ownership of the controller, which therefore lives until the answer
    // comes, even if the wait below has given up by then.
    auto controller = std::make_shared<accounts::FollowUpController>();
    Waiter waiter;
    controller->dismissFollowUpWithIdentifierCompletion(
        accounts::kFollowUpStartUsingIdentifier,
        [controller, done = waiter.signal()](bool success, const platform::Error &error) mutable {
            // Drops the completion's share, so that no ownership cycle remains if the controller
            // keeps its completion.
            controller.reset();
            if (success)
                note("Successfully removed pending StartUsing follow up!");
            else
                accountsLog().error("\"Failed to dismiss pending StartUsing follow up, error: %@\"", error);
            done();
        });
    waiter.wait("The follow-up's dismissal");
}

PLATFORM_RUNTIME_REGISTER(OvrinAccountMigrator) {}

}  // namespace software
