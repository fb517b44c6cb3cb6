/*
 * Carries out one URL request. load applies the options to the request and the connection settings
 * and starts the connection, whose delegate calls then gather the response and the body until an
 * end or a failure hands them to the completion. Options have to be set before load, which reads
 * them, and the response handler before the response arrives. The host rule and host name are
 * copied at load, so later authentication challenges are judged by what held when the connection
 * was made.
 */
#include "messaging/chatfetch/remote_agent_url_loader.h"

#include <algorithm>
#include <utility>

#include "messaging/chatfetch/owd_logging.h"
#include "platform/base/format.h"
#include "platform/relay/messaging_log.h"
#include "platform/trust/policy.h"
#include "platform/trust/trust.h"
#include "platform/urlload/network_manager.h"
#include "platform/urlload/session.h"

namespace messaging {

namespace urlload = platform::urlload;
namespace trust = platform::trust;
using platform::Value;
using Disposition = urlload::URLSessionAuthChallengeDisposition;

namespace {

const platform::log::Handle &urlLog() {
    static const platform::log::Handle log = platform::relay::IMLogHandleForCategory("URLLoading");
    return log;
}

const char *yesNo(bool b) { return b ? "YES" : "NO"; }

// The connection-cache limits apply below these.
constexpr int32_t kMaxConcurrentConnections = 50;
// A keep-alive time is applied when it lies strictly between 0 and this: 599999 is passed on,
// 600000 leaves the limit as it was.
constexpr int32_t kMaxKeepAliveMillis = 600000;

// The body's room is taken at once for what the response announces, up to
// this; a larger body grows as it comes, so a length the server merely
// claims holds no more memory than this.
constexpr int64_t kMaxBodyReservation = 4 * 1024 * 1024;

}  // namespace

// load and the delegate calls use shared_from_this, which requires the loader to be owned by a
// shared_ptr from the start.
std::shared_ptr<IMRemoteAgentURLLoader> IMRemoteAgentURLLoader::create(
    urlload::URLRequest request, Completion completion, std::shared_ptr<platform::dispatch::Queue> queue) {
    return std::make_shared<IMRemoteAgentURLLoader>(Private{}, std::move(request), std::move(completion),
                                                    std::move(queue));
}

// A null queue means the main queue. The request parameter has been moved from by the time the
// body runs, so the log line reads the member.
IMRemoteAgentURLLoader::IMRemoteAgentURLLoader(Private, urlload::URLRequest request, Completion completion,
                                               std::shared_ptr<platform::dispatch::Queue> queue)
    : request_(std::move(request)), completion_(std::move(completion)),
      queue_(queue ? std::move(queue) : platform::dispatch::Queue::main()) {
    urlLog().info("Creating loader with request: %@", request_.url().absoluteString());
}

std::optional<std::string> IMRemoteAgentURLLoader::_cellularInterface() const {
    const std::string name = urlload::NetworkManager::sharedInstance().cellularDataInterfaceName();
    if (!name.empty()) {
        urlLog().info("  => Cellular Interface exists: %@", name);
        return name;
    }
    urlLog().info("  => Cellular Interface doesn't exist");
    return std::nullopt;
}

void IMRemoteAgentURLLoader::load() {
    // A second call does nothing while a connection is held. A finished load still holds its
    // connection, so the loader can start again only after cancel has dropped it.
    if (connection_) return;
    const auto &log = urlLog();
    // The lines of the choices go out in one write, before the connection starts.
    std::optional<platform::log::LineBatch> lines(std::in_place);
    log.info("Loading URL request: %@   try force cell: %@", request_.url().absoluteString(),
             yesNo(options_.forceCellularIfPossible));
    std::optional<std::string> interface;
    // alwaysForceCellular wins when both options are set, and it skips the check for an active
    // data connection that the weaker option makes.
    if (options_.alwaysForceCellular) {
        log.info("This request must use cellular, Forcing the connection to use Cellular");
        interface = _cellularInterface();
    } else if (options_.forceCellularIfPossible) {
        log.info("  => Trying to force cell");
        if (urlload::NetworkManager::sharedInstance().isDataConnectionActive()) {
            log.info("  => Data connection active");
            interface = _cellularInterface();
        } else {
            log.info("  => Data connection isn't active");
        }
    } else {
        log.info("  => Defaulting to whatever interface is available");
    }
    if (interface && !interface->empty()) {
        // The binding is written into the request, so it has to happen before the connection is
        // created from it. The completion later receives this same request, binding included.
        request_.setBoundInterfaceIdentifier(*interface);
        log.info("  => Setting bound interface: %@", *interface);
    }
    log.info("  => Data usage identifier: %@", options_.bundleIdentifierForDataUsage);
    lines.reset();
    Value properties = Value::dictionary();
    if (!options_.bundleIdentifierForDataUsage.empty())
        properties.set(urlload::kCFStreamPropertySourceApplicationBundleIdentifier,
                       options_.bundleIdentifierForDataUsage);
    properties.set(urlload::kCFURLConnectionReportTimingDataToTelemetry, true);
    if (options_.publicAddressesOnly) properties.set(urlload::kURLConnectionPublicAddressesOnly, true);
    // Set on the class and not on this connection, and before the connection is created, so that
    // the timing marks are there to submit when the load ends.
    if (IMRemoteURLOWDLogging::sharedInstance().shouldSubmit()) urlload::URLConnection::setCollectsTimingData(true);
    request_.setHTTPShouldUsePipelining(options_.shouldUsePipelining);
    // The limit calls take no connection, so they are not tied to this request. A value of 49 is
    // applied, while 0 or 50 leaves the limit untouched.
    if (options_.concurrentConnections > 0 && options_.concurrentConnections < kMaxConcurrentConnections)
        urlload::setConnectionCacheLimit(urlload::ConnectionCacheLimit::MaximumConnections,
                                         options_.concurrentConnections);
    // Tells the server that the connection is to be closed after this response instead of being
    // kept for another request.
    if (options_.disableKeepAlive) request_.addValueForHTTPHeaderField("close", "Connection");
    if (options_.keepAliveWifi > 0 && options_.keepAliveWifi < kMaxKeepAliveMillis)
        urlload::setConnectionCacheLimit(urlload::ConnectionCacheLimit::KeepAliveIdleWiFiMillis, options_.keepAliveWifi);
    if (options_.keepAliveCell > 0 && options_.keepAliveCell < kMaxKeepAliveMillis)
        urlload::setConnectionCacheLimit(urlload::ConnectionCacheLimit::KeepAliveIdleCellularMillis,
                                         options_.keepAliveCell);
    // Copied because the options stay open to change through their accessor while the load runs.
    requireRLYHostAtLoad_ = options_.requireRLYHost;
    hostAtLoad_ = request_.url().host();
    // The connection gets a shared pointer to the loader as its delegate, so the loader lives on
    // after its creator has dropped its own pointer.
    connection_ = urlload::URLConnection::create(request_, shared_from_this(), false, 0, true, std::move(properties),
                                                 queue_);
}

// Drops the connection and whatever was gathered so far. The completion is neither called nor
// released here.
void IMRemoteAgentURLLoader::cancel() {
    urlLog().info("Cancelling URL request: %@", request_.url().absoluteString());
    if (connection_) connection_->cancel();
    connection_.reset();
    data_.reset();
    response_.reset();
    statusCode_ = 0;
    expectedLength_ = 0;
}

void IMRemoteAgentURLLoader::connectionDidReceiveResponse(urlload::URLConnection &, const urlload::URLResponse &response) {
    response_ = response;
    statusCode_ = response.statusCode();
    // A negative length, as for a body of unknown size, becomes 0, and 10 MiB becomes 4 MiB. The
    // lower bound also keeps the later casts to size_t from turning a negative number into a huge
    // one.
    expectedLength_ = std::clamp<int64_t>(response.expectedContentLength(), 0, kMaxBodyReservation);
    {
        platform::log::LineBatch lines;
        urlLog().info("  headers: %@", response.description());
        urlLog().info("  status code: %d", statusCode_);
    }
    if (responseHandler_) responseHandler_(response);
}

void IMRemoteAgentURLLoader::connectionDidReceiveData(urlload::URLConnection &, const platform::Bytes &data) {
    // The buffer is created with the first piece, so a load without a body gives the completion no
    // data rather than an empty buffer. If 5000 bytes were announced and 1000 arrive, room for
    // 5000 is reserved; if nothing was announced, room for 1000.
    if (!data_) {
        data_.emplace();
        data_->reserve(std::max(static_cast<size_t>(expectedLength_), data.size()));
    }
    data_->insert(data_->end(), data.begin(), data.end());
}

// A first piece that is the whole announced body becomes the buffer as it is.
void IMRemoteAgentURLLoader::connectionDidReceiveOwnData(urlload::URLConnection &connection, platform::Bytes data) {
    // With no announced length the expected length is 0 and any first piece is taken over without
    // a copy. The same holds for a first piece of 4 MiB out of an announced 6 MiB, because the
    // expectation was capped. Later pieces are appended to it.
    if (!data_ && data.size() >= static_cast<size_t>(expectedLength_)) {
        data_ = std::move(data);
        return;
    }
    connectionDidReceiveData(connection, data);
}

void IMRemoteAgentURLLoader::connectionDidFailWithError(urlload::URLConnection &connection,
                                                        const platform::Error &error) {
    urlLog().info("Connection failed for request: %@", request_.url().absoluteString());
    auto self = shared_from_this();  // the connection lets go of its delegate as it ends
    // Body data that arrived before the failure goes to the completion along with the error.
    _callBackWithErrorResultDataStatusCodeResponse(error);
    IMRemoteURLOWDLogging::sharedInstance().submitTimingWithError(connection.timingData(), error);
}

void IMRemoteAgentURLLoader::connectionDidFinishLoading(urlload::URLConnection &connection) {
    auto self = shared_from_this();
    // Gathers the log lines of the end into one write. The callback closes the batch before it
    // runs the completion; the reset after the call covers the case in which no completion was
    // left and the callback returned early.
    finishLines_.emplace();
    urlLog().info("Connection finished loading request: %@", request_.url().absoluteString());
    _callBackWithErrorResultDataStatusCodeResponse(std::nullopt);
    finishLines_.reset();
    // Submitted after the completion has run, so the answer does not wait for the metric.
    IMRemoteURLOWDLogging::sharedInstance().submitTiming(connection.timingData());
}

void IMRemoteAgentURLLoader::_callBackWithErrorResultDataStatusCodeResponse(const std::optional<platform::Error> &error) {
    if (!completion_) return;
    // Moved to a local so that a second end finds nothing to call, and so that whatever the
    // completion captured is released when this method returns.
    Completion completion = std::move(completion_);
    urlLog().info("Sending callback with result code: %d    connection properties: %@", statusCode_,
                  connection_ ? connection_->connectionProperties() : Value());
    finishLines_.reset();  // out before the completion answers anyone
    // The exchange leaves the member without a value, whereas a plain move out of an optional
    // would leave it holding a moved-from buffer.
    completion(request_, response_, statusCode_, std::exchange(data_, std::nullopt), error);
}

std::string IMRemoteAgentURLLoader::challengeDescription(const urlload::URLAuthenticationChallenge &challenge) {
    const auto &space = challenge.protectionSpace;
    return platform::format(
        "Received authentication challenge:\n  ---->Protection Space: <Realm: %s, Host: %s, Protocol: %s, Method: "
        "%s>\n  ---->Proposed Credential: %s\n  Performing default handling.",
        space.realm, space.host, space.protocol, space.authenticationMethod,
        challenge.proposedCredential ? challenge.proposedCredential->description() : std::string("(null)"));
}

// Default handling applies when the host rule was off at load, when the challenge is not about
// server trust, or when the request had no host. Past those three exits the outcome is either to
// use the credential or to cancel.
Disposition IMRemoteAgentURLLoader::connectionWillSendRequestForAuthenticationChallenge(
    urlload::URLConnection &, const urlload::URLAuthenticationChallenge &challenge) {
    const auto &log = urlLog();
    log.info("%s", challengeDescription(challenge));
    if (!requireRLYHostAtLoad_) {
        log.info("We do not require RLY host, allowing through");
        return Disposition::PerformDefaultHandling;
    }
    if (challenge.protectionSpace.authenticationMethod != urlload::NSURLAuthenticationMethodServerTrust)
        return Disposition::PerformDefaultHandling;
    if (hostAtLoad_.empty()) {
        log.info("No hostname override - perform default handling");
        return Disposition::PerformDefaultHandling;
    }
    log.info("Validating server trust using designated hostname: %@", hostAtLoad_);
    // Turns true in one place only, so an empty certificate list, a trust object that cannot be
    // created and a refused result all end in cancelling.
    bool passed = false;
    if (challenge.serverTrust.empty()) {
        log.error("Unable to create SecPolicyRef");
    } else {
        platform::Error error;
        // The policy is built for the host of the request as it was at load. The host named in the
        // challenge is logged but plays no part in the decision, which matters when a redirect
        // leads elsewhere.
        auto evaluation = trust::Trust::create(challenge.serverTrust, {trust::Policy::relayServer(hostAtLoad_)}, &error);
        if (!evaluation) {
            log.error("SecTrustEvaluate() failed with status=%d", static_cast<int>(error.code()));
        } else {
            evaluation->evaluate();
            const auto result = evaluation->result();
            log.info("SecTrustEvaluate() returned with securityResult=%d", static_cast<int>(result));
            passed = IMRemoteAgentURLLoaderAcceptsTrustResult(static_cast<uint32_t>(result));
            if (!passed) log.error("SecTrustEvaluate() failed with securityResult=%d", static_cast<int>(result));
        }
    }
    if (!passed) {
        log.error("Server trust validation failed");
        return Disposition::CancelAuthenticationChallenge;
    }
    log.info("Server trust validation succeeded");
    return Disposition::UseCredential;
}

// Unspecified is a pass as well: it means the chain was found valid without an explicit user
// setting for it, the usual result for a good certificate. Any other value, a recoverable failure
// included, is refused.
bool IMRemoteAgentURLLoaderAcceptsTrustResult(uint32_t result) {
    return result == trust::kSecTrustResultProceed || result == trust::kSecTrustResultUnspecified;
}

}  // namespace messaging
