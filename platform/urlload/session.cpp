// Sessions and tasks on one I/O loop (the engine) that owns every libcurl
// handle. Public calls and delegate answers reach the engine as commands;
// the engine owns a task's progress (waiting, preparing, transferring) and
// hands results to the session's delegate queue. The loop runs on the
// engine's thread, but for a caller that found that thread parked (nothing
// to do) and runs the loop itself until its own task has ended.

#include "platform/urlload/session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/assert.h"
#include "platform/base/format.h"
#include "platform/base/numeric.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/tls/peer_trust.h"
#include "platform/trust/certificate.h"
#include "platform/value/plist.h"

namespace platform::urlload {

using Clock = std::chrono::steady_clock;
using TaskPtr = std::shared_ptr<URLSessionTask>;
using State = URLSessionTask::State;

namespace {

// Process-wide state is never destroyed: the I/O thread runs until the
// process ends, past static destruction.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform", "urlload");
    return *h;
}

double wallNow() { return Value::Date::now().secondsSinceReference; }

Clock::duration seconds(double s) {
    if (!(s > 0)) return Clock::duration::zero();
    if (s > 1e9) s = 1e9;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Bytes handed to a delegate queue and not yet taken: above the high mark
// the transfer waits, below the low mark it goes on.
constexpr size_t kHighWater = 8u << 20;
constexpr size_t kLowWater = 2u << 20;
// The most a delivery's buffer takes at once for what a response announces.
constexpr int64_t kPendingReservation = 1 << 20;
constexpr long kMaxRedirects = 16;
constexpr const char *kDefaultUserAgent = "corvel-urlload/1";
constexpr const char *kDownloadPrefix = "download-";
// A finished transfer handle a session keeps for its next transfer: a
// handle made anew costs more than the request it carries on a kept
// connection. It holds its receive buffer, so only one is kept.
constexpr size_t kIdleTransferHandles = 1;
// libcurl's own limit on an idle connection's age, in seconds.
constexpr long kDefaultConnectionMaxAge = 118;

std::string downloadFolder() { return paths::resolve("/tmp/urlload"); }

std::atomic<int64_t> gMaxConnections{0};    // 0: no limit
std::atomic<int64_t> gKeepAliveWiFi{0};      // ms; 0: libcurl's default
std::atomic<int64_t> gKeepAliveCellular{0};

std::mutex &backgroundMutex() {
    static std::mutex *m = new std::mutex();
    return *m;
}
std::set<std::string> &backgroundIdentifiers() {
    static auto *s = new std::set<std::string>();
    return *s;
}

enum class Phase { Created, Waiting, Preparing, Transferring, Done };

// A transfer's header lines as libcurl takes them: one text holding every
// line, each ended by a zero byte, and the list's nodes pointing into it.
// A list made with curl_slist_append costs two allocations a line; libcurl
// only reads the list, which lives until the transfer's handle is let go of.
struct HeaderLines {
    std::string text;
    std::vector<curl_slist> nodes;

    void clear() {
        text.clear();
        nodes.clear();
    }
    void add(std::string_view name, std::string_view value) {
        start();
        text.append(name).append(": ").append(value).push_back('\0');
    }
    void addLine(std::string_view line) {
        start();
        text.append(line).push_back('\0');
    }
    // Where the next line starts, until finish() points its node at it.
    void start() { nodes.push_back(curl_slist{reinterpret_cast<char *>(text.size()), nullptr}); }
    // The list, once every line is in: the text moves no more.
    curl_slist *finish() {
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].data = text.data() + reinterpret_cast<size_t>(nodes[i].data);
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        return nodes.empty() ? nullptr : nodes.data();
    }
};

}  // namespace

// ---- internals ----

struct URLSession::Core {
    URLSessionConfiguration configuration;
    std::shared_ptr<dispatch::Queue> queue;
    std::weak_ptr<URLSession> session;

    mutable std::mutex m;
    std::shared_ptr<URLSessionDelegate> delegate;  // let go once invalidated
    std::string description;
    uint64_t nextTaskIdentifier = 1;
    std::vector<std::weak_ptr<URLSessionTask>> outstanding;
    bool invalidating = false;
    bool invalidated = false;

    // Engine thread only.
    CURLSH *share = nullptr;
    std::map<std::string, int> runningPerHost;
    // Ended transfers' handles, on the share, with the session's options
    // still set; each transfer sets all of its own.
    std::vector<CURL *> idleHandles;

    ~Core();

    std::shared_ptr<URLSessionDelegate> currentDelegate() const {
        std::lock_guard<std::mutex> lock(m);
        return delegate;
    }
};

struct URLSessionTask::Internals {
    Kind kind = Kind::Data;
    uint64_t identifier = 0;
    URLRequest original;
    std::shared_ptr<URLSession> session;
    std::shared_ptr<URLSession::Core> core;
    URLSession::DataCompletionHandler dataHandler;
    URLSession::DownloadCompletionHandler downloadHandler;
    std::shared_ptr<FileDescriptor> uploadFile;
    int64_t uploadFileSize = 0;
    std::optional<Bytes> uploadData;
    std::optional<Error> creationError;  // the task fails with it once resumed
    std::string resumePath;
    int64_t resumeOffset = 0;
    std::string resumeValidator;
    std::function<bool(const ServerTrust &)> trustCheck;
    std::function<bool(const sockaddr *)> addressCheck;
    bool handlerOnLoadingThread = false;

    // What callers read, from any thread.
    mutable std::mutex m;
    State state = State::Suspended;
    URLRequest current;
    std::optional<URLResponse> response;
    std::optional<Error> error;
    std::string description;
    float priority = kURLSessionTaskPriorityDefault;
    double resourceTimeout = 0;
    int64_t received = 0, expected = -1, sent = 0, expectedSend = 0;
    URLSessionTaskTimingData timing;

    // A copy of one of the fields above, or a new value for it, under m.
    template <class T>
    T read(const T &field) const {
        std::lock_guard<std::mutex> l(m);
        return field;
    }
    template <class T, class V>
    void write(T &field, V &&value) {
        std::lock_guard<std::mutex> l(m);
        field = std::forward<V>(value);
    }
    // What a task takes only until it first runs.
    template <class T, class V>
    void writeWhileCreated(T &field, V &&value) {
        std::lock_guard<std::mutex> l(m);
        if (e.phase == Phase::Created) field = std::forward<V>(value);
    }

    // Body bytes on their way to the delegate queue.
    std::mutex dm;
    Bytes pending;
    bool deliveryScheduled = false;
    size_t inFlight = 0;
    bool backpressured = false;
    bool progressScheduled = false;
    int64_t progressReported = 0;

    // The engine's own.
    struct EngineState {
        Phase phase = Phase::Created;
        uint64_t sequence = 0;
        float order = kURLSessionTaskPriorityDefault;  // the priority a scheduling pass sorts by
        Clock::time_point resourceDeadline{}, earliestStart{}, lastActivity{};
        bool waitingReported = false;
        std::string slotHost;
        bool holdsSlot = false;
        int retries = 0;
        std::function<void(std::optional<Bytes>)> resumeDataHandler;

        CURL *easy = nullptr;
        HeaderLines headerLines;
        // The bytes the transfer sends, kept alive until libcurl lets go
        // of them (a request's body, shared with it; not a copy).
        std::shared_ptr<const std::optional<Bytes>> requestBody;
        int64_t uploadOffset = 0;

        int status = 0;
        std::string version;
        HTTPHeaderFields headers;
        bool finalSeen = false;
        bool awaitingDisposition = false;
        std::optional<CURLcode> doneWhileAwaiting;
        bool suspended = false;
        bool requestPrepared = false;  // the delegate has answered for the next transfer
        bool writeFailed = false;
        bool held = false;  // paused at some point: its handle is not kept
        Bytes body;  // completion-handler data tasks

        int fd = -1;  // download file
        std::string path;
        int64_t written = 0;
        std::string validator;

        bool trustRejected = false;
        int64_t trustError = 0;  // the trust service's code
        bool ownCheckFailed = false;
        bool addressRefused = false;  // the address check left an address unconnected
        double fetchStart = 0;
        bool produceResumeData = false;
    } e;
};

struct TaskAccess {
    static URLSessionTask::Internals &in(URLSessionTask &t) { return *t.in_; }
    static URLSessionTask::Internals &in(const TaskPtr &t) { return *t->in_; }
};

namespace {

URLSessionTask::Internals &IN(const TaskPtr &t) { return TaskAccess::in(t); }

int64_t clampCount(curl_off_t v) { return v < 0 ? 0 : static_cast<int64_t>(v); }

bool isRetryable(int64_t code) {
    return code == kURLErrorNetworkConnectionLost || code == kURLErrorCannotConnectToHost ||
           code == kURLErrorTimedOut || code == kURLErrorNotConnectedToInternet;
}

int64_t codeForTrust(int64_t trustError) {
    switch (trustError) {
    case trust::kErrorUntrustedRoot: return kURLErrorServerCertificateHasUnknownRoot;
    case trust::kErrorExpired: return kURLErrorServerCertificateHasBadDate;
    case trust::kErrorNotYetValid: return kURLErrorServerCertificateNotYetValid;
    default: return kURLErrorServerCertificateUntrusted;
    }
}

std::string hostKey(const URL &url) { return url.host() + ":" + std::to_string(url.port()); }

// Header text a request may not carry (it would end the header or start
// another). Two scans of the text: find_first_of looks each character up in
// the set on its own.
bool unsafeHeaderText(std::string_view s) {
    return !s.empty() && (std::memchr(s.data(), '\r', s.size()) || std::memchr(s.data(), '\n', s.size()));
}

// A method goes on the request line as it is: only a token may, as a space
// or a line break would make another request line or field of its text.
bool isMethodToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

// ---- the engine ----

class Engine {
  public:
    static Engine &shared() {
        static Engine *engine = new Engine();  // lives as long as the process
        return *engine;
    }

    void post(std::function<void()> command) {
        bool unpark;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(std::move(command));
            unpark = parked_ && !borrowed_;
        }
        // The thread running the loop looks at the commands before it polls.
        if (unpark) unparked_.notify_one();
        else if (!tRunsLoop) curl_multi_wakeup(multi_);
    }

    // Whether this thread may run the loop, the engine's thread being
    // parked; it then does so (load) once it has posted its commands.
    bool borrow();
    // Runs the loop on the borrowing thread until the task has ended, then
    // hands it back to the engine's thread, woken only when work is left.
    void loadUntilDone(const TaskPtr &task);

    // Commands (engine thread).
    void resume(const TaskPtr &task);
    void suspend(const TaskPtr &task);
    void cancel(const TaskPtr &task, std::function<void(std::optional<Bytes>)> resumeDataHandler);
    void disposition(const TaskPtr &task, URLSessionResponseDisposition d);
    void prepared(const TaskPtr &task, std::optional<URLRequest> request);
    void unpause(const TaskPtr &task);
    void conditionsChanged();
    void setupShare(URLSession::Core &core);

    // Callbacks of libcurl (engine thread).
    static size_t onHeader(char *buffer, size_t size, size_t count, void *user);
    static size_t onWrite(char *buffer, size_t size, size_t count, void *user);
    static size_t onRead(char *buffer, size_t size, size_t count, void *user);
    static int onProgress(void *user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
    static CURLcode onSslContext(CURL *easy, void *sslContext, void *user);
    static int onVerify(X509_STORE_CTX *store, void *user);
    static curl_socket_t onOpenSocket(void *user, curlsocktype purpose, curl_sockaddr *address);
    static int onPrerequest(void *user, char *remoteAddress, char *localAddress, int remotePort, int localPort);

  private:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        NetworkConditions::setChangeHandler([this] { post([this] { conditionsChanged(); }); });
        std::thread([this] { run(); }).detach();
    }

    void run();
    // One pass over commands, transfers, ends and timeouts; true when
    // commands came meanwhile.
    bool pass(Clock::time_point &now);
    void waitForWork(Clock::time_point now);
    bool idle();
    void park();
    void schedule();
    void checkTimeouts(Clock::time_point now);
    Clock::duration nextWait(Clock::time_point now);
    void startTransfer(const TaskPtr &task);
    void transferDone(CURL *easy, CURLcode result);
    void transferEnded(const TaskPtr &task, std::optional<Error> error);
    void complete(const TaskPtr &task, std::optional<Error> error);
    // A handle whose transfer ended well may serve the session's next one.
    void removeTransfer(URLSessionTask::Internals &in, bool keepHandle = false);
    // A transfer's handle, taken from its task, and its letting go.
    struct Detached {
        CURL *easy = nullptr;
        HeaderLines headerLines;
        std::shared_ptr<const std::optional<Bytes>> requestBody;
        URLSession::Core *core = nullptr;
        bool keepHandle = false;
    };
    Detached takeTransfer(URLSessionTask::Internals &in, bool keepHandle);
    void detach(Detached &detached);
    void applyPause(URLSessionTask::Internals &in);
    void releaseSlot(URLSessionTask::Internals &in);
    std::optional<Error> unmetConditions(URLSessionTask::Internals &in);
    Error errorFor(URLSessionTask::Internals &in, CURLcode result);
    std::optional<Bytes> resumeDataFor(URLSessionTask::Internals &in);
    void reportWaiting(const TaskPtr &task, const Error &reason);
    void scheduleDelivery(const TaskPtr &task);
    void deliverPending(const TaskPtr &task);
    void deliverHeld();
    void scheduleProgress(const TaskPtr &task);
    TaskPtr taskFor(URLSessionTask::Internals *in);

    CURLM *multi_ = nullptr;
    std::mutex mutex_;
    std::vector<std::function<void()>> commands_;
    // The loop's own: the room of the commands it last ran, handed to
    // commands_ at the next pass, so a pass allocates nothing for them.
    std::vector<std::function<void()>> spareCommands_;
    // Under mutex_: the engine's thread waits off the loop for a command
    // (parked), and a waiting caller runs the loop meanwhile (borrowed),
    // leaving work for the engine's thread when it hands the loop back.
    std::condition_variable unparked_;
    bool parked_ = false;
    bool borrowed_ = false;
    bool handedBack_ = false;
    static thread_local bool tRunsLoop;
    std::vector<TaskPtr> waiting_;  // resumed, not yet started
    std::vector<TaskPtr> spareKeep_, spareStart_;  // schedule()'s lists, emptied, with their room
    std::map<CURL *, TaskPtr> active_;
    std::map<URLSessionTask::Internals *, TaskPtr> preparing_;
    // Tasks whose delegate takes its calls here, with bytes read in this
    // pass: told once the pass is over, each in one call.
    std::vector<TaskPtr> held_;
    uint64_t sequence_ = 0;
    int running_ = 0;  // transfers and preparations, over every session
};

namespace {

// Whether the delegate's calls are made on the loading thread, not queued.
bool callsHere(const std::shared_ptr<URLSessionDelegate> &d) {
    return d && !d->waitsForAnswers() && d->takesCallsOnLoadingThread();
}

}  // namespace

// Runs on the session's delegate queue with the delegate the session has
// now, or here for a delegate that takes its calls on the loading thread.
template <class F>
void toDelegate(const TaskPtr &task, F f) {
    auto core = IN(task).core;
    if (auto d = core->currentDelegate(); callsHere(d)) {
        f(*d, IN(task).session);
        return;
    }
    core->queue->async([task, core, f] {
        if (auto d = core->currentDelegate()) f(*d, IN(task).session);
    });
}

TaskPtr Engine::taskFor(URLSessionTask::Internals *in) {
    if (in->e.easy) {
        auto it = active_.find(in->e.easy);
        if (it != active_.end()) return it->second;
    }
    return nullptr;
}

thread_local bool Engine::tRunsLoop = false;

void Engine::run() {
    tRunsLoop = true;
    for (;;) {
        Clock::time_point now;
        if (pass(now)) continue;
        if (idle()) {
            park();
            continue;
        }
        waitForWork(now);
    }
}

bool Engine::pass(Clock::time_point &now) {
    std::vector<std::function<void()>> commands = std::move(spareCommands_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands.swap(commands_);
    }
    for (auto &c : commands) c();
    commands.clear();
    spareCommands_ = std::move(commands);
    schedule();
    int stillRunning = 0;
    curl_multi_perform(multi_, &stillRunning);
    deliverHeld();
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) transferDone(msg->easy_handle, msg->data.result);
    }
    now = Clock::now();
    checkTimeouts(now);
    schedule();  // slots freed just now go to waiting tasks at once
    std::lock_guard<std::mutex> lock(mutex_);
    return !commands_.empty();
}

void Engine::waitForWork(Clock::time_point now) {
    auto wait = nextWait(now);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    curl_multi_poll(multi_, nullptr, 0, std::clamp(ms, 0, 1000), nullptr);
}

// No task anywhere on the way and no timer of libcurl's: nothing for the
// loop to do until a command comes.
bool Engine::idle() {
    if (!waiting_.empty() || !active_.empty() || !preparing_.empty() || !held_.empty()) return false;
    long ms = -1;
    curl_multi_timeout(multi_, &ms);
    return ms < 0;
}

void Engine::park() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!commands_.empty()) return;
    parked_ = true;
    unparked_.wait(lock, [this] { return !borrowed_ && (!commands_.empty() || handedBack_); });
    parked_ = false;
    handedBack_ = false;
}

bool Engine::borrow() {
    if (tRunsLoop) return false;  // the loop's own thread, in a callback
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A parked thread already told to go on is no longer idle.
        if (!parked_ || borrowed_ || handedBack_ || !commands_.empty()) return false;
        borrowed_ = true;
    }
    tRunsLoop = true;
    return true;
}

void Engine::loadUntilDone(const TaskPtr &task) {
    const auto &e = IN(task).e;
    for (;;) {
        Clock::time_point now;
        const bool more = pass(now);
        if (e.phase == Phase::Done) break;
        if (!more) waitForWork(now);
    }
    tRunsLoop = false;
    const bool left = !idle();
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        borrowed_ = false;
        handedBack_ = left;
        wake = left || !commands_.empty();
    }
    if (wake) unparked_.notify_one();
}

Clock::duration Engine::nextWait(Clock::time_point now) {
    Clock::duration wait = std::chrono::seconds(1);
    long curlMs = -1;
    curl_multi_timeout(multi_, &curlMs);
    if (curlMs >= 0) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(curlMs));
    auto consider = [&](Clock::time_point t) {
        if (t != Clock::time_point{}) wait = std::min<Clock::duration>(wait, t > now ? t - now : Clock::duration::zero());
    };
    for (auto &t : waiting_) {
        consider(IN(t).e.resourceDeadline);
        consider(IN(t).e.earliestStart);
    }
    for (auto &[easy, t] : active_) {
        auto &in = IN(t);
        consider(in.e.resourceDeadline);
        double idle = in.original.hasTimeoutInterval() ? in.original.timeoutInterval()
                                                       : in.core->configuration.timeoutIntervalForRequest;
        if (idle > 0) consider(in.e.lastActivity + seconds(idle));
    }
    return wait;
}

std::optional<Error> Engine::unmetConditions(URLSessionTask::Internals &in) {
    const auto &config = in.core->configuration;
    auto reason = [](int64_t code, const char *text) { return Error::make(kURLConditionsUnmetReasonDomain, code, text); };
    if (!NetworkConditions::reachable()) return reason(kURLConditionsNoNetwork, "the network is not reachable");
    bool cellular = NetworkConditions::interface() == NetworkConditions::Interface::Cellular;
    if (cellular && (!config.allowsCellularAccess || !in.current.allowsCellularAccess()))
        return reason(kURLConditionsCellularDenied, "only cellular is there and the task may not use it");
    if (config.isBackground && config.requiresExternalPower && !NetworkConditions::onExternalPower())
        return reason(kURLConditionsExternalPowerRequired, "waiting for external power");
    if (config.isBackground && config.discretionary && (cellular || !NetworkConditions::onExternalPower()))
        return reason(kURLConditionsDiscretionary, "waiting for Wi-Fi and external power");
    return std::nullopt;
}

void Engine::reportWaiting(const TaskPtr &task, const Error &reason) {
    logger().info("task %llu waits: %@", static_cast<unsigned long long>(IN(task).identifier), reason);
    toDelegate(task, [task, reason](URLSessionDelegate &d, const std::shared_ptr<URLSession> &s) {
        d.URLSessionTaskIsWaitingForConnectionWithError(s, task, reason);
    });
}

void Engine::schedule() {
    if (waiting_.empty()) return;
    // A task's priority may change on any thread while the waiting tasks are
    // sorted; the sort orders by each one's priority as read once here, as a
    // comparison that changes under it walks the sort out of the list. One
    // task alone is in order.
    if (waiting_.size() > 1) {
        for (auto &task : waiting_) {
            auto &in = IN(task);
            std::lock_guard<std::mutex> l(in.m);
            in.e.order = in.priority;
        }
        std::stable_sort(waiting_.begin(), waiting_.end(), [](const TaskPtr &a, const TaskPtr &b) {
            const auto &ea = IN(a).e, &eb = IN(b).e;
            if (ea.order != eb.order) return ea.order > eb.order;
            return ea.sequence < eb.sequence;
        });
    }
    Clock::time_point now = Clock::now();
    // The lists' room is kept from one pass to the next.
    std::vector<TaskPtr> keep = std::move(spareKeep_);
    std::vector<TaskPtr> failed;
    std::vector<TaskPtr> start = std::move(spareStart_);
    for (auto &task : waiting_) {
        auto &in = IN(task);
        State state;
        {
            std::lock_guard<std::mutex> l(in.m);
            state = in.state;
        }
        if (state != State::Running || (in.e.earliestStart != Clock::time_point{} && now < in.e.earliestStart)) {
            keep.push_back(task);
            continue;
        }
        if (auto reason = unmetConditions(in)) {
            if (in.core->configuration.waitsForConnectivity || in.core->configuration.isBackground) {
                if (!in.e.waitingReported) {
                    in.e.waitingReported = true;
                    reportWaiting(task, *reason);
                }
                keep.push_back(task);
            } else {
                failed.push_back(task);
            }
            continue;
        }
        int64_t maxTotal = gMaxConnections.load();
        std::string host = hostKey(in.current.url());
        int perHost = std::max(1, in.core->configuration.HTTPMaximumConnectionsPerHost);
        if ((maxTotal > 0 && running_ >= maxTotal) || in.core->runningPerHost[host] >= perHost) {
            keep.push_back(task);
            continue;
        }
        in.e.waitingReported = false;
        in.e.slotHost = host;
        in.e.holdsSlot = true;
        ++in.core->runningPerHost[host];
        ++running_;
        start.push_back(task);
    }
    waiting_.swap(keep);
    keep.clear();
    spareKeep_ = std::move(keep);
    for (auto &task : failed)
        complete(task, makeURLError(kURLErrorNotConnectedToInternet, IN(task).current.url().absoluteString()));
    for (auto &task : start) {
        auto &in = IN(task);
        in.e.phase = Phase::Preparing;
        auto delegate = in.core->currentDelegate();
        if (!delegate || !delegate->waitsForAnswers() || in.e.requestPrepared) {
            startTransfer(task);
            continue;
        }
        preparing_[&in] = task;
        URLRequest request;
        {
            std::lock_guard<std::mutex> l(in.m);
            request = in.current;
        }
        auto answered = std::make_shared<std::atomic<bool>>(false);
        toDelegate(task, [task, request, answered](URLSessionDelegate &d, const std::shared_ptr<URLSession> &s) {
            d.URLSessionTaskWillSendRequestForEstablishedConnectionCompletionHandler(
                s, task, request, [task, answered](std::optional<URLRequest> r) {
                    if (answered->exchange(true)) return;
                    Engine::shared().post([task, r] { Engine::shared().prepared(task, r); });
                });
        });
    }
    start.clear();
    spareStart_ = std::move(start);
}

void Engine::prepared(const TaskPtr &task, std::optional<URLRequest> request) {
    auto &in = IN(task);
    preparing_.erase(&in);
    if (in.e.phase != Phase::Preparing) return;
    if (!request) {
        complete(task, makeURLError(kURLErrorCancelled, in.current.url().absoluteString()));
        return;
    }
    {
        std::lock_guard<std::mutex> l(in.m);
        in.current = *request;
    }
    startTransfer(task);
}

void Engine::setupShare(URLSession::Core &core) {
    if (core.share) return;
    core.share = curl_share_init();
    // A session's connections and TLS sessions are its own.
    curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

void Engine::startTransfer(const TaskPtr &task) {
    auto &in = IN(task);
    auto &e = in.e;
    bool suspended;
    {
        std::lock_guard<std::mutex> l(in.m);
        suspended = in.state == State::Suspended;
    }
    if (suspended) {
        // Suspended since it was picked to start (while its delegate
        // prepared the request, say): it waits again, with the request as
        // prepared, until it is resumed. A pause taken now would not hold:
        // libcurl refuses one on a handle without a connection.
        releaseSlot(in);
        e.phase = Phase::Waiting;
        e.requestPrepared = true;
        waiting_.push_back(task);
        return;
    }
    e.requestPrepared = false;
    e.suspended = false;  // an earlier transfer's suspension ended with the resume that lets this one go
    // Only this thread changes a task's current request, so a transfer
    // reads it where it is; a download takes a copy for the range it
    // continues from.
    std::optional<URLRequest> download;
    {
        std::lock_guard<std::mutex> l(in.m);
        if (in.kind == URLSessionTask::Kind::Download) download = in.current;
        in.response.reset();
        in.received = 0;
        in.expected = -1;
        in.sent = 0;
    }
    const URLRequest &request = download ? *download : in.current;
    const URL &url = request.url();
    if (!url.isHTTP()) {
        complete(task, makeURLError(kURLErrorUnsupportedURL, url.absoluteString()));
        return;
    }
    if (!isMethodToken(request.HTTPMethod())) {
        complete(task, makeURLError(kURLErrorUnsupportedURL, url.absoluteString(), "the method is not a method name"));
        return;
    }
    const auto &config = in.core->configuration;
    setupShare(*in.core);

    // The download file: new, or the one a resumed download continues.
    if (in.kind == URLSessionTask::Kind::Download && e.fd < 0) {
        std::string folder = downloadFolder();
        paths::makeDirectories(folder, 0700);
        if (!in.resumePath.empty()) {
            e.fd = ::open(in.resumePath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (e.fd >= 0) {
                e.path = in.resumePath;
                if (::ftruncate(e.fd, in.resumeOffset) != 0 || ::lseek(e.fd, in.resumeOffset, SEEK_SET) < 0) {
                    ::close(e.fd);
                    e.fd = -1;
                } else {
                    e.written = in.resumeOffset;
                }
            }
        }
        if (e.fd < 0) {
            in.resumeOffset = 0;
            std::string tmpl = folder + "/" + kDownloadPrefix + "XXXXXX";
            std::vector<char> name(tmpl.begin(), tmpl.end());
            name.push_back('\0');
            e.fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (e.fd < 0) {
                complete(task, makeURLError(kURLErrorCannotWriteToFile, url.absoluteString(),
                                            "cannot make the download file in " + folder));
                return;
            }
            e.path = name.data();
            e.written = 0;
        }
        if (in.resumeOffset > 0 && !in.resumeValidator.empty()) {
            download->setValueForHTTPHeaderField("bytes=" + std::to_string(in.resumeOffset) + "-", "Range");
            download->setValueForHTTPHeaderField(in.resumeValidator, "If-Range");
        }
    }

    CURL *easy = nullptr;
    if (!in.core->idleHandles.empty()) {
        easy = in.core->idleHandles.back();
        in.core->idleHandles.pop_back();
    } else {
        easy = curl_easy_init();
        // What is the same for every transfer of the session, set once on
        // its handle.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, config.redirectsRequireHTTPS ? "https" : "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);  // the trust evaluation has its own anchors
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Engine::onSslContext);
    }
    e.easy = easy;
    e.status = 0;
    e.version.clear();
    e.headers = HTTPHeaderFields();
    e.finalSeen = false;
    e.awaitingDisposition = false;
    e.doneWhileAwaiting.reset();
    e.writeFailed = false;
    e.held = false;
    e.body.clear();
    e.trustRejected = false;
    e.ownCheckFailed = false;
    e.addressRefused = false;
    e.uploadOffset = 0;
    e.lastActivity = Clock::now();
    e.fetchStart = wallNow();
    {
        std::lock_guard<std::mutex> l(in.dm);
        in.backpressured = false;
    }

    // Every option a transfer may set is set for each, to its value or to
    // libcurl's default, so nothing of the last transfer on the handle stays.
    curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &in);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &in);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &in);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &in);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &in);
    // The task's own check must see every connection it uses. A redirect
    // takes a kept-alive connection from the pool even with a fresh connect
    // asked for, so such a task stays out of the session's shared pool.
    const long ownCheck = in.trustCheck ? 1L : 0L;
    curl_easy_setopt(easy, CURLOPT_SHARE, ownCheck ? nullptr : in.core->share);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, ownCheck);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, ownCheck);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 1L - ownCheck);
    // The address check sees the address actually connected to, after every
    // lookup: as a socket is opened, and again as each request (the first
    // and every redirect's) goes out, for a kept-alive connection is taken
    // without opening one.
    const bool checksAddresses = static_cast<bool>(in.addressCheck);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, checksAddresses ? &Engine::onOpenSocket : nullptr);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, checksAddresses ? &in : nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, checksAddresses ? &Engine::onPrerequest : nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, checksAddresses ? &in : nullptr);
    curl_easy_setopt(easy, CURLOPT_INTERFACE, request.boundInterfaceIdentifier().empty()
                                                  ? nullptr
                                                  : ("if!" + request.boundInterfaceIdentifier()).c_str());
    int64_t keepAlive = NetworkConditions::interface() == NetworkConditions::Interface::Cellular
                            ? gKeepAliveCellular.load()
                            : gKeepAliveWiFi.load();
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     keepAlive > 0 ? static_cast<long>(saturatingAdd(keepAlive, 999) / 1000) : kDefaultConnectionMaxAge);

    // Method and body.
    const std::string &method = request.HTTPMethod();
    const std::optional<Bytes> &body = in.uploadData ? in.uploadData : request.HTTPBody();
    // A GET without a body first: the body's options set the method to POST
    // even when cleared, so they go before it.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (in.uploadFile) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(in.uploadFileSize));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &in);
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        std::lock_guard<std::mutex> l(in.m);
        in.expectedSend = in.uploadFileSize;
    } else if (body) {
        // An upload's bytes are the task's for its life; a request's are
        // held here, as a download's request is a copy gone once this returns.
        if (!in.uploadData) e.requestBody = request.sharedHTTPBody();
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        std::lock_guard<std::mutex> l(in.m);
        in.expectedSend = static_cast<int64_t>(body->size());
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Headers: the session's, then the request's (which win). A request's
    // own fields have a name each already: merged only with the session's.
    const HTTPHeaderFields &own = request.allHTTPHeaderFields();
    HTTPHeaderFields merged;
    if (!config.HTTPAdditionalHeaders.empty()) {
        for (const auto &[name, value] : config.HTTPAdditionalHeaders) merged.set(name, value);
        for (const auto &[name, value] : own.fields()) merged.set(name, value);
    }
    const HTTPHeaderFields &all = config.HTTPAdditionalHeaders.empty() ? own : merged;
    HeaderLines &lines = e.headerLines;
    lines.clear();
    // Room for every line at once: the user agent and "Expect:" beside the
    // fields (and always past a short string's room, so the text's bytes
    // stay where they are when it is handed on).
    size_t room = 64 + std::strlen(kDefaultUserAgent);
    for (const auto &[name, value] : all.fields()) room += name.size() + value.size() + 3;
    lines.text.reserve(room);
    lines.nodes.reserve(all.fields().size() + 2);
    auto append = [&](const std::string &name, std::string_view value) {
        if (value.empty()) return;  // no field, as setting an empty value removes one
        if (unsafeHeaderText(name) || unsafeHeaderText(value) || name.find(':') != std::string::npos) {
            logger().error("header field %s dropped: it holds a line break or a colon in its name", name);
            return;
        }
        lines.add(name, value);
    };
    bool userAgent = false;
    for (const auto &[name, value] : all.fields()) {
        append(name, value);
        userAgent = userAgent || (!value.empty() && strcasecmp(name.c_str(), "User-Agent") == 0);
    }
    if (!userAgent) append("User-Agent", kDefaultUserAgent);
    lines.addLine("Expect:");  // no waiting for 100-continue
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines.finish());

    if (download) {
        std::lock_guard<std::mutex> l(in.m);
        in.current = *download;  // with the range it continues from
    }
    e.phase = Phase::Transferring;
    active_[easy] = task;
    curl_multi_add_handle(multi_, easy);
}

size_t Engine::onHeader(char *buffer, size_t size, size_t count, void *user) {
    auto &in = *static_cast<URLSessionTask::Internals *>(user);
    auto &e = in.e;
    size_t n = size * count;
    e.lastActivity = Clock::now();
    if (e.finalSeen) return n;  // trailers
    // Read where libcurl holds it: a line is copied only into the fields.
    std::string_view line(buffer, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        size_t sp = line.find(' ');
        e.version = std::string(line.substr(0, sp));
        // The code and a few bytes after it, short enough to need no allocation.
        const std::string code = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1, 15));
        e.status = sp == std::string_view::npos ? 0 : std::atoi(code.c_str());
        e.headers = HTTPHeaderFields();
        return n;
    }
    if (!line.empty()) {
        if ((line[0] == ' ' || line[0] == '\t') && !e.headers.empty()) {
            // A folded line continues the last field; one of white space
            // alone adds nothing.
            const size_t from = line.find_first_not_of(" \t");
            if (from == std::string_view::npos) return n;
            const std::string name = e.headers.fields().back().first;
            e.headers.set(name, *e.headers.get(name) + " " + std::string(line.substr(from)));
            return n;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        size_t vb = line.find_first_not_of(" \t", colon + 1);
        e.headers.add(line.substr(0, colon), vb == std::string_view::npos ? std::string_view() : line.substr(vb));
        return n;
    }
    // End of one response's header.
    if (e.status >= 100 && e.status < 200) return n;
    // Followed; libcurl goes nowhere for a field without a place.
    if (e.status >= 300 && e.status < 400) {
        const auto location = e.headers.get("Location");
        if (location && !location->empty()) return n;
    }
    e.finalSeen = true;
    char *effective = nullptr;
    curl_easy_getinfo(e.easy, CURLINFO_EFFECTIVE_URL, &effective);
    // Without a redirect the address is the request's own, already parsed.
    URL url = effective && effective != in.current.url().absoluteString()
                  ? URL::fromString(effective).value_or(in.current.url())
                  : in.current.url();
    // The fields are the response's now: only trailers come after them.
    URLResponse response(url, e.status, e.version, std::move(e.headers));
    int64_t expected = response.expectedContentLength();

    if (in.kind == URLSessionTask::Kind::Download) {
        // A resumed download goes on only where the server says it does.
        int64_t start = 0;
        if (e.status == 206) {
            auto range = response.valueForHTTPHeaderField("Content-Range");
            const bool placed = range && range->rfind("bytes ", 0) == 0 && range->size() > 6 &&
                                (*range)[6] >= '0' && (*range)[6] <= '9';
            if (placed) start = std::atoll(range->c_str() + 6);
            // A gap, or bytes of no known place after those kept: fails as a bad answer.
            if (start > e.written || (!placed && e.written > 0)) return 0;
        }
        if (start != e.written) {
            if (::ftruncate(e.fd, start) != 0 || ::lseek(e.fd, start, SEEK_SET) < 0) {
                e.writeFailed = true;
                return 0;
            }
            e.written = start;
        }
        e.validator = response.valueForHTTPHeaderField("ETag").value_or(
            response.valueForHTTPHeaderField("Last-Modified").value_or(""));
        if (expected >= 0) expected += start;
    }
    std::shared_ptr<URLSessionDelegate> delegate;
    if (in.kind != URLSessionTask::Kind::Download && !in.dataHandler) delegate = in.core->currentDelegate();
    {
        std::lock_guard<std::mutex> l(in.m);
        // The task's own copy; the response itself when no delegate is told.
        if (delegate) in.response = response;
        else in.response = std::move(response);
        in.expected = expected;
        in.received = in.kind == URLSessionTask::Kind::Download ? e.written : 0;
    }
    if (delegate) {
        const bool waits = delegate->waitsForAnswers();
        e.awaitingDisposition = waits;
        TaskPtr task = Engine::shared().taskFor(&in);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        toDelegate(task, [task, response, answered, waits](URLSessionDelegate &d,
                                                           const std::shared_ptr<URLSession> &s) {
            d.URLSessionDataTaskDidReceiveResponseCompletionHandler(
                s, std::static_pointer_cast<URLSessionDataTask>(task), response,
                [task, answered, waits](URLSessionResponseDisposition disposition) {
                    if (answered->exchange(true) || !waits) return;
                    Engine::shared().post([task, disposition] { Engine::shared().disposition(task, disposition); });
                });
        });
    }
    return n;
}

size_t Engine::onWrite(char *buffer, size_t size, size_t count, void *user) {
    auto &in = *static_cast<URLSessionTask::Internals *>(user);
    auto &e = in.e;
    size_t n = size * count;
    e.lastActivity = Clock::now();
    if (!e.finalSeen) return n;  // a body no one asked for
    if (e.awaitingDisposition) {
        e.held = true;
        return CURL_WRITEFUNC_PAUSE;
    }

    if (in.kind == URLSessionTask::Kind::Download) {
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(e.fd, buffer + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                e.writeFailed = true;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
        e.written += static_cast<int64_t>(n);
        {
            std::lock_guard<std::mutex> l(in.m);
            in.received = e.written;
        }
        if (in.core->currentDelegate() && !in.downloadHandler) Engine::shared().scheduleProgress(Engine::shared().taskFor(&in));
        return n;
    }
    int64_t left = 0;  // of the announced body, counting this piece
    {
        std::lock_guard<std::mutex> l(in.m);
        if (in.expected > 0) left = in.expected - in.received;
        in.received += static_cast<int64_t>(n);
    }
    // As bytes, so the body is appended in one block copy, not byte by byte.
    const auto *bytes = reinterpret_cast<const uint8_t *>(buffer);
    if (in.dataHandler || !in.core->currentDelegate()) {
        e.body.insert(e.body.end(), bytes, bytes + n);
        return n;
    }
    bool schedule = false;
    {
        std::lock_guard<std::mutex> l(in.dm);
        if (in.inFlight >= kHighWater) {
            in.backpressured = true;
            std::lock_guard<std::mutex> l2(in.m);
            in.received -= static_cast<int64_t>(n);  // handed back; it comes again
            e.held = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Pieces come a few kilobytes at a time: room for the rest of the
        // announced body (within a bound) spares moving them as it grows
        // before the delegate's queue takes them.
        if (in.pending.empty() && left > static_cast<int64_t>(n))
            in.pending.reserve(static_cast<size_t>(std::min<int64_t>(left, kPendingReservation)));
        in.pending.insert(in.pending.end(), bytes, bytes + n);
        in.inFlight += n;
        if (!in.deliveryScheduled) schedule = in.deliveryScheduled = true;
    }
    if (schedule) Engine::shared().scheduleDelivery(Engine::shared().taskFor(&in));
    return n;
}

void Engine::scheduleDelivery(const TaskPtr &task) {
    auto core = IN(task).core;
    if (callsHere(core->currentDelegate())) {
        held_.push_back(task);
        return;
    }
    core->queue->async([task] { Engine::shared().deliverPending(task); });
}

void Engine::deliverHeld() {
    std::vector<TaskPtr> held;
    held.swap(held_);
    for (const auto &task : held) deliverPending(task);
}

void Engine::deliverPending(const TaskPtr &task) {
    auto &in = IN(task);
    Bytes chunk;
    {
        std::lock_guard<std::mutex> l(in.dm);
        chunk.swap(in.pending);
        in.deliveryScheduled = false;
    }
    const size_t size = chunk.size();
    if (size > 0) {
        if (auto d = in.core->currentDelegate())
            d->URLSessionDataTaskDidReceiveOwnData(in.session, std::static_pointer_cast<URLSessionDataTask>(task),
                                                   std::move(chunk));
    }
    bool release = false;
    {
        std::lock_guard<std::mutex> l(in.dm);
        in.inFlight -= size;
        if (in.backpressured && in.inFlight < kLowWater) {
            in.backpressured = false;
            release = true;
        }
    }
    if (release) Engine::shared().post([task] { Engine::shared().unpause(task); });
}

void Engine::scheduleProgress(const TaskPtr &task) {
    auto &in = IN(task);
    {
        std::lock_guard<std::mutex> l(in.dm);
        if (in.progressScheduled) return;
        in.progressScheduled = true;
    }
    auto core = in.core;
    auto report = [task, core] {
        auto &in = IN(task);
        int64_t received, expected, last;
        {
            std::lock_guard<std::mutex> l(in.m);
            received = in.received;
            expected = in.expected;
        }
        {
            std::lock_guard<std::mutex> l(in.dm);
            in.progressScheduled = false;
            last = in.progressReported;
            in.progressReported = received;
        }
        if (received == last) return;
        if (auto d = core->currentDelegate())
            d->URLSessionDownloadTaskDidWriteDataTotalBytesWrittenTotalBytesExpectedToWrite(
                in.session, std::static_pointer_cast<URLSessionDownloadTask>(task), received - last, received,
                expected);
    };
    if (callsHere(core->currentDelegate())) report();
    else core->queue->async(std::move(report));
}

size_t Engine::onRead(char *buffer, size_t size, size_t count, void *user) {
    auto &in = *static_cast<URLSessionTask::Internals *>(user);
    size_t want = size * count;
    for (;;) {
        ssize_t n = ::pread(in.uploadFile->get(), buffer, want, in.e.uploadOffset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CURL_READFUNC_ABORT;
        in.e.uploadOffset += n;
        in.e.lastActivity = Clock::now();
        return static_cast<size_t>(n);
    }
}

int Engine::onProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulNow) {
    auto &in = *static_cast<URLSessionTask::Internals *>(user);
    int64_t sent = clampCount(ulNow);
    int64_t before, expected;
    {
        std::lock_guard<std::mutex> l(in.m);
        before = in.sent;
        expected = in.expectedSend;
        if (sent <= before) return 0;
        in.sent = sent;
    }
    in.e.lastActivity = Clock::now();
    TaskPtr task = Engine::shared().taskFor(&in);
    if (!task || in.dataHandler) return 0;
    toDelegate(task, [task, sent, before, expected](URLSessionDelegate &d, const std::shared_ptr<URLSession> &s) {
        d.URLSessionTaskDidSendBodyDataTotalBytesSentTotalBytesExpectedToSend(s, task, sent - before, sent, expected);
    });
    return 0;
}

CURLcode Engine::onSslContext(CURL *, void *sslContext, void *user) {
    auto *ctx = static_cast<SSL_CTX *>(sslContext);
    // The platform's trust evaluation decides, never the library's own list.
    SSL_CTX_set_cert_verify_callback(ctx, &Engine::onVerify, user);
    // No verification after the handshake: the task may be gone by then.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    return CURLE_OK;
}

int Engine::onVerify(X509_STORE_CTX *store, void *user) {
    auto &in = *static_cast<URLSessionTask::Internals *>(user);
    std::vector<trust::CertificateRef> chain;
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) chain.push_back(trust::Certificate::fromNative(leaf));
    if (STACK_OF(X509) *rest = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(rest); ++i) {
            X509 *x = sk_X509_value(rest, i);
            if (!leaf || X509_cmp(x, leaf) != 0) chain.push_back(trust::Certificate::fromNative(x));
        }
    }
    char *effective = nullptr;
    curl_easy_getinfo(in.e.easy, CURLINFO_EFFECTIVE_URL, &effective);
    URL url = effective ? URL::fromString(effective).value_or(in.current.url()) : in.current.url();
    Error why;
    int64_t code = tls::evaluatePeerTrust(chain, tls::TrustPurpose::ServerAuthentication, url.host(), &why);
    if (code != 0) {
        logger().error("server certificate refused for %s: %@", url.host(), why);
        in.e.trustRejected = true;
        in.e.trustError = code;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    if (in.trustCheck && !in.trustCheck(ServerTrust{url.host(), url.port(), chain})) {
        logger().error("server certificate refused for %s by the task's own check", url.host());
        in.e.ownCheckFailed = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

namespace {

// The task's address check on one address; a refusal is logged and kept.
bool addressAdmitted(URLSessionTask::Internals &in, const sockaddr_storage &address) {
    if (in.addressCheck(reinterpret_cast<const sockaddr *>(&address))) return true;
    char shown[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&address)->sin_addr, shown, sizeof shown);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr, shown, sizeof shown);
    logger().error("connection to %s refused by the task's address check", std::string(shown));
    in.e.addressRefused = true;
    return false;
}

}  // namespace

curl_socket_t Engine::onOpenSocket(void *user, curlsocktype, curl_sockaddr *address) {
    auto &in = *static_cast<URLSessionTask::Internals *>(user);
    sockaddr_storage copy{};
    std::memcpy(&copy, &address->addr, std::min<size_t>(address->addrlen, sizeof copy));
    if (!addressAdmitted(in, copy)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int Engine::onPrerequest(void *user, char *remoteAddress, char *, int remotePort, int) {
    auto &in = *static_cast<URLSessionTask::Internals *>(user);
    sockaddr_storage address{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (remoteAddress && ::inet_pton(AF_INET, remoteAddress, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(remotePort));
    } else if (remoteAddress && ::inet_pton(AF_INET6, remoteAddress, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(remotePort));
    }
    // An address that does not read is no address the check admits.
    return addressAdmitted(in, address) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

Error Engine::errorFor(URLSessionTask::Internals &in, CURLcode result) {
    std::string url = in.current.url().absoluteString();
    if (in.e.addressRefused && (result == CURLE_COULDNT_CONNECT || result == CURLE_ABORTED_BY_CALLBACK)) {
        char *effective = nullptr;
        curl_easy_getinfo(in.e.easy, CURLINFO_EFFECTIVE_URL, &effective);
        return makeURLError(kURLErrorUnsupportedURL, effective ? std::string(effective) : url,
                            "the address is not one this load may connect to");
    }
    if (in.e.trustRejected) return makeURLError(codeForTrust(in.e.trustError), url);
    if (in.e.ownCheckFailed) return makeURLError(kURLErrorServerCertificateUntrusted, url);
    if (in.e.writeFailed) return makeURLError(kURLErrorCannotWriteToFile, url);
    int64_t code;
    switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL: code = kURLErrorUnsupportedURL; break;
    case CURLE_URL_MALFORMAT: code = kURLErrorBadURL; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: code = kURLErrorCannotFindHost; break;
    case CURLE_COULDNT_CONNECT: code = kURLErrorCannotConnectToHost; break;
    case CURLE_OPERATION_TIMEDOUT: code = kURLErrorTimedOut; break;
    case CURLE_TOO_MANY_REDIRECTS: code = kURLErrorHTTPTooManyRedirects; break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: code = kURLErrorNetworkConnectionLost; break;
    case CURLE_PEER_FAILED_VERIFICATION: code = kURLErrorServerCertificateUntrusted; break;
    case CURLE_SSL_CONNECT_ERROR: code = kURLErrorSecureConnectionFailed; break;
    case CURLE_SSL_CERTPROBLEM: code = kURLErrorClientCertificateRejected; break;
    case CURLE_WRITE_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: code = kURLErrorBadServerResponse; break;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: code = kURLErrorFileDoesNotExist; break;
    default: code = kURLErrorUnknown; break;
    }
    Error err = makeURLError(code, url);
    err.userInfo()["transferError"] = std::string(curl_easy_strerror(result));
    return err;
}

void Engine::removeTransfer(URLSessionTask::Internals &in, bool keepHandle) {
    Detached detached = takeTransfer(in, keepHandle);
    detach(detached);
}

Engine::Detached Engine::takeTransfer(URLSessionTask::Internals &in, bool keepHandle) {
    auto &e = in.e;
    if (!e.easy) return {};
    // The phases of this transfer, for timingData().
    curl_off_t lookup = 0, connect = 0, appconnect = 0, pre = 0, first = 0, total = 0, redirect = 0;
    curl_easy_getinfo(e.easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(e.easy, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(e.easy, CURLINFO_APPCONNECT_TIME_T, &appconnect);
    curl_easy_getinfo(e.easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    curl_easy_getinfo(e.easy, CURLINFO_STARTTRANSFER_TIME_T, &first);
    curl_easy_getinfo(e.easy, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(e.easy, CURLINFO_REDIRECT_TIME_T, &redirect);
    auto at = [&](curl_off_t us) { return us > 0 ? e.fetchStart + static_cast<double>(us) / 1e6 : 0.0; };
    {
        std::lock_guard<std::mutex> l(in.m);
        auto &t = in.timing;
        t.fetchStart = e.fetchStart;
        t.redirectStart = redirect > 0 ? e.fetchStart : 0;
        t.redirectEnd = at(redirect);
        double base = redirect > 0 ? at(redirect) : e.fetchStart;
        t.domainLookupStart = base;
        t.domainLookupEnd = lookup > 0 ? at(lookup) : base;
        t.connectStart = t.domainLookupEnd;
        t.secureConnectionStart = appconnect > 0 ? at(connect) : 0;
        t.connectEnd = appconnect > 0 ? at(appconnect) : at(connect);
        t.requestStart = at(pre);
        t.responseStart = at(first);
        t.responseEnd = at(total);
    }
    active_.erase(e.easy);
    Detached detached{e.easy, std::move(e.headerLines), std::move(e.requestBody), in.core.get(), keepHandle};
    e.easy = nullptr;
    e.headerLines.clear();
    e.requestBody.reset();
    return detached;
}

void Engine::detach(Detached &detached) {
    if (!detached.easy) return;
    curl_multi_remove_handle(multi_, detached.easy);
    auto &idle = detached.core->idleHandles;
    if (detached.keepHandle && idle.size() < kIdleTransferHandles) {
        // The next transfer sets every option of its own; the session's stay.
        idle.push_back(detached.easy);
    } else {
        curl_easy_cleanup(detached.easy);
    }
    detached.easy = nullptr;
    detached.headerLines.clear();
    detached.requestBody.reset();
}

void Engine::releaseSlot(URLSessionTask::Internals &in) {
    if (!in.e.holdsSlot) return;
    in.e.holdsSlot = false;
    --running_;
    if (--in.core->runningPerHost[in.e.slotHost] <= 0) in.core->runningPerHost.erase(in.e.slotHost);
}

void Engine::applyPause(URLSessionTask::Internals &in) {
    auto &e = in.e;
    if (!e.easy) return;
    bool backpressured;
    {
        std::lock_guard<std::mutex> l(in.dm);
        backpressured = in.backpressured;
    }
    int bits = CURLPAUSE_CONT;
    if (e.suspended) bits = CURLPAUSE_ALL;
    else if (e.awaitingDisposition || backpressured) bits = CURLPAUSE_RECV;
    e.lastActivity = Clock::now();  // paused time is no idle time
    e.held = true;
    curl_easy_pause(e.easy, bits);
}

void Engine::transferDone(CURL *easy, CURLcode result) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    TaskPtr task = it->second;
    auto &in = IN(task);
    if (in.e.awaitingDisposition) {
        in.e.doneWhileAwaiting = result;  // ends when the delegate has answered
        return;
    }
    bool ok = result == CURLE_OK;
    std::optional<Error> error;
    if (!ok) error = errorFor(in, result);
    // The ended transfer's handle is let go of (and reset for the next)
    // after its completion, so a handler on this thread hears of it first;
    // nothing of the engine runs in between.
    Detached detached = takeTransfer(in, ok && !in.e.held);
    transferEnded(task, error);
    detach(detached);
}

void Engine::transferEnded(const TaskPtr &task, std::optional<Error> error) {
    auto &in = IN(task);
    const auto &config = in.core->configuration;
    if (error && in.kind == URLSessionTask::Kind::Data && config.isBackground && config.allowsBackgroundDataTaskRetry &&
        isRetryable(error->code()) && in.e.retries < config.backgroundRetryLimit &&
        in.e.resourceDeadline > Clock::now()) {
        State state;
        {
            std::lock_guard<std::mutex> l(in.m);
            state = in.state;
        }
        if (state != State::Canceling) {
            ++in.e.retries;
            releaseSlot(in);
            double delay = config.backgroundRetryInterval * std::pow(2.0, in.e.retries - 1);
            in.e.earliestStart = Clock::now() + seconds(delay);
            in.e.phase = Phase::Waiting;
            {
                std::lock_guard<std::mutex> l(in.m);
                in.current = in.original;
            }
            logger().notice("task %llu failed (%@); retry %d in %.3f s", static_cast<unsigned long long>(in.identifier),
                            *error, in.e.retries, delay);
            Error err = *error;
            toDelegate(task, [task, err](URLSessionDelegate &d, const std::shared_ptr<URLSession> &s) {
                d.URLSessionWillRetryBackgroundDataTaskWithError(s, task, err);
            });
            waiting_.push_back(task);
            return;
        }
    }
    complete(task, std::move(error));
}

std::optional<Bytes> Engine::resumeDataFor(URLSessionTask::Internals &in) {
    auto &e = in.e;
    std::optional<URLResponse> response;
    {
        std::lock_guard<std::mutex> l(in.m);
        response = in.response;
    }
    if (e.path.empty() || e.written <= 0 || e.validator.empty() || !response ||
        (response->statusCode() != 200 && response->statusCode() != 206))
        return std::nullopt;
    Value v = Value::dictionary();
    v.set("request", in.original.toValue());
    v.set("path", e.path);
    v.set("bytes", e.written);
    v.set("validator", e.validator);
    return plist::serialize(v, plist::Format::Binary);
}

void Engine::complete(const TaskPtr &task, std::optional<Error> error) {
    deliverHeld();  // what was read comes before the end
    auto &in = IN(task);
    auto &e = in.e;
    if (e.phase == Phase::Done) return;
    e.phase = Phase::Done;
    removeTransfer(in);
    releaseSlot(in);
    preparing_.erase(&in);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), task), waiting_.end());

    std::optional<URL> location;
    std::optional<Bytes> resumeData;
    std::string path;
    if (in.kind == URLSessionTask::Kind::Download) {
        // Not synced: the file is the handler's to move and keep (and sync
        // where it must last), and it is removed when the handler returns.
        // A write that failed was caught as it was made.
        if (e.fd >= 0) {
            if (!error && ::close(e.fd) != 0)
                error = makeURLError(kURLErrorCannotWriteToFile, in.current.url().absoluteString());
            else if (error)
                ::close(e.fd);
            e.fd = -1;
        }
        if (!error) {
            location = URL::fileURLWithPath(e.path);
            path = e.path;
        } else if ((error->code() != kURLErrorCancelled || e.produceResumeData) && (resumeData = resumeDataFor(in))) {
            error->userInfo()[kURLErrorResumeDataKey] = *resumeData;
        } else if (!e.path.empty()) {
            ::unlink(e.path.c_str());
        }
    }
    if (e.resumeDataHandler) {
        auto handler = std::move(e.resumeDataHandler);
        e.resumeDataHandler = nullptr;
        in.core->queue->async([handler, resumeData] { handler(resumeData); });
    }
    std::optional<URLResponse> response;
    {
        std::lock_guard<std::mutex> l(in.m);
        in.state = State::Completed;
        in.error = error;
        response = in.response;
    }
    Bytes body = std::move(e.body);
    e.body.clear();
    if (error) logger().info("task %llu complete: %@", static_cast<unsigned long long>(in.identifier), *error);
    else logger().debug("task %llu complete", static_cast<unsigned long long>(in.identifier));

    auto core = in.core;
    auto delegate = core->currentDelegate();
    bool handled = false;
    if (in.handlerOnLoadingThread && in.dataHandler) {
        // Nothing else of this task went to the queue: the handler is its
        // last word.
        handled = true;
        auto handler = std::move(in.dataHandler);
        in.dataHandler = nullptr;
        // The task keeps its own copy of the response.
        if (error) handler(std::nullopt, std::move(response), error);
        else handler(std::move(body), std::move(response), std::nullopt);
    }
    auto finish = [task, core, delegate, handled, error, response, body = std::move(body), location,
                   path]() mutable {
        auto &in = IN(task);
        handled = handled || in.dataHandler || in.downloadHandler;
        if (in.dataHandler) {
            auto handler = std::move(in.dataHandler);
            in.dataHandler = nullptr;
            if (error) handler(std::nullopt, response, error);
            else handler(std::move(body), response, std::nullopt);
        } else if (in.downloadHandler) {
            auto handler = std::move(in.downloadHandler);
            in.downloadHandler = nullptr;
            handler(location, response, error);
        } else if (delegate) {
            if (location)
                delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(
                    in.session, std::static_pointer_cast<URLSessionDownloadTask>(task), *location);
        }
        if (!path.empty()) ::unlink(path.c_str());
        if (delegate && !handled) delegate->URLSessionTaskDidCompleteWithError(in.session, task, error);

        // The session ends once its last outstanding task has.
        bool invalidNow = false;
        std::shared_ptr<URLSessionDelegate> last;
        {
            std::lock_guard<std::mutex> l(core->m);
            auto &o = core->outstanding;
            o.erase(std::remove_if(o.begin(), o.end(),
                                   [&](const std::weak_ptr<URLSessionTask> &w) {
                                       auto t = w.lock();
                                       return !t || t == task;
                                   }),
                    o.end());
            if (core->invalidating && !core->invalidated && o.empty()) {
                core->invalidated = invalidNow = true;
                last = std::move(core->delegate);
            }
        }
        if (invalidNow) {
            if (core->configuration.isBackground) {
                std::lock_guard<std::mutex> l(backgroundMutex());
                backgroundIdentifiers().erase(core->configuration.identifier);
            }
            if (last) last->URLSessionDidBecomeInvalidWithError(in.session, std::nullopt);
        }
        // The task no longer needs its session.
        in.session.reset();
    };
    // Without a delegate, a handler that ran here leaves the queue nothing
    // to call: the tidying up is done here too, waking no thread for it; so
    // it is for a delegate that takes its calls here.
    if ((handled && !delegate) || callsHere(delegate)) finish();
    else core->queue->async(std::move(finish));
}

void Engine::checkTimeouts(Clock::time_point now) {
    std::vector<std::pair<TaskPtr, bool>> expired;  // task, whole-task deadline
    for (auto &t : waiting_)
        if (IN(t).e.resourceDeadline != Clock::time_point{} && now >= IN(t).e.resourceDeadline) expired.push_back({t, true});
    for (auto &[p, t] : preparing_)
        if (IN(t).e.resourceDeadline != Clock::time_point{} && now >= IN(t).e.resourceDeadline) expired.push_back({t, true});
    for (auto &[easy, t] : active_) {
        auto &in = IN(t);
        bool paused;
        {
            std::lock_guard<std::mutex> l(in.dm);
            paused = in.e.suspended || in.e.awaitingDisposition || in.backpressured;
        }
        if (in.e.resourceDeadline != Clock::time_point{} && now >= in.e.resourceDeadline) {
            expired.push_back({t, true});
            continue;
        }
        double idle = in.original.hasTimeoutInterval() ? in.original.timeoutInterval()
                                                       : in.core->configuration.timeoutIntervalForRequest;
        if (!paused && idle > 0 && now - in.e.lastActivity >= seconds(idle)) expired.push_back({t, false});
    }
    for (auto &[task, whole] : expired) {
        auto &in = IN(task);
        if (in.e.phase == Phase::Done) continue;
        Error err = makeURLError(kURLErrorTimedOut, in.current.url().absoluteString());
        removeTransfer(in);
        if (whole) complete(task, err);
        else transferEnded(task, err);
    }
}

void Engine::resume(const TaskPtr &task) {
    auto &in = IN(task);
    auto &e = in.e;
    if (e.phase == Phase::Created) {
        e.phase = Phase::Waiting;
        e.sequence = ++sequence_;
        double resource;
        {
            std::lock_guard<std::mutex> l(in.m);
            resource = in.resourceTimeout;
            in.timing.navigationStart = wallNow();
        }
        if (resource > 0) e.resourceDeadline = Clock::now() + seconds(resource);
        if (in.creationError) {
            complete(task, in.creationError);
            return;
        }
        waiting_.push_back(task);
        return;
    }
    if (e.phase == Phase::Transferring && e.suspended) {
        e.suspended = false;
        applyPause(in);
    }
}

void Engine::suspend(const TaskPtr &task) {
    auto &in = IN(task);
    if (in.e.phase == Phase::Transferring && !in.e.suspended) {
        in.e.suspended = true;
        applyPause(in);
    }
}

void Engine::cancel(const TaskPtr &task, std::function<void(std::optional<Bytes>)> resumeDataHandler) {
    auto &in = IN(task);
    if (in.e.phase == Phase::Done) {
        if (resumeDataHandler) in.core->queue->async([resumeDataHandler] { resumeDataHandler(std::nullopt); });
        return;
    }
    in.e.produceResumeData = static_cast<bool>(resumeDataHandler);
    in.e.resumeDataHandler = std::move(resumeDataHandler);
    complete(task, makeURLError(kURLErrorCancelled, in.current.url().absoluteString()));
}

void Engine::disposition(const TaskPtr &task, URLSessionResponseDisposition d) {
    auto &in = IN(task);
    if (in.e.phase != Phase::Transferring || !in.e.awaitingDisposition) return;
    in.e.awaitingDisposition = false;
    if (d == URLSessionResponseDisposition::Cancel) {
        complete(task, makeURLError(kURLErrorCancelled, in.current.url().absoluteString()));
        return;
    }
    if (in.e.doneWhileAwaiting) {
        transferDone(in.e.easy, *in.e.doneWhileAwaiting);
        return;
    }
    applyPause(in);
}

void Engine::unpause(const TaskPtr &task) {
    auto &in = IN(task);
    if (in.e.phase == Phase::Transferring) applyPause(in);
}

void Engine::conditionsChanged() {
    // A transfer under way when the network goes loses its connection.
    if (!NetworkConditions::reachable()) {
        std::vector<TaskPtr> lost;
        for (auto &[easy, t] : active_) lost.push_back(t);
        for (auto &t : lost) {
            auto &in = IN(t);
            Error err = makeURLError(kURLErrorNetworkConnectionLost, in.current.url().absoluteString());
            removeTransfer(in);
            transferEnded(t, err);
        }
    }
    // schedule() runs next and looks at the waiting tasks again.
}

URLSession::Core::~Core() {
    // The share and the handles on it are the engine's: they go there, the
    // handles first, as a share in use is not cleaned.
    if (!share) return;
    Engine::shared().post([s = share, handles = std::move(idleHandles)] {
        for (CURL *easy : handles) curl_easy_cleanup(easy);
        curl_share_cleanup(s);
    });
}

// ---- tasks ----

URLSessionTask::URLSessionTask(std::unique_ptr<Internals> internals) : in_(std::move(internals)) {}

URLSessionTask::~URLSessionTask() {
    if (in_->e.fd >= 0) ::close(in_->e.fd);
}

URLSessionTask::Kind URLSessionTask::kind() const { return in_->kind; }
uint64_t URLSessionTask::taskIdentifier() const { return in_->identifier; }
std::shared_ptr<URLSession> URLSessionTask::session() const {
    std::lock_guard<std::mutex> l(in_->m);
    return in_->core ? in_->core->session.lock() : nullptr;
}
const URLRequest &URLSessionTask::originalRequest() const { return in_->original; }
URLRequest URLSessionTask::currentRequest() const { return in_->read(in_->current); }
std::optional<URLResponse> URLSessionTask::response() const { return in_->read(in_->response); }
URLSessionTask::State URLSessionTask::state() const { return in_->read(in_->state); }
std::optional<Error> URLSessionTask::error() const { return in_->read(in_->error); }
std::string URLSessionTask::taskDescription() const { return in_->read(in_->description); }
void URLSessionTask::setTaskDescription(std::string description) {
    in_->write(in_->description, std::move(description));
}
float URLSessionTask::priority() const { return in_->read(in_->priority); }
void URLSessionTask::setPriority(float priority) {
    {
        std::lock_guard<std::mutex> l(in_->m);
        in_->priority = std::isnan(priority) ? kURLSessionTaskPriorityDefault : std::clamp(priority, 0.0f, 1.0f);
    }
    Engine::shared().post([] {});  // the waiting order is looked at again
}
double URLSessionTask::timeoutIntervalForResource() const { return in_->read(in_->resourceTimeout); }
void URLSessionTask::setTimeoutIntervalForResource(double seconds) { in_->write(in_->resourceTimeout, seconds); }
void URLSessionTask::setServerTrustCheck(std::function<bool(const ServerTrust &)> check) {
    in_->writeWhileCreated(in_->trustCheck, std::move(check));
}
void URLSessionTask::setConnectAddressCheck(std::function<bool(const sockaddr *)> check) {
    in_->writeWhileCreated(in_->addressCheck, std::move(check));
}
void URLSessionTask::setCompletionHandlerRunsOnLoadingThread() {
    in_->writeWhileCreated(in_->handlerOnLoadingThread, true);
}
int64_t URLSessionTask::countOfBytesReceived() const { return in_->read(in_->received); }
int64_t URLSessionTask::countOfBytesExpectedToReceive() const { return in_->read(in_->expected); }
int64_t URLSessionTask::countOfBytesSent() const { return in_->read(in_->sent); }
int64_t URLSessionTask::countOfBytesExpectedToSend() const { return in_->read(in_->expectedSend); }
URLSessionTaskTimingData URLSessionTask::timingData() const { return in_->read(in_->timing); }

void URLSessionTask::resume() {
    bool first = false;
    {
        std::lock_guard<std::mutex> l(in_->m);
        if (in_->state != State::Suspended) return;
        in_->state = State::Running;
        first = !in_->session;
        if (first) in_->session = in_->core->session.lock();
    }
    TaskPtr self = shared_from_this();
    if (first) {
        std::lock_guard<std::mutex> l(in_->core->m);
        in_->core->outstanding.push_back(self);
    }
    Engine::shared().post([self] { Engine::shared().resume(self); });
}

bool URLSessionTask::resumeAndLoadHere() {
    Engine &engine = Engine::shared();
    const bool here = engine.borrow();
    resume();  // the command waits for this thread's pass, unless the loop is elsewhere
    if (here) engine.loadUntilDone(shared_from_this());
    return here;
}

void URLSessionTask::suspend() {
    {
        std::lock_guard<std::mutex> l(in_->m);
        if (in_->state != State::Running) return;
        in_->state = State::Suspended;
    }
    TaskPtr self = shared_from_this();
    Engine::shared().post([self] { Engine::shared().suspend(self); });
}

void URLSessionTask::cancel() {
    bool first;
    {
        std::lock_guard<std::mutex> l(in_->m);
        if (in_->state == State::Canceling || in_->state == State::Completed) return;
        first = !in_->session;
        if (first) in_->session = in_->core->session.lock();
        in_->state = State::Canceling;
    }
    TaskPtr self = shared_from_this();
    if (first) {
        std::lock_guard<std::mutex> l(in_->core->m);
        in_->core->outstanding.push_back(self);
    }
    Engine::shared().post([self] { Engine::shared().cancel(self, nullptr); });
}

void URLSessionDownloadTask::cancelByProducingResumeData(std::function<void(std::optional<Bytes>)> completionHandler) {
    bool first;
    {
        std::lock_guard<std::mutex> l(in_->m);
        if (in_->state == State::Canceling || in_->state == State::Completed) {
            if (completionHandler) in_->core->queue->async([completionHandler] { completionHandler(std::nullopt); });
            return;
        }
        first = !in_->session;
        if (first) in_->session = in_->core->session.lock();
        in_->state = State::Canceling;
    }
    TaskPtr self = shared_from_this();
    if (first) {
        std::lock_guard<std::mutex> l(in_->core->m);
        in_->core->outstanding.push_back(self);
    }
    Engine::shared().post([self, completionHandler] { Engine::shared().cancel(self, completionHandler); });
}

std::string URLSessionTask::description() const {
    static const char *states[] = {"running", "suspended", "canceling", "completed"};
    return platform::format("<URLSessionTask %llu %s %s>", static_cast<unsigned long long>(in_->identifier),
                            states[static_cast<int>(state())], in_->original.url().absoluteString());
}

// ---- sessions ----

URLSession::URLSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

URLSession::~URLSession() {
    bool release = false;
    {
        std::lock_guard<std::mutex> l(core_->m);
        release = core_->configuration.isBackground && !core_->invalidated;
    }
    if (release) {
        std::lock_guard<std::mutex> l(backgroundMutex());
        backgroundIdentifiers().erase(core_->configuration.identifier);
    }
}

std::shared_ptr<URLSession> URLSession::sharedSession() {
    static std::shared_ptr<URLSession> *shared =
        new std::shared_ptr<URLSession>(sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration()));
    return *shared;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration &configuration) {
    return sessionWithConfigurationDelegateDelegateQueue(configuration, nullptr, nullptr);
}

std::shared_ptr<URLSession> URLSession::sessionWithConfigurationDelegateDelegateQueue(
    const URLSessionConfiguration &configuration, std::shared_ptr<URLSessionDelegate> delegate,
    std::shared_ptr<dispatch::Queue> delegateQueue) {
    if (configuration.isBackground) {
        std::lock_guard<std::mutex> l(backgroundMutex());
        if (configuration.identifier.empty() || !backgroundIdentifiers().insert(configuration.identifier).second) {
            logger().error("a background session with identifier \"%s\" already exists in this process",
                           configuration.identifier);
            return nullptr;
        }
    }
    auto core = std::make_shared<Core>();
    core->configuration = configuration;
    core->delegate = std::move(delegate);
    core->queue = delegateQueue ? std::move(delegateQueue)
                                : dispatch::Queue::createSerial("com.ovrin.platform.urlload.session." +
                                                                (configuration.identifier.empty() ? std::string("default")
                                                                                                  : configuration.identifier));
    std::shared_ptr<URLSession> session(new URLSession(core));
    core->session = session;
    Engine::shared();  // the I/O thread runs from the first session on
    return session;
}

const URLSessionConfiguration &URLSession::configuration() const { return core_->configuration; }
std::shared_ptr<URLSessionDelegate> URLSession::delegate() const { return core_->currentDelegate(); }
std::shared_ptr<dispatch::Queue> URLSession::delegateQueue() const { return core_->queue; }
std::string URLSession::sessionDescription() const {
    std::lock_guard<std::mutex> l(core_->m);
    return core_->description;
}
void URLSession::setSessionDescription(std::string description) {
    std::lock_guard<std::mutex> l(core_->m);
    core_->description = std::move(description);
}

namespace {

template <class T>
std::shared_ptr<T> makeTask(const std::shared_ptr<URLSession::Core> &core, URLSessionTask::Kind kind,
                            URLRequest request, const std::function<void(URLSessionTask::Internals &)> &fill) {
    auto in = std::make_unique<URLSessionTask::Internals>();
    {
        std::lock_guard<std::mutex> l(core->m);
        if (core->invalidating) {
            logger().error("a task was asked of an invalidated session");
            return nullptr;
        }
        in->identifier = core->nextTaskIdentifier++;
    }
    in->kind = kind;
    in->core = core;
    in->original = request;
    in->current = std::move(request);  // one copy of a request handed over, not two
    const URLRequest &original = in->original;
    in->resourceTimeout = core->configuration.timeoutIntervalForResource;
    if (!original.hasTimeoutInterval() && core->configuration.requestCachePolicy != URLRequestCachePolicy::UseProtocolCachePolicy &&
        original.cachePolicy() == URLRequestCachePolicy::UseProtocolCachePolicy)
        in->current.setCachePolicy(core->configuration.requestCachePolicy);
    if (!original.url().isHTTP())
        in->creationError = makeURLError(original.url().isValid() ? kURLErrorUnsupportedURL : kURLErrorBadURL,
                                         original.url().absoluteString());
    if (fill) fill(*in);
    struct Made : T {
        explicit Made(std::unique_ptr<URLSessionTask::Internals> i) : T(std::move(i)) {}
    };
    return std::make_shared<Made>(std::move(in));
}

}  // namespace

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest &request) {
    return makeTask<URLSessionDataTask>(core_, URLSessionTask::Kind::Data, request, nullptr);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL &url) {
    return dataTaskWithRequest(URLRequest(url));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequestCompletionHandler(URLRequest request,
                                                                                     DataCompletionHandler handler) {
    return makeTask<URLSessionDataTask>(core_, URLSessionTask::Kind::Data, std::move(request),
                                        [&](URLSessionTask::Internals &in) { in.dataHandler = std::move(handler); });
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(const URLRequest &request) {
    return makeTask<URLSessionDownloadTask>(core_, URLSessionTask::Kind::Download, request, nullptr);
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequestCompletionHandler(
    const URLRequest &request, DownloadCompletionHandler handler) {
    return makeTask<URLSessionDownloadTask>(core_, URLSessionTask::Kind::Download, request,
                                            [&](URLSessionTask::Internals &in) { in.downloadHandler = std::move(handler); });
}

namespace {

struct ResumeData {
    URLRequest request;
    std::string path;
    int64_t bytes = 0;
    std::string validator;
};

// Resume data names a file: only one of our own download files is taken.
std::optional<ResumeData> parseResumeData(const Bytes &data) {
    auto v = plist::parse(data);
    if (!v || !v->isDictionary()) return std::nullopt;
    auto request = v->get("request") ? URLRequest::fromValue(*v->get("request")) : std::nullopt;
    const Value *path = v->get("path");
    const Value *bytes = v->get("bytes");
    const Value *validator = v->get("validator");
    if (!request || !path || !path->asString() || !bytes || !bytes->asInt() || *bytes->asInt() < 0 || !validator ||
        !validator->asString())
        return std::nullopt;
    std::string p = *path->asString();
    std::string folder = downloadFolder();
    std::string name = p.size() > folder.size() + 1 ? p.substr(folder.size() + 1) : std::string();
    if (p.compare(0, folder.size() + 1, folder + "/") != 0 || name.rfind(kDownloadPrefix, 0) != 0 ||
        name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return std::nullopt;
    return ResumeData{*request, p, *bytes->asInt(), *validator->asString()};
}

}  // namespace

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(const Bytes &resumeData) {
    return downloadTaskWithResumeDataCompletionHandler(resumeData, nullptr);
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeDataCompletionHandler(
    const Bytes &resumeData, DownloadCompletionHandler handler) {
    auto r = parseResumeData(resumeData);
    if (!r) {
        logger().error("resume data refused: it is not resume data of this system");
        return nullptr;
    }
    return makeTask<URLSessionDownloadTask>(core_, URLSessionTask::Kind::Download, r->request,
                                            [&](URLSessionTask::Internals &in) {
                                                struct stat st {};
                                                if (::lstat(r->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                                                    st.st_size >= r->bytes) {
                                                    in.resumePath = r->path;
                                                    in.resumeOffset = r->bytes;
                                                    in.resumeValidator = r->validator;
                                                }
                                                in.downloadHandler = std::move(handler);
                                            });
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromFile(const URLRequest &request,
                                                                                const URL &fileURL) {
    return makeTask<URLSessionUploadTask>(core_, URLSessionTask::Kind::Upload, request, [&](URLSessionTask::Internals &in) {
        std::string path = fileURL.isFileURL() ? fileURL.fileSystemPath() : std::string();
        int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            if (!in.creationError)
                in.creationError = makeURLError(kURLErrorFileDoesNotExist, request.url().absoluteString(),
                                                "cannot read the body file " + path);
            return;
        }
        in.uploadFile = std::make_shared<FileDescriptor>(fd);
        in.uploadFileSize = st.st_size;
    });
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromData(const URLRequest &request, Bytes body) {
    return makeTask<URLSessionUploadTask>(core_, URLSessionTask::Kind::Upload, request,
                                          [&](URLSessionTask::Internals &in) { in.uploadData = std::move(body); });
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequestFromDataCompletionHandler(
    const URLRequest &request, Bytes body, DataCompletionHandler handler) {
    return makeTask<URLSessionUploadTask>(core_, URLSessionTask::Kind::Upload, request,
                                          [&](URLSessionTask::Internals &in) {
                                              in.uploadData = std::move(body);
                                              in.dataHandler = std::move(handler);
                                          });
}

std::vector<std::shared_ptr<URLSessionTask>> URLSession::allTasks() const {
    std::vector<std::shared_ptr<URLSessionTask>> out;
    std::lock_guard<std::mutex> l(core_->m);
    for (auto &w : core_->outstanding)
        if (auto t = w.lock()) out.push_back(t);
    return out;
}

void URLSession::finishTasksAndInvalidate() {
    std::shared_ptr<URLSessionDelegate> last;
    {
        std::lock_guard<std::mutex> l(core_->m);
        if (core_->invalidating) return;
        core_->invalidating = true;
        core_->outstanding.erase(std::remove_if(core_->outstanding.begin(), core_->outstanding.end(),
                                                [](auto &w) { return w.expired(); }),
                                 core_->outstanding.end());
        if (!core_->outstanding.empty()) return;
        core_->invalidated = true;
        last = std::move(core_->delegate);
    }
    if (core_->configuration.isBackground) {
        std::lock_guard<std::mutex> l(backgroundMutex());
        backgroundIdentifiers().erase(core_->configuration.identifier);
    }
    auto self = shared_from_this();
    core_->queue->async([self, last] {
        if (last) last->URLSessionDidBecomeInvalidWithError(self, std::nullopt);
    });
}

void URLSession::invalidateAndCancel() {
    auto tasks = allTasks();
    finishTasksAndInvalidate();
    for (auto &t : tasks) t->cancel();
}

bool URLSession::isInvalidated() const {
    std::lock_guard<std::mutex> l(core_->m);
    return core_->invalidating;
}

std::string URLSession::description() const {
    return platform::format("<URLSession %s>", core_->configuration.isBackground ? core_->configuration.identifier
                                                                                 : std::string("default"));
}

void setConnectionCacheLimit(ConnectionCacheLimit kind, int64_t value) {
    value = std::max<int64_t>(value, 0);
    switch (kind) {
    case ConnectionCacheLimit::MaximumConnections: gMaxConnections = value; break;
    case ConnectionCacheLimit::KeepAliveIdleWiFiMillis: gKeepAliveWiFi = value; break;
    case ConnectionCacheLimit::KeepAliveIdleCellularMillis: gKeepAliveCellular = value; break;
    }
}

int64_t connectionCacheLimit(ConnectionCacheLimit kind) {
    switch (kind) {
    case ConnectionCacheLimit::MaximumConnections: return gMaxConnections;
    case ConnectionCacheLimit::KeepAliveIdleWiFiMillis: return gKeepAliveWiFi;
    case ConnectionCacheLimit::KeepAliveIdleCellularMillis: return gKeepAliveCellular;
    }
    return 0;
}

}  // namespace platform::urlload
