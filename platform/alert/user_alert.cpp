/*
 * Turns an alert into a dictionary message, posts it to the alert service and brings the single
 * answer back to the poster. A posted UserAlert has a connection of its own, which carries the
 * post, a later cancel and the answer event; an answer or a lost connection ends in finish(),
 * which records the outcome once under the mutex, then wakes waiters and queues the handler. The
 * other side, which lists alerts and answers them by identifier, sends one-off requests through
 * ask(). Both sides share the content conversion, so the keys written and read must match.
 */
#include "platform/alert/alert.h"

#include "platform/ipc/ask_once.h"
#include "platform/ipc/error_event.h"
#include "platform/value/value.h"

namespace platform::alert {
namespace {

using namespace std::chrono_literals;

// How long the service has to take a post or answer a control request.
constexpr auto kRequestTimeout = 10s;

// For a service that gave no usable reply; kErrorRefused is for one that replied and said no.
Error unavailable(const std::string &what) { return Error::make(kErrorDomain, kErrorUnavailable, what); }

// Far more fields than a prompt has.
constexpr size_t kMaxTextFields = 16;

// A null or non-array list gives an empty vector. An entry that is no string becomes an empty one
// instead of being skipped, so the texts after it keep their field index: "a", 5, "b" gives "a",
// "", "b".
std::vector<std::string> textList(const Value *list) {
    std::vector<std::string> out;
    if (!list || !list->asArray()) return out;
    for (const Value &v : *list->asArray()) {
        // Of 20 entries the first 16 are kept and the rest ignored, which bounds what a message
        // can make this process hold.
        if (out.size() == kMaxTextFields) break;
        out.push_back(v.asString() ? *v.asString() : std::string());
    }
    return out;
}

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

// Nullopt stands for a missing key and for a value of another type alike, so callers with a
// default treat both the same.
std::optional<std::string> stringEntry(const Value &v, const char *key) {
    const Value *e = v.get(key);
    if (!e || !e->asString()) return std::nullopt;
    return *e->asString();
}

// One request and its reply on a connection of its own.
Value ask(const Value &message, Error *error) {
    std::optional<Value> answer = ipc::askOnce(kServiceName, message, kRequestTimeout, error);
    // Every failure returns an empty Value, which is no dictionary. answered() and shownAlerts()
    // test for that and leave the error from here as it is.
    if (!answer) return {};
    Value &reply = *answer;
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        setError(error, unavailable("the alert service did not answer: " + ipc::errorDescription(reply)));
        return {};
    }
    return reply;
}

// An answer's outcome: a refusal with a reason is an error the answerer reads.
bool answered(const Value &reply, Error *error) {
    // A dictionary with neither a true result nor a reason returns false and sets no error.
    const Value *result = reply.isDictionary() ? reply.get("result") : nullptr;
    if (result && result->boolValue()) return true;
    if (auto reason = reply.isDictionary() ? stringEntry(reply, "reason") : std::nullopt)
        setError(error, Error::make(kErrorDomain, kErrorRefused, "the alert service refused the answer: " + *reason));
    return false;
}

}  // namespace

// Optional buttons are written only when present, so the reader can tell a missing button from one
// with an empty title. alertContentFromValue() reads the same keys; a new field has to go into
// both.
Value alertContentToValue(const AlertContent &c) {
    Value v = Value::dictionary();
    v.set("header", c.header);
    v.set("message", c.message);
    v.set("defaultButton", c.defaultButton);
    if (c.alternateButton) v.set("alternateButton", *c.alternateButton);
    if (c.otherButton) v.set("otherButton", *c.otherButton);
    v.set("topMost", c.topMost);
    v.set("dismissOnLock", c.dismissOnLock);
    v.set("dismissOnUnlock", c.dismissOnUnlock);
    v.set("icon", c.icon);
    v.set("timeout", c.timeoutSeconds);
    if (c.launchOnDefault) v.set("launchOnDefault", *c.launchOnDefault);
    v.set("level", c.level);
    if (!c.options.empty()) v.set("options", Value(c.options));
    if (c.flags) v.set("flags", static_cast<uint64_t>(c.flags));
    if (!c.localizationURL.empty()) v.set("localizationURL", c.localizationURL);
    auto strings = [](const std::vector<std::string> &list) {
        Value::Array out;
        for (const auto &text : list) out.push_back(text);
        return Value(std::move(out));
    };
    if (!c.textFieldTitles.empty()) v.set("textFieldTitles", strings(c.textFieldTitles));
    if (!c.textFieldValues.empty()) v.set("textFieldValues", strings(c.textFieldValues));
    return v;
}

// Has no failure result: a missing entry, or one of the wrong type, takes its default here.
AlertContent alertContentFromValue(const Value &v) {
    AlertContent c;
    c.header = stringEntry(v, "header").value_or("");
    c.message = stringEntry(v, "message").value_or("");
    c.defaultButton = stringEntry(v, "defaultButton").value_or("");
    c.alternateButton = stringEntry(v, "alternateButton");
    c.otherButton = stringEntry(v, "otherButton");
    auto flag = [&](const char *key, bool def) {
        const Value *e = v.get(key);
        return e ? e->boolValue(def) : def;
    };
    c.topMost = flag("topMost", false);
    // The only one of the three flags that is on when the sender leaves it out.
    c.dismissOnLock = flag("dismissOnLock", true);
    c.dismissOnUnlock = flag("dismissOnUnlock", false);
    c.icon = stringEntry(v, "icon").value_or("");
    const Value *timeout = v.get("timeout");
    c.timeoutSeconds = timeout ? timeout->realValue(0) : 0;
    c.launchOnDefault = stringEntry(v, "launchOnDefault");
    c.level = stringEntry(v, "level").value_or(kAlertLevelPlain);
    if (const Value *o = v.get("options"); o && o->isDictionary()) c.options = *o->asDictionary();
    // Keeps the low 32 bits of a wider number: 0x100000005 becomes 5.
    if (const Value *f = v.get("flags")) c.flags = static_cast<uint32_t>(f->uintValue(0) & UINT32_MAX);
    c.localizationURL = stringEntry(v, "localizationURL").value_or("");
    c.textFieldTitles = textList(v.get("textFieldTitles"));
    c.textFieldValues = textList(v.get("textFieldValues"));
    return c;
}

UserAlert::UserAlert(Private, AlertContent content, std::string id) : content_(std::move(content)), id_(std::move(id)) {}

UserAlert::~UserAlert() {
    if (connection_) connection_->cancel();
}

// Blocks for up to kRequestTimeout until the service has taken the alert, but does not wait for
// the user. Null means it was not posted; the alert made so far is then destroyed, which cancels
// its connection.
std::shared_ptr<UserAlert> UserAlert::post(const AlertContent &content, Error *error) {
    auto alert = std::make_shared<UserAlert>(Private{}, content, Value::Uuid::random().string());
    alert->connection_ = ipc::Connection::createForService(kServiceName, nullptr, error);
    if (!alert->connection_) return nullptr;
    // The alert owns the connection and the connection holds the handler, so a shared pointer
    // captured here would keep both alive for good. Locking the weak one keeps the alert alive
    // while an event is handled.
    std::weak_ptr<UserAlert> weak = alert;
    alert->connection_->setEventHandler([weak](const Value &event) {
        auto self = weak.lock();
        if (!self) return;
        // Only the two errors compared below end the alert; after another error event it stays
        // pending.
        if (ipc::isErrorEvent(event)) {
            // The service went away: nobody can answer this alert any more.
            if (event == ipc::kErrorConnectionInterrupted || event == ipc::kErrorConnectionInvalid)
                self->finish(kResponseCancel);
            return;
        }
        // An event without a string alertID gives nullopt, which differs from any id, so it is
        // dropped too.
        if (stringEntry(event, "alertID") != self->id_) return;
        const Value *response = event.get("response");
        // A missing response counts as cancel, and so does one too large for 32 bits: cutting
        // 0x100000001 down would turn it into answer 1.
        const uint64_t r = response ? response->uintValue(uint64_t{kResponseCancel}) : uint64_t{kResponseCancel};
        self->finish(r <= UINT32_MAX ? static_cast<uint32_t>(r) : uint32_t{kResponseCancel},
                     textList(event.get("values")));
    });
    // Activated after the handler is set and before the post goes out, so an answer that comes
    // right behind the post is not missed.
    alert->connection_->activate();

    Value message = alertContentToValue(content);
    message.set("requestType", "post");
    message.set("alertID", alert->id_);
    Value reply = alert->connection_->sendWithReplySync(message, kRequestTimeout);
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        setError(error, unavailable("the alert service did not take the alert: " + ipc::errorDescription(reply)));
        return nullptr;
    }
    const Value *posted = reply.get("posted");
    if (!posted || !posted->boolValue()) {
        setError(error, Error::make(kErrorDomain, kErrorRefused,
                                    "the alert service refused the alert: " + stringEntry(reply, "reason").value_or("")));
        return nullptr;
    }
    return alert;
}

// The first call wins and later ones change nothing, so an answer and a lost connection may both
// arrive. The low two bits of the answer are the Response, while answer() keeps the full number:
// 0x102 gives response 2.
void UserAlert::finish(uint32_t answer, std::vector<std::string> values) {
    const Response response = static_cast<Response>(answer & 3u);
    std::shared_ptr<dispatch::Queue> queue;
    ResponseHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (response_) return;
        response_ = response;
        answer_ = answer;
        values_ = std::move(values);
        // Taken out under the same lock that records the response, so either this call or
        // setResponseHandler() queues a given handler, not both.
        queue = std::move(handlerQueue_);
        handler = std::move(handler_);
    }
    ended_.signal();
    if (handler && queue) queue->async([handler, response] { handler(response); });
}

// Has no time limit of its own; it returns once finish() has run.
Response UserAlert::waitForResponse() {
    ended_.wait();
    ended_.signal();  // every later wait returns at once
    std::lock_guard lock(mutex_);
    return response_.value_or(kResponseCancel);
}

// Works before and after the answer: before it the handler is stored for finish(), replacing an
// earlier one; after it the handler is queued at once. The test and the store share one lock, so
// an answer cannot slip in between and leave the handler uncalled.
void UserAlert::setResponseHandler(std::shared_ptr<dispatch::Queue> queue, ResponseHandler handler) {
    std::optional<Response> ended;
    {
        std::lock_guard lock(mutex_);
        ended = response_;
        if (!ended) {
            handlerQueue_ = std::move(queue);
            handler_ = std::move(handler);
            return;
        }
    }
    if (handler && queue) queue->async([handler, r = *ended] { handler(r); });
}

// Asks for the end rather than making it: after a successful send the response stays empty until
// the service's event reaches finish(). The mutex is not held across the send, as finish() takes
// it itself.
void UserAlert::cancel() {
    if (response().has_value()) return;
    Value message = request("cancel");
    message.set("alertID", id_);
    // The service answers with the cancel response; without it, end here.
    if (!connection_ || !connection_->send(message)) finish(kResponseCancel);
}

std::optional<Response> UserAlert::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

// The full number, including the bits Response leaves out. Nullopt while the alert is pending
// keeps that apart from an answer of 0.
std::optional<uint32_t> UserAlert::answer() const {
    std::lock_guard lock(mutex_);
    if (!response_) return std::nullopt;
    return answer_;
}

std::vector<ShownAlert> shownAlerts(Error *error) {
    std::vector<ShownAlert> out;
    Value reply = ask(request("list"), error);
    const Value *alerts = reply.isDictionary() ? reply.get("alerts") : nullptr;
    if (!alerts || !alerts->asArray()) {
        // Set only when the service did reply; after a failed ask() the error is already there and
        // must not be replaced.
        if (reply.isDictionary()) setError(error, Error::make(kErrorDomain, kErrorRefused, "the alert service refused the list"));
        return out;
    }
    for (const Value &a : *alerts->asArray()) {
        ShownAlert shown;
        shown.identifier = stringEntry(a, "alertID").value_or("");
        shown.content = alertContentFromValue(a);
        const Value *pid = a.get("pid");
        shown.posterPid = pid ? pid->intValue(0) : 0;
        out.push_back(std::move(shown));
    }
    return out;
}

bool respond(const std::string &identifier, uint32_t answer, Error *error) {
    Value message = request("respond");
    message.set("alertID", identifier);
    message.set("response", static_cast<uint64_t>(answer));
    return answered(ask(message, error), error);
}

bool respondWithValues(const std::string &identifier, uint32_t answer, const std::vector<std::string> &values,
                       Error *error) {
    Value message = request("respond");
    message.set("alertID", identifier);
    message.set("response", static_cast<uint64_t>(answer));
    Value::Array list;
    for (const auto &text : values) list.push_back(text);
    message.set("values", Value(std::move(list)));
    return answered(ask(message, error), error);
}

// Empty while the alert is pending and also when the answer carried no texts; answer() tells the
// two apart.
std::vector<std::string> UserAlert::textValues() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// Sends the passcode in place of a response number; success is read from the reply as for the
// other answers.
bool respondWithPasscode(const std::string &identifier, const Bytes &passcode, Error *error) {
    Value message = request("respond");
    message.set("alertID", identifier);
    message.set("passcode", Value(passcode));
    return answered(ask(message, error), error);
}

// Blocks until the prompt has ended. The default button is Cancel here, so only kResponseAlternate
// counts as success. The timeout travels with the content; no timer runs in this function.
bool requestDevicePasscode(const std::string &reason, double timeoutSeconds, Error *error) {
    AlertContent content;
    content.header = reason;
    content.defaultButton = "Cancel";
    content.level = kAlertLevelPasscode;
    content.options["policy"] = Value(kPasscodePolicyDeviceOwner);
    content.timeoutSeconds = timeoutSeconds;
    auto alert = UserAlert::post(content, error);
    return alert && alert->waitForResponse() == kResponseAlternate;
}

}  // namespace platform::alert
