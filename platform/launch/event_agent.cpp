/*
 * Connects event providers, loaded from plug-in bundles, with the programs whose launch
 * descriptions ask for their events. A provider fires with the token of a registered event, and
 * the event goes to the connections that checked in for that label and stream. When none takes it,
 * it is kept and a notification is posted for the label; a later check-in collects it. Providers
 * reach the agent through host functions and one process-wide pointer, so a process has one agent
 * at a time. The state's mutex is let go before sends, posts and calls into bundles.
 */
#include "platform/launch/event_agent.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/ipc/connection.h"
#include "platform/launch/event_agent_plugin.h"
#include "platform/launch/event_provider.h"
#include "platform/launch/launch_description.h"
#include "platform/launch/provider_events.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace platform::launch {

namespace {

const log::Handle &logger() {
    // Never deleted, so logging still works while static objects are destroyed at exit.
    static const auto *h = new log::Handle("com.ovrin.launch", "eventagent");
    return *h;
}

// Program paths are compared as strings, so both sides go through this: a symbolic link then
// matches its target. weakly_canonical accepts a path whose last parts do not exist; on an error
// the path is used as given.
std::string resolved(const std::string &path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : canonical.string();
}

}  // namespace

// Kept apart from EventAgent so that a queued add or a host call in progress can hold it after the
// agent object is gone.
struct EventAgent::State {
    // Held by unique_ptr and not removed while the state lives, so its address can serve as the
    // provider's handle.
    struct Provider {
        std::string stream;
        nbx_event_callback_t callback = nullptr;
        void *context = nullptr;
        std::shared_ptr<dispatch::Queue> queue;
    };
    struct Registration {
        std::string label, program, stream, name;
        Value descriptor;  // the agent's, handed to the provider by address
        bool state = false;
    };
    // Weak pointers keep the list from holding a closed connection alive. kept runs from oldest to
    // newest and gets an event only when no listener took it.
    struct Listening {
        std::vector<std::weak_ptr<ipc::Connection>> listeners;
        std::deque<Value> kept;
    };

    mutable std::mutex mutex;
    // Filled before create publishes the state and unchanged after, which is why create can walk
    // it without the lock.
    std::vector<LaunchDescription> jobs;
    std::vector<std::unique_ptr<Provider>> providers;
    std::map<uint64_t, Registration> registrations;  // nodes stay put: descriptors are handed out by address
    std::map<std::pair<std::string, std::string>, Listening> listening;  // (label, stream)
    std::vector<std::string> bundles;
    std::vector<std::unique_ptr<nbx_event_module>> modules;
    std::vector<void *> plugIns;  // installed factory instances, released with the agent
    uint64_t nextToken = 1;
    std::shared_ptr<dispatch::Queue> endings = dispatch::Queue::createSerial("com.ovrin.eventagent.endings");
    std::vector<int> endingTokens;  // the launcher's posts that a program of a label ended

    ~State() {
        for (int token : endingTokens) notify::cancel(token);
        for (void *plugIn : plugIns) plugInInterfaceOf(plugIn)->release(plugIn);
    }

    // Compares addresses without following the handle, so an unknown or null one just gives null.
    // The caller holds the mutex.
    Provider *find(nbx_event_provider_t handle) const {
        for (const auto &p : providers)
            if (reinterpret_cast<nbx_event_provider_t>(p.get()) == handle) return p.get();
        return nullptr;
    }

    // The provider's events, handed over once its bundle's entry returned.
    static void addEvents(const std::shared_ptr<State> &self, Provider *provider) {
        auto &mutex = self->mutex;
        auto &jobs = self->jobs;
        auto &registrations = self->registrations;
        auto &nextToken = self->nextToken;
        std::vector<std::pair<uint64_t, const Value *>> added;
        {
            // All tokens are stored before the first add is queued, so a provider that fires from
            // its callback finds its token. Two jobs asking for the same event get a token each,
            // such as 1 and 2.
            std::lock_guard lock(mutex);
            for (const auto &job : jobs)
                for (const auto &event : job.providerEvents) {
                    if (event.stream != provider->stream) continue;
                    const uint64_t token = nextToken++;
                    auto &r = registrations[token];
                    r = Registration{job.label, resolved(job.program), event.stream, event.name, event.descriptor, false};
                    added.emplace_back(token, &r.descriptor);
                    logger().info("%s: event %s of %s is token %llu", job.label, event.name, event.stream,
                                  static_cast<unsigned long long>(token));
                }
        }
        for (const auto &[token, descriptor] : added) {
            const uint64_t t = token;
            const Value *d = descriptor;
            // The state holds the provider and the descriptor while the add waits.
            provider->queue->async([self, provider, t, d] {
                // Runs without the mutex, so the provider may fire or set a state from inside the
                // callback.
                provider->callback(kEventProviderActionAdd, t, d, provider->context);
            });
        }
    }

    // Collects the listeners under the lock, sends without it, and locks again only to keep an
    // event nobody took. The token must belong to the provider's own stream.
    void fire(Provider *provider, uint64_t token, const Value &payload) {
        std::string label;
        std::vector<std::shared_ptr<ipc::Connection>> to;
        Value event;
        {
            std::lock_guard lock(mutex);
            auto it = registrations.find(token);
            if (it == registrations.end() || it->second.stream != provider->stream) {
                logger().error("%s fired token %llu, which is not its", provider->stream,
                               static_cast<unsigned long long>(token));
                return;
            }
            const Registration &r = it->second;
            label = r.label;
            event = Value::Dictionary{{"stream", Value(r.stream)}, {"name", Value(r.name)}, {"payload", payload}};
            Listening &l = listening[{r.label, r.stream}];
            // Prunes connections that are gone while collecting; the strong pointers in to keep
            // the rest alive through the unlocked sends.
            for (auto w = l.listeners.begin(); w != l.listeners.end();) {
                if (auto c = w->lock()) {
                    to.push_back(c);
                    ++w;
                } else {
                    w = l.listeners.erase(w);
                }
            }
        }
        bool heard = false;
        // send stands first so that every listener gets the event; with heard in front, the loop
        // would skip the rest after one success.
        for (const auto &c : to) heard = c->send(event) || heard;
        // The running program that heard it has handled it: a launch event
        // now would start it again once it ends, for nothing.
        if (heard) return;
        {
            std::lock_guard lock(mutex);
            Listening &l = listening[{label, provider->stream}];
            // At the limit one event goes before one is added, so the deque does not grow past
            // kMaxKeptProviderEvents here and the newest is retained.
            if (l.kept.size() >= kMaxKeptProviderEvents) {
                logger().error("%s: too many events kept; dropping the oldest of %s", label, provider->stream);
                l.kept.pop_front();
            }
            l.kept.push_back(event);
        }
        notify::post(providerFireEventName(label));
    }

    // A program of the label ended: the fires still kept for it were never
    // heard, and start it again.
    void ended(const std::string &label) {
        bool kept = false;
        {
            std::lock_guard lock(mutex);
            // Events may be kept under several streams of the label, so all entries are looked at;
            // one post is enough for the label.
            for (const auto &[key, l] : listening) kept = kept || (key.first == label && !l.kept.empty());
        }
        if (kept) notify::post(providerFireEventName(label));
    }

    // A true state posts the launch event on each call, even when it was true already; false is
    // only recorded. A token of another provider's stream is ignored.
    void setState(Provider *provider, uint64_t token, bool state) {
        std::string label;
        {
            std::lock_guard lock(mutex);
            auto it = registrations.find(token);
            if (it == registrations.end() || it->second.stream != provider->stream) return;
            it->second.state = state;
            label = it->second.label;
        }
        if (state) notify::post(providerLaunchEventName(label));
    }

    // buffer must hold kEventNameBufferSize bytes: a longer name is cut to fit with its closing
    // null. When the answer is false, buffer is left untouched.
    bool eventName(const char *stream, uint64_t token, char *buffer) const {
        std::lock_guard lock(mutex);
        auto it = registrations.find(token);
        if (it == registrations.end() || it->second.stream != stream) return false;
        std::snprintf(buffer, kEventNameBufferSize, "%s", it->second.name.c_str());
        return true;
    }
};

namespace {

// The agent the provider table reaches; one per process.
std::mutex &agentLock() {
    static auto *m = new std::mutex;
    return *m;
}
std::shared_ptr<EventAgent::State> &currentAgent() {
    static auto *a = new std::shared_ptr<EventAgent::State>;
    return *a;
}
// Hands out a strong copy, so the state outlives a host call even if the agent is destroyed
// meanwhile.
std::shared_ptr<EventAgent::State> agent() {
    std::lock_guard lock(agentLock());
    return currentAgent();
}

// Allows one provider per stream, which is what lets a stream name decide who owns a token. The
// lock covers both the search and the push, so two calls at once cannot both add the same stream.
nbx_event_provider_t hostCreate(const char *stream, nbx_event_callback_t callback, void *context) {
    auto a = agent();
    if (!a || !stream || !*stream) return nullptr;
    std::lock_guard lock(a->mutex);
    for (const auto &p : a->providers)
        if (p->stream == stream) {
            logger().error("a second provider for %s is refused", stream);
            return nullptr;
        }
    auto p = std::make_unique<EventAgent::State::Provider>();
    p->stream = stream;
    p->callback = callback;
    p->context = context;
    p->queue = dispatch::Queue::createSerial(std::string("com.ovrin.eventagent.") + stream);
    a->providers.push_back(std::move(p));
    return reinterpret_cast<nbx_event_provider_t>(a->providers.back().get());
}

std::shared_ptr<dispatch::Queue> hostGetQueue(nbx_event_provider_t handle) {
    auto a = agent();
    if (!a) return nullptr;
    std::lock_guard lock(a->mutex);
    auto *p = a->find(handle);
    return p ? p->queue : nullptr;
}

// p stays good after the lock is dropped, as providers are not removed and a holds the state. The
// lock has to go first because fire takes the same non-recursive mutex.
void hostFire(nbx_event_provider_t handle, uint64_t token, const Value &payload) {
    auto a = agent();
    if (!a) return;
    EventAgent::State::Provider *p = nullptr;
    {
        std::lock_guard lock(a->mutex);
        p = a->find(handle);
    }
    if (p) a->fire(p, token, payload);
}

void hostSetState(nbx_event_provider_t handle, uint64_t token, bool state) {
    auto a = agent();
    if (!a) return;
    EventAgent::State::Provider *p = nullptr;
    {
        std::lock_guard lock(a->mutex);
        p = a->find(handle);
    }
    if (p) a->setState(p, token, state);
}

bool hostEventName(const char *stream, uint64_t token, char *buffer) {
    auto a = agent();
    return a && a->eventName(stream, token, buffer);
}

// An event module: its entry is called with a handle of its own, which the
// agent keeps.
bool startModule(bundle::Bundle &b, EventAgent::State &state) {
    const Value *entry = b.infoDictionary().get(kEventModuleEntryKey);
    if (!entry || !entry->isString()) {
        logger().error("%s names no module entry; not loaded", b.bundlePath());
        return false;
    }
    Error loadError;
    if (!b.loadAndReturnError(&loadError)) {
        logger().error("cannot load %s: %@", b.bundlePath(), loadError);
        return false;
    }
    auto *function = b.functionNamed<EventModuleEntry>(entry->stringValue());
    if (!function) {
        logger().error("%s has no entry %s", b.bundlePath(), entry->stringValue());
        return false;
    }
    const std::string name = std::filesystem::path(b.bundlePath()).stem().string();
    // On the heap, so the handle given to the entry stays the same when the pointer moves into
    // modules. The name is the file name without its extension: "/p/Clock.bundle" gives "Clock".
    auto module = std::make_unique<nbx_event_module>(
        nbx_event_module{name, dispatch::Queue::createSerial("com.ovrin.eventagent.module." + name)});
    // Called without the mutex, since an entry that calls hostCreate takes it.
    function(module.get());
    {
        std::lock_guard lock(state.mutex);
        state.modules.push_back(std::move(module));
    }
    logger().notice("loaded %s", b.bundlePath());
    return true;
}

// The bundle's factories of the agent's plug-in type, each instance
// installed and kept by the agent; false when none was.
bool installFactoryPlugIns(bundle::Bundle &b, EventAgent::State &state) {
    const Value *types = b.infoDictionary().get(kPlugInTypesKey);
    const Value *factories = b.infoDictionary().get(kPlugInFactoriesKey);
    const Value *ours = types ? types->get(kEventAgentPlugInType) : nullptr;
    // Checked before loading, so a bundle without the agent's type gets none of its code run from
    // here.
    if (!ours || !ours->isArray() || !factories || !factories->isDictionary()) {
        logger().error("%s makes no plug-in of the agent's type; not loaded", b.bundlePath());
        return false;
    }
    Error loadError;
    if (!b.loadAndReturnError(&loadError)) {
        logger().error("cannot load %s: %@", b.bundlePath(), loadError);
        return false;
    }
    bool installed = false;
    const auto found = bundle::factoriesForPlugInType(b, kEventAgentPlugInType);
    if (found.size() < ours->asArray()->size()) logger().error("%s lacks a factory it names", b.bundlePath());
    for (const auto &[factoryID, factory] : found) {
        void *instance = factory(nullptr, kEventAgentPlugInType);
        EventAgentPlugInInterface *table = plugInInterfaceOf(instance);
        if (!table) continue;
        void *plugIn = nullptr;
        // Two references are in play: the factory's, released below in either case, and the one
        // from queryInterface, which the agent keeps until ~State releases it. install comes
        // before the lock, as a plug-in may call a host function that takes it.
        if (table->queryInterface(instance, kEventAgentPlugInInterfaceID, &plugIn) == kPlugInResultOK && plugIn) {
            plugInInterfaceOf(plugIn)->install(plugIn);
            std::lock_guard lock(state.mutex);
            state.plugIns.push_back(plugIn);
            installed = true;
        } else {
            logger().error("%s: factory %s's instance has no plug-in interface", b.bundlePath(), factoryID);
        }
        table->release(instance);
    }
    if (installed) logger().notice("loaded %s", b.bundlePath());
    return installed;
}

}  // namespace

EventAgent::EventAgent(std::shared_ptr<State> state) : state_(std::move(state)) {}

// state_ still holds a reference here, so ~State, which calls into plug-ins, cannot run under
// agentLock.
EventAgent::~EventAgent() {
    std::lock_guard lock(agentLock());
    if (currentAgent() == state_) currentAgent().reset();
}

// Null means the process already has an agent. A bundle that cannot be loaded is logged and
// skipped, and does not make create fail.
std::shared_ptr<EventAgent> EventAgent::create(const std::string &descriptionFolder, const std::string &pluginFolder) {
    auto state = std::make_shared<State>();
    state->jobs = loadLaunchDescriptions(descriptionFolder);
    {
        std::lock_guard lock(agentLock());
        if (currentAgent()) return nullptr;
        currentAgent() = state;
    }
    auto made = std::make_shared<EventAgent>(state);
    std::weak_ptr<State> weak = state;
    for (const auto &job : state->jobs) {
        if (job.providerEvents.empty()) continue;
        int token = -1;
        const std::string label = job.label;
        // The closure holds the state weakly: the subscription lasts until ~State cancels it, so a
        // strong pointer would keep the state alive for good.
        const uint32_t status =
            notify::registerDispatch(providerEndedEventName(label), &token, state->endings, [weak, label](int) {
                if (auto s = weak.lock()) s->ended(label);
            });
        if (status == notify::kStatusOK) state->endingTokens.push_back(token);
        else logger().error("%s: cannot hear of its program's end (status %u)", label, status);
    }
    EventProviderHost host;
    host.create = hostCreate;
    host.getQueue = hostGetQueue;
    host.tokenFire = hostFire;
    host.tokenSetState = hostSetState;
    host.getEventName = hostEventName;
    // The table and the current agent must both be in place before the first entry runs, since
    // hostCreate answers null without an agent.
    nbx_set_event_provider_host(host);

    bundle::addAllowedDirectory(pluginFolder);
    Error error;
    for (const auto &b : bundle::bundlesInDirectory(pluginFolder, "bundle", &error)) {
        // The entry function key wins; the module key and then the plug-in types count only when
        // it is absent. An entry that is not a string is refused below even if the other keys are
        // there.
        const Value *entry = b->infoDictionary().get(kEntryFunctionKey);
        if (!entry && b->infoDictionary().get(kEventModuleEntryKey)) {
            if (startModule(*b, *state)) {
                std::lock_guard lock(state->mutex);
                state->bundles.push_back(b->bundlePath());
            }
            continue;
        }
        if (!entry && b->infoDictionary().get(kPlugInTypesKey)) {
            if (installFactoryPlugIns(*b, *state)) {
                std::lock_guard lock(state->mutex);
                state->bundles.push_back(b->bundlePath());
            }
            continue;
        }
        if (!entry || !entry->isString()) {
            logger().error("%s names no %s; not loaded", b->bundlePath(), kEntryFunctionKey);
            continue;
        }
        Error loadError;
        if (!b->loadAndReturnError(&loadError)) {
            logger().error("cannot load %s: %@", b->bundlePath(), loadError);
            continue;
        }
        auto *function = b->functionNamed<void()>(entry->stringValue());
        if (!function) {
            logger().error("%s has no entry %s", b->bundlePath(), entry->stringValue());
            continue;
        }
        // providers only grows at its end, so the count before the call tells what the entry made:
        // with 2 before and 3 after, providers[2] is new.
        size_t before = 0;
        {
            std::lock_guard lock(state->mutex);
            before = state->providers.size();
        }
        function();
        std::vector<State::Provider *> created;
        {
            std::lock_guard lock(state->mutex);
            for (size_t i = before; i < state->providers.size(); ++i) created.push_back(state->providers[i].get());
            state->bundles.push_back(b->bundlePath());
        }
        // Waits until the entry returned, so a provider is not called back halfway through its
        // set-up, and runs unlocked because addEvents takes the mutex itself.
        for (auto *p : created) State::addEvents(state, p);
        logger().notice("loaded %s", b->bundlePath());
    }
    return made;
}

std::vector<std::string> EventAgent::loadedBundles() const {
    std::lock_guard lock(state_->mutex);
    return state_->bundles;
}

std::vector<std::string> EventAgent::servedStreams() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> streams;
    for (const auto &p : state_->providers) streams.push_back(p->stream);
    return streams;
}

// The program is known by its connection's executable path, not by anything the message says. A
// message that is not a checkIn with a string stream is dropped without an answer.
void EventAgent::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    const Value *request = message.get("request");
    const Value *stream = message.get("stream");
    if (!request || !request->isString() || request->stringValue() != "checkIn" || !stream || !stream->isString())
        return;
    const std::string executable = resolved(peer->peer().executable);
    std::vector<std::pair<std::string, std::deque<Value>>> kept;  // by label
    bool any = false;
    {
        std::lock_guard lock(state_->mutex);
        // Goes on after a match: a program named in several descriptions listens under each label
        // that asks for the stream.
        for (const auto &job : state_->jobs) {
            if (resolved(job.program) != executable) continue;
            bool asks = false;
            for (const auto &e : job.providerEvents) asks = asks || e.stream == stream->stringValue();
            if (!asks) continue;
            any = true;
            auto &l = state_->listening[{job.label, stream->stringValue()}];
            l.listeners.push_back(peer);
            if (l.kept.empty()) continue;
            // A moved-from deque may hold anything valid, so the clear below makes sure these
            // events are not handed out twice.
            kept.emplace_back(job.label, std::move(l.kept));
            l.kept.clear();
        }
    }
    if (!any) {
        logger().info("%s checked in for %s, which no launch description of it asks for", executable,
                      stream->stringValue());
        return;
    }
    for (auto &[label, events] : kept) {
        std::deque<Value> untaken;
        // Goes on after a refusal, and untaken keeps the order of firing. The lock is free
        // meanwhile, so new events may be kept during these sends.
        for (auto &event : events)
            if (!peer->send(event)) untaken.push_back(std::move(event));
        if (untaken.empty()) continue;
        // Not taken (the program ended or closed its connection meanwhile):
        // kept again ahead of what was kept since, and, as for a fire no
        // running program heard, the program is started again for it.
        {
            std::lock_guard lock(state_->mutex);
            auto &l = state_->listening[{label, stream->stringValue()}];
            // With A and B untaken and C kept meanwhile, the deque becomes A, B, C; were the limit
            // 2, A would then be dropped as the oldest.
            l.kept.insert(l.kept.begin(), std::make_move_iterator(untaken.begin()),
                          std::make_move_iterator(untaken.end()));
            if (l.kept.size() > kMaxKeptProviderEvents) {
                logger().error("%s: too many events kept; dropping the oldest of %s", label, stream->stringValue());
                while (l.kept.size() > kMaxKeptProviderEvents) l.kept.pop_front();
            }
        }
        notify::post(providerFireEventName(label));
    }
}

}  // namespace platform::launch
