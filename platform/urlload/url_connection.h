#pragma once
// The URL connection: one load of one request, told to a delegate piece by
// piece (response, data, then finished or failed), with the server-trust
// challenge put to the delegate, connection properties kept for the caller
// and the load's timing marks. Every connection of the process loads on one
// shared session, so kept-alive connections serve later loads; a load whose
// delegate takes server-trust challenges has connections of its own.
//
// The delegate is held until the load ends (finished, failed or
// cancelled): a loader that only its connection keeps lives that long.
// Response, data, finish and failure run on the connection's queue; the
// challenge runs on the loading thread (answer it from what does not
// change during the load), after the platform's own certificate check.
// A delegate may have the loading thread run its calls through the queue's
// sync() (connectionRunsCallsFromLoadingThread), sparing a thread hop.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/trust/certificate.h"
#include "platform/urlload/request.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::urlload {

class URLSession;
class URLSessionDataTask;

inline constexpr const char *NSURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";
inline constexpr const char *NSURLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";
inline constexpr const char *NSURLAuthenticationMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char *NSURLAuthenticationMethodClientCertificate = "NSURLAuthenticationMethodClientCertificate";

// Connection properties.
inline constexpr const char *kCFStreamPropertySourceApplicationBundleIdentifier =
    "kCFStreamPropertySourceApplicationBundleIdentifier";
inline constexpr const char *kCFURLConnectionReportTimingDataToTelemetry = "_kCFURLConnectionReportTimingData";
// True: the load connects to public addresses only (public_address.h), for
// its first request and every redirect; one that reaches no such address
// fails with kURLErrorUnsupportedURL.
inline constexpr const char *kURLConnectionPublicAddressesOnly = "_kURLConnectionPublicAddressesOnly";

// Timing marks: seconds since the reference date, 0 for a phase that did
// not happen.
inline constexpr const char *kCFNTimingDataNavigationStart = "_kCFNTimingDataNavigationStart";
inline constexpr const char *kCFNTimingDataRedirectStart = "_kCFNTimingDataRedirectStart";
inline constexpr const char *kCFNTimingDataRedirectEnd = "_kCFNTimingDataRedirectEnd";
inline constexpr const char *kCFNTimingDataFetchStart = "_kCFNTimingDataFetchStart";
inline constexpr const char *kCFNTimingDataDomainLookupStart = "_kCFNTimingDataDomainLookupStart";
inline constexpr const char *kCFNTimingDataDomainLookupEnd = "_kCFNTimingDataDomainLookupEnd";
inline constexpr const char *kCFNTimingDataConnectStart = "_kCFNTimingDataConnectStart";
inline constexpr const char *kCFNTimingDataSecureConnectionStart = "_kCFNTimingDataSecureConnectionStart";
inline constexpr const char *kCFNTimingDataConnectEnd = "_kCFNTimingDataConnectEnd";
inline constexpr const char *kCFNTimingDataRequestStart = "_kCFNTimingDataRequestStart";
inline constexpr const char *kCFNTimingDataResponseStart = "_kCFNTimingDataResponseStart";
inline constexpr const char *kCFNTimingDataResponseEnd = "_kCFNTimingDataResponseEnd";

struct URLProtectionSpace {
    std::string realm, host, protocol, authenticationMethod;
};

// A credential; its description names the user only.
struct URLCredential {
    std::string user;
    std::string password;
    std::string description() const;
};

struct URLAuthenticationChallenge {
    URLProtectionSpace protectionSpace;
    std::optional<URLCredential> proposedCredential;
    // The server's chain, leaf first (server-trust challenges).
    std::vector<trust::CertificateRef> serverTrust;
};

enum class URLSessionAuthChallengeDisposition { UseCredential, PerformDefaultHandling, CancelAuthenticationChallenge };

class URLConnection;

class URLConnectionDelegate {
  public:
    virtual ~URLConnectionDelegate() = default;
    virtual void connectionDidReceiveResponse(URLConnection &, const URLResponse &) {}
    virtual void connectionDidReceiveData(URLConnection &, const Bytes &) {}
    // The same bytes, the delegate's to keep; by default the call above.
    virtual void connectionDidReceiveOwnData(URLConnection &connection, Bytes data) {
        connectionDidReceiveData(connection, data);
    }
    virtual void connectionDidFailWithError(URLConnection &, const Error &) {}
    virtual void connectionDidFinishLoading(URLConnection &) {}
    // Whether the loading thread may run the calls above itself, through
    // the queue's sync(): at once when the queue is free, else once it is.
    // Only for a queue whose blocks never wait for a load (the loading
    // thread waits for them); a main-queue connection's calls always run on
    // the main thread.
    virtual bool connectionRunsCallsFromLoadingThread(URLConnection &) { return false; }
    // Whether server-trust challenges are put to this delegate at all.
    virtual bool connectionWantsServerTrustChallenges(URLConnection &) { return true; }
    virtual URLSessionAuthChallengeDisposition connectionWillSendRequestForAuthenticationChallenge(
        URLConnection &, const URLAuthenticationChallenge &) {
        return URLSessionAuthChallengeDisposition::PerformDefaultHandling;
    }
};

class URLConnection : public std::enable_shared_from_this<URLConnection> {
  public:
    // initWithRequest:delegate:usesCache:maxContentLength:startImmediately:connectionProperties:
    // The delegate's calls run on queue (the main queue when null).
    static std::shared_ptr<URLConnection> create(const URLRequest &request,
                                                 std::shared_ptr<URLConnectionDelegate> delegate, bool usesCache,
                                                 int64_t maxContentLength, bool startImmediately,
                                                 Value connectionProperties,
                                                 std::shared_ptr<dispatch::Queue> queue = nullptr);
    ~URLConnection();

    void start();
    // No delegate call follows.
    void cancel();

    const URLRequest &currentRequest() const { return request_; }
    const Value &connectionProperties() const { return properties_; }
    // The timing marks of the load so far (a dictionary of the keys above);
    // empty while timing collection is off.
    Value timingData() const;

    // Timing collection for every connection of the process.
    static void setCollectsTimingData(bool collects);
    static bool collectsTimingData();

    struct Private {};
    URLConnection(Private, URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate, Value properties,
                  std::shared_ptr<dispatch::Queue> queue);

    // The shared session's side (url_connection.cpp).
    std::shared_ptr<URLConnectionDelegate> takeDelegate();
    std::shared_ptr<URLConnectionDelegate> delegate() const;
    const std::shared_ptr<dispatch::Queue> &queue() const { return queue_; }
    // Runs a delegate call on the queue (made on the loading thread).
    void deliver(dispatch::Block call);

  private:

    const URLRequest request_;
    const Value properties_;
    const std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::shared_ptr<URLConnectionDelegate> delegate_;
    std::shared_ptr<URLSessionDataTask> task_;
    bool started_ = false;
    bool callsFromLoadingThread_ = false;  // fixed at start()
};

}  // namespace platform::urlload
