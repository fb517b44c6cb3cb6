#include "accounts/agent/server_session.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/server_call.h"
#include "accounts/agent/value_utilities.h"
#include "platform/base/assert.h"
#include "platform/dispatch/clock.h"

namespace accounts {

using platform::Error;
using platform::Value;
using platform::dispatch::Queue;
using platform::urlload::URL;

namespace {

// The dispatch clock's date, which tests move.
double nowSeconds() { return platform::dispatch::currentDateSinceReferenceDate(); }
Value::Date nowDate() { return Value::Date{nowSeconds()}; }

std::atomic<int64_t> gServerVersion{0};

struct SessionCache {
    std::shared_ptr<Queue> queue = Queue::createSerial(kOvrinIDSessionCacheQueueLabel);
    std::list<OvrinIDSessionRef> sessions;
};

SessionCache &cache() {
    static auto *c = new SessionCache;  // lives until the process ends
    return *c;
}

struct AccountQueues {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Queue>> queues;
};

AccountQueues &accountQueues() {
    static auto *q = new AccountQueues;
    return *q;
}

void destroyOnQueue(OvrinIDSessionRef session) { session.reset(); }

bool isLive(const AccountProofBundleSessionInfo &session, double now) {
    return session.created() <= now && now < session.created() + session.validity();
}

std::optional<Error> copyDefaultSessionError() {
    return makeIdentityError(kCSIdentityOvrinIDUnknownError, std::nullopt, std::nullopt, std::nullopt, nullptr,
                                  "OvrinIDSessionDoCreateSession", __FILE__, __LINE__);
}

Error plainError(int64_t code) { return Error(kCSIdentityErrorDomain, code); }

Error clientTooOldError() {
    return makeIdentityError(kCSIdentityOvrinIDServerProtocolErr, std::string(kOvrinIDClientTooOldReason),
                                  std::nullopt, std::nullopt, nullptr, "OvrinIDSessionDoCreateSession", __FILE__,
                                  __LINE__);
}

const std::string *stringEntry(const Value::Dictionary &dict, const char *key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.asString();
}

std::optional<URL> chooseServerURL(const std::string &name, const Value::Dictionary *options,
                                   const Value::Dictionary *record) {
    if (options) {
        if (const std::string *text = stringEntry(*options, kOvrinIDDBServerURLKey)) {
            if (URL::fromString(*text)) {
                // The caller's address gets the account's name, password and
                // tokens: it must be a server of the trusted domain, over HTTPS.
                if (auto url = __OvrinIDCopyTrustedServerURL(Value(*text))) return url;
                __OvrinIDLogHandle().error("### Ignoring a caller's server address outside the trusted domain\n");
                return std::nullopt;
            }
        }
    }
    if (record) {
        if (const std::string *text = stringEntry(*record, kOvrinIDDBServerURLKey)) {
            if (auto url = URL::fromString(*text)) return url;
        }
    }
    if (auto setting = __OvrinIDDBCopyPreference(name, options, kOvrinIDDBServerURLKey, Value::Type::String)) {
        return URL::fromString(*setting->asString());
    }
    return std::nullopt;
}

void count(const Value::Dictionary *options, const char *counter) {
    __OvrinIDDBIncrementCounter(std::nullopt, options, std::string(counter), 1);
}

struct Creation {
    std::string name;
    std::optional<std::string> passwordHash;
    const Value::Dictionary *options = nullptr;
    Value::Date startDate;

    OvrinIDSessionRef result;
    std::optional<Error> error;
    std::optional<std::string> directoryIdentifier;
    Value::Dictionary answer;
};

// The authenticate answer: server version, connection delay, the client's
// age, the directory identifier and what it says of the certificate and the
// validation record.
void processAuthenticateAnswer(Creation &c, OvrinIDSessionRef object, const Value::Dictionary &answer,
                               const std::optional<Value::Dictionary> &record, Value::Date startDate,
                               const std::optional<std::string> &sentRecordIdentifier) {
    count(c.options, "OvrinIDXMLAuthenticateCount");
    gServerVersion = getLongValue(&answer, "Version", 0);

    std::optional<Value::Date> delay;
    if (auto it = answer.find("DoNotConnectBeforeX"); it != answer.end()) delay = __OvrinIDCopyDateFromValue(it->second);
    if (!delay) {
        int32_t seconds = getIntValue(&answer, "DoNotConnectForX", 0);
        if (seconds >= 1) delay = Value::Date{nowSeconds() + seconds};
    }
    if (delay && *delay > startDate) {
        __OvrinIDDBSetAccountValue(c.name, std::string("EarliestAllowedConnectionDate"), Value(*delay), true);
        c.error = plainError(kCSIdentityOvrinIDServerCannotBeReachedErr);
    }
    if (getBooleanValue(&answer, "ClientTooOld", false)) {
        __OvrinIDDBSetAccountValue(c.name, std::string("ClientTooOld"), Value(true), true);
        c.error = plainError(kCSIdentityOvrinIDServerCannotBeReachedErr);
    }

    std::optional<std::string> identifier;
    if (const std::string *text = stringEntry(answer, kOvrinIDAccountQVIDKey)) identifier = *text;
    if (identifier) c.directoryIdentifier = identifier;

    const std::string *stored = record ? stringEntry(*record, kOvrinIDAccountQVIDKey) : nullptr;
    if (stored && identifier && *stored != *identifier) {
        std::string line = "Got back a different encQVID for our account, " + *identifier + " vs " + *stored +
                           " so disabling the certs and OvrinIDValidationRecord on this account.";
        OVRINID_LOG(3, line.c_str());
        for (const std::string &id : {*identifier, *stored}) {
            __OvrinIDDBSetCertificateValue(id, std::string(kOvrinIDCertificateStatusKey), Value("CERTIFICATE_INVALID"),
                                           true);
        }
        __OvrinIDDBSetAccountValue(c.name, std::string("OvrinIDAccountValidationRecordIdentifierKey"), Value(), true);
        __OvrinIDDBSetCertificateValue(*identifier, std::string(kOvrinIDCertificateExpirationDateKey),
                                       Value(nowDate()), true);
    }

    const std::string *serverSession = stringEntry(answer, "dsSession");
    object->setServerSession(serverSession ? *serverSession : std::string());

    if (!identifier) {
        OvrinIDSessionRecycle(std::move(object));
        if (!c.error) c.error = clientTooOldError();
        return;
    }
    object->setDirectoryIdentifier(identifier);
    c.result = std::move(object);

    auto valid = answer.find("CertificateIsValid");
    if (valid != answer.end() && valid->second.boolValue()) {
        __OvrinIDDBSetCertificateValue(*identifier, std::string(kOvrinIDCertificateLastSuccessfulValidationDateKey),
                                       Value(startDate), true);
    } else if ((valid != answer.end()) || answer.contains("CertificateNoLongerValid")) {
        __OvrinIDDBSetCertificateValue(*identifier, std::string(kOvrinIDCertificateStatusKey),
                                       Value("CERTIFICATE_INVALID"), true);
        __OvrinIDDBSetCertificateValue(*identifier, std::string(kOvrinIDCertificateExpirationDateKey),
                                       Value(nowDate()), true);
    }

    if (const std::string *recordIdentifier = stringEntry(answer, "OvrinIDRecordIdentifier")) {
        if (!sentRecordIdentifier || *sentRecordIdentifier != *recordIdentifier) {
            Value::Dictionary cleared{{"OvrinIDAccountValidationRecordIdentifierKey", Value()},
                                      {"OvrinIDAccountValidationRecordNextCheckDateKey", Value()}};
            __OvrinIDDBUpdateAccount(c.name, &cleared, true);
        }
    }
    c.answer = answer;
}

void createOnAccountQueue(Creation &c) {
    const Value::Date startDate = c.startDate = nowDate();
    c.error = copyDefaultSessionError();
    const bool doNotUseCachedSession = getBooleanValue(c.options, kOvrinIDOptionDoNotUseCachedSession, false);
    const bool doNotUseHXToken = getBooleanValue(c.options, kOvrinIDOptionDoNotUseHXToken, false);

    std::optional<Value::Dictionary> record;
    if (Value::Dictionary found; __OvrinIDDBCopyAccount(c.name, &found, nullptr)) record = std::move(found);
    std::optional<URL> address = chooseServerURL(c.name, c.options, record ? &*record : nullptr);

    if (!doNotUseCachedSession && address) {
        if (auto cached = OvrinIDSessionCopyCachedSession(c.name, *address)) {
            c.directoryIdentifier = cached->directoryIdentifier();
            count(c.options, "OvrinIDXMLSessionReusedCount");
            c.result = std::move(cached);
            return;
        }
    }

    Value::Dictionary params = copyBaseRequestParameters(c.name, std::nullopt, c.options, nullptr);
    params["ovrinConnect"] = Value(c.name);
    if (c.passwordHash && !c.passwordHash->empty()) params["pwdHash"] = Value(*c.passwordHash);
    if (auto user = __OvrinIDDBCopyPreference(c.name, c.options, kOvrinIDMetaUserUUIDKey)) params["UserUUID"] = *user;
    params["ClientDateTime"] = Value(startDate);
    std::optional<std::string> sentRecordIdentifier;
    if (record) {
        if (const std::string *id = stringEntry(*record, "OvrinIDAccountValidationRecordIdentifierKey")) {
            sentRecordIdentifier = *id;
            params["ClientOIDVRecordIdentifier"] = Value(*id);
        }
        if (const std::string *id = stringEntry(*record, kOvrinIDAccountQVIDKey)) {
            Value::Dictionary certificate;
            if (__OvrinIDDBCopyCertificate(*id, &certificate)) {
                if (const std::string *serial = stringEntry(certificate, kOvrinIDCertificateSerialNumberKey)) {
                    params["CertificateSerialNumber"] = Value(*serial);
                }
            }
        }
        if (auto it = record->find(kOvrinIDAccountUUIDKey); it != record->end()) {
            params["AccountUUID"] = it->second;
            params["machineUUID"] = it->second;
        }
        if (auto it = record->find(kOvrinIDAccountStableUUIDKey); it != record->end()) {
            params["AccountStableUUID"] = it->second;
        }

        // Connection gates: nothing goes on the network when one refuses.
        if (getBooleanValue(&*record, "ClientTooOld", false)) {
            std::string line = "Not connecting to OvrinID authentication server because clientTooOld = true is set "
                               "for this account " +
                               __OvrinIDRedactedAccountName(c.name) + ".";
            OVRINID_LOG(5, line.c_str());
            c.error = clientTooOldError();
            return;
        }
        if (auto it = record->find("EarliestAllowedConnectionDate"); it != record->end()) {
            if (auto earliest = it->second.asDate(); earliest && *earliest > startDate) {
                std::string line = "Not connecting to OvrinID authentication server for account " +
                                   __OvrinIDRedactedAccountName(c.name) + " before " + Value(*earliest).description() +
                                   ".";
                OVRINID_LOG(5, line.c_str());
                c.error = plainError(kCSIdentityOvrinIDServerCannotBeReachedErr);
                return;
            }
        }
    }

    OvrinIDSessionRef object;
    if (address) object = OvrinIDSessionMake(c.name, *address);
    count(c.options, "OvrinIDMetaConnectionAttemptCount");

    if (object && !doNotUseHXToken && useHXTokens()) {
        std::optional<std::string> alternate, token;
        int status = copyHXToken(c.name, c.passwordHash, &alternate, &token);
        if (status == 0 && alternate && token) {
            object->setDirectoryIdentifier(alternate);
            object->setAlternateIdentifier(alternate);
            object->setAccountToken(token);
            c.directoryIdentifier = alternate;
            c.result = std::move(object);
        } else {
            c.error = plainError(status);
        }
    } else if (object) {
        c.error.reset();
        std::optional<Error> callError;
        std::optional<Value::Dictionary> answer;
        const std::string method = std::string(kOvrinIDPersonServicePrefix) + "authenticate";
        if (xmlInvoke(*object, method, std::move(params), nullptr, &answer, &callError)) {
            processAuthenticateAnswer(c, std::move(object), answer.value_or(Value::Dictionary{}), record, startDate,
                                      sentRecordIdentifier);
        } else {
            c.error = copyAndHandleXMLErrorResponse(c.name, answer, callError);
        }
    } else {
        c.error = copyAndHandleXMLErrorResponse(c.name, std::nullopt, c.error);
    }

    if (!c.result) {
        __OvrinIDLogHandle().notice("### Authenticate '%s' failed: %s\n", __OvrinIDRedactedAccountName(c.name),
                                    c.error ? c.error->description() : std::string("(no error)"));
        std::string line = "Didn't succeed with .authenticate, and error is " +
                           (c.error ? c.error->description() : std::string("(null)")) + " so releasing session.";
        OVRINID_LOG(5, line.c_str());
        if (object) OvrinIDSessionRecycle(std::move(object));
    }
}

}  // namespace

AccountProofBundleSessionInfo::AccountProofBundleSessionInfo(std::string accountName, URL serverURL,
                                                             std::shared_ptr<Queue> queue)
    : accountName_(std::move(accountName)),
      serverURL_(std::move(serverURL)),
      created_(nowSeconds()),
      fDispatchQueue_(std::move(queue)) {}

AccountProofBundleSessionInfo::~AccountProofBundleSessionInfo() {
    PLATFORM_ASSERT(fDispatchQueue_ && fDispatchQueue_->isCurrent());
}

std::string AccountProofBundleSessionInfo::description() const {
    return "<AccountProofBundleSessionInfo " + __OvrinIDRedactedAccountName(accountName_) + " " +
           serverURL_.absoluteString() + " validity " + std::to_string(validity_) + ">";
}

void OvrinIDSessionDeleter::operator()(AccountProofBundleSessionInfo *session) const {
    if (!session) return;
    session->fDispatchQueue()->async([session] { delete session; });
}

OvrinIDSessionRef OvrinIDSessionMake(std::string accountName, URL serverURL) {
    auto queue = copyAccountSessionQueue(accountName);
    return OvrinIDSessionRef(new AccountProofBundleSessionInfo(std::move(accountName), std::move(serverURL), queue));
}

std::shared_ptr<Queue> copyAccountSessionQueue(const std::string &accountName) {
    AccountQueues &table = accountQueues();
    std::lock_guard lock(table.mutex);
    auto &queue = table.queues[accountName];
    if (!queue) queue = Queue::createSerial(kOvrinIDSessionQueueLabel);
    return queue;
}

OvrinIDSessionRef OvrinIDSessionCopyCachedSession(const std::string &accountName, const URL &serverURL) {
    OvrinIDSessionRef found;
    SessionCache &c = cache();
    c.queue->sync([&] {
        const double now = nowSeconds();
        for (auto it = c.sessions.begin(); it != c.sessions.end(); ++it) {
            const AccountProofBundleSessionInfo &s = **it;
            if (s.accountName() == accountName && s.serverURL() == serverURL && isLive(s, now)) {
                found = std::move(*it);
                c.sessions.erase(it);
                return;
            }
        }
    });
    return found;
}

void OvrinIDSessionForgetCachedSession(const std::optional<std::string> &accountName) {
    if (!accountName) return;
    SessionCache &c = cache();
    c.queue->sync([&] {
        for (auto it = c.sessions.begin(); it != c.sessions.end(); ++it) {
            if ((*it)->accountName() != *accountName) continue;
            __OvrinIDLogHandle().notice("Removing session for %s\n", __OvrinIDRedactedAccountName(*accountName));
            OvrinIDSessionRef session = std::move(*it);
            c.sessions.erase(it);
            destroyOnQueue(std::move(session));
            return;
        }
    });
}

void OvrinIDSessionInvalidate(AccountProofBundleSessionInfo &session) {
    session.setServerSession(std::nullopt);
    session.setAlternateIdentifier(std::nullopt);
    session.setAccountToken(std::nullopt);
    session.setCreated(0);
    session.setValidity(0);
}

void OvrinIDSessionRecycle(OvrinIDSessionRef session) {
    if (!session) return;
    const double now = nowSeconds();
    if (session->directoryIdentifier() && session->created() != 0 && isLive(*session, now)) {
        SessionCache &c = cache();
        c.queue->sync([&] { c.sessions.push_back(std::move(session)); });
        return;
    }
    destroyOnQueue(std::move(session));
}

bool OvrinIDSessionRelease(OvrinIDSessionRef session) {
    if (!session) return false;
    std::shared_ptr<Queue> queue = session->fDispatchQueue();
    queue->sync([&] { OvrinIDSessionRecycle(std::move(session)); });
    return true;
}

int64_t OvrinIDSessionGetServerVersion() { return gServerVersion; }

OvrinIDSessionRef OvrinIDSessionDoCreateSession(const std::optional<std::string> &accountName,
                                                const std::optional<std::string> &passwordHash,
                                                const Value::Dictionary *options,
                                                std::optional<std::string> *directoryIdentifier,
                                                Value::Dictionary *answer, std::optional<Error> *error) {
    __OvrinIDLogHandle().debug("OvrinIDSessionDoCreateSession for %s %s\n", __OvrinIDRedactedAccountName(accountName),
                               passwordHash ? "(PW)" : "(no PW)");
    if (!accountName) {
        __OvrinIDLogHandle().notice("### OvrinIDSessionDoCreateSession for %s failed without info\n",
                                    __OvrinIDRedactedAccountName(accountName));
        return nullptr;
    }
    Creation c;
    c.name = *accountName;
    c.passwordHash = passwordHash;
    c.options = options;
    copyAccountSessionQueue(c.name)->sync([&] { createOnAccountQueue(c); });

    if (!c.result && !c.error && error) c.error = plainError(1);
    if (!c.result && error) *error = c.error;
    if (!c.result || getBooleanValue(options, kOvrinIDOptionDoNotSaveSessionInfo, false)) {
        count(options, "OvrinIDMetaUnsuccessfulConnectionCount");
    } else {
        count(options, "OvrinIDMetaSuccessfulConnectionCount");
        __OvrinIDDBSetMetaInfoValue(std::nullopt, std::string("LastConnectAttempt"), Value(c.startDate));
        __OvrinIDDBSetMetaInfoValue(std::nullopt, std::string("LastSuccessfulConnect"), Value(c.startDate));
    }
    if (c.result) {
        if (directoryIdentifier) *directoryIdentifier = c.directoryIdentifier;
        if (answer) *answer = std::move(c.answer);
    }
    return std::move(c.result);
}

void OvrinIDSessionResetForTesting() {
    SessionCache &c = cache();
    c.queue->sync([&] {
        for (auto &session : c.sessions) destroyOnQueue(std::move(session));
        c.sessions.clear();
    });
    gServerVersion = 0;
}

}  // namespace accounts
