/*
 * Converts bulletins and section settings to and from dictionary values, passes providers'
 * bulletins to the process's sink, and tells observers about changes. Observers hear either from
 * this process, through a list of weak pointers, or from the server over a connection: observing
 * connects and subscribes, and each message is decoded, matched against the observer's feeds and
 * delivered to its delegate. The sink and the observer list are process-wide, each behind its own
 * mutex. Calls out to sinks and delegates are made on strong pointers copied under the lock, after
 * it is released.
 */
#include "platform/bulletin/bulletin.h"

#include <mutex>

#include "platform/notify/named.h"

#include <mutex>

#include "platform/base/format.h"
#include "platform/bulletin/bulletin_server.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

namespace platform::bulletin {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "bulletin");
    return h;
}

// Guards sinkSlot; each read or change of the slot is made under it.
std::mutex &sinkMutex() {
    static auto *m = new std::mutex;  // lives through exit
    return *m;
}
std::shared_ptr<BulletinSink> &sinkSlot() {
    static auto *s = new std::shared_ptr<BulletinSink>;  // lives through exit
    return *s;
}

// Returns false so that a reader can fail in a single return statement.
bool bad(Error *error, const std::string &what) {
    setError(error, Error::make(kErrorDomain, 1, "Malformed bulletin entry: " + what));
    return false;
}

// Reads an optional entry of one type; false when it is there with another.
bool text(const Value &v, const char *key, std::string &out, Error *error) {
    const Value *e = v.get(key);
    // A missing entry is no error and leaves out as it was, so the caller's initial value is the
    // default.
    if (!e) return true;
    if (!e->asString()) return bad(error, key);
    out = *e->asString();
    return true;
}
bool integer(const Value &v, const char *key, std::optional<int64_t> &out, Error *error) {
    const Value *e = v.get(key);
    // Missing leaves the optional empty, and the caller picks the default.
    if (!e) return true;
    if (!e->asInt()) return bad(error, key);
    out = e->asInt();
    return true;
}

}  // namespace

namespace {

// A bulletin's entries are written by one routine in two forms: a
// dictionary Value, and the property list's own nodes, which give the
// Value's bytes only when their keys come in its (sorted) order. The
// routine writes them in that order.
class ValueWriter {
  public:
    template <class T>
    void put(const char *key, T &&v) {
        out_.set(key, Value(std::forward<T>(v)));
    }
    // This and the list form below are plain overloads, which win over the template when both
    // match equally. Without them a nested writer would be handed to Value's constructor.
    void put(const char *key, ValueWriter &&nested) { out_.set(key, std::move(nested.out_)); }
    void put(const char *key, std::vector<ValueWriter> &&list) {
        Value::Array out;
        out.reserve(list.size());
        for (auto &e : list) out.push_back(std::move(e.out_));
        out_.set(key, Value(std::move(out)));
    }
    // Moves the dictionary out, so a writer is good for one take.
    Value take() { return std::move(out_); }

  private:
    Value out_ = Value::dictionary();
};

// Builds the nodes and remembers in ok_ whether every step worked. After one failure nothing more
// is set, and take gives an empty node instead of part of a bulletin.
class NodeWriter {
  public:
    // The overload picks the node's type, so the argument's C++ type matters. A string literal
    // would go to the bool overload, since pointer to bool is a built-in conversion and
    // std::string is not; pass a std::string.
    void put(const char *key, const std::string &s) { set(key, plist::Node::string(s)); }
    void put(const char *key, int64_t i) { set(key, plist::Node::integer(i)); }
    void put(const char *key, bool b) { set(key, plist::Node::boolean(b)); }
    void put(const char *key, Value::Date d) { set(key, plist::Node::date(d.secondsSinceReference)); }
    void put(const char *key, const Bytes &b) { set(key, plist::Node::data(b)); }
    // Only the bulletin's own dictionary holds one (the context): one level down.
    void put(const char *key, const Value::Dictionary &d) { set(key, plist::Node::value(Value(d), 1)); }
    void put(const char *key, NodeWriter &&nested) {
        // A failure inside a nested dictionary fails the whole, here and in the list form below.
        ok_ = ok_ && nested.ok_;
        set(key, std::move(nested.out_));
    }
    void put(const char *key, std::vector<NodeWriter> &&list) {
        plist::Node out = plist::Node::array();
        for (auto &e : list) {
            ok_ = ok_ && e.ok_;
            out.append(std::move(e.out_));
        }
        set(key, std::move(out));
    }
    plist::Node take() { return ok_ ? std::move(out_) : plist::Node(); }

  private:
    void set(const char *key, plist::Node item) { ok_ = ok_ && out_.set(key, std::move(item)); }
    bool ok_ = true;
    plist::Node out_ = plist::Node::dictionary();
};

template <class Writer>
void writeBulletin(const BBBulletinRequest &b, Writer &w) {
    // Optional entries are written only when set, so decode can tell unset from false or empty. A
    // new key must go in at its sorted place, in the nested dictionaries as well.
    if (b.clearable()) w.put("clearable", *b.clearable());
    if (!b.context().empty()) w.put("context", b.context());
    if (b.date()) w.put("date", *b.date());
    if (const auto &action = b.defaultAction()) {
        Writer a;
        a.put("hasCallblock", action->hasCallblock);
        a.put("launchURL", action->launchURL);
        w.put("defaultAction", std::move(a));
    }
    if (b.expirationDate()) w.put("expirationDate", *b.expirationDate());
    // Written even when empty, as are the title and the identifiers; only the optional entries are
    // left out.
    w.put("message", b.message());
    if (const auto &attachment = b.primaryAttachment()) {
        Writer a;
        a.put("type", attachment->type);
        a.put("url", attachment->url);
        w.put("primaryAttachment", std::move(a));
    }
    w.put("publisherBulletinID", b.publisherBulletinID());
    w.put("recordID", b.recordID());
    w.put("sectionID", b.sectionID());
    w.put("sectionSubtype", b.sectionSubtype());
    if (const auto &sound = b.sound()) {
        Writer s;
        // An empty topic is left out and decodes to an empty string again, so nothing is lost.
        if (!sound->toneAlertTopic.empty()) s.put("toneAlertTopic", sound->toneAlertTopic);
        s.put("toneAlertType", sound->toneAlertType);
        w.put("sound", std::move(s));
    }
    if (b.subtitle()) w.put("subtitle", *b.subtitle());
    if (!b.supplementaryActions().empty()) {
        // The actions keep their order: the list is an array, and only the keys inside each action
        // are sorted.
        std::vector<Writer> actions;
        for (const auto &a : b.supplementaryActions()) {
            Writer e;
            e.put("activationMode", a.activationMode);
            e.put("behavior", a.behavior);
            e.put("identifier", a.identifier);
            if (!a.imageData.empty()) e.put("imageData", a.imageData);
            e.put("style", a.style);
            e.put("title", a.title);
            actions.push_back(std::move(e));
        }
        w.put("supplementaryActions", std::move(actions));
    }
    w.put("title", b.title());
}

}  // namespace

Value BBBulletinRequest::encode() const {
    ValueWriter w;
    writeBulletin(*this, w);
    return w.take();
}

plist::Node BBBulletinRequest::encodeNode() const {
    NodeWriter w;
    writeBulletin(*this, w);
    return w.take();
}

// Reverses encode, but accepts more: each entry may be missing, so an empty dictionary gives a
// default bulletin, and unknown keys are ignored. An entry of the wrong type refuses the whole
// bulletin.
std::optional<BBBulletinRequest> BBBulletinRequest::decode(const Value &v, Error *error) {
    // The comma runs bad for its effect on the error, then returns nullopt.
    if (!v.isDictionary()) return bad(error, "not a dictionary"), std::nullopt;
    BBBulletinRequest r;
    std::optional<int64_t> subtype;
    std::string subtitle;
    if (!text(v, "sectionID", r.sectionID_, error) || !text(v, "recordID", r.recordID_, error) ||
        !text(v, "publisherBulletinID", r.publisherBulletinID_, error) || !text(v, "title", r.title_, error) ||
        !text(v, "message", r.message_, error) || !integer(v, "sectionSubtype", subtype, error))
        return std::nullopt;
    r.sectionSubtype_ = subtype.value_or(0);
    // Checked for presence first, so an empty subtitle stays set while a missing one stays unset.
    if (v.get("subtitle")) {
        if (!text(v, "subtitle", subtitle, error)) return std::nullopt;
        r.subtitle_ = subtitle;
    }
    if (const Value *d = v.get("date")) {
        if (!d->asDate()) return bad(error, "date"), std::nullopt;
        r.date_ = d->asDate();
    }
    if (const Value *d = v.get("expirationDate")) {
        if (!d->asDate()) return bad(error, "expirationDate"), std::nullopt;
        r.expirationDate_ = d->asDate();
    }
    if (const Value *s = v.get("sound")) {
        std::optional<int64_t> type;
        BBSound sound;
        // A bad inner entry is reported by its reader and then again under the name of the entry
        // that holds it. The dictionary test comes first, before anything is looked up inside.
        if (!s->isDictionary() || !integer(*s, "toneAlertType", type, error) ||
            !text(*s, "toneAlertTopic", sound.toneAlertTopic, error))
            return bad(error, "sound"), std::nullopt;
        sound.toneAlertType = type.value_or(0);
        r.sound_ = sound;
    }
    if (const Value *a = v.get("defaultAction")) {
        BBAction action;
        // Looked up only in a dictionary. A null cb then means the flag is missing, which counts
        // as false below; a flag that is not a boolean is refused.
        const Value *cb = a->isDictionary() ? a->get("hasCallblock") : nullptr;
        if (!a->isDictionary() || !text(*a, "launchURL", action.launchURL, error) || (cb && !cb->isBool()))
            return bad(error, "defaultAction"), std::nullopt;
        action.hasCallblock = cb && cb->boolValue();
        r.defaultAction_ = action;
    }
    if (const Value *a = v.get("primaryAttachment")) {
        BBAttachmentMetadata attachment;
        std::optional<int64_t> type;
        if (!a->isDictionary() || !integer(*a, "type", type, error) || !text(*a, "url", attachment.url, error))
            return bad(error, "primaryAttachment"), std::nullopt;
        attachment.type = type.value_or(0);
        r.primaryAttachment_ = std::move(attachment);
    }
    if (const Value *list = v.get("supplementaryActions")) {
        if (!list->asArray()) return bad(error, "supplementaryActions"), std::nullopt;
        // One malformed action refuses the bulletin; it is not dropped from the list on its own.
        for (const Value &e : *list->asArray()) {
            BBSupplementaryAction a;
            std::optional<int64_t> style, behavior, mode;
            const Value *image = e.isDictionary() ? e.get("imageData") : nullptr;
            if (!e.isDictionary() || !text(e, "identifier", a.identifier, error) || !text(e, "title", a.title, error) ||
                !integer(e, "style", style, error) || !integer(e, "behavior", behavior, error) ||
                !integer(e, "activationMode", mode, error) || (image && !image->asData()))
                return bad(error, "supplementaryActions"), std::nullopt;
            if (image) a.imageData = *image->asData();
            a.style = style.value_or(0);
            a.behavior = behavior.value_or(0);
            a.activationMode = mode.value_or(0);
            r.supplementaryActions_.push_back(std::move(a));
        }
    }
    // Three states: true, false, or unset when the entry is missing.
    if (const Value *c = v.get("clearable")) {
        if (!c->isBool()) return bad(error, "clearable"), std::nullopt;
        r.clearable_ = c->boolValue();
    }
    if (const Value *c = v.get("context")) {
        // Only the outer type is checked; what the context holds is taken over as it is.
        if (!c->isDictionary()) return bad(error, "context"), std::nullopt;
        r.context_ = *c->asDictionary();
    }
    return r;
}

std::string BBBulletinRequest::description() const {
    return platform::format("<BBBulletinRequest %s %s record=%s title=\"%s\">", sectionID_, publisherBulletinID_,
                            recordID_, title_);
}

// Sets the type alone. The section ID is left to the caller, as defaultSectionInfo does for a
// provider.
BBSectionInfo BBSectionInfo::defaultSectionInfoForType(int64_t sectionType) {
    BBSectionInfo info;
    info.sectionType_ = sectionType;
    return info;
}

Value BBSectionInfo::encode() const {
    Value v = Value::dictionary();
    v.set("sectionID", sectionID_);
    v.set("sectionType", sectionType_);
    v.set("pushSettings", pushSettings_);
    v.set("version", version_);
    return v;
}

std::optional<BBSectionInfo> BBSectionInfo::decode(const Value &v, Error *error) {
    if (!v.isDictionary()) return bad(error, "section info not a dictionary"), std::nullopt;
    BBSectionInfo info;
    std::optional<int64_t> type;
    if (!text(v, "sectionID", info.sectionID_, error) || !integer(v, "sectionType", type, error))
        return std::nullopt;
    info.sectionType_ = type.value_or(0);
    // Read as unsigned, so it does not go through integer. When missing, it keeps the value a new
    // BBSectionInfo starts with, while a missing type or version becomes 0.
    if (const Value *p = v.get("pushSettings")) {
        if (!p->asUInt()) return bad(error, "pushSettings"), std::nullopt;
        info.pushSettings_ = *p->asUInt();
    }
    std::optional<int64_t> version;
    if (!integer(v, "version", version, error)) return std::nullopt;
    info.version_ = version.value_or(0);
    return info;
}

BBSectionInfo BBDataProvider::defaultSectionInfo() {
    BBSectionInfo info = BBSectionInfo::defaultSectionInfoForType(0);
    info.setSectionID(sectionIdentifier());
    return info;
}

// Defaults for providers that do not override them: no migration and neither argument touched
// here, then no bulletins and no cleared information below.
bool BBDataProvider::migrateSectionInfoOldSectionInfo(BBSectionInfo &, const BBSectionInfo &) { return false; }

std::vector<BBBulletinRequest> BBDataProvider::bulletinsWithRequestParametersLastCleared(
    const BBDataProviderRequestParameters &, const std::optional<Value> &) {
    return {};
}

std::optional<Value> BBDataProvider::clearedInfoForBulletinsLastClearedInfo(const std::vector<BBBulletinRequest> &,
                                                                            const std::optional<Value> &) {
    return std::nullopt;
}

namespace {
// Guards the observer list and also each observer's delegate_.
std::mutex &observersMutex() {
    static auto *m = new std::mutex;  // lives through exit
    return *m;
}
// Weak pointers, so being listed does not keep an observer alive.
std::vector<std::weak_ptr<BBObserver>> &observers() {
    static auto *o = new std::vector<std::weak_ptr<BBObserver>>;  // lives through exit
    return *o;
}
}  // namespace

// Only observers made here are in the list and hear events from this process. The sweep of dead
// entries also happens only here, so the walks over the list must expect expired pointers.
std::shared_ptr<BBObserver> BBObserver::create() {
    auto observer = std::make_shared<BBObserver>();
    std::lock_guard lock(observersMutex());
    std::erase_if(observers(), [](const auto &w) { return w.expired(); });
    observers().push_back(observer);
    return observer;
}

BBObserver::~BBObserver() {
    if (connection_) connection_->cancel();
}

void BBObserver::setDelegate(const std::shared_ptr<BBObserverDelegate> &delegate) {
    // The same lock the broadcasts read under. The delegate is held weakly, so the caller must
    // keep it alive.
    std::lock_guard lock(observersMutex());
    delegate_ = delegate;
}

void BBObserver::_noteAlertBehaviorOverridesChanged(int64_t overrides) {
    // Strong pointers to both keep observer and delegate alive through the calls. With the lock
    // released by then, a delegate may create observers or set a delegate without a deadlock.
    std::vector<std::pair<std::shared_ptr<BBObserver>, std::shared_ptr<BBObserverDelegate>>> live;
    {
        std::lock_guard lock(observersMutex());
        for (const auto &w : observers())
            if (auto o = w.lock())
                if (auto d = o->delegate_.lock()) live.emplace_back(o, d);
    }
    for (auto &[o, d] : live) d->observerNoteAlertBehaviorOverridesChanged(o.get(), overrides);
}

void BBObserver::_noteBulletin(BBObserverEvent event, const BBBulletinRequest &bulletin, uint64_t feed) {
    std::vector<std::shared_ptr<BBObserver>> live;
    {
        std::lock_guard lock(observersMutex());
        // Observers connected to the server are passed over, since their bulletins come in through
        // received. The others need at least one feed in common with the event.
        for (const auto &w : observers())
            if (auto o = w.lock(); o && !o->remote_ && (o->feed_ & feed)) live.push_back(o);
    }
    // The delegate is told only the shared feeds: an observer of 6 and an event on 3 give 2.
    for (const auto &o : live) o->deliver(event, bulletin, o->feed_ & feed);
}

void BBObserver::deliver(BBObserverEvent event, const BBBulletinRequest &bulletin, uint64_t feed) {
    std::shared_ptr<BBObserverDelegate> d;
    {
        std::lock_guard lock(observersMutex());
        // Locked under the mutex but called after it, so the delegate may call setDelegate from
        // inside the call.
        d = delegate_.lock();
    }
    if (!d) return;
    switch (event) {
        case BBObserverEvent::kAdd: d->observerAddBulletinForFeed(this, bulletin, feed); break;
        case BBObserverEvent::kModify: d->observerModifyBulletinForFeed(this, bulletin, feed); break;
        case BBObserverEvent::kRemove: d->observerRemoveBulletinForFeed(this, bulletin, feed); break;
    }
}

bool BBObserver::observeServerOnQueue(const std::shared_ptr<dispatch::Queue> &queue) {
    // A second call keeps the first connection and its queue. After a failed attempt connection_
    // is still null, so a later call tries again.
    if (connection_) return true;
    Error error;
    connection_ = ipc::Connection::createForService(kServiceName, queue, &error);
    if (!connection_) {
        logger().error("Cannot observe the notification server: %@", error);
        return false;
    }
    // Set only once there is a connection, so an observer that failed to connect still hears
    // events from this process.
    remote_ = true;
    // The observer owns the connection, and the connection its handler. A strong pointer in the
    // handler would close a cycle, and the destructor that cancels would never run.
    std::weak_ptr<BBObserver> weak = weak_from_this();
    connection_->setEventHandler([weak](const Value &message) {
        if (auto self = weak.lock()) self->received(message);
    });
    // The handler is in place before activation, and the request goes out after it, so no event
    // comes without a receiver.
    connection_->activate();
    subscribe();
    return true;
}

void BBObserver::subscribe() {
    Value m = Value::dictionary();
    m.set("requestType", "observe");
    m.set("feed", feed_.load());
    // The reply is only logged. The block captures nothing of the observer, so it may run after
    // the observer is gone.
    connection_->sendWithReply(m, dispatch::Queue::global(), [](const Value &reply) {
        const Value *result = reply.get("result");
        // A server that is not running is an ordinary state and logged as information; a refusal
        // is logged as an error.
        if (ipc::isErrorEvent(reply)) logger().info("The notification server is not there to observe: %s",
                                                    ipc::errorDescription(reply));
        else if (!result || !result->boolValue()) logger().error("The notification server refused an observer");
    });
}

void BBObserver::received(const Value &message) {
    if (ipc::isErrorEvent(message)) {
        // The server went away: its next start hears us again.
        if (message == ipc::kErrorConnectionInterrupted) subscribe();
        return;
    }
    const Value *name = message.get("event");
    const Value *feed = message.get("feed");
    const Value *value = message.get("bulletin");
    auto bulletin = value ? BBBulletinRequest::decode(*value) : std::nullopt;
    const std::string *kind = name ? name->asString() : nullptr;
    // All parts are checked before any is used, so a message with a missing name, feed or readable
    // bulletin is dropped whole.
    if (!kind || !bulletin || !feed || !feed->asUInt()) {
        logger().error("Dropped a malformed message of the notification server");
        return;
    }
    // Matched again on this side, against the feeds wanted now, which may differ from those sent
    // when subscribing. A message for 5 to an observer of 4 is delivered as 4; no overlap drops
    // it.
    const uint64_t mine = *feed->asUInt() & feed_;
    if (!mine) return;
    // An event name other than these three is ignored without a log line.
    if (*kind == "add") deliver(BBObserverEvent::kAdd, *bulletin, mine);
    else if (*kind == "modify") deliver(BBObserverEvent::kModify, *bulletin, mine);
    else if (*kind == "remove") deliver(BBObserverEvent::kRemove, *bulletin, mine);
}

void BBObserver::_followServerOverrides(const std::shared_ptr<dispatch::Queue> &queue) {
    static std::once_flag once;
    // Once for the process, as the broadcast reaches every listed observer. Later calls do
    // nothing, even with another queue.
    std::call_once(once, [&] {
        auto deliver = [](int token) {
            uint64_t state = 0;
            // Only a state of 1 counts as overrides on; any other value is passed on as 0.
            if (notify::getState(token, &state) == notify::kStatusOK)
                _noteAlertBehaviorOverridesChanged(state == 1 ? 1 : 0);
        };
        int token = -1;
        if (notify::registerDispatch(kBBAlertBehaviorOverridesNotification, &token, queue, deliver) != notify::kStatusOK)
            return;
        // Reads the state already in force once, on the same queue as later changes, so observers
        // need not wait for the next change to learn it.
        queue->async([token, deliver] { deliver(token); });
    });
}

BBActivityBulletinContext &BBActivityBulletinContext::sharedContext() {
    static auto *c = new BBActivityBulletinContext;  // lives through exit
    return *c;
}

void BBActivityBulletinContext::setVisibleForRecordID(const std::string &recordID, bool visible) {
    std::lock_guard lock(mutex_);
    // A set, not a count: two calls with true are undone by one with false.
    if (visible) visible_.insert(recordID);
    else visible_.erase(recordID);
}

bool BBActivityBulletinContext::modificationsSuppressedForRecordID(const std::string &recordID) const {
    std::lock_guard lock(mutex_);
    return visible_.count(recordID) != 0;
}

// Replaces the sink for the whole process; null takes it away, after which bulletins are dropped.
void setBulletinSink(std::shared_ptr<BulletinSink> sink) {
    std::lock_guard lock(sinkMutex());
    sinkSlot() = std::move(sink);
}

void BBDataProviderAddBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin, bool allowDeferral) {
    std::shared_ptr<BulletinSink> sink;
    {
        std::lock_guard lock(sinkMutex());
        // Copied out so that the sink is called without the lock. It may then set another sink
        // itself, and it stays alive through the call even if it is replaced meanwhile.
        sink = sinkSlot();
    }
    if (!sink || !provider) {
        logger().error("No notification server in this process; dropped %@", bulletin);
        return;
    }
    sink->addBulletin(provider, bulletin, allowDeferral);
}

namespace {
std::shared_ptr<BulletinSink> currentSink() {
    std::lock_guard lock(sinkMutex());
    return sinkSlot();
}
}  // namespace

void BBDataProviderModifyBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin) {
    // The sink is fetched once and kept for the call, so the one tested is the one used.
    if (auto sink = currentSink(); sink && provider) sink->modifyBulletin(provider, bulletin);
    else logger().error("No notification server in this process; dropped the change of %@", bulletin);
}

void BBDataProviderWithdrawBulletinRequestsWithRecordID(BBDataProvider *provider, const std::string &recordID) {
    // Without a sink or a provider this does nothing and logs nothing, unlike adding and changing,
    // where a bulletin would be lost.
    if (auto sink = currentSink(); sink && provider) sink->withdrawBulletinRequestsWithRecordID(provider, recordID);
}

void BBDataProviderInvalidateBulletins(BBDataProvider *provider) {
    if (auto sink = currentSink(); sink && provider) sink->invalidateBulletinsForProvider(provider);
}

}  // namespace platform::bulletin
