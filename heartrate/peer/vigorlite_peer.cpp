#include "heartrate/peer/vigorlite_peer.h"

#include <unistd.h>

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
    void reportLarkspinError(uint16_t code) { logger().notice("guided-breathing error %u", code); }
    void reportHeartRate(AEHLHeartRate rate) {
        auto s = state_.lock();
        if (!s) return;
        std::function<void(const AEHLHeartRate &)> tell;
        {
            std::lock_guard lock(s->mutex);
            s->rates.push_back(rate);
            tell = s->options.onHeartRate;
        }
        if (tell) tell(rate);
    }
    void reportQuorliteAlertOnDateAcrossRtpTimestampsWithThresholdHeartRate(std::shared_ptr<platform::runtime::QFDate>,
                                                                            std::shared_ptr<platform::runtime::QFArray>,
                                                                            uint8_t threshold) {
        logger().notice("heart-rate alert at threshold %u", threshold);
    }
    void beginTachogramWithUUIDSdnnDurationMedianHeartRateAtStartDateForBreathe(
        std::shared_ptr<platform::runtime::QFUUID>, float, double, float, std::shared_ptr<platform::runtime::QFDate>,
        bool) {}
    void reportTachogramPulseWithRelativeTimestampAmplitudeBaselineSnr(double, float, float, float) {}
    void reportTachogramGapInPulseSequence() {}
    void commitCurrentTachogram() {}
    void discardCurrentTachogram() {}
    void setFirmwareWantsGreen(bool) {}

  private:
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
