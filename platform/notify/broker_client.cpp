#include "platform/notify/broker_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/notify/broker.h"
#include "platform/notify/broker_launch.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"

namespace platform::notify::detail {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kStartPoll = std::chrono::milliseconds(10);
constexpr auto kMaxReconnectDelay = std::chrono::milliseconds(5000);
// A start that failed is not tried again sooner than this.
constexpr auto kStartRetry = std::chrono::seconds(1);
// Asked of the broker to see that it answers.
constexpr const char *kProbeName = "com.ovrin.corvel-notifyd.probe";

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "notify");
    return h;
}

Value makeRequest(const char *request, const std::string &name) {
    Value m = Value::dictionary();
    m.set(kKeyRequest, request);
    m.set(kKeyName, name);
    return m;
}

uint32_t statusOf(const Value &reply) {
    const Value *s = reply.get(kKeyStatus);
    std::optional<uint64_t> status = s ? s->asUInt() : std::nullopt;
    return status && *status <= UINT32_MAX ? static_cast<uint32_t>(*status) : kStatusFailed;
}

// Serialises broker starts per runtime folder, across processes.
class StartLock {
  public:
    explicit StartLock(const std::string &runtime) {
        std::string path = runtime + "/" + kBrokerProgramName + ".start.lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        int rc;
        do rc = flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
    }
    ~StartLock() {
        if (fd_ >= 0) close(fd_);
    }
    StartLock(const StartLock &) = delete;
    StartLock &operator=(const StartLock &) = delete;

  private:
    int fd_ = -1;
};

// True while another process holds the service, as a launcher does for
// the programs it starts on demand: a broker started here could not listen.
bool brokerServiceIsOwned() {
    std::string lock = ipc::serviceSocketPath(kBrokerServiceName) + ".lock";
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool owned = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return owned;
}

}  // namespace

BrokerClient &BrokerClient::shared() {
    static BrokerClient *client = new BrokerClient;  // lives through exit
    return *client;
}

BrokerClient::BrokerClient() : queue_(dispatch::Queue::createSerial("com.ovrin.platform.notify.broker")) {}

std::shared_ptr<ipc::Connection> BrokerClient::tryConnect() {
    // No socket, no broker: spare the connection (and its log line) the refusal.
    struct stat st {};
    if (stat(ipc::serviceSocketPath(kBrokerServiceName).c_str(), &st) != 0) return nullptr;
    std::shared_ptr<ipc::Connection> c = ipc::Connection::createForService(kBrokerServiceName, queue_);
    if (!c) return nullptr;
    std::weak_ptr<ipc::Connection> weak = c;
    c->setEventHandler([this, weak](const Value &event) { handleEvent(weak, event); });
    c->activate();
    Value reply = c->sendWithReplySync(makeRequest(kRequestGeneration, kProbeName), kProbeTimeout);
    if (ipc::isErrorEvent(reply)) {
        c->cancel();
        return nullptr;
    }
    return c;
}

std::shared_ptr<ipc::Connection> BrokerClient::connection() {
    std::lock_guard lock(connectionMutex_);
    return connectLocked();
}

std::shared_ptr<ipc::Connection> BrokerClient::connectLocked() {
    std::string runtime = paths::runtimeDir();
    if (connection_ && runtime == runtimeDir_) return connection_;
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }

    std::shared_ptr<ipc::Connection> c = tryConnect();
    if (!c) {
        std::string program = findBrokerProgram();
        if (program.empty() || access(program.c_str(), X_OK) != 0) {
            // Once is enough: callers see the failure.
            logger().log(reportedMissing_ ? log::Level::Debug : log::Level::Error,
                         "No notification broker is running and %s cannot be found (set %s)",
                         program.empty() ? std::string(kBrokerProgramName) : program, kBrokerPathVariable);
            reportedMissing_ = true;
            return nullptr;
        }
        if (program == failedProgram_ && runtime == failedRuntime_ &&
            std::chrono::steady_clock::now() - failedAt_ < kStartRetry)
            return nullptr;
        paths::makeDirectories(runtime, 0700);
        StartLock startLock(runtime);
        c = tryConnect();  // another process may have started it meanwhile
        if (!c && brokerServiceIsOwned()) {
            // Held by a launcher, which starts the next broker for a new
            // connection, or by a broker on its way out: try again until one
            // answers or the holder lets go. A broker started here could not
            // listen while it holds.
            auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
            while (!c && brokerServiceIsOwned() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kStartPoll);
                c = tryConnect();
            }
        }
        if (!c && !brokerServiceIsOwned()) {
            Error error;
            if (!launchBroker(program, &error)) {
                logger().error("Cannot start the notification broker: %@", error);
            } else {
                auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
                while (!c && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(kStartPoll);
                    c = tryConnect();
                }
                if (!c) logger().error("The notification broker %s did not come up", program);
            }
        }
        if (!c) {
            failedProgram_ = program;
            failedRuntime_ = runtime;
            failedAt_ = std::chrono::steady_clock::now();
            return nullptr;
        }
    }

    connection_ = c;
    runtimeDir_ = runtime;
    // A new broker knows nothing of this process: hand it every registration.
    std::vector<std::pair<const char *, std::string>> interests;
    {
        std::lock_guard lock(dataMutex_);
        for (const auto &[name, count] : registered_) interests.emplace_back(kRequestRegister, name);
        for (const auto &[name, count] : observed_) interests.emplace_back(kRequestObserve, name);
    }
    for (const auto &[request, name] : interests) {
        Value reply = c->sendWithReplySync(makeRequest(request, name), kRequestTimeout);
        if (statusOf(reply) != kStatusOK)
            logger().error("The notification broker refused %s of %s", request, name);
    }
    return c;
}

void BrokerClient::dropConnection(const std::shared_ptr<ipc::Connection> &c) {
    std::lock_guard lock(connectionMutex_);
    if (connection_ != c) return;
    connection_->cancel();
    connection_.reset();
}

Value BrokerClient::request(const Value &message) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<ipc::Connection> c = connection();
        if (!c) return {};
        Value reply = c->sendWithReplySync(message, kRequestTimeout);
        if (!ipc::isErrorEvent(reply)) return reply;
        if (reply == ipc::kErrorReplyTimedOut || reply == ipc::kErrorMessageInvalid) {
            logger().error("Notification broker request failed: %s", ipc::errorDescription(reply));
            return {};
        }
        dropConnection(c);  // the broker went away: once more, with a new one
    }
    return {};
}

uint32_t BrokerClient::requestStatus(const Value &message, Value *reply) {
    Value r = request(message);
    if (reply) *reply = r;
    return statusOf(r);
}

uint32_t BrokerClient::addInterest(Interest kind, const std::string &name) {
    std::lock_guard change(changeMutex_);
    auto &counts = kind == Interest::Registered ? registered_ : observed_;
    {
        std::lock_guard lock(dataMutex_);
        if (counts[name]++ > 0) return kStatusOK;
    }
    uint32_t status = requestStatus(
        makeRequest(kind == Interest::Registered ? kRequestRegister : kRequestObserve, name));
    if (status != kStatusOK) {
        std::lock_guard lock(dataMutex_);
        if (--counts[name] == 0) counts.erase(name);
    }
    return status;
}

void BrokerClient::removeInterest(Interest kind, const std::string &name) {
    std::lock_guard change(changeMutex_);
    auto &counts = kind == Interest::Registered ? registered_ : observed_;
    {
        std::lock_guard lock(dataMutex_);
        auto it = counts.find(name);
        if (it == counts.end() || --it->second > 0) return;
        counts.erase(it);
    }
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(connectionMutex_);
        c = connection_;
    }
    // Without a connection the broker holds nothing of ours to cancel.
    if (c)
        c->sendWithReplySync(
            makeRequest(kind == Interest::Registered ? kRequestCancel : kRequestUnobserve, name),
            kRequestTimeout);
}

bool BrokerClient::hasInterests() {
    std::lock_guard lock(dataMutex_);
    return !registered_.empty() || !observed_.empty();
}

void BrokerClient::handleEvent(const std::weak_ptr<ipc::Connection> &from, const Value &event) {
    if (ipc::isErrorEvent(event)) {
        if (event != ipc::kErrorConnectionInterrupted && event != ipc::kErrorConnectionInvalid) return;
        std::shared_ptr<ipc::Connection> c = from.lock();
        bool current;
        {
            std::lock_guard lock(connectionMutex_);
            current = c && c == connection_;
        }
        if (!current) return;
        dropConnection(c);
        if (hasInterests()) scheduleReconnect();
        return;
    }
    const Value *kind = event.get(kKeyEvent);
    const Value *nameValue = event.get(kKeyName);
    const std::string *name = nameValue ? nameValue->asString() : nullptr;
    if (!kind || !name) return;
    if (kind->stringValue() == kEventPosted) {
        deliverPosted(*name);
    } else if (kind->stringValue() == kEventDistributed) {
        const Value *info = event.get(kKeyUserInfo);
        const Value *object = event.get(kKeyObject);
        const std::string *text = object ? object->asString() : nullptr;
        deliverDistributed(*name, info ? *info : Value(), text ? std::optional<std::string>(*text) : std::nullopt);
    }
}

void BrokerClient::scheduleReconnect() {
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(dataMutex_);
        if (reconnectScheduled_) return;
        reconnectScheduled_ = true;
        delay = reconnectDelay_;
    }
    dispatch::Queue::global()->after(delay, [this] {
        {
            std::lock_guard lock(dataMutex_);
            reconnectScheduled_ = false;
        }
        if (!hasInterests()) return;
        bool connected = connection() != nullptr;
        {
            std::lock_guard lock(dataMutex_);
            reconnectDelay_ = connected ? std::chrono::milliseconds(50)
                                        : std::min(reconnectDelay_ * 2, kMaxReconnectDelay);
        }
        if (!connected) scheduleReconnect();
    });
}

}  // namespace platform::notify::detail
