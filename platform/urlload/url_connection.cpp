/*
 * Runs URL connections as data tasks on one process-wide session and passes the session's calls on
 * to each connection's delegate. start() creates the task, registers it by identifier with the
 * session's delegate, installs the checks and then resumes it. Session calls find their connection
 * by that identifier and go through deliver() to its queue, where the block asks for the delegate
 * only as it runs. Clearing delegate_ is therefore what silences a connection, both at cancel()
 * and at the end of a load.
 */
#include "platform/urlload/url_connection.h"

#include <atomic>
#include <map>

#include "platform/base/format.h"
#include "platform/urlload/errors.h"
#include "platform/urlload/public_address.h"
#include "platform/urlload/session.h"

namespace platform::urlload {

namespace {

std::atomic<bool> timingCollection{false};

}  // namespace

std::string URLCredential::description() const {
    return platform::format("<URLCredential user: %s>", user);
}

namespace {

// The shared session's delegate: each task's calls go to its connection, on
// the connection's queue, in the order the session made them.
class SharedSessionDelegate : public URLSessionDelegate {
  public:
    // Requests go as they are and every response is allowed: loads need not
    // wait on this queue before they start or before their body is read.
    bool waitsForAnswers() const override { return false; }
    // Each call is only handed on to its connection's queue: made on the
    // loading thread, it reaches that queue without a hop through this
    // session's own.
    bool takesCallsOnLoadingThread() const override { return true; }

    // Connections are held weakly, so an entry here does not keep a dropped connection loading.
    // start() calls this with the connection's mutex held, so code holding this class's mutex must
    // not take a connection's.
    void add(uint64_t task, const std::shared_ptr<URLConnection> &connection) {
        std::lock_guard lock(mutex_);
        connections_[task] = connection;
    }
    void remove(uint64_t task) {
        std::lock_guard lock(mutex_);
        connections_.erase(task);
    }

    // The answer is Allow even when the connection is gone or cancelled; stopping the load is left
    // to the task's cancel(). The block holds the connection strongly, so it outlives a call still
    // waiting in the queue.
    void URLSessionDataTaskDidReceiveResponseCompletionHandler(
        const std::shared_ptr<URLSession> &, const std::shared_ptr<URLSessionDataTask> &task,
        const URLResponse &response, std::function<void(URLSessionResponseDisposition)> completionHandler) override {
        if (auto c = find(task->taskIdentifier()))
            c->deliver([c, response] {
                // The delegate is looked up when the block runs, not when it is queued, so a
                // cancel() in between drops the call. The local pointer also keeps the delegate
                // alive if it cancels from inside its own call.
                if (auto d = c->delegate()) d->connectionDidReceiveResponse(*c, response);
            });
        completionHandler(URLSessionResponseDisposition::Allow);
    }
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<URLSession> &session,
                                          const std::shared_ptr<URLSessionDataTask> &task, const Bytes &data) override {
        URLSessionDataTaskDidReceiveOwnData(session, task, data);
    }
    // The bytes go on to the connection's delegate without a copy.
    void URLSessionDataTaskDidReceiveOwnData(const std::shared_ptr<URLSession> &,
                                             const std::shared_ptr<URLSessionDataTask> &task, Bytes data) override {
        if (auto c = find(task->taskIdentifier()))
            c->deliver([c, data = std::move(data)]() mutable {
                if (auto d = c->delegate()) d->connectionDidReceiveOwnData(*c, std::move(data));
            });
    }
    // The entry goes first, since no more calls are expected for the task. Taking the delegate
    // inside the block, after the response and data blocks queued earlier, lets those still reach
    // it, and releases it once the final call returns. After a cancel() there is none to take, so
    // the error is not reported.
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<URLSession> &,
                                            const std::shared_ptr<URLSessionTask> &task,
                                            const std::optional<Error> &error) override {
        auto c = find(task->taskIdentifier());
        remove(task->taskIdentifier());
        if (!c) return;
        c->deliver([c, error] {
            auto d = c->takeDelegate();
            if (!d) return;
            if (error)
                d->connectionDidFailWithError(*c, *error);
            else
                d->connectionDidFinishLoading(*c);
        });
    }

  private:
    // Gives null both for an unknown task and for a connection already destroyed.
    std::shared_ptr<URLConnection> find(uint64_t task) {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(task);
        return it == connections_.end() ? nullptr : it->second.lock();
    }

    std::mutex mutex_;
    std::map<uint64_t, std::weak_ptr<URLConnection>> connections_;
};

// The order of the members matters: the session's initialiser uses delegate, which must be built
// before it.
struct SharedSession {
    std::shared_ptr<SharedSessionDelegate> delegate = std::make_shared<SharedSessionDelegate>();
    std::shared_ptr<URLSession> session = URLSession::sessionWithConfigurationDelegateDelegateQueue(
        URLSessionConfiguration::ephemeralSessionConfiguration(), delegate,
        dispatch::Queue::createSerial("com.ovrin.urlload.connection"));
};

// Follows the chain of target queues, because a queue that targets the main queue, directly or
// through others, also runs its blocks there.
bool runsOnMainQueue(const std::shared_ptr<dispatch::Queue> &queue) {
    static const dispatch::Queue *const main = dispatch::Queue::main().get();  // lives as long as the process
    for (auto q = queue; q; q = q->target())
        if (q.get() == main) return true;
    return false;
}

SharedSession &sharedSession() {
    static auto *shared = new SharedSession;  // loads may end as the process does
    return *shared;
}

}  // namespace

std::shared_ptr<URLConnection> URLConnection::create(const URLRequest &request,
                                                     std::shared_ptr<URLConnectionDelegate> delegate, bool usesCache,
                                                     int64_t maxContentLength, bool startImmediately,
                                                     Value connectionProperties,
                                                     std::shared_ptr<dispatch::Queue> queue) {
    (void)usesCache, (void)maxContentLength;  // the loader keeps no cache and sets no bound of its own
    // Starting waits until make_shared has returned, as start() needs shared_from_this(), which
    // does not work inside the constructor.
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

// Dropping the last reference stops the load. No lock is needed, since nobody else can hold the
// connection by now and the session's side reaches it through weak pointers.
URLConnection::~URLConnection() {
    if (task_) task_->cancel();
}

std::shared_ptr<URLConnectionDelegate> URLConnection::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

// Moving out leaves delegate_ null, so later blocks find no delegate and a later start() does
// nothing.
std::shared_ptr<URLConnectionDelegate> URLConnection::takeDelegate() {
    std::lock_guard lock(mutex_);
    return std::move(delegate_);
}

// Does nothing when already started, or when the delegate is gone, as after a cancel(). The mutex
// is held throughout and is not recursive, so the delegate's answers to the two questions asked
// here must not call back into start(), cancel() or timingData().
void URLConnection::start() {
    std::lock_guard lock(mutex_);
    if (started_ || !delegate_) return;
    started_ = true;
    auto &shared = sharedSession();
    // A delegate that agrees to the loading thread is overruled when the queue ends at the main
    // queue: sync() would run the call on the loading thread, not the main one.
    callsFromLoadingThread_ = delegate_->connectionRunsCallsFromLoadingThread(*this) && !runsOnMainQueue(queue_);
    task_ = shared.session->dataTaskWithRequest(request_);
    // Must come before resume(), or the first calls could arrive with no connection to find.
    shared.delegate->add(task_->taskIdentifier(), shared_from_this());
    // The check is kept by the task, which this connection owns; capturing a strong pointer would
    // make a cycle that keeps both alive.
    std::weak_ptr<URLConnection> weak = weak_from_this();
    const std::string host = request_.url().host();
    if (delegate_->connectionWantsServerTrustChallenges(*this)) {
        // Returning false refuses the server, which is also the outcome when the connection or its
        // delegate is gone. UseCredential and PerformDefaultHandling both let the load go on.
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
    }
    if (const Value *only = properties_.get(kURLConnectionPublicAddressesOnly); only && only->boolValue())
        task_->setConnectAddressCheck(&isPublicAddress);
    // Comes last, so that the checks are in place before the first connection is made.
    task_->resume();
}

// With sync() the loading thread waits until the delegate has returned, so a slow delegate holds
// up the load; with async() calls pile up in the queue instead. The choice is fixed for a
// connection, so its calls cannot overtake one another by mixing the two.
void URLConnection::deliver(dispatch::Block call) {
    // Set before the task exists, so before any call is made.
    if (callsFromLoadingThread_) queue_->sync(call);
    else queue_->async(std::move(call));
}

// The delegate is cleared before the task is told, so blocks already queued find nothing to call.
// The task is cancelled outside the lock, leaving whatever that sets off free to take the mutex.
void URLConnection::cancel() {
    std::shared_ptr<URLSessionDataTask> task;
    {
        std::lock_guard lock(mutex_);
        delegate_.reset();
        task = task_;
    }
    if (task) task->cancel();
}

// Gives an empty dictionary while collection is off or before start(). The task pointer is copied
// under the lock and asked for its marks after it is released.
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

// timingData() reads this flag at each call, not at start(), so a switch also counts for loads
// already under way.
void URLConnection::setCollectsTimingData(bool collects) { timingCollection = collects; }
bool URLConnection::collectsTimingData() { return timingCollection.load(); }

}  // namespace platform::urlload
