#include "platform/accounts/certificates.h"

#include <mutex>

#include "platform/log/log.h"

namespace platform::accounts {

namespace {

struct Record {
    std::mutex mutex;
    std::vector<AccountCertificates::Request> requests;
};

Record &record() {
    static auto *r = new Record;
    return *r;
}

const log::Handle &logHandle() {
    static const auto *handle = new log::Handle("com.ovrin.accounts", "certificates");
    return *handle;
}

void add(const Account &account, bool configure) {
    logHandle().info("%@ the certificates of %@", configure ? "Configuring" : "Removing", account.identifier);
    std::lock_guard lock(record().mutex);
    record().requests.push_back({account.identifier, configure});
}

}  // namespace

void AccountCertificates::configureCertificatesForAccount(const Account &account) { add(account, true); }
void AccountCertificates::removeCertificatesForAccount(const Account &account) { add(account, false); }

std::vector<AccountCertificates::Request> AccountCertificates::recordedRequests() {
    std::lock_guard lock(record().mutex);
    return record().requests;
}

void AccountCertificates::resetRecordedRequests() {
    std::lock_guard lock(record().mutex);
    record().requests.clear();
}

}  // namespace platform::accounts
