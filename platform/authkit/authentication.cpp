/*
 * Signs a user in by posting a property list to the identity server and turning the answer into a
 * dictionary of results or an error. authenticateWithContextCompletion works on its own thread: it
 * builds the body, adds the companion's attestation if one can be had, and passes it to
 * postIdentityRequest, whose handler reads the answer and calls the completion. AttestationClient
 * gets the attestation by sending a relay message and blocking until a delegate callback settles
 * it or time runs out. Server address, timeout and attestation source are settings shared by the
 * whole process.
 */
#include "platform/authkit/authentication.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/authkit/authkit.h"
#include "platform/authkit/identity_request.h"
#include "platform/crypto/random.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/duration.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/rly_service.h"
#include "platform/urlload/configuration.h"
#include "platform/urlload/session.h"
#include "platform/value/plist.h"

namespace platform::authkit {

namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.authkit", "authentication");
    return *h;
}

// Never destroyed: requests may still run while the process exits.
struct Settings {
    // Guards url and attestation. The timeout is atomic and is read and written without it; its
    // default of 60000 is one minute.
    std::mutex mutex;
    std::optional<std::string> url;
    std::optional<AuthenticationController::AttestationSource> attestation;
    std::atomic<int64_t> timeoutMillis{60000};
};

Settings &settings() {
    static auto *s = new Settings;
    return *s;
}

// A missing key, an entry that is no string and a value that is no dictionary all come back as
// nullopt. An empty string is returned as it is, so callers that cannot use one test for it.
std::optional<std::string> textEntry(const Value &d, const char *key) {
    const Value *v = d.isDictionary() ? d.get(key) : nullptr;
    if (!v || !v->isString()) return std::nullopt;
    return v->stringValue();
}

}  // namespace

std::optional<std::string> identityServerURL(const std::string &key) {
    auto file = plist::readFile(paths::resolve(kIdentityServersPath));
    return file ? textEntry(*file, key.c_str()) : std::nullopt;
}

// The outcome goes to the handler alone. An error with an empty domain means success, which is
// what authenticateWithContextCompletion tests for.
void postIdentityRequest(const std::string &address, const Value &body, const urlload::HTTPHeaderFields &headers,
                         std::chrono::milliseconds timeout, IdentityAnswerHandler handler) {
    // Failures before sending are delivered from a detached thread, so the handler is not run
    // inside this call, where the caller might hold a lock. The thread has copies of all it uses.
    auto fail = [handler](int64_t code, const std::string &why) {
        std::thread([handler, code, why] {
            handler(std::nullopt, std::nullopt, Error::make(kAuthenticationErrorDomain, code, why));
        }).detach();
    };
    auto url = urlload::URL::fromString(address);
    if (!url) return fail(kAuthenticationErrorNoServer, "The identity server's address is not valid");
    auto bytes = plist::serialize(body, plist::Format::Binary);
    if (!bytes) return fail(kAuthenticationErrorNoServer, "The request could not be encoded");
    urlload::URLRequest request(*url);
    request.setHTTPMethod("POST");
    request.setAllHTTPHeaderFields(headers);
    // Set after the caller's headers, so this Content-Type is the last one given.
    request.setValueForHTTPHeaderField("application/x-plist", "Content-Type");
    // Fractions are kept: 1500 ms becomes 1.5 s.
    const double seconds = double(timeout.count()) / 1000.0;
    request.setTimeoutInterval(seconds);
    request.setHTTPBody(std::move(*bytes));
    auto session = urlload::URLSession::sessionWithConfiguration(
        urlload::URLSessionConfiguration::ephemeralSessionConfiguration());
    auto task = session->dataTaskWithRequestCompletionHandler(
        request, [session, handler](std::optional<Bytes> data, std::optional<urlload::URLResponse> response,
                                    std::optional<Error> error) {
            // The session was made for this one task, so it is wound up as soon as the answer is
            // in. The copy captured here keeps it alive after postIdentityRequest has returned.
            session->finishTasksAndInvalidate();
            if (error) return handler(std::nullopt, response, *error);
            // Data that does not parse is no error at this point: with a status below 400 the
            // handler gets an empty answer and no error, and has to check for that itself.
            std::optional<Value> answer = data ? plist::parse(*data) : std::nullopt;
            // A status of 400 or more is an error, but the parsed body is still passed along for a
            // handler that wants to read it. No response at all counts the same.
            if (!response || response->statusCode() >= 400)
                return handler(std::move(answer), response,
                               Error::make(kAuthenticationErrorDomain, kAuthenticationErrorBadAnswer,
                                           "The identity server failed the request"));
            handler(std::move(answer), response, Error());
        });
    if (!task) return fail(kAuthenticationErrorNoServer, "The request could not be sent");
    // The one timeout serves as both the request's and the resource's limit, and both are in place
    // before resume starts the task.
    task->setTimeoutIntervalForResource(seconds);
    task->resume();
}

DeviceRecord DeviceRecord::currentDevice() {
    DeviceRecord d;
    d.serverFriendlyDescription = serverFacingClientInfo();
    d.uniqueDeviceIdentifier = devicefacts::stringAnswer("UniqueDeviceID");
    return d;
}

// linkType is written every time; the two texts only when set, so a reader can tell an absent one
// from an empty one.
Value DeviceRecord::toValue() const {
    Value::Dictionary d{{"linkType", Value(linkType)}};
    if (serverFriendlyDescription) d["serverFriendlyDescription"] = Value(*serverFriendlyDescription);
    if (uniqueDeviceIdentifier) d["uniqueDeviceIdentifier"] = Value(*uniqueDeviceIdentifier);
    return Value(std::move(d));
}

// Strict about linkType but not about the texts: a text of the wrong type is dropped as if absent,
// whereas a linkType that is no integer rejects the whole record. With no linkType the default
// stays.
std::optional<DeviceRecord> DeviceRecord::fromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    DeviceRecord d;
    d.serverFriendlyDescription = textEntry(value, "serverFriendlyDescription");
    d.uniqueDeviceIdentifier = textEntry(value, "uniqueDeviceIdentifier");
    if (const Value *link = value.get("linkType")) {
        if (!link->asInt()) return std::nullopt;
        d.linkType = *link->asInt();
    }
    return d;
}

std::optional<Bytes> DeviceRecord::serializedData() const { return plist::serialize(toValue(), plist::Format::Binary); }

std::optional<DeviceRecord> DeviceRecord::fromSerializedData(const Bytes &data) {
    auto value = plist::parse(data);
    return value ? fromValue(*value) : std::nullopt;
}

// This text is logged, so password and altDSID are mentioned only as present, never by value.
std::string AuthenticationContext::description() const {
    std::string s = "<AuthenticationContext user " + username;
    if (altDSID) s += ", altDSID";
    if (companionDevice) s += ", companion device";
    if (password) s += ", password present";
    if (isProxyingForApp) s += ", proxying";
    return s + ", " + std::to_string(serviceIdentifiers.size()) + " services>";
}

void AuthenticationController::setServerURL(std::optional<std::string> url) {
    std::lock_guard lock(settings().mutex);
    // Passing nullopt takes the override away, and serverURL goes back to the identity servers
    // file.
    settings().url = std::move(url);
}

std::optional<std::string> AuthenticationController::serverURL() {
    {
        // The lock ends with this block, so the file is read without holding up other users of the
        // settings.
        std::lock_guard lock(settings().mutex);
        if (settings().url) return settings().url;
    }
    return identityServerURL("AuthenticationURL");
}

std::chrono::milliseconds AuthenticationController::attestationTimeout() {
    return prefs::copySecondsValue("com.ovrin.authkit", "CompanionAttestationTimeout", 10, 300);
}

void AuthenticationController::setTimeout(std::chrono::milliseconds timeout) {
    // Read when a request is posted, so one already under way keeps the timeout it started with.
    settings().timeoutMillis = timeout.count();
}

void AuthenticationController::setAttestationSourceForTesting(std::optional<AttestationSource> source) {
    std::lock_guard lock(settings().mutex);
    // While a source is set it is asked in place of the companion; nullopt brings the companion
    // back.
    settings().attestation = std::move(source);
}

void AuthenticationController::authenticateWithContextCompletion(const AuthenticationContext &context,
                                                                 Completion completion) const {
    // Context and completion are copied, since the caller may be gone before the thread is done. A
    // thread is needed because waiting for the attestation can block.
    std::thread([context, completion] {
        if (context.username.empty())
            return completion(std::nullopt, Error::make(kAuthenticationErrorDomain, kAuthenticationErrorNoUsername,
                                                        "No user to authenticate"));
        const auto address = serverURL();
        if (!address)
            return completion(std::nullopt, Error::make(kAuthenticationErrorDomain, kAuthenticationErrorNoServer,
                                                        "No identity server is configured"));
        Value::Array services;
        for (const auto &s : context.serviceIdentifiers) services.emplace_back(s);
        Value::Dictionary body{{"username", Value(context.username)},
                               {"services", Value(std::move(services))},
                               {"proxied", Value(context.isProxyingForApp)},
                               {"update-tokens", Value(context.shouldUpdatePersistentServiceTokens)},
                               {"client-info", Value(serverFacingClientInfo())}};
        // From here on an entry is left out when there is nothing to send. A desiredInternalTokens
        // that is set but empty still sends an empty array, unlike one that is not set.
        if (context.altDSID) body["altDSID"] = Value(*context.altDSID);
        if (context.password) body["password"] = Value(*context.password);
        if (context.serviceType != 0) body["service-type"] = Value(context.serviceType);
        if (context.desiredInternalTokens) {
            Value::Array names;
            for (const auto &n : *context.desiredInternalTokens) names.emplace_back(n);
            body["desired-tokens"] = Value(std::move(names));
        }
        AccountToken token;
        // A stored account token is sent along if there is one; failing to get it does not stop
        // the sign-in.
        if (copyAccountToken(context.username, &token) == kAKStatusSuccess) body["account-token"] = Value(token.token);
        if (context.companionDevice) {
            body["companion-device"] = context.companionDevice->toValue();
            std::optional<AttestationSource> source;
            {
                // The source is copied out and called after the lock is released: it may take
                // long, and one that called back into these settings would deadlock on the mutex.
                std::lock_guard lock(settings().mutex);
                source = settings().attestation;
            }
            auto attestation = source ? (*source)(*context.companionDevice) : copyCompanionAttestation(attestationTimeout());
            if (attestation) body["companion-attestation"] = Value(std::move(*attestation));
            else logger().info("No attestation from the companion; authenticating without it");
        }
        logger().info("Authenticating %@", context.description());
        // The timeout covers the posting only. Any wait for the attestation has already passed and
        // comes on top of it.
        postIdentityRequest(
            *address, Value(std::move(body)), {}, std::chrono::milliseconds(settings().timeoutMillis.load()),
            [completion](std::optional<Value> answer, std::optional<urlload::URLResponse>, const Error &error) {
                // A failed request is reported as it came, even if a body was parsed, so the
                // server's own status is read only from answers without an error.
                if (!error.domain().empty()) return completion(std::nullopt, error);
                const Value *status = answer && answer->isDictionary() ? answer->get("status") : nullptr;
                if (!status || !status->asInt())
                    return completion(std::nullopt, Error::make(kAuthenticationErrorDomain,
                                                                kAuthenticationErrorBadAnswer,
                                                                "The identity server's answer is malformed"));
                // Zero is success. The user's cancelling keeps its own code and any other status
                // becomes kAuthenticationErrorRefused; the server's number stays readable in the
                // error's info under status.
                if (*status->asInt() != 0) {
                    Value::Dictionary info{{"status", Value(*status->asInt())}};
                    if (auto message = textEntry(*answer, "status-message"))
                        info[Error::kDescriptionKey] = Value(*message);
                    const int64_t code = *status->asInt() == kAuthenticationErrorUserCancelled
                                             ? kAuthenticationErrorUserCancelled
                                             : kAuthenticationErrorRefused;
                    return completion(std::nullopt, Error(kAuthenticationErrorDomain, code, std::move(info)));
                }
                Value::Dictionary results;
                // An empty text is dropped, so a caller that finds the key also has a value to
                // use.
                if (auto pet = textEntry(*answer, "pet"); pet && !pet->empty())
                    results[kAuthenticationPasswordKey] = Value(*pet);
                if (const Value *tokens = answer->get("service-tokens"); tokens && tokens->isDictionary()) {
                    Value::Dictionary kept;
                    // Entries that are not strings are skipped one by one: {"mail": "t", "news":
                    // 7} keeps mail only. The result is stored even if nothing is left.
                    for (const auto &[service, value] : *tokens->asDictionary())
                        if (value.isString()) kept[service] = value;
                    results[kAuthenticationServiceTokensKey] = Value(std::move(kept));
                }
                if (auto alternate = textEntry(*answer, "altDSID"); alternate && !alternate->empty())
                    results[kAuthenticationAlternateDSIDKey] = Value(*alternate);
                completion(std::move(results), Error());
            });
    }).detach();
}

namespace {

// The kit's side of the attestation ask: one relay service per process,
// answers matched to their asks by identifier.
class AttestationClient : public relay::RLYServiceDelegate, public std::enable_shared_from_this<AttestationClient> {
  public:
    std::optional<Bytes> ask(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // Made on the first ask and kept. If that fails, service_ stays null and the next ask
        // tries again.
        if (!service_) {
            Error error;
            service_ = relay::RLYService::createWithService(kCompanionAttestationService, &error);
            if (!service_) {
                logger().info("The companion cannot be asked for its attestation: %@", error);
                return std::nullopt;
            }
            // Callbacks arrive on a queue of their own, as the asking thread is blocked in the
            // wait. shared_from_this needs this object to be owned by a shared_ptr, which
            // copyCompanionAttestation sees to.
            service_->addDelegateQueue(shared_from_this(), dispatch::Queue::createSerial("com.ovrin.authkit.attestation"));
        }
        Value m = Value::dictionary();
        m.set("op", "attest");
        m.set("nonce", crypto::randomBytes(16));
        std::string id;
        Error error;
        if (!service_->sendMessageToDestinationsPriorityOptionsIdentifierError(
                m, {relay::RLYDefaultPairedDevice}, relay::RLYMessagePriorityUrgent,
                {{relay::RLYSendMessageOptionExpectsPeerResponseKey, Value(true)}}, &id, &error)) {
            logger().info("The companion cannot be asked for its attestation: %@", error);
            return std::nullopt;
        }
        // Registers the ask as pending. The mutex has been held since before the send, and settle
        // needs it too, so even a very quick answer finds this entry.
        waiting_[id];
        // The wait releases the mutex, so answers and other asks can get in. Each ask checks its
        // own identifier, because a wake-up may be meant for another.
        cv_.wait_for(lock, timeout, [&] { return waiting_[id].has_value(); });
        // An entry still unset after the timeout and one settled with empty bytes after a failed
        // send both end up empty here.
        Bytes answer = waiting_[id].value_or(Bytes{});
        // With the entry gone, an answer that comes too late matches nothing and is dropped by
        // settle.
        waiting_.erase(id);
        if (answer.empty()) return std::nullopt;  // no answer, or the send failed
        return answer;
    }

    void serviceAccountIncomingMessageFromIDContext(const Service &, const Account &, const Value &m, const std::string &,
                                                    const Context &context) override {
        // Messages of another kind or without data are ignored and the ask goes on waiting. Empty
        // data is turned away too, as empty bytes stand for a failed send.
        const Value *op = m.get("op");
        const Value *data = m.get("attestation");
        if (!context || !op || op->stringValue() != "attested" || !data || !data->isData() || data->asData()->empty())
            return;
        settle(context->incomingResponseIdentifier(), *data->asData());
    }
    void serviceAccountIdentifierDidSendWithSuccessErrorContext(const Service &, const Account &, const std::string &id,
                                                                bool success, const std::optional<Error> &,
                                                                const Context &) override {
        // A send that succeeded settles nothing, for the answer is still to come; a failed one
        // ends the wait at once instead of letting it run to its timeout.
        if (!success) settle(id, Bytes{});
    }

  private:
    void settle(const std::string &id, Bytes answer) {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(id);
        if (it == waiting_.end()) return;
        it->second = std::move(answer);
        // All waiters share one condition variable, so waking just one could pick an ask whose
        // answer this is not.
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<relay::RLYService> service_;
    // Keyed by message identifier. An unset value is an ask still pending, empty bytes a failed
    // send, anything else the attestation.
    std::map<std::string, std::optional<Bytes>> waiting_;
};

}  // namespace

std::optional<Bytes> copyCompanionAttestation(std::chrono::milliseconds timeout) {
    // Kept for the process: the relay's delegates are held weakly.
    static auto *client = new std::shared_ptr<AttestationClient>(std::make_shared<AttestationClient>());
    // Blocks the caller for up to the timeout. Several threads may ask at once, each waiting on
    // its own message through the shared client.
    return (*client)->ask(timeout);
}

}  // namespace platform::authkit
