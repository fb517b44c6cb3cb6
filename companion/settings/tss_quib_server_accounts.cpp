// The accounts answer: one record per account of the store, with the
// directory identifiers the account's type has.

#include "companion/settings/tss_accounts_messages.h"
#include "companion/settings/tss_server.h"
#include "platform/accounts/account_store.h"

namespace companion {

namespace {

using platform::accounts::Account;

std::shared_ptr<TSSAccountsInfoRespMsgAccountInfo> accountInfo(const Account &account) {
    namespace accounts = platform::accounts;
    auto info = std::make_shared<TSSAccountsInfoRespMsgAccountInfo>();
    info->setIdentifier(account.identifier);
    info->setUsername(account.username);
    info->setAuthenticated(account.authenticated);
    info->setType(account.accountType().identifier);
    const std::string &type = info->type();
    if (type == accounts::kAccountTypeIdentifierCloud) {
        if (account.personID) info->setQVID(*account.personID);
        if (account.altPersonID) info->setAltQVID(*account.altPersonID);
        // Never sent as NO: YES or absent.
        if (account.isPrimaryAccount) info->setOaPrimaryAccount(true);
        if (account.isManagedID) info->setOaIsManaged(true);
    } else if (type == accounts::kAccountTypeIdentifierRelay) {
        if (account.relayProfileIdentifier) info->setQVID(*account.relayProfileIdentifier);
    } else if (type == accounts::kAccountTypeIdentifierIdentityManagement ||
               type == accounts::kAccountTypeIdentifierMediaStore) {
        if (account.directoryIdentifier) info->setQVID(std::to_string(*account.directoryIdentifier));
        if (account.altDirectoryIdentifier) info->setAltQVID(*account.altDirectoryIdentifier);
    }
    return info;
}

}  // namespace

void TSSQuibServer::handleAccountsInfoReqMsg(const TSSProtobuf &protobuf) {
    auto self = std::static_pointer_cast<TSSQuibServer>(shared_from_this());
    receiveRequestOnQueue<TSSAccountsInfoReqMsg>(
        protobuf, accountsInfoQueue_,
        [self](const std::shared_ptr<TSSAccountsInfoReqMsg> &request, const std::string &responseIdentifier) {
            platform::accounts::AccountStore store;
            std::vector<platform::accounts::Account> accounts;
            if (request->hasAccountType()) {
                if (auto type = store.accountTypeWithAccountTypeIdentifier(request->accountType()))
                    accounts = store.accountsWithAccountType(*type);
                else
                    log().error("Failed to instanciate account type for identifier: (%s)", request->accountType());
            } else {
                accounts = store.accounts();
            }
            TSSAccountsInfoRespMsg response;
            for (const auto &account : accounts) {
                auto info = accountInfo(account);
                log().notice("Found account: %s", info->dictionaryRepresentation().description());
                response.addAccount(std::move(info));
            }
            self->sendResponseForRequestIdentifierBypassPairen(response, responseIdentifier, nullptr, false);
        });
}

}  // namespace companion
