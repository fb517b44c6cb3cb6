#include "platform/accounts/account_store.h"

#include <algorithm>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::accounts {

namespace {

constexpr const char *kAccountsKey = "Accounts";
constexpr const char *kBuiltinTypes[] = {kAccountTypeIdentifierCloud, kAccountTypeIdentifierRelay,
                                         kAccountTypeIdentifierIdentityManagement, kAccountTypeIdentifierMediaStore};

const log::Handle &logHandle() {
    static const log::Handle handle("com.ovrin.accounts", "store");
    return handle;
}

std::vector<Account> readStore() {
    std::vector<Account> accounts;
    const std::string path = paths::resolve(kAccountStorePath);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return accounts;
    Error error;
    auto value = plist::readFile(path, &error);
    const Value *list = value ? value->get(kAccountsKey) : nullptr;
    if (!list || !list->isArray()) {
        logHandle().error("Ignoring an unreadable account store");
        return accounts;
    }
    for (const Value &record : *list->asArray())
        if (auto account = Account::fromDictionary(record)) accounts.push_back(std::move(*account));
    return accounts;
}

bool writeStore(const std::vector<Account> &accounts, Error *error) {
    Value::Array list;
    for (const auto &account : accounts) list.push_back(account.dictionaryRepresentation());
    const std::string path = paths::resolve(kAccountStorePath);
    paths::makeDirectories(std::filesystem::path(path).parent_path().string(), 0700);
    return plist::writeFileAtomically(path, Value(Value::Dictionary{{kAccountsKey, Value(std::move(list))}}),
                                      plist::Format::Binary, error, 0600);
}

std::optional<std::string> optionalString(const Value &d, const char *key) {
    const Value *v = d.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

}  // namespace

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
    return Value(std::move(d));
}

std::optional<Account> Account::fromDictionary(const Value &d) {
    if (!d.isDictionary()) return std::nullopt;
    Account account;
    auto identifier = optionalString(d, "identifier");
    auto type = optionalString(d, "type");
    if (!identifier || identifier->empty() || !type || type->empty()) return std::nullopt;
    account.identifier = *identifier;
    account.accountTypeIdentifier = *type;
    account.username = optionalString(d, "username").value_or("");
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
    return account;
}

AccountStore::AccountStore() : accounts_(readStore()) {}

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

bool AccountStore::addAccount(const Account &account, Error *error) {
    if (account.identifier.empty() || account.accountTypeIdentifier.empty()) {
        if (error) *error = Error("com.ovrin.accounts", 1);
        return false;
    }
    auto accounts = readStore();
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const Account &a) { return a.identifier == account.identifier; });
    if (it != accounts.end())
        *it = account;
    else
        accounts.push_back(account);
    return writeStore(accounts, error);
}

bool AccountStore::removeAccountWithIdentifier(const std::string &identifier, Error *error) {
    auto accounts = readStore();
    auto it = std::remove_if(accounts.begin(), accounts.end(),
                             [&](const Account &a) { return a.identifier == identifier; });
    if (it == accounts.end()) {
        if (error) *error = Error("com.ovrin.accounts", 2);
        return false;
    }
    accounts.erase(it, accounts.end());
    return writeStore(accounts, error);
}

}  // namespace platform::accounts
