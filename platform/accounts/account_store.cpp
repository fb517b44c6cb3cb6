/*
 * Keeps the accounts in one property list file and their credentials apart from it. An
 * AccountStore reads the file when it is made and answers its lookups from that copy. A change
 * takes the change lock, reads the file again, alters the list and writes it whole. The
 * completion-handler methods run on one serial queue, where they ask the plug-ins, handle the
 * credentials, change the file, post the notification, tell the plug-ins and then complete.
 * Plug-ins and the paired-device notifier are shared by the whole process.
 */
#include "platform/accounts/account_store.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/account_notification_plugin.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include "platform/dispatch/queue.h"
#include "platform/notify/named.h"

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::accounts {

namespace {

constexpr const char *kAccountsKey = "Accounts";
// These types are known even when no account of them is stored; another type is known only through
// an account that has it.
constexpr const char *kBuiltinTypes[] = {kAccountTypeIdentifierCloud,          kAccountTypeIdentifierRelay,
                                         kAccountTypeIdentifierIdentityManagement, kAccountTypeIdentifierMediaStore,
                                         kAccountTypeIdentifierFriendFinding,     kAccountTypeIdentifierDeviceLocator,
                                         kAccountTypeIdentifierIDAuthentication};

// Atomic because it is set on a caller's thread and read on the save queue.
std::atomic<int64_t> gCompletionDelayMillis{0};

const std::shared_ptr<dispatch::Queue> &saveQueue() {
    // Serial, so saves and removals run one after another in the order they were asked for, and
    // the plug-ins are not called by two of them at once.
    static const auto q = dispatch::Queue::createSerial("com.ovrin.platform.accounts.save");
    return q;
}

const log::Handle &logHandle() {
    static const log::Handle handle("com.ovrin.accounts", "store");
    return handle;
}

// The file as last read, by the version of it that was read: a store is
// written whole into a new file, so an unchanged inode, size and time is an
// unchanged store. File times are coarse, so a file changed within the last
// moments is never kept (a second write in the same tick would look the
// same), and this process's own writes drop what is kept.
struct ReadCache {
    std::mutex mutex;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    // No file has this size, so a cache that was never filled matches nothing.
    off_t size = -1;
    struct timespec modified {};
    std::vector<Account> accounts;
    uint64_t generation = 0;  // one more at each of this process's writes
};

// A tenth of a second, in nanoseconds: the age a file must have reached before its contents are
// kept.
constexpr int64_t kSettledNanos = 100'000'000;

ReadCache &readCache() {
    // Never destroyed, so a thread still running while the process exits can go on using it. The
    // change lock and the hooks are held the same way.
    static auto *cache = new ReadCache;
    return *cache;
}

std::optional<std::vector<Account>> readStoreFile(const std::string &path, Error *error, bool *unreadable = nullptr);

// A store that is no list of accounts (written over, cut short) is moved
// aside before a change is written in its place, so what it still holds is
// kept for a person to look at: the first of "<path>.unreadable",
// "<path>.unreadable.2", … not taken. Only the file that was read is moved.
bool setAsideUnreadable(const std::string &path, const struct stat &read, Error *error) {
    // Looked at again because the file may have been replaced since it was read. Another device or
    // inode means another store, perhaps a good one, which must stay where it is; the change then
    // fails.
    struct stat now {};
    std::optional<std::string> aside;
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == read.st_dev && now.st_ino == read.st_ino)
        aside = paths::setAsideUnreadable(path);
    if (!aside) {
        const int err = errno;
        logHandle().error("Cannot set the unreadable account store aside: %s", std::strerror(err));
        setError(error, Error::make(kAccountsErrorDomain, 1, "The account store does not read and cannot be set aside"));
        return false;
    }
    logHandle().error("The account store does not read; it is set aside as %s and a new one begun", *aside);
    return true;
}

// The stored accounts: none when there is no store yet. A store that is
// there but cannot be read gives nothing (with why), so no change is written
// over what it holds.
std::optional<std::vector<Account>> readStoreForChange(Error *error) {
    // Answers in three ways: the accounts; an empty list, when there is no file or an unreadable
    // one was set aside; or nothing, with the error filled in, when the caller must not write.
    // Callers that change the store hold the change lock around this call and the write that
    // follows.
    ReadCache *cache = &readCache();
    const std::string path = paths::resolve(kAccountStorePath);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a part of the path above the file is not a folder, so there can be no
        // store there either.
        if (errno == ENOENT || errno == ENOTDIR) return std::vector<Account>{};
        return readStoreFile(path, error);  // fails as the look did, and says why
    }
    uint64_t generation;
    {
        std::lock_guard lock(cache->mutex);
        // Taken before the file is read, so that a write by this process during the reading can be
        // noticed further down.
        generation = cache->generation;
        if (cache->path == path && cache->device == st.st_dev && cache->inode == st.st_ino &&
            cache->size == st.st_size && cache->modified.tv_sec == st.st_mtim.tv_sec &&
            cache->modified.tv_nsec == st.st_mtim.tv_nsec)
            return cache->accounts;
    }
    // Tells a file that reads but holds no account list from a good one that lists nobody: both
    // come back as an empty list, and only the first is set aside.
    bool unreadable = false;
    auto accounts = readStoreFile(path, error, &unreadable);
    if (!accounts) return std::nullopt;
    // The list is empty here. Once the old file is out of the way the caller may begin a new
    // store; if it cannot be moved, nothing is returned and the change stops. Plain readers come
    // through here too, so a mere lookup can set the file aside.
    if (unreadable) return setAsideUnreadable(path, st, error) ? accounts : std::nullopt;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds and nanoseconds are joined before comparing, as the nanosecond part alone may be
    // negative. Changed at 10.95 s and read at 11.02 s gives 1,000,000,000 - 930,000,000 =
    // 70,000,000, which is too young to keep. A file time in the future gives a negative age and
    // is not kept either.
    const int64_t ageNanos = (int64_t(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - st.st_mtim.tv_nsec);
    if (ageNanos < kSettledNanos) return accounts;
    std::lock_guard lock(cache->mutex);
    // A write began since the file was looked at, so the list may not belong to the inode and time
    // in st. It is still a fair answer for this caller but must not be kept under that key.
    if (cache->generation != generation) return accounts;
    cache->path = path;
    cache->device = st.st_dev;
    cache->inode = st.st_ino;
    cache->size = st.st_size;
    cache->modified = st.st_mtim;
    cache->accounts = *accounts;
    return accounts;
}

// What readers see: a store that cannot be read shows no accounts.
std::vector<Account> readStore() { return readStoreForChange(nullptr).value_or(std::vector<Account>{}); }

// Nothing is returned only when the reading itself fails. Content that is no property list, or one
// without an array under "Accounts", gives an empty list and sets the flag, leaving the caller to
// decide what becomes of the file.
std::optional<std::vector<Account>> readStoreFile(const std::string &path, Error *error, bool *unreadable) {
    std::vector<Account> accounts;
    Error readError;
    auto value = plist::readFile(path, &readError);
    // Only input and output errors are handled here. A parse error falls through: with no value
    // there is no list, and the file counts as unreadable.
    if (!value && readError.domain() == plist::kErrorDomain && readError.code() == plist::kErrorIO) {
        const auto err = readError.userInfo().find("errno");
        // Gone since it was looked at: no store.
        if (err != readError.userInfo().end() && (err->second.intValue() == ENOENT || err->second.intValue() == ENOTDIR))
            return accounts;
        logHandle().error("Cannot read the account store: %@", readError);
        setError(error, readError);
        return std::nullopt;
    }
    const Value *list = value ? value->get(kAccountsKey) : nullptr;
    if (!list || !list->isArray()) {
        logHandle().error("Ignoring an unreadable account store");
        if (unreadable) *unreadable = true;
        return accounts;
    }
    // A record without an identifier or a type is passed over, so one bad record does not cost the
    // others.
    for (const Value &record : *list->asArray())
        if (auto account = Account::fromDictionary(record)) {
            // The file does not hold this flag; having been read from it is what makes an account
            // saved.
            account->saved = true;
            accounts.push_back(std::move(*account));
        }
    return accounts;
}

// Replaces the whole file, so the list must be complete: an account left out of it is gone.
// Callers hold the change lock from their read up to here.
bool writeStore(const std::vector<Account> &accounts, Error *error) {
    {
        ReadCache &cache = readCache();
        std::lock_guard lock(cache.mutex);
        // Done before the write and not after it. A read that overlaps the write then finds the
        // number changed and keeps nothing, and the cleared path stops the old list from being
        // served.
        ++cache.generation;
        cache.path.clear();
    }
    Value::Array list;
    for (const auto &account : accounts) list.push_back(account.dictionaryRepresentation());
    const std::string path = paths::resolve(kAccountStorePath);
    // The result is not looked at: without the folder the write below fails and reports its own
    // error. Folder and file are for the owner alone, 0700 and 0600.
    paths::makeDirectories(std::filesystem::path(path).parent_path().string(), 0700);
    return plist::writeFileAtomically(path, Value(Value::Dictionary{{kAccountsKey, Value(std::move(list))}}),
                                      plist::Format::Binary, error, 0600);
}

// Each change reads the store and writes it whole: one at a time in the
// process (the save queue and callers' threads), so none writes back a store
// another has changed since it read it.
std::mutex &changeLock() {
    static auto *m = new std::mutex;
    return *m;
}

struct Hooks {
    std::mutex mutex;
    std::vector<std::shared_ptr<AccountNotificationPlugin>> plugins;
    AccountStore::RemoteDeviceNotifier notifier;
};

Hooks &hooks() {
    static auto *h = new Hooks;
    return *h;
}

std::vector<std::shared_ptr<AccountNotificationPlugin>> notificationPlugins() {
    // Hands out a copy, so the lock is not held while plug-ins run and a plug-in may itself change
    // the list. The shared pointers keep each plug-in alive until the caller is done with it.
    std::lock_guard lock(hooks().mutex);
    return hooks().plugins;
}

// Adds or replaces each account, in one write.
bool storeAccounts(const std::vector<Account> &changed, Error *error) {
    std::lock_guard lock(changeLock());
    auto stored = readStoreForChange(error);
    if (!stored) return false;
    auto &accounts = *stored;
    // Stored A and B with B and C changed gives A, the new B, C. When an identifier comes twice in
    // the changed accounts, the later one wins, since it finds the earlier already in the list.
    for (const auto &account : changed) {
        auto it = std::find_if(accounts.begin(), accounts.end(),
                               [&](const Account &a) { return a.identifier == account.identifier; });
        if (it != accounts.end())
            *it = account;
        else
            accounts.push_back(account);
    }
    return writeStore(accounts, error);
}

// Takes copies of the result, because with a delay the completion runs after the caller has
// returned. Without one it runs at once on the calling thread, which for saves is the save queue.
// An empty completion is allowed.
void complete(AccountStore::SaveCompletion completion, bool ok, const Error &error) {
    auto finish = [ok, error, completion = std::move(completion)] {
        if (completion) completion(ok, error);
    };
    const int64_t delay = gCompletionDelayMillis.load();
    if (delay > 0)
        saveQueue()->after(std::chrono::milliseconds(delay), finish);
    else
        finish();
}

// A value of another kind counts as absent, so a damaged field does not spoil the rest of the
// record.
std::optional<std::string> optionalString(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

}  // namespace

// What goes into the file. The credential, the saved flag and the set of dirty properties are not
// part of it. Optional fields, empty collections and some false flags are left out, and
// fromDictionary reads their absence back as the same state; a field added here needs its
// counterpart there.
Value Account::dictionaryRepresentation() const {
    Value::Dictionary d{{"identifier", Value(identifier)},
                        {"username", Value(username)},
                        {"type", Value(accountTypeIdentifier)},
                        {"authenticated", Value(authenticated)},
                        {"primary", Value(isPrimaryAccount)},
                        {"managed", Value(isManagedID)}};
    if (personID) d["personID"] = Value(*personID);
    if (altPersonID) d["altPersonID"] = Value(*altPersonID);
    if (relayProfileIdentifier) d["relayProfileID"] = Value(*relayProfileIdentifier);
    if (directoryIdentifier) d["directoryID"] = Value(*directoryIdentifier);
    if (altDirectoryIdentifier) d["altDirectoryID"] = Value(*altDirectoryIdentifier);
    if (parentAccountIdentifier) d["parent"] = Value(*parentAccountIdentifier);
    if (notesMigrated) d["notesMigrated"] = Value(true);
    auto set = [](const std::set<std::string> &s) {
        Value::Array a;
        for (const auto &e : s) a.push_back(Value(e));
        return Value(std::move(a));
    };
    if (!enabledDataclasses.empty()) d["enabledDataclasses"] = set(enabledDataclasses);
    if (!provisionedDataclasses.empty()) d["provisionedDataclasses"] = set(provisionedDataclasses);
    if (!properties.empty()) d["properties"] = Value(properties);
    if (!accountDescription.empty()) d["description"] = Value(accountDescription);
    if (needsToVerifyTerms) d["needsToVerifyTerms"] = Value(true);
    return Value(std::move(d));
}

std::optional<Account> Account::fromDictionary(const Value &d) {
    if (!d.isDictionary()) return std::nullopt;
    Account account;
    auto identifier = optionalString(d, "identifier");
    auto type = optionalString(d, "type");
    // Identifier and type are what lookups and changes go by, so a record lacking either is no
    // account. Every other field has a value to fall back on.
    if (!identifier || identifier->empty() || !type || type->empty()) return std::nullopt;
    account.identifier = *identifier;
    account.accountTypeIdentifier = *type;
    account.username = optionalString(d, "username").value_or("");
    // An absent flag is false, which is what lets the writer leave out notesMigrated and
    // needsToVerifyTerms when they are not set.
    auto flag = [&](const char *key) {
        const Value *v = d.get(key);
        return v && v->boolValue();
    };
    account.authenticated = flag("authenticated");
    account.isPrimaryAccount = flag("primary");
    account.isManagedID = flag("managed");
    account.personID = optionalString(d, "personID");
    account.altPersonID = optionalString(d, "altPersonID");
    account.relayProfileIdentifier = optionalString(d, "relayProfileID");
    if (const Value *v = d.get("directoryID")) account.directoryIdentifier = v->asUInt();
    account.altDirectoryIdentifier = optionalString(d, "altDirectoryID");
    account.parentAccountIdentifier = optionalString(d, "parent");
    account.notesMigrated = flag("notesMigrated");
    auto set = [&](const char *key, std::set<std::string> &out) {
        const Value *v = d.get(key);
        if (!v || !v->isArray()) return;
        for (const Value &e : *v->asArray())
            if (e.isString()) out.insert(e.stringValue());
    };
    set("enabledDataclasses", account.enabledDataclasses);
    set("provisionedDataclasses", account.provisionedDataclasses);
    if (const Value *p = d.get("properties"); p && p->isDictionary()) account.properties = *p->asDictionary();
    account.accountDescription = optionalString(d, "description").value_or("");
    account.needsToVerifyTerms = flag("needsToVerifyTerms");
    return account;
}

// A key that is not there gives a null value, in keeping with the setter, where storing null
// removes the key.
Value Account::accountPropertyForKey(const std::string &key) const {
    auto it = properties.find(key);
    return it == properties.end() ? Value() : it->second;
}

void Account::setAccountPropertyForKey(const Value &value, const std::string &key) {
    // Marked before the value is looked at, so removing a property counts as a change to it as
    // well.
    dirtyProperties.insert(key);
    if (value.isNull())
        properties.erase(key);
    else
        properties[key] = value;
}

// Entries of the "aliases" property that are not strings are skipped; a missing property or one
// that is no array gives an empty list.
std::vector<std::string> Account::aliases() const {
    std::vector<std::string> out;
    auto it = properties.find("aliases");
    if (it == properties.end() || !it->second.asArray()) return out;
    for (const Value &alias : *it->second.asArray())
        if (alias.isString()) out.push_back(alias.stringValue());
    return out;
}

void Account::setEnabledForDataclass(bool enabled, const std::string &dataclass) {
    if (enabled)
        enabledDataclasses.insert(dataclass);
    else
        enabledDataclasses.erase(dataclass);
}

// The copy is taken once. Later changes to the file, also those made through addAccount or
// removeAccountWithIdentifier, do not show in it; a caller that needs them makes a new store or
// refreshes the account.
AccountStore::AccountStore() : accounts_(readStore()) {}

// An identifier counts as a type when it is built in or when an account in this store's copy has
// it.
std::optional<AccountType> AccountStore::accountTypeWithAccountTypeIdentifier(const std::string &identifier) const {
    if (identifier.empty()) return std::nullopt;
    for (const char *builtin : kBuiltinTypes)
        if (identifier == builtin) return AccountType{identifier};
    for (const auto &account : accounts_)
        if (account.accountTypeIdentifier == identifier) return AccountType{identifier};
    return std::nullopt;
}

std::vector<Account> AccountStore::accountsWithAccountType(const AccountType &type) const {
    std::vector<Account> found;
    std::copy_if(accounts_.begin(), accounts_.end(), std::back_inserter(found),
                 [&](const Account &a) { return a.accountTypeIdentifier == type.identifier; });
    return found;
}

// Writes straight to the file on the calling thread: no plug-in is asked, no notification is
// posted, and a credential in the account is not stored. An account with the same identifier is
// replaced whole, not merged.
bool AccountStore::addAccount(const Account &account, Error *error) {
    if (account.identifier.empty() || account.accountTypeIdentifier.empty()) {
        if (error) *error = Error("com.ovrin.accounts", 1);
        return false;
    }
    std::lock_guard lock(changeLock());
    auto stored = readStoreForChange(error);
    if (!stored) return false;
    auto &accounts = *stored;
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const Account &a) { return a.identifier == account.identifier; });
    if (it != accounts.end())
        *it = account;
    else
        accounts.push_back(account);
    return writeStore(accounts, error);
}

namespace {

// The identifier and those of the accounts below it.
std::set<std::string> withDescendants(const std::vector<Account> &accounts, const std::string &identifier) {
    // The set starts with the identifier itself, whether or not such an account exists;
    // descendantAccounts takes it out again.
    std::set<std::string> out{identifier};
    // Passes repeat until one adds nothing, as a child may be listed before its parent. With C
    // (parent B) before B (parent A) and A asked for, the first pass adds B, the second C, and the
    // third ends it. Each identifier is added only once, so accounts naming each other as parents
    // cannot keep it going.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &a : accounts)
            if (a.parentAccountIdentifier && out.count(*a.parentAccountIdentifier) && out.insert(a.identifier).second)
                grew = true;
    }
    return out;
}

}  // namespace

bool AccountStore::removeAccountWithIdentifier(const std::string &identifier, Error *error) {
    std::lock_guard lock(changeLock());
    auto stored = readStoreForChange(error);
    if (!stored) return false;
    auto &accounts = *stored;
    // Checked before anything is written, so removing an unknown identifier is an error and leaves
    // the file as it is.
    if (std::none_of(accounts.begin(), accounts.end(), [&](const Account &a) { return a.identifier == identifier; })) {
        if (error) *error = Error("com.ovrin.accounts", 2);
        return false;
    }
    // Its child accounts go with it: left behind they would name a parent
    // that is gone, and the next account of that identifier would get a
    // second set.
    const auto gone = withDescendants(accounts, identifier);
    std::erase_if(accounts, [&](const Account &a) { return gone.count(a.identifier) > 0; });
    return writeStore(accounts, error);
}

std::vector<Account> AccountStore::descendantAccounts(const Account &account) const {
    const auto below = withDescendants(accounts_, account.identifier);
    std::vector<Account> out;
    for (const auto &a : accounts_)
        if (a.identifier != account.identifier && below.count(a.identifier)) out.push_back(a);
    return out;
}

std::optional<Account> AccountStore::primaryCloudAccount() const {
    // The first match in stored order is the answer if several accounts are marked primary.
    for (const auto &a : accounts_)
        if (a.accountTypeIdentifier == kAccountTypeIdentifierCloud && a.isPrimaryAccount) return a;
    return std::nullopt;
}

std::vector<Account> AccountStore::ovrinAccounts() const {
    return accountsWithAccountType(AccountType{kAccountTypeIdentifierCloud});
}

std::optional<Account> AccountStore::childAccountOfType(const Account &parent, const AccountType &type) const {
    // An account without a parent never matches: an empty optional is unequal to any string, the
    // empty one included. The same holds for the lookup by alternate directory identifier.
    for (const auto &a : accounts_)
        if (a.accountTypeIdentifier == type.identifier && a.parentAccountIdentifier == parent.identifier) return a;
    return std::nullopt;
}

std::optional<Account> AccountStore::accountWithUsername(const AccountType &type, const std::string &username) const {
    for (const auto &a : accounts_)
        if (a.accountTypeIdentifier == type.identifier && a.username == username) return a;
    return std::nullopt;
}

std::optional<Account> AccountStore::accountWithAltDirectoryIdentifier(const AccountType &type,
                                                                       const std::string &altDirectoryIdentifier) const {
    for (const auto &a : accounts_)
        if (a.accountTypeIdentifier == type.identifier && a.altDirectoryIdentifier == altDirectoryIdentifier) return a;
    return std::nullopt;
}

std::optional<Account> AccountStore::ovrinAccountWithAltPersonID(const std::string &altPersonID) const {
    for (const auto &a : ovrinAccounts())
        if (a.altPersonID && *a.altPersonID == altPersonID) return a;
    return std::nullopt;
}

// Only makes the object; nothing is stored until it is saved or added.
Account AccountStore::newAccountOfType(const AccountType &type) {
    std::random_device random;
    char id[40];
    // Random hexadecimal digits in groups of 8, 4, 4, 4 and 12, the last put together from 8 and
    // 4. With four hyphens that is 36 characters, which fits the 40 bytes with its end mark.
    std::snprintf(id, sizeof id, "%08X-%04X-%04X-%04X-%08X%04X", random(), random() & 0xffff, random() & 0xffff,
                  random() & 0xffff, random(), random() & 0xffff);
    Account a;
    a.identifier = id;
    a.accountTypeIdentifier = type.identifier;
    return a;
}

// The dataclass actions and the verify flag have no effect here; this is a plain save.
void AccountStore::saveAccountWithDataclassActionsDoVerifyCompletion(const Account &account, const Value::Dictionary &,
                                                                     bool, SaveCompletion completion) {
    saveAccountWithCompletionHandler(account, std::move(completion));
}

void AccountStore::saveAccountWithCompletionHandler(const Account &account, SaveCompletion completion) {
    // Read now and carried along by value, as are the client and the account: the work runs later
    // on the queue, when this store may have changed or be gone.
    const bool notify = notificationsEnabled_;
    saveQueue()->async([given = account, notify, client = client_, completion = std::move(completion)] {
        Account account = given;
        const auto plugins = notificationPlugins();
        // The plug-ins see the store as it is now, on this queue.
        AccountStore store;
        store.setClient(client);
        const std::optional<Account> old = store.accountWithIdentifier(account.identifier);
        // Points into old, which lives to the end of this block, so the plug-ins may use it during
        // both calls but must not keep it.
        const Account *oldAccount = old ? &*old : nullptr;
        // The first refusal ends the save before anything is changed. Later plug-ins are not
        // asked, and none gets a did-change call for it.
        for (const auto &plugin : plugins)
            if (!plugin->canSaveAccountInStore(account, store)) {
                complete(std::move(completion), false,
                         Error::make(kAccountsErrorDomain, 4, "A plug-in refused to save the account"));
                return;
            }
        const int type = old ? kAccountChangeTypeModified : kAccountChangeTypeAdded;
        bool dirty = false;
        // The call stands left of the "or", so each plug-in is told even when an earlier one has
        // already answered true. Each sees the account as those before it left it.
        for (const auto &plugin : plugins)
            dirty = plugin->accountWillChangeWithTypeInStoreOldAccount(account, type, store, oldAccount) || dirty;
        std::vector<Account> changed{account};
        // Accounts the plug-ins added to the store are saved only if one of them answered true.
        // They come after the account itself, so one added under the same identifier takes its
        // place in the file.
        if (dirty) changed.insert(changed.end(), store.unsaved_.begin(), store.unsaved_.end());
        Error error;
        // Credentials go to the credential keychain, never into the file, and
        // first: an account whose secret cannot be stored is not stored, nor
        // changed, without it.
        bool ok = true;
        // Each secret replaced, with the one it replaced (none when there was
        // none), so a save refused part way puts back the secrets the store
        // still goes with; one that could not be read cannot be put back.
        std::vector<std::pair<const Account *, std::optional<AccountCredential>>> replaced;
        // Pointers into changed, like those in replaced; the list must not grow from here on.
        std::vector<const Account *> unknown;
        for (const auto &a : changed) {
            // An account without a credential leaves the stored secret as it is; it does not
            // remove it.
            if (!a.credential) continue;
            Error readError;
            // Read before it is overwritten, as this is the only chance to learn it. An empty
            // result without an error means there was none, and putting that back means removing
            // the new one.
            auto prior = credentialForAccount(a, &readError);
            ok = saveCredentialForAccount(a, *a.credential, &error);
            if (!ok) break;
            if (readError.domain().empty())
                replaced.emplace_back(&a, std::move(prior));
            else
                unknown.push_back(&a);
        }
        // The file comes last and in one write, so the account and the plug-ins' additions are
        // stored together or not at all.
        if (ok && !storeAccounts(changed, &error)) ok = false;
        if (!ok) {
            // Undone in reverse order, which matters if one secret was replaced twice. Going from
            // old to first to second, the way back restores first and then old; in the other order
            // first would remain.
            for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
                Error restoreError;
                const bool restored = it->second ? saveCredentialForAccount(*it->first, *it->second, &restoreError)
                                                 : removeCredentialForAccount(*it->first, &restoreError);
                if (!restored)
                    logHandle().error("Cannot put back the credential of %@ after a refused save: %@",
                                      it->first->identifier, restoreError);
            }
            // Nor is a secret left behind for an account the store never took;
            // a store that cannot be read may hold it, and its secret stays.
            if (!unknown.empty())
                if (const auto unchanged = readStoreForChange(nullptr))
                    for (const Account *a : unknown)
                        if (std::none_of(unchanged->begin(), unchanged->end(),
                                         [&](const Account &s) { return s.identifier == a->identifier; }))
                            removeCredentialForAccount(*a, nullptr);
        }
        // Posted only once the file is written, so a listener that reads the store on hearing it
        // finds the change there.
        if (ok && notify) notify::post(kAccountStoreDidChangeNotification);
        if (!plugins.empty()) {
            // A store made now reads the file after the save, or after the failed one, while the
            // plug-ins' earlier store still holds the state from before.
            AccountStore after;
            after.setClient(client);
            Account saved = account;
            // Tells a plug-in whether the account it is given is in the file; the change type says
            // the same, being the failed one when the save did not go through.
            saved.saved = ok;
            for (const auto &plugin : plugins)
                plugin->accountDidChangeWithTypeInStoreOldAccount(saved, ok ? type : kAccountChangeTypeSaveFailed,
                                                                   after, oldAccount);
        }
        // Last of all, so by the time the caller hears of the result the notification is posted
        // and the plug-ins have been told.
        complete(std::move(completion), ok, error);
    });
}

void AccountStore::removeAccountWithCompletionHandler(const Account &account, SaveCompletion completion) {
    const bool notify = notificationsEnabled_;
    saveQueue()->async([id = account.identifier, notify, client = client_, completion = std::move(completion)] {
        const auto plugins = notificationPlugins();
        AccountStore store;
        store.setClient(client);
        // Looked up by identifier in the store as it is when the queue gets here. The removal goes
        // by the stored account, not by the caller's copy, which may be out of date.
        std::optional<Account> old = store.accountWithIdentifier(id);
        if (!old) {
            complete(std::move(completion), false, Error::make(kAccountsErrorDomain, 2, "No such account"));
            return;
        }
        // A copy for the plug-ins to write to. Neither their changes to it nor their answers count
        // in a removal, and *old keeps the stored state for the steps below.
        Account removed = *old;
        for (const auto &plugin : plugins)
            plugin->accountWillChangeWithTypeInStoreOldAccount(removed, kAccountChangeTypeDeleted, store, &*old);
        Error error;
        // The credentials first, its child accounts' too: an account whose
        // secret cannot be removed stays, rather than leaving its secret behind.
        bool ok = removeCredentialForAccount(*old, &error);
        // After the first failure the remaining children are passed over, and the file is then not
        // touched.
        for (const auto &child : store.descendantAccounts(*old)) ok = ok && removeCredentialForAccount(child, &error);
        // Takes the account's descendants out in the same write, the same set whose credentials
        // were dealt with above.
        ok = ok && removeAccountWithIdentifier(id, &error);
        if (ok && notify) notify::post(kAccountStoreDidChangeNotification);
        if (!plugins.empty()) {
            AccountStore after;
            after.setClient(client);
            for (const auto &plugin : plugins)
                plugin->accountDidChangeWithTypeInStoreOldAccount(
                    *old, ok ? kAccountChangeTypeDeleted : kAccountChangeTypeSaveFailed, after, &*old);
        }
        complete(std::move(completion), ok, error);
    });
}

// Lets a plug-in add an account while a save is under way. The account joins the store's own copy,
// so lookups find it at once, and the unsaved list, which the running save writes out if a plug-in
// answers true. The file is not touched here.
bool AccountStore::addAccountNoSaveError(const Account &account, Error *error) {
    if (account.identifier.empty() || account.accountTypeIdentifier.empty()) {
        setError(error, Error::make(kAccountsErrorDomain, 1, "An account needs an identifier and a type"));
        return false;
    }
    auto replace = [&](std::vector<Account> &list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const Account &a) { return a.identifier == account.identifier; });
        if (it != list.end())
            *it = account;
        else
            list.push_back(account);
    };
    replace(unsaved_);
    replace(accounts_);
    return true;
}

void AccountStore::setNotificationPlugins(std::vector<std::shared_ptr<AccountNotificationPlugin>> plugins) {
    std::lock_guard lock(hooks().mutex);
    hooks().plugins = std::move(plugins);
}

void AccountStore::notifyRemoteDevicesOfModifiedAccountWithChangeType(const Account &account,
                                                                     const std::string &command) {
    // Copied under the lock and called outside it, so a notifier may set another one without
    // waiting for itself.
    RemoteDeviceNotifier notifier;
    {
        std::lock_guard lock(hooks().mutex);
        notifier = hooks().notifier;
    }
    // Paired devices get the account, never its credential.
    Account forwarded = account;
    forwarded.credential.reset();
    if (notifier)
        notifier(forwarded, command);
    else
        logHandle().info("No paired devices to tell of %@ (%@)", account.identifier, command);
}

void AccountStore::setRemoteDeviceNotifier(RemoteDeviceNotifier notifier) {
    std::lock_guard lock(hooks().mutex);
    hooks().notifier = std::move(notifier);
}

std::optional<Account> AccountStore::accountWithIdentifier(const std::string &identifier) const {
    for (const auto &a : accounts_)
        if (a.identifier == identifier) return a;
    return std::nullopt;
}

bool AccountStore::refreshAccount(Account &account) const {
    // Reads the file and not this store's copy, so it sees changes made since the store was
    // created. False leaves the account untouched.
    for (auto &stored : readStore())
        if (stored.identifier == account.identifier) {
            // The file holds no credential, so the caller's is carried over. All else, including
            // property changes not yet saved, gives way to the stored state.
            stored.credential = std::move(account.credential);
            account = std::move(stored);
            return true;
        }
    return false;
}

bool AccountStore::saveAccountAndWait(const Account &account, std::chrono::milliseconds timeout, Error *error) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::pair<bool, Error>> result;
    };
    // Shared with the completion, which may come after the wait has given up and this function has
    // returned; locals taken by reference would be gone by then.
    auto answer = std::make_shared<Answer>();
    saveVerifiedAccountWithCompletionHandler(account, [answer](bool ok, const Error &e) {
        std::lock_guard lock(answer->mutex);
        answer->result.emplace(ok, e);
        answer->done.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    // The condition is looked at before waiting, so an answer that came before the wait is not
    // missed. Running out of time does not cancel the save: it may still go through after false
    // has been returned.
    if (!answer->done.wait_for(lock, timeout, [&] { return answer->result.has_value(); })) {
        setError(error, Error::make(kAccountsErrorDomain, 3, "The account store did not answer the save in time"));
        return false;
    }
    if (!answer->result->first) setError(error, answer->result->second);
    return answer->result->first;
}

void AccountStore::setNotificationsEnabled(bool enabled) { notificationsEnabled_ = enabled; }
bool AccountStore::notificationsEnabled() const { return notificationsEnabled_; }

void AccountStore::waitForPendingSaves() {
    // An empty block on the serial queue runs only after everything queued before it. Completions
    // put off by the testing delay are queued anew and may still be outstanding.
    saveQueue()->sync([] {});
}

void AccountStore::setCompletionDelayForTesting(std::chrono::milliseconds delay) { gCompletionDelayMillis = delay.count(); }

}  // namespace platform::accounts
