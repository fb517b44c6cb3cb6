#include "platform/authkit/login_code.h"

#include <mutex>
#include <optional>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace platform::authkit {

namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.authkit", "login-code");
    return *h;
}

Error loginCodeError(int status, std::string text) {
    return Error::make(kLoginCodeErrorDomain, status, std::move(text));
}

}  // namespace

bool AKSetLoginCode(const std::string &code, Error *error, const std::string &serviceName,
                    std::chrono::milliseconds timeout) {
    Error made;
    auto connection = ipc::Connection::createForService(serviceName, nullptr, &made);
    if (!connection) {
        if (error) *error = made;
        return false;
    }
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Bytes bytes(code.begin(), code.end());
    Value request(Value::Dictionary{{"request", "setLoginCode"}, {kAKLoginCodeKey, std::move(bytes)}});
    Value reply = connection->sendWithReplySync(request, timeout);
    connection->cancel();
    if (ipc::isErrorEvent(reply)) {
        if (error) *error = loginCodeError(kAKStatusNoWaiter, "nothing waits for a login code: " + ipc::errorDescription(reply));
        return false;
    }
    const Value *statusValue = reply.get("status");
    const int64_t status = statusValue ? statusValue->intValue(kAKStatusNoWaiter) : kAKStatusNoWaiter;
    if (status != 0) {
        if (error) *error = loginCodeError(static_cast<int>(status), "the login code was refused");
        return false;
    }
    return true;
}

uint32_t AKPostLoginCodeEntered() { return notify::post(kAKLoginCodeEnteredNotification); }

struct AKLoginCodeWaiter::State {
    Handler handler;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<ipc::Listener> listener;
    int token = -1;
    // On queue.
    std::optional<crypto::SecretBytes> code;
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    bool cancelled = false;

    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
        Value reply = ipc::createReply(message);
        if (reply.isNull()) return;
        auto answer = [&](int status) {
            reply.asDictionary()->insert_or_assign("status", int64_t{status});
            peer->send(reply);
        };
        const Value *request = message.get("request");
        if (!request || !request->asString() || *request->asString() != "setLoginCode")
            return answer(kAKStatusBadLoginCode);
        if (!peer->hasEntitlement(kAKLoginCodeEntitlement)) {
            if (peer->mayLogRefusal())
                logger().error("Refusing a login code from %@: missing entitlement '%s'", peer->peer(),
                               kAKLoginCodeEntitlement);
            return answer(kAKStatusNotEntitled);
        }
        const Value *entry = message.get(kAKLoginCodeKey);
        const Bytes *data = entry ? entry->asData() : nullptr;
        if (!data || data->empty() || data->size() > kAKMaxLoginCodeLength) return answer(kAKStatusBadLoginCode);
        code = crypto::SecretBytes(crypto::ByteView(*data));
        logger().info("A login code was handed over");
        answer(0);
    }

    void entered() {
        if (cancelled || !code) return;
        crypto::SecretBytes taken = std::move(*code);
        code.reset();
        if (handler) handler(std::move(taken));
    }
};

std::shared_ptr<AKLoginCodeWaiter> AKLoginCodeWaiter::create(Handler handler, std::shared_ptr<dispatch::Queue> queue,
                                                             const std::string &serviceName, Error *error) {
    auto s = std::make_shared<State>();
    s->handler = std::move(handler);
    s->queue = queue ? std::move(queue) : dispatch::Queue::createSerial("com.ovrin.authkit.login-code");
    std::weak_ptr<State> weak = s;
    const uint32_t status = notify::registerDispatch(kAKLoginCodeEnteredNotification, &s->token, s->queue, [weak](int) {
        if (auto state = weak.lock()) state->entered();
    });
    if (status != notify::kStatusOK) {
        if (error) *error = loginCodeError(kAKStatusNoWaiter, "cannot hear the code-entered notification");
        return nullptr;
    }
    s->listener = ipc::Listener::create(serviceName, s->queue, error);
    if (!s->listener) {
        notify::cancel(s->token);
        return nullptr;
    }
    s->listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto state = weak.lock();
        if (!state || !event.peer || state->cancelled) return;
        auto peer = event.peer;
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weak, weakPeer](const Value &message) {
            auto state = weak.lock();
            auto peer = weakPeer.lock();
            if (!state || !peer) return;
            if (ipc::isErrorEvent(message)) {
                if (message == ipc::kErrorConnectionInvalid)
                    std::erase_if(state->peers, [&](const auto &p) { return p == peer; });
                return;
            }
            if (!state->cancelled) state->handle(peer, message);
        });
        state->peers.push_back(peer);
        peer->activate();
    });
    s->listener->activate();
    return std::make_shared<AKLoginCodeWaiter>(s);
}

AKLoginCodeWaiter::~AKLoginCodeWaiter() { cancel(); }

void AKLoginCodeWaiter::cancel() {
    if (!s_) return;
    auto s = std::move(s_);
    notify::cancel(s->token);
    s->listener->cancel();
    s->queue->sync([s] {
        s->cancelled = true;
        s->code.reset();
        for (auto &peer : s->peers) peer->cancel();
        s->peers.clear();
    });
}

}  // namespace platform::authkit
