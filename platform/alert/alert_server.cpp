/*
 * Keeps the alerts on show and takes each from its posting to one ending. Messages reach handle,
 * which carries out cancel, list and respond itself and leaves post to its own method. Answers,
 * cancels and time-outs meet in end, which removes the entry and tells the poster, while
 * dropAlertsOf removes entries silently once the poster is gone. An entry in shown_ stands for one
 * open transaction, begun when it is stored and ended where it is erased, so a new way to erase
 * one must end it too. None of this state has a lock; it belongs to the queue.
 */
#include "platform/alert/alert_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/service_core.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"

namespace platform::alert {
namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-alertd", "alerts");
    return *h;
}

const std::string *stringEntry(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}

// The buttons as a person reads them in the log.
std::string buttons(const AlertContent &c) {
    // The numbers are those an answer carries, so they do not close up: with a third button but no
    // alternate one the text shows 0 and 2.
    std::string text = "0 \"" + c.defaultButton + "\"";
    if (c.alternateButton) text += ", 1 \"" + *c.alternateButton + "\"";
    if (c.otherButton) text += ", 2 \"" + *c.otherButton + "\"";
    return text;
}

// The longest time-out taken; longer ones wait until answered.
constexpr double kMaxTimeoutSeconds = 86400;

}  // namespace

std::shared_ptr<AlertServer> AlertServer::createWithListener(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto server = std::make_shared<AlertServer>(Private{}, std::move(listener));
    // Peers get their handler before activation, so none arrives with nobody to serve it. The
    // server is already held by a shared_ptr here, which serve needs for shared_from_this.
    ipc::acceptPeers(*server->listener_, server, &AlertServer::serve);
    server->listener_->activate();
    return server;
}

// The queue is read through the member, since the parameter has been moved from by then; this
// relies on listener_ being declared before queue_.
AlertServer::AlertServer(Private, std::shared_ptr<ipc::Listener> listener)
    : listener_(std::move(listener)), queue_(listener_->queue()) {}

AlertServer::~AlertServer() { cancel(); }

void AlertServer::cancel() {
    auto work = [this] {
        // The destructor comes through here too, so a second pass must find nothing to do.
        if (cancelled_) return;
        cancelled_ = true;
        ipc::stopListening(*listener_);
        std::vector<std::string> ids;
        // end erases from shown_, which would upset a loop over it, so the IDs are copied first.
        // The connections are ended last, as posters still have to be sent their cancel.
        for (const auto &[id, s] : shown_) ids.push_back(id);
        for (const auto &id : ids) end(id, kResponseCancel);
        ipc::endPeers(peers_);
    };
    ipc::runOnQueue(*queue_, work);
}

size_t AlertServer::shownCount() {
    size_t n = 0;
    queue_->sync([&] { n = shown_.size(); });
    return n;
}

void AlertServer::serve(const std::shared_ptr<ipc::Connection> &peer) {
    ipc::admitPeer(peer, cancelled_, peers_, shared_from_this(), &AlertServer::handle, &AlertServer::peerGone);
}

void AlertServer::peerGone(const ipc::Connection *peer) {
    // The pointer is only compared, here and in dropAlertsOf, never followed.
    dropAlertsOf(peer);
    std::erase_if(peers_, [&](const auto &p) { return p.get() == peer; });
}

void AlertServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    if (!message.isDictionary()) return;
    const std::string *type = stringEntry(message, "requestType");
    if (!type) return;
    Value reply = ipc::createReply(message);
    if (*type == "post") {
        post(peer, message);
        return;
    }
    if (*type == "cancel") {
        const std::string *id = stringEntry(message, "alertID");
        auto it = id ? shown_.find(*id) : shown_.end();
        // Only the poster takes its alert away.
        if (it != shown_.end() && it->second.poster.lock() == peer) end(*id, kResponseCancel);
        return;
    }
    if (*type != "list" && *type != "respond") return;
    // Without a reply to fill in, a respond is not carried out at all; cancel stands above this
    // because it sends none.
    if (reply.isNull()) return;
    if (!peer->hasEntitlement(kRespondEntitlement)) {
        if (peer->mayLogRefusal())
            logger().error("Refusing \"%s\" from %@: missing entitlement '%s'", *type, peer->peer(), kRespondEntitlement);
        reply.set("result", false);
        peer->send(reply);
        return;
    }
    if (*type == "list") {
        std::vector<const Shown *> order;
        for (const auto &[id, s] : shown_) order.push_back(&s);
        // The map is sorted by ID, so the age of an alert has to come from its order number.
        std::sort(order.begin(), order.end(), [](const Shown *a, const Shown *b) { return a->order < b->order; });
        Value::Array alerts;
        for (const Shown *s : order) {
            Value entry = s->content;
            entry.set("alertID", s->identifier);
            entry.set("pid", s->posterPid);
            alerts.push_back(std::move(entry));
        }
        reply.set("alerts", Value(std::move(alerts)));
    } else {
        const std::string *id = stringEntry(message, "alertID");
        const Value *response = message.get("response");
        // UINT64_MAX marks an answer that cannot be used. The range check before end catches it,
        // along with numbers too wide for the 32-bit word: 0x101 passes, 0x100000000 does not.
        uint64_t r = response ? response->uintValue(UINT64_MAX) : UINT64_MAX;
        bool done = false;
        auto it = id ? shown_.find(*id) : shown_.end();
        const bool passcodeRequest =
            it != shown_.end() && alertContentFromValue(it->second.content).level == kAlertLevelPasscode;
        const Value *passcode = message.get("passcode");
        // Why a shown alert cannot take this answer, told to the answerer.
        std::string refusal;
        if (passcodeRequest) {
            // Only the key store says whether the passcode was right; a
            // plain answer is a cancel at most.
            if (passcode && passcode->isData()) {
                const uint32_t status = keystore::Client::shared().call(
                    keystore::kSelectorUnlock, {keystore::Argument::handle(0), keystore::Argument::bytes(*passcode->asData())});
                // Whatever response the caller sent is overwritten. A status other than success
                // counts as a wrong passcode, and the request ends either way.
                r = status == keystore::kKeyStoreSuccess ? kResponseAlternate : kResponseDefault;
            } else if (r != kResponseCancel) {
                // The whole word is compared, so 3 cancels the request while 0x103, or no response
                // at all, is turned down and the alert stays.
                r = UINT64_MAX;
                refusal = "the alert asks for the device passcode";
            }
        } else if (passcode) {
            r = UINT64_MAX;
            refusal = "the alert asks for no passcode";
        }
        // Text typed into the prompt's fields: strings, no more than it has.
        const Value *values = message.get("values");
        if (values && it != shown_.end()) {
            const Value *titles = it->second.content.get("textFieldTitles");
            const size_t fields = titles && titles->asArray() ? titles->size() : 0;
            // Fewer values than fields will do. With one title and the values "pw" and "more", 2
            // <= 1 fails, the loop is skipped and the refusal reads "the alert has 1 text field,
            // not 2".
            bool usable = values->asArray() && values->size() <= fields;
            for (size_t i = 0; usable && i < values->size(); ++i) usable = values->at(i)->isString();
            if (!usable) {
                r = UINT64_MAX;
                refusal = "the alert has " + std::to_string(fields) + (fields == 1 ? " text field" : " text fields");
                if (values->asArray()) refusal += ", not " + std::to_string(values->size());
            }
        }
        if (id && r <= UINT32_MAX) {
            logger().notice("Alert %s answered with %llu", *id, static_cast<unsigned long long>(r));
            done = end(*id, static_cast<uint32_t>(r), values ? *values : Value());
        }
        reply.set("result", done);
        // An ID that is not shown gets a bare false, which lets the answerer tell it from an
        // answer the alert cannot take.
        if (!done && it != shown_.end() && !refusal.empty()) reply.set("reason", refusal);
    }
    peer->send(reply);
}

void AlertServer::post(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    Value reply = ipc::createReply(message);
    if (reply.isNull()) return;
    auto refuse = [&](const std::string &reason) {
        if (peer->mayLogRefusal()) logger().error("Refusing an alert from %@: %s", peer->peer(), reason);
        reply.set("posted", false);
        reply.set("reason", reason);
        peer->send(reply);
    };
    if (!peer->hasEntitlement(kPostEntitlement))
        return refuse(std::string("missing entitlement '") + kPostEntitlement + "'");
    const std::string *id = stringEntry(message, "alertID");
    if (!id || id->empty()) return refuse("no alert ID");
    // Storing over a shown alert would lose the first poster's answer and leave its transaction
    // open.
    if (shown_.count(*id)) return refuse("an alert with this ID is shown");

    AlertContent content = alertContentFromValue(message);
    Shown shown;
    shown.identifier = *id;
    // The trip through AlertContent drops the operation and other keys it has no field for, so
    // list gives back only what was understood.
    shown.content = alertContentToValue(content);
    shown.poster = peer;
    shown.posterPid = static_cast<int64_t>(peer->peer().pid());
    shown.order = nextOrder_++;
    const uint64_t order = shown.order;
    shown_[*id] = std::move(shown);
    ipc::beginTransaction();  // the service stays while something is shown
    logger().notice("Alert %s from pid %lld: \"%s\" \"%s\" buttons %s%s", *id,
                    static_cast<long long>(peer->peer().pid()), content.header, content.message, buttons(content),
                    content.topMost ? " (top-most)" : "");
    reply.set("posted", true);
    peer->send(reply);

    // The finite and upper bounds also keep the conversion to whole nanoseconds within range;
    // zero, negative and NaN time-outs set no timer.
    if (std::isfinite(content.timeoutSeconds) && content.timeoutSeconds > 0 &&
        content.timeoutSeconds <= kMaxTimeoutSeconds) {
        std::weak_ptr<AlertServer> weak = weak_from_this();
        const std::string identifier = *id;
        queue_->after(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::duration<double>(content.timeoutSeconds)),
                      [weak, identifier, order] {
                          auto self = weak.lock();
                          if (!self) return;
                          auto it = self->shown_.find(identifier);
                          // The timer is not stopped when an alert ends, and its ID may be posted
                          // again. If "a" had order 4 and is now shown with order 7, the old timer
                          // leaves the new alert alone.
                          if (it != self->shown_.end() && it->second.order == order) {
                              logger().notice("Alert %s timed out", identifier);
                              self->end(identifier, kResponseCancel);
                          }
                      });
    }
}

bool AlertServer::end(const std::string &identifier, uint32_t response, const Value &values) {
    // The identifier is used again after the erase, so callers must not pass a reference into the
    // entry itself.
    auto it = shown_.find(identifier);
    if (it == shown_.end()) return false;
    auto poster = it->second.poster.lock();
    // Only the button bits decide: 0x100 launches as 0 does. The bundle ID is copied out now
    // because the entry is about to go.
    const std::optional<std::string> launch =
        (response & 3u) == kResponseDefault ? alertContentFromValue(it->second.content).launchOnDefault : std::nullopt;
    shown_.erase(it);
    if (launch && !launch->empty()) {
        // The user chose to open the app: the shell unlocks and opens it.
        shell::OpenOptions options;
        options.unlockDevice = true;
        const std::string bundleID = *launch;
        shell::openApplication(bundleID, options, [bundleID](const Error &error) {
            if (!error.domain().empty()) logger().error("Cannot open %s: %@", bundleID, error);
        });
    }
    ipc::endTransaction();
    if (poster) {
        Value note = Value::dictionary();
        note.set("alertID", identifier);
        note.set("response", static_cast<uint64_t>(response));
        // Cancels and time-outs pass the default Value, which is no array, so their notes carry no
        // values.
        if (values.isArray()) note.set("values", values);
        poster->send(note);
    }
    return true;
}

void AlertServer::dropAlertsOf(const ipc::Connection *peer) {
    for (auto it = shown_.begin(); it != shown_.end();) {
        auto poster = it->second.poster.lock();
        // A poster that has already been freed can match no pointer, so its alerts are dropped on
        // this pass as well.
        if (!poster || poster.get() == peer) {
            logger().notice("Alert %s gone with its poster", it->first);
            it = shown_.erase(it);
            ipc::endTransaction();
        } else {
            ++it;
        }
    }
}

}  // namespace platform::alert
