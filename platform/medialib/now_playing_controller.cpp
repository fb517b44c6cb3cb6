#include "platform/medialib/now_playing_controller.h"

#include "platform/medialib/now_playing.h"
#include "platform/notify/named.h"

namespace platform::medialib {
namespace {

std::string text(const Value &d, const char *key) {
    const Value *v = d.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

// The origins the service shows, each with its state.
struct Snapshot {
    std::map<uint32_t, std::pair<TMRNowPlayingOrigin, TMRNowPlayingState>> origins;
    std::optional<TMRNowPlayingOrigin> active;
};

Snapshot readOrigins() {
    Snapshot out;
    auto store = NowPlayingStore::open();
    if (!store) return out;
    const Value all = store->origins();
    const Value *list = all.get("origins");
    if (list && list->asArray()) {
        for (const Value &o : *list->asArray()) {
            const Value *id = o.get("identifier");
            if (!id || !id->asUInt() || *id->asUInt() > UINT32_MAX) continue;
            TMRNowPlayingOrigin origin;
            origin.origin.identifier = static_cast<int32_t>(static_cast<uint32_t>(*id->asUInt()));
            origin.origin.displayName = text(o, "displayName");
            origin.uniqueIdentifier = std::to_string(*id->asUInt());
            const std::string bundle = text(o, "nowPlayingClient");
            Value info = Value::dictionary();
            const Value *queue = o.get("playbackQueue") ? o.get("playbackQueue")->get("queue") : nullptr;
            const Value *items = queue ? queue->get("items") : nullptr;
            if (items && items->asArray() && !items->asArray()->empty())
                if (const Value *i = (*items->asArray())[0].get("nowPlayingInfo"); i && i->isDictionary()) info = *i;
            out.origins[static_cast<uint32_t>(*id->asUInt())] = {origin, TMRNowPlayingState::fromInfo(info, bundle)};
        }
    }
    if (const Value *active = all.get("activeOrigin"); active && active->asUInt()) {
        auto it = out.origins.find(static_cast<uint32_t>(*active->asUInt()));
        if (it != out.origins.end()) out.active = it->second.first;
    }
    // None set: the first origin with an app playing on it.
    if (!out.active)
        for (const auto &[id, entry] : out.origins)
            if (!entry.second.applicationBundleIdentifier.empty()) {
                out.active = entry.first;
                break;
            }
    return out;
}

class ServiceController : public TMRNowPlayingController, public std::enable_shared_from_this<ServiceController> {
  public:
    explicit ServiceController(uint32_t options) : TMRNowPlayingController(options) {}
    ~ServiceController() override { endObservingOrigins(); }

    void beginObservingOrigins(std::shared_ptr<dispatch::Queue> queue) override {
        std::lock_guard lock(mutex_);
        if (token_ >= 0 || !queue) return;
        queue_ = std::move(queue);
        std::weak_ptr<ServiceController> weak = weak_from_this();
        // The service is asked on the controller's own queue, so the
        // observers' queue never waits on it.
        int token = -1;
        if (notify::registerDispatch(kNowPlayingOriginsChangedNotification, &token, readQueue_, [weak](int) {
                if (auto self = weak.lock()) self->refresh();
            }) == notify::kStatusOK)
            token_ = token;
        readQueue_->async([weak] {
            if (auto self = weak.lock()) self->refresh();
        });
    }
    void endObservingOrigins() override {
        std::lock_guard lock(mutex_);
        if (token_ >= 0) notify::cancel(token_);
        token_ = -1;
    }
    std::optional<TMRNowPlayingState> nowPlayingStateForOrigin(const TMRNowPlayingOrigin &origin) override {
        std::lock_guard lock(mutex_);
        auto it = last_.origins.find(static_cast<uint32_t>(origin.origin.identifier));
        if (it == last_.origins.end()) return std::nullopt;
        return it->second.second;
    }
    std::optional<TMRNowPlayingOrigin> activeNowPlayingOrigin() override {
        std::lock_guard lock(mutex_);
        return last_.active;
    }

  private:
    // On the read queue: read again, tell the observers' queue what changed.
    void refresh() {
        Snapshot now = readOrigins();
        std::vector<TMRNowPlayingOrigin> changed;
        bool activeChanged;
        std::shared_ptr<dispatch::Queue> queue;
        {
            std::lock_guard lock(mutex_);
            for (const auto &[id, entry] : now.origins) {
                auto it = last_.origins.find(id);
                if (it == last_.origins.end() || !(it->second.second == entry.second)) changed.push_back(entry.first);
            }
            activeChanged = !(now.active == last_.active);
            last_ = std::move(now);
            queue = queue_;
        }
        if (!queue || (changed.empty() && !activeChanged)) return;
        std::weak_ptr<ServiceController> weak = weak_from_this();
        queue->async([weak, changed = std::move(changed), activeChanged] {
            auto self = weak.lock();
            if (!self) return;
            for (const auto &origin : changed) self->tellObserversOrigin(origin);
            if (activeChanged) self->tellDelegateActiveOrigin();
        });
    }

    std::mutex mutex_;
    std::shared_ptr<dispatch::Queue> queue_;
    const std::shared_ptr<dispatch::Queue> readQueue_ =
        dispatch::Queue::createSerial("com.ovrin.medialibrary.now-playing-controller");
    int token_ = -1;
    Snapshot last_;
};

}  // namespace

std::string TMRNowPlayingOrigin::description() const {
    return "<TMRNowPlayingOrigin " + origin.description() + (isLocal ? " local" : "") + ">";
}

TMRNowPlayingState TMRNowPlayingState::fromInfo(const Value &info, const std::string &bundleIdentifier) {
    TMRNowPlayingState s;
    s.title = text(info, "title");
    s.album = text(info, "album");
    s.artist = text(info, "artist");
    s.applicationBundleIdentifier = bundleIdentifier;
    if (const Value *v = info.get("radioStationIdentifier"); v && v->asUInt()) s.radioStationIdentifier = *v->asUInt();
    s.radioStationHash = text(info, "radioStationHash");
    s.radioStationName = text(info, "radioStationName");
    if (const Value *v = info.get("isAdvertisement")) s.isAdvertisement = v->boolValue();
    return s;
}

void TMRNowPlayingController::addObserverDelegate(std::weak_ptr<TMRNowPlayingControllerObserverDelegate> delegate) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(delegate));
}

void TMRNowPlayingController::setDelegate(std::weak_ptr<TMRNowPlayingControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void TMRNowPlayingController::tellObserversOrigin(const TMRNowPlayingOrigin &origin) {
    std::vector<std::weak_ptr<TMRNowPlayingControllerObserverDelegate>> observers;
    {
        std::lock_guard lock(mutex_);
        observers = observers_;
    }
    for (auto &weak : observers)
        if (auto o = weak.lock()) o->originObserverDidUpdateNowPlayingInfoForOrigin(*this, origin);
}

void TMRNowPlayingController::tellDelegateActiveOrigin() {
    std::shared_ptr<TMRNowPlayingControllerDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->activeNowPlayingOriginDidUpdateForController(*this);
}

std::shared_ptr<TMRNowPlayingController> TMRNowPlayingController::createWithOptions(uint32_t options) {
    return std::make_shared<ServiceController>(options);
}

TMROriginManager &TMROriginManager::sharedManager() {
    static auto *m = new TMROriginManager;
    return *m;
}

std::optional<MROriginRef> TMROriginManager::activeOrigin() {
    // As the controllers see it, so both agree before an origin is set active.
    auto active = readOrigins().active;
    if (!active) return std::nullopt;
    return active->origin;
}

}  // namespace platform::medialib
