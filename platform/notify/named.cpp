/*
 * Keeps this process's registrations in one table keyed by token and turns each call into requests
 * to the broker through the shared BrokerClient. A dispatch token also adds an interest in its
 * name with the client; posts come back through deliverPosted, which queues the matching handlers.
 * A check token is told nothing and instead compares the broker's post count with the count it
 * last saw. The registry mutex guards the table alone: it is released before any broker request
 * and before handlers are queued, so code that waits for the broker blocks no other token.
 */
#include "platform/notify/named.h"

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/broker.h"
#include "platform/notify/broker_client.h"

namespace platform::notify {
namespace {

// Copies share the handler and the live flag, so clearing the flag through one copy also stops
// delivery blocks made from another. Check tokens leave dispatch false and have neither queue nor
// handler.
struct Registration {
    std::string name;
    bool dispatch = false;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<const NamedHandler> handler;
    uint64_t seenGeneration = 0;  // check tokens
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
};

struct Registry {
    std::mutex mutex;
    int nextToken = 1;
    std::map<int, Registration> tokens;
};

// Never deleted, so a thread or queue block still running while the process exits finds the mutex
// and table intact.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

Value makeRequest(const char *request, std::string_view name) {
    Value m = Value::dictionary();
    m.set(kKeyRequest, request);
    m.set(kKeyName, name);
    return m;
}

// The broker's post count of the name.
uint32_t generationOf(const std::string &name, uint64_t *generation) {
    Value reply;
    uint32_t status = detail::BrokerClient::shared().requestStatus(makeRequest(kRequestGeneration, name), &reply);
    if (status != kStatusOK) return status;
    const Value *g = reply.get(kKeyGeneration);
    // An OK answer without an unsigned count is a failure, and the caller's value stays untouched.
    if (!g || !g->asUInt()) return kStatusFailed;
    *generation = *g->asUInt();
    return kStatusOK;
}

// Copies the name out so that the broker can be asked without the mutex. The token may be
// cancelled meanwhile, so a caller that then touches its entry must look it up again.
bool nameOf(int token, std::string *name) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.tokens.find(token);
    if (it == r.tokens.end()) return false;
    *name = it->second.name;
    return true;
}

// Hands out nextToken, then moves it on to a free number. After INT_MAX comes 1, or 3 if 1 and 2
// are still held; testing for INT_MAX first avoids signed overflow.
int addToken(Registration registration) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    int token = r.nextToken;
    // Tokens are positive; after wrapping, skip those still in use.
    do r.nextToken = r.nextToken == INT_MAX ? 1 : r.nextToken + 1;
    while (r.tokens.contains(r.nextToken));
    r.tokens.emplace(token, std::move(registration));
    return token;
}

}  // namespace

namespace detail {

// Copies the matching registrations under the lock and queues their handlers after it, so nothing
// foreign runs with the mutex held.
void deliverPosted(const std::string &name) {
    Registry &r = registry();
    std::vector<std::pair<int, Registration>> targets;
    {
        std::lock_guard lock(r.mutex);
        for (const auto &[token, reg] : r.tokens)
            if (reg.dispatch && reg.name == name) targets.emplace_back(token, reg);
    }
    for (auto &target : targets) {
        const Registration &reg = target.second;
        reg.queue->async([token = target.first, handler = reg.handler, live = reg.live] {
            // Tested when the block runs, not when it is queued, so a cancel in between still
            // suppresses the call. A handler already past this test is not waited for.
            if (*live) (*handler)(token);
        });
    }
}

}  // namespace detail

bool isValidName(std::string_view name) {
    return !name.empty() && name.size() < kMaxNameLength && name.find('\0') == std::string_view::npos;
}

uint32_t registerDispatch(std::string_view name, int *outToken, std::shared_ptr<dispatch::Queue> queue,
                          NamedHandler handler) {
    if (!isValidName(name)) return kStatusInvalidName;
    if (!outToken || !queue || !handler) return kStatusInvalidRequest;
    Registration reg;
    reg.name = std::string(name);
    reg.dispatch = true;
    reg.queue = std::move(queue);
    reg.handler = std::make_shared<const NamedHandler>(std::move(handler));
    // The table receives a copy of reg; this pointer shares its flag and still works after the
    // entry is erased.
    const std::shared_ptr<std::atomic<bool>> live = reg.live;
    // The token is in before the broker hears of the interest: a post the
    // broker sends as soon as it has it (even before its answer) finds it.
    const int token = addToken(reg);
    uint32_t status = detail::BrokerClient::shared().addInterest(reg.name);
    if (status != kStatusOK) {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        r.tokens.erase(token);
        *live = false;  // what was posted meanwhile is not handled
        return status;
    }
    *outToken = token;
    return kStatusOK;
}

uint32_t registerCheck(std::string_view name, int *outToken) {
    if (!isValidName(name)) return kStatusInvalidName;
    if (!outToken) return kStatusInvalidRequest;
    Registration reg;
    reg.name = std::string(name);
    // The count is taken before the token exists, so a post arriving in between shows up in the
    // first check.
    uint32_t status = generationOf(reg.name, &reg.seenGeneration);
    if (status != kStatusOK) return status;
    *outToken = addToken(std::move(reg));
    return kStatusOK;
}

// Several posts between two checks count as one. With a seen count of 5 and two posts, the broker
// says 7: this check reports true and stores 7, and the next reports false. On failure neither the
// result nor the stored count changes.
uint32_t check(int token, bool *posted) {
    if (!posted) return kStatusInvalidRequest;
    std::string name;
    if (!nameOf(token, &name)) return kStatusInvalidToken;
    uint64_t generation = 0;
    uint32_t status = generationOf(name, &generation);
    if (status != kStatusOK) return status;
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    // Looked up again because the token may have been cancelled while the broker was asked.
    auto it = r.tokens.find(token);
    if (it == r.tokens.end()) return kStatusInvalidToken;
    *posted = generation != it->second.seenGeneration;
    it->second.seenGeneration = generation;
    return kStatusOK;
}

uint32_t post(std::string_view name) {
    if (!isValidName(name)) return kStatusInvalidName;
    return detail::BrokerClient::shared().requestStatus(makeRequest(kRequestPost, name));
}

uint32_t getState(int token, uint64_t *state) {
    if (!state) return kStatusInvalidRequest;
    std::string name;
    if (!nameOf(token, &name)) return kStatusInvalidToken;
    Value reply;
    uint32_t status = detail::BrokerClient::shared().requestStatus(makeRequest(kRequestGetState, name), &reply);
    if (status != kStatusOK) return status;
    const Value *s = reply.get(kKeyState);
    if (!s || !s->asUInt()) return kStatusFailed;
    *state = *s->asUInt();
    // The client keeps the last state this process knows, against which a restarted broker's state
    // is judged (see named.h).
    detail::BrokerClient::shared().noteState(name, *state);
    return kStatusOK;
}

uint32_t setState(int token, uint64_t state) {
    std::string name;
    if (!nameOf(token, &name)) return kStatusInvalidToken;
    Value request = makeRequest(kRequestSetState, name);
    request.set(kKeyState, state);
    const uint32_t status = detail::BrokerClient::shared().requestStatus(request);
    // Noted only once accepted; a refused state must not pass for the last known one.
    if (status == kStatusOK) detail::BrokerClient::shared().noteState(name, state);
    return status;
}

uint32_t cancel(int token) {
    Registration reg;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.tokens.find(token);
        if (it == r.tokens.end()) return kStatusInvalidToken;
        // Moved out so that the name outlives the entry, and so that the handler is released after
        // the mutex, since destroying its captures may run arbitrary code.
        reg = std::move(it->second);
        r.tokens.erase(it);
        *reg.live = false;
    }
    // Check tokens never added an interest, so there is none to take back.
    if (reg.dispatch)
        detail::BrokerClient::shared().removeInterest(reg.name);
    return kStatusOK;
}

}  // namespace platform::notify
