#pragma once
// The account framework's certificate configuration of an account. The
// device keeps no account certificates of its own here: each request is
// logged and recorded, and tests read the record.

#include <string>
#include <vector>

#include "platform/accounts/account_store.h"

namespace platform::accounts {

class AccountCertificates {
  public:
    static void configureCertificatesForAccount(const Account &account);
    static void removeCertificatesForAccount(const Account &account);

    struct Request {
        std::string accountIdentifier;
        bool configure = false;  // false: removed
    };
    static std::vector<Request> recordedRequests();
    static void resetRecordedRequests();
};

}  // namespace platform::accounts
