#include "heartrate/peer/vigorlite_peer.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "heartrate/plugin/link/hl_protocols.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"

namespace heartrate {

using platform::Value;
using platform::proxy::Connection;
using platform::runtime::Id;
using platform::runtime::QFString;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.vigorlited", "peer");
    return h;
}

}  // namespace

struct VigorlitePeer::State {
    Options options;
    mutable std::mutex mutex;
    std::vector<AEHLHeartRate> rates;
    std::vector<Registration> registrations;
    uint64_t sequence = 0;
    std::vector<VigorliteSummary> summaries;
    std::vector<VigorliteTachogram> tachograms;
    std::vector<VigorliteAlert> alerts;
    std::vector<uint16_t> larkspinErrors;
    std::vector<bool> firmwareWantsGreen;
    // The tachogram begun and not yet committed, of each plug-in connection.
    std::map<const Connection *, VigorliteTachogram> open;
    // Replies come past a connection's messages: what a plug-in sends after
    // answering with a summary can be handled before the answer is. While a
    // summary is awaited from a connection its tachogram messages wait here,
    // in order, and are handled once the answer (or its failure) is.
    struct SummaryWait {
        size_t awaited = 0;
        std::vector<std::function<void()>> held;
    };
    std::map<const Connection *, SummaryWait> summaryWaits;
    std::vector<std::weak_ptr<Connection>> plugins;
    std::shared_ptr<platform::proxy::Listener> listener;
    std::shared_ptr<platform::proxy::ListenerDelegate> delegate;

    std::vector<std::shared_ptr<Connection>> livePlugins() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Connection>> out;
        std::erase_if(plugins, [](const auto &w) { return w.expired(); });
        for (const auto &w : plugins)
            if (auto c = w.lock()) out.push_back(c);
        return out;
    }
};

// What a plug-in (or a lookup tool) calls.
class VigorliteService : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VigorliteService, platform::runtime::QFObject)

    VigorliteService() = default;
    explicit VigorliteService(std::weak_ptr<VigorlitePeer::State> state) : state_(std::move(state)) {}

    void registerVirtualEndpointForName(std::shared_ptr<platform::proxy::Endpoint> endpoint,
                                        std::shared_ptr<QFString> name) {
        registered({true, name ? name->string() : std::string(), std::move(endpoint)});
    }
    void registerPhysicalEndpoint(std::shared_ptr<platform::proxy::Endpoint> endpoint) {
        registered({false, {}, std::move(endpoint)});
    }
    void requestVirtualEndpointForNameWithReplyBlock(std::shared_ptr<QFString> name, std::function<void(Id)> reply) {
        reply(find(true, name ? name->string() : std::string()));
    }
    void requestPhysicalEndpointWithReplyBlock(std::function<void(Id)> reply) { reply(find(false, {})); }
    void reportLarkspinError(uint16_t code) {
        logger().notice("guided-breathing error %u", code);
        withState([&](VigorlitePeer::State &s) { s.larkspinErrors.push_back(code); });
    }
    void reportHeartRate(AEHLHeartRate rate) {
        auto s = state_.lock();
        if (!s) return;
        std::function<void(const AEHLHeartRate &)> tell;
        {
            std::lock_guard lock(s->mutex);
            ++s->sequence;
            s->rates.push_back(rate);
            tell = s->options.onHeartRate;
        }
        if (tell) tell(rate);
    }
    void reportQuorliteAlertOnDateAcrossRtpTimestampsWithThresholdHeartRate(
        std::shared_ptr<platform::runtime::QFDate> date, std::shared_ptr<platform::runtime::QFArray> stamps,
        uint8_t threshold) {
        VigorliteAlert alert;
        alert.date = date ? date->timeIntervalSinceReferenceDate() : 0;
        alert.threshold = threshold;
        if (stamps)
            for (const auto &o : stamps->objects())
                if (auto n = std::dynamic_pointer_cast<platform::runtime::QFNumber>(o))
                    alert.rtpTimestamps.push_back(n->unsignedIntegerValue());
        logger().notice("heart-rate alert at threshold %u across %zu readings", threshold, alert.rtpTimestamps.size());
        std::function<void(const VigorliteAlert &)> tell;
        withState([&](VigorlitePeer::State &s) {
            alert.sequence = ++s.sequence;
            s.alerts.push_back(alert);
            tell = s.options.onAlert;
        });
        if (tell) tell(alert);
    }
    void beginTachogramWithUUIDSdnnDurationMedianHeartRateAtStartDateForBreathe(
        std::shared_ptr<platform::runtime::QFUUID> uuid, float sdnn, double duration, float median,
        std::shared_ptr<platform::runtime::QFDate> start, bool forBreathe) {
        VigorliteTachogram t;
        t.uuid = uuid ? uuid->description() : std::string();
        t.sdnn = sdnn;
        t.duration = duration;
        t.medianHeartRate = median;
        t.startDate = start ? start->timeIntervalSinceReferenceDate() : 0;
        t.forBreathe = forBreathe;
        const Connection *key = Connection::current().get();
        inSummaryOrder(key, [state = state_, key, t = std::move(t)]() mutable {
            auto s = state.lock();
            if (!s) return;
            std::lock_guard lock(s->mutex);
            t.sequence = ++s->sequence;
            s->open[key] = std::move(t);
        });
    }
    void reportTachogramPulseWithRelativeTimestampAmplitudeBaselineSnr(double t, float amplitude, float baseline,
                                                                       float snr) {
        addBeat({false, t, amplitude, baseline, snr});
    }
    void reportTachogramGapInPulseSequence() { addBeat({true, 0, 0, 0, 0}); }
    void commitCurrentTachogram() { endTachogram(true); }
    void discardCurrentTachogram() { endTachogram(false); }
    void setFirmwareWantsGreen(bool wants) {
        logger().notice("the sensor's firmware %s green light", wants ? "wants" : "no longer wants");
        withState([&](VigorlitePeer::State &s) {
            ++s.sequence;
            s.firmwareWantsGreen.push_back(wants);
        });
    }

  private:
    template <class F>
    void withState(F &&f) {
        auto s = state_.lock();
        if (!s) return;
        std::lock_guard lock(s->mutex);
        f(*s);
    }
    // Runs handle now, or after the summary awaited from this connection.
    void inSummaryOrder(const Connection *key, std::function<void()> handle) {
        {
            auto s = state_.lock();
            if (!s) return;
            std::lock_guard lock(s->mutex);
            if (auto it = s->summaryWaits.find(key); it != s->summaryWaits.end()) {
                it->second.held.push_back(std::move(handle));
                return;
            }
        }
        handle();
    }
    void addBeat(const VigorliteBeat &beat) {
        const Connection *key = Connection::current().get();
        inSummaryOrder(key, [state = state_, key, beat] {
            auto s = state.lock();
            if (!s) return;
            std::lock_guard lock(s->mutex);
            auto it = s->open.find(key);
            if (it != s->open.end()) it->second.beats.push_back(beat);
        });
    }
    void endTachogram(bool commit) {
        const Connection *key = Connection::current().get();
        inSummaryOrder(key, [state = state_, key, commit] {
            auto s = state.lock();
            if (!s) return;
            std::optional<VigorliteTachogram> done;
            std::function<void(const VigorliteTachogram &)> tell;
            {
                std::lock_guard lock(s->mutex);
                auto it = s->open.find(key);
                if (it == s->open.end()) return;
                if (commit) {
                    it->second.committed = true;
                    s->tachograms.push_back(it->second);
                    done = it->second;
                    tell = s->options.onTachogram;
                }
                s->open.erase(it);
            }
            if (done && tell) tell(*done);
        });
    }
    void registered(VigorlitePeer::Registration r) {
        auto s = state_.lock();
        auto connection = Connection::current();
        if (!s || !connection) return;
        logger().notice("a plug-in registered its %s endpoint%s%s", r.isVirtual ? "virtual" : "physical",
                        r.isVirtual ? " as " : "", r.name);
        bool enable;
        {
            std::lock_guard lock(s->mutex);
            s->registrations.push_back(r);
            enable = s->options.enableStreamingOnRegistration;
        }
        if (enable) connection->remoteObjectProxy()->send(platform::runtime::selector("enableStreamingHeartRate"));
    }
    Id find(bool isVirtual, const std::string &name) {
        auto s = state_.lock();
        if (!s) return nullptr;
        std::lock_guard lock(s->mutex);
        for (auto it = s->registrations.rbegin(); it != s->registrations.rend(); ++it)
            if (it->isVirtual == isVirtual && (!isVirtual || it->name == name)) return it->endpoint;
        return nullptr;
    }

    std::weak_ptr<VigorlitePeer::State> state_;
};

PLATFORM_RUNTIME_REGISTER(VigorliteService) {
    using V = VigorliteService;
    c.method<&V::registerVirtualEndpointForName>("registerVirtualEndpoint:forName:");
    c.method<&V::registerPhysicalEndpoint>("registerPhysicalEndpoint:");
    c.method<&V::requestVirtualEndpointForNameWithReplyBlock>("requestVirtualEndpointForName:withReplyBlock:");
    c.method<&V::requestPhysicalEndpointWithReplyBlock>("requestPhysicalEndpointWithReplyBlock:");
    c.method<&V::reportLarkspinError>("reportLarkspinError:");
    c.method<&V::reportHeartRate>("reportHeartRate:");
    c.method<&V::reportQuorliteAlertOnDateAcrossRtpTimestampsWithThresholdHeartRate>(
        "reportQuorliteAlertOnDate:acrossRtpTimestamps:withThresholdHeartRate:");
    c.method<&V::beginTachogramWithUUIDSdnnDurationMedianHeartRateAtStartDateForBreathe>(
        "beginTachogramWithUUID:sdnn:duration:medianHeartRate:atStartDate:forBreathe:");
    c.method<&V::reportTachogramPulseWithRelativeTimestampAmplitudeBaselineSnr>(
        "reportTachogramPulseWithRelativeTimestamp:amplitude:baseline:snr:");
    c.method<&V::reportTachogramGapInPulseSequence>("reportTachogramGapInPulseSequence");
    c.method<&V::commitCurrentTachogram>("commitCurrentTachogram");
    c.method<&V::discardCurrentTachogram>("discardCurrentTachogram");
    c.method<&V::setFirmwareWantsGreen>("setFirmwareWantsGreen:");
}

namespace {

class PeerDelegate : public platform::proxy::ListenerDelegate {
  public:
    explicit PeerDelegate(std::weak_ptr<VigorlitePeer::State> state) : state_(std::move(state)) {}

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                           const std::shared_ptr<Connection> &connection) override {
        auto s = state_.lock();
        if (!s) return false;
        auto service = std::make_shared<VigorliteService>(state_);
        if (connection->hasEntitlement(kPlugInHostEntitlement)) {
            connection->setExportedInterface(makeAEHLVigorliteInterface());
            connection->setRemoteObjectInterface(makeAEHLPluginInterface());
            connection->setExportedObject(service);
            std::lock_guard lock(s->mutex);
            s->plugins.push_back(connection);
            logger().notice("a plug-in connected: %@", connection->peer());
            return true;
        }
        if (connection->hasEntitlement(kPlaybackEntitlement)) {
            connection->setExportedInterface(makeAEPluginLookupInterface());
            connection->setExportedObject(service);
            return true;
        }
        logger().error("refusing %@: neither the plug-in host nor a playback tool", connection->peer());
        return false;
    }

  private:
    std::weak_ptr<VigorlitePeer::State> state_;
};

}  // namespace

std::shared_ptr<VigorlitePeer> VigorlitePeer::create(std::shared_ptr<platform::ipc::Listener> listener,
                                                     Options options) {
    if (!listener) return nullptr;
    auto s = std::make_shared<State>();
    s->options = std::move(options);
    s->delegate = std::make_shared<PeerDelegate>(s);
    s->listener = platform::proxy::Listener::createWithIpcListener(std::move(listener));
    s->listener->setDelegate(s->delegate);
    s->listener->resume();
    return std::make_shared<VigorlitePeer>(std::move(s));
}

VigorlitePeer::VigorlitePeer(std::shared_ptr<State> state) : s_(std::move(state)) {}

VigorlitePeer::~VigorlitePeer() { cancel(); }

void VigorlitePeer::cancel() {
    s_->listener->invalidate();
    for (const auto &c : s_->livePlugins()) c->invalidate();
}

std::vector<AEHLHeartRate> VigorlitePeer::heartRates() const {
    std::lock_guard lock(s_->mutex);
    return s_->rates;
}

std::vector<VigorlitePeer::Registration> VigorlitePeer::registrations() const {
    std::lock_guard lock(s_->mutex);
    return s_->registrations;
}

size_t VigorlitePeer::pluginCount() const { return s_->livePlugins().size(); }

size_t VigorlitePeer::sendToPlugins(const std::string &selector) {
    auto plugins = s_->livePlugins();
    for (const auto &c : plugins) c->remoteObjectProxy()->send(platform::runtime::selector(selector));
    return plugins.size();
}

std::vector<VigorliteSummary> VigorlitePeer::summaries() const {
    std::lock_guard lock(s_->mutex);
    return s_->summaries;
}
std::vector<VigorliteTachogram> VigorlitePeer::tachograms() const {
    std::lock_guard lock(s_->mutex);
    return s_->tachograms;
}
std::vector<VigorliteAlert> VigorlitePeer::alerts() const {
    std::lock_guard lock(s_->mutex);
    return s_->alerts;
}
std::vector<uint16_t> VigorlitePeer::larkspinErrors() const {
    std::lock_guard lock(s_->mutex);
    return s_->larkspinErrors;
}
std::vector<bool> VigorlitePeer::firmwareWantsGreen() const {
    std::lock_guard lock(s_->mutex);
    return s_->firmwareWantsGreen;
}

namespace {

// The AEHLPlugin commands and their arguments' widths: d double, f float,
// B bool, C uint8, S uint16, I uint32.
struct CommandShape {
    const char *selector;
    const char *arguments;
};
constexpr CommandShape kCommands[] = {
    {"enableLarkspinWithInspirationToExpirationRatio:targetBreathingRate:duration:", "ddS"},
    {"guidedBreathingHasStarted", ""},
    {"disableLarkspinAndReceiveSummary:", ""},
    {"disableLarkspin", ""},
    {"enableStreamingHeartRate", ""},
    {"disableStreamingHeartRate", ""},
    {"enableFlash", ""},
    {"disableFlash", ""},
    {"setWorkoutActivity:isIndoor:", "CB"},
    {"setGreenIsAllowed:", "B"},
    {"setBackgroundHeartRateAllowed:", "B"},
    {"setMinimumHeartRate:", "f"},
    {"setQuorliteEnabled:", "B"},
    {"setFitnessTrackingEnabled:", "B"},
    {"setQuorliteThresholdHeartRate:", "f"},
    {"setWheelchairUser:", "B"},
    {"setBgTachHoldoffSeconds:", "I"},
    {"setChargerConnected:withBatteryLevel:", "BC"},
    {"requestBackgroundTachogramWithMaxRetries:", "I"},
    {"overrideVessikLoggingPreferenceWithValue:", "I"},
    {"removeVessikLoggingPreferenceOverride", ""},
};

std::optional<Id> boxArgument(char width, const Value &v) {
    using platform::proxy::box;
    if (width == 'B') {
        if (auto b = v.asBool()) return box(*b);
        return std::nullopt;
    }
    const std::optional<double> real = v.asReal();
    if (!real) return std::nullopt;
    if (width == 'd') return box(*real);
    if (width == 'f') {
        // A finite number past a float's range has no float to be.
        if (std::isfinite(*real) && std::fabs(*real) > std::numeric_limits<float>::max()) return std::nullopt;
        return box(static_cast<float>(*real));
    }
    // Whole numbers that fit the width, nothing else.
    const double most = width == 'C' ? 0xFF : width == 'S' ? 0xFFFF : 0xFFFFFFFF;
    if (!(*real >= 0 && *real <= most) || std::floor(*real) != *real) return std::nullopt;
    if (width == 'C') return box(static_cast<uint8_t>(*real));
    if (width == 'S') return box(static_cast<uint16_t>(*real));
    return box(static_cast<uint32_t>(*real));
}

}  // namespace

std::optional<size_t> VigorlitePeer::sendCommandToPlugins(const std::string &selector, const Value::Array &arguments,
                                                          std::string *why) {
    const CommandShape *shape = nullptr;
    for (const CommandShape &c : kCommands)
        if (selector == c.selector) shape = &c;
    if (!shape) {
        if (why) *why = "no such command " + selector;
        return std::nullopt;
    }
    const std::string widths = shape->arguments;
    if (arguments.size() != widths.size()) {
        if (why) *why = selector + " takes " + std::to_string(widths.size()) + " arguments";
        return std::nullopt;
    }
    std::vector<Id> boxed;
    for (size_t i = 0; i < widths.size(); ++i) {
        auto b = boxArgument(widths[i], arguments[i]);
        if (!b) {
            if (why) *why = "argument " + std::to_string(i + 1) + " of " + selector + " does not fit";
            return std::nullopt;
        }
        boxed.push_back(*b);
    }
    auto plugins = s_->livePlugins();
    const auto sel = platform::runtime::selector(selector);
    for (const auto &c : plugins) {
        if (selector != "disableLarkspinAndReceiveSummary:") {
            c->remoteObjectProxy()->call(sel, boxed);
            continue;
        }
        std::weak_ptr<State> weak = s_;
        const Connection *key = c.get();
        {
            std::lock_guard lock(s_->mutex);
            ++s_->summaryWaits[key].awaited;
        }
        // Runs once, on the connection's queue, like its messages.
        c->remoteObjectProxy()->callWithReply(
            sel, {}, [weak, key](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                auto s = weak.lock();
                if (!s) return;
                std::optional<AEHLDeepBreathingSummary> summary;
                if (!error && !results.empty()) summary = platform::proxy::unbox<AEHLDeepBreathingSummary>(results[0]);
                std::function<void(const VigorliteSummary &)> tell;
                VigorliteSummary kept;
                std::vector<std::function<void()>> held;
                {
                    std::lock_guard lock(s->mutex);
                    if (summary) {
                        kept.summary = *summary;
                        kept.sequence = ++s->sequence;
                        s->summaries.push_back(kept);
                        tell = s->options.onSummary;
                    }
                    auto it = s->summaryWaits.find(key);
                    if (it != s->summaryWaits.end() && --it->second.awaited == 0) {
                        held = std::move(it->second.held);
                        s->summaryWaits.erase(it);
                    }
                }
                if (tell) tell(kept);
                for (auto &handle : held) handle();
            });
    }
    return plugins.size();
}

Value heartRateToValue(const AEHLHeartRate &r) {
    return Value(Value::Dictionary{{"wallclock", Value(r.wallclock)},
                                   {"rtpTimestamp", Value(r.rtpTimestamp)},
                                   {"heartRate", Value(r.heartRate)},
                                   {"confidence", Value(r.confidence)},
                                   {"confidenceFlag", Value(r.confidenceFlag)},
                                   {"kind", Value(uint64_t{r.kind})},
                                   {"ppcState", Value(uint64_t{r.ppcState})}});
}

AEHLHeartRate heartRateFromValue(const Value &v) {
    AEHLHeartRate r;
    auto real = [&](const char *k) { return v.get(k) ? v.get(k)->asReal().value_or(0) : 0.0; };
    auto uint = [&](const char *k) { return v.get(k) ? v.get(k)->asUInt().value_or(0) : 0; };
    r.wallclock = real("wallclock");
    r.rtpTimestamp = uint("rtpTimestamp");
    r.heartRate = real("heartRate");
    r.confidence = real("confidence");
    r.confidenceFlag = v.get("confidenceFlag") && v.get("confidenceFlag")->asBool().value_or(false);
    r.kind = static_cast<uint8_t>(uint("kind"));
    r.ppcState = static_cast<uint8_t>(uint("ppcState"));
    return r;
}

Value VigorlitePeer::handleControl(const Value &request) {
    const std::string op = request.get("op") ? request.get("op")->stringValue() : std::string();
    Value reply = Value::dictionary();
    reply.set("ok", Value(true));
    if (op == "status") {
        Value::Array regs;
        for (const Registration &r : registrations())
            regs.push_back(Value(Value::Dictionary{{"kind", Value(r.isVirtual ? "virtual" : "physical")},
                                                   {"name", Value(r.name)}}));
        reply.set("pid", Value(int64_t{::getpid()}));
        reply.set("plugins", Value(uint64_t{pluginCount()}));
        reply.set("registrations", Value(std::move(regs)));
    } else if (op == "heartRates") {
        const uint64_t after = request.get("after") ? request.get("after")->asUInt().value_or(0) : 0;
        auto rates = heartRates();
        Value::Array list;
        for (size_t i = after; i < rates.size(); ++i) list.push_back(heartRateToValue(rates[i]));
        reply.set("rates", Value(std::move(list)));
        reply.set("next", Value(uint64_t{rates.size()}));
    } else if (op == "enableStreamingHeartRate" || op == "disableStreamingHeartRate") {
        reply.set("plugins", Value(uint64_t{sendToPlugins(op)}));
    } else if (op == "command") {
        const Value *sel = request.get("selector");
        const Value *args = request.get("arguments");
        std::string why;
        auto sent = sendCommandToPlugins(sel ? sel->stringValue() : std::string(),
                                         args && args->asArray() ? *args->asArray() : Value::Array{}, &why);
        if (sent) {
            reply.set("plugins", Value(uint64_t{*sent}));
        } else {
            reply.set("ok", Value(false));
            reply.set("error", Value(why));
        }
    } else if (op == "reports") {
        Value::Array summaryList, tachogramList, alertList, errorList, greenList;
        for (const auto &s : summaries())
            summaryList.push_back(Value(Value::Dictionary{{"sequence", Value(s.sequence)},
                                                          {"heartRate", heartRateToValue(s.summary.heartRate)}}));
        for (const auto &t : tachograms()) {
            Value::Array beats;
            for (const auto &b : t.beats)
                beats.push_back(b.gap ? Value(Value::Dictionary{{"gap", Value(true)}})
                                      : Value(Value::Dictionary{{"timestamp", Value(b.timestamp)},
                                                                {"amplitude", Value(double{b.amplitude})},
                                                                {"baseline", Value(double{b.baseline})},
                                                                {"snr", Value(double{b.snr})}}));
            tachogramList.push_back(Value(Value::Dictionary{{"sequence", Value(t.sequence)},
                                                            {"uuid", Value(t.uuid)},
                                                            {"sdnn", Value(double{t.sdnn})},
                                                            {"duration", Value(t.duration)},
                                                            {"medianHeartRate", Value(double{t.medianHeartRate})},
                                                            {"startDate", Value(t.startDate)},
                                                            {"forBreathe", Value(t.forBreathe)},
                                                            {"committed", Value(t.committed)},
                                                            {"beats", Value(std::move(beats))}}));
        }
        for (const auto &a : alerts()) {
            Value::Array stamps;
            for (uint64_t t : a.rtpTimestamps) stamps.push_back(Value(t));
            alertList.push_back(Value(Value::Dictionary{{"sequence", Value(a.sequence)},
                                                        {"date", Value(a.date)},
                                                        {"rtpTimestamps", Value(std::move(stamps))},
                                                        {"threshold", Value(uint64_t{a.threshold})}}));
        }
        for (uint16_t e : larkspinErrors()) errorList.push_back(Value(uint64_t{e}));
        for (bool g : firmwareWantsGreen()) greenList.push_back(Value(g));
        reply.set("summaries", Value(std::move(summaryList)));
        reply.set("tachograms", Value(std::move(tachogramList)));
        reply.set("alerts", Value(std::move(alertList)));
        reply.set("larkspinErrors", Value(std::move(errorList)));
        reply.set("firmwareWantsGreen", Value(std::move(greenList)));
    } else {
        reply.set("ok", Value(false));
        reply.set("error", Value("unknown op " + op));
    }
    return reply;
}

std::shared_ptr<platform::ipc::Listener> serveVigorlitePeerControl(std::shared_ptr<VigorlitePeer> peer,
                                                                   std::shared_ptr<platform::ipc::Listener> listener) {
    if (!peer || !listener) return nullptr;
    std::weak_ptr<VigorlitePeer> weak = peer;
    listener->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        auto connection = event.peer;
        if (!connection->hasEntitlement(kControlEntitlement)) {
            logger().error("refusing a control connection of %@: not entitled", connection->peer());
            connection->cancel();
            return;
        }
        std::weak_ptr<platform::ipc::Connection> weakConnection = connection;
        connection->setEventHandler([weak, weakConnection](const Value &message) {
            auto p = weak.lock();
            auto c = weakConnection.lock();
            if (!p || !c || platform::ipc::isErrorEvent(message)) return;
            Value answer = platform::ipc::createReply(message);
            if (answer.isNull()) return;
            const Value reply = p->handleControl(message);
            for (const auto &[k, v] : *reply.asDictionary()) answer.set(k, v);
            c->send(answer);
        });
        connection->activate();
    });
    listener->activate();
    return listener;
}

}  // namespace heartrate
