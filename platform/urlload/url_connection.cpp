#include "platform/urlload/url_connection.h"

#include <atomic>

#include "platform/base/format.h"
#include "platform/urlload/errors.h"
#include "platform/urlload/session.h"

namespace platform::urlload {

namespace {

std::atomic<bool> timingCollection{false};

}  // namespace

std::string URLCredential::description() const {
    return platform::format("<URLCredential user: %s>", user);
}

class URLConnection::SessionDelegate : public URLSessionDelegate {
  public:
    explicit SessionDelegate(std::weak_ptr<URLConnection> connection) : connection_(std::move(connection)) {}

    void URLSessionDataTaskDidReceiveResponseCompletionHandler(
        const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionDataTask> &, const URLResponse &response,
        std::function<void(URLSessionResponseDisposition)> completionHandler) override {
        if (auto c = connection_.lock())
            if (auto d = c->delegate()) d->connectionDidReceiveResponse(*c, response);
        completionHandler(URLSessionResponseDisposition::Allow);
    }
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionDataTask> &,
                                          const Bytes &data) override {
        if (auto c = connection_.lock())
            if (auto d = c->delegate()) d->connectionDidReceiveData(*c, data);
    }
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession> &session,
                                            const std::shared_ptr<URLSessionTask> &,
                                            const std::optional<Error> &error) override {
        session->finishTasksAndInvalidate();
        auto c = connection_.lock();
        if (!c) return;
        auto d = c->takeDelegate();
        if (!d) return;
        if (error)
            d->connectionDidFailWithError(*c, *error);
        else
            d->connectionDidFinishLoading(*c);
    }

  private:
    std::weak_ptr<URLConnection> connection_;
};

std::shared_ptr<URLConnection> URLConnection::create(const URLRequest &request,
                                                     std::shared_ptr<URLConnectionDelegate> delegate, bool usesCache,
                                                     int64_t maxContentLength, bool startImmediately,
                                                     Value connectionProperties,
                                                     std::shared_ptr<dispatch::Queue> queue) {
    (void)usesCache, (void)maxContentLength;  // the loader keeps no cache and sets no bound of its own
    auto connection = std::make_shared<URLConnection>(Private{}, request, std::move(delegate),
                                                      std::move(connectionProperties),
                                                      queue ? std::move(queue) : dispatch::Queue::main());
    if (startImmediately) connection->start();
    return connection;
}

URLConnection::URLConnection(Private, URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate,
                             Value properties, std::shared_ptr<dispatch::Queue> queue)
    : request_(std::move(request)), properties_(std::move(properties)), queue_(std::move(queue)),
      delegate_(std::move(delegate)) {}

URLConnection::~URLConnection() {
    if (task_) task_->cancel();
    if (session_) session_->finishTasksAndInvalidate();
}

std::shared_ptr<URLConnectionDelegate> URLConnection::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::shared_ptr<URLConnectionDelegate> URLConnection::takeDelegate() {
    std::lock_guard lock(mutex_);
    return std::move(delegate_);
}

void URLConnection::start() {
    std::lock_guard lock(mutex_);
    if (started_ || !delegate_) return;
    started_ = true;
    URLSessionConfiguration configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
    const int64_t maximum = connectionCacheLimit(ConnectionCacheLimit::MaximumConnections);
    if (maximum > 0) configuration.HTTPMaximumConnectionsPerHost = static_cast<int>(maximum);
    session_ = URLSession::sessionWithConfigurationDelegateDelegateQueue(
        configuration, std::make_shared<SessionDelegate>(weak_from_this()), queue_);
    task_ = session_->dataTaskWithRequest(request_);
    std::weak_ptr<URLConnection> weak = weak_from_this();
    const std::string host = request_.url().host();
    task_->setServerTrustCheck([weak, host](const ServerTrust &trust) {
        auto c = weak.lock();
        if (!c) return false;
        auto d = c->delegate();
        if (!d) return false;
        URLAuthenticationChallenge challenge;
        challenge.protectionSpace = {"", trust.host.empty() ? host : trust.host, "https",
                                     NSURLAuthenticationMethodServerTrust};
        challenge.serverTrust = trust.certificateChain;
        return d->connectionWillSendRequestForAuthenticationChallenge(*c, challenge) !=
               URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge;
    });
    task_->resume();
}

void URLConnection::cancel() {
    std::shared_ptr<URLSessionDataTask> task;
    {
        std::lock_guard lock(mutex_);
        delegate_.reset();
        task = task_;
    }
    if (task) task->cancel();
}

Value URLConnection::timingData() const {
    if (!collectsTimingData()) return Value::dictionary();
    std::shared_ptr<URLSessionDataTask> task;
    {
        std::lock_guard lock(mutex_);
        task = task_;
    }
    if (!task) return Value::dictionary();
    const URLSessionTaskTimingData t = task->timingData();
    return Value::Dictionary{
        {kCFNTimingDataNavigationStart, Value(t.navigationStart)},
        {kCFNTimingDataRedirectStart, Value(t.redirectStart)},
        {kCFNTimingDataRedirectEnd, Value(t.redirectEnd)},
        {kCFNTimingDataFetchStart, Value(t.fetchStart)},
        {kCFNTimingDataDomainLookupStart, Value(t.domainLookupStart)},
        {kCFNTimingDataDomainLookupEnd, Value(t.domainLookupEnd)},
        {kCFNTimingDataConnectStart, Value(t.connectStart)},
        {kCFNTimingDataSecureConnectionStart, Value(t.secureConnectionStart)},
        {kCFNTimingDataConnectEnd, Value(t.connectEnd)},
        {kCFNTimingDataRequestStart, Value(t.requestStart)},
        {kCFNTimingDataResponseStart, Value(t.responseStart)},
        {kCFNTimingDataResponseEnd, Value(t.responseEnd)},
    };
}

void URLConnection::setCollectsTimingData(bool collects) { timingCollection = collects; }
bool URLConnection::collectsTimingData() { return timingCollection.load(); }

}  // namespace platform::urlload
