// corvel-accessoryfwd: the accessory framework's client service as a
// simulated one. The accessory daemon hands it the screen reader's accessory
// requests ("Narrio": actions and property changes); it answers them, keeps
// the reader's volume and rate in the screen reader's settings, and while an
// accessory follows the reader or its items, sends the daemon the reader's
// state on every change of those settings, and the item descriptions a
// person gives.
//
//   corvel-accessoryfwd                  serves "com.ovrin.accessoryframework.client"
//   corvel-accessoryfwd reader <on|off>  switches the screen reader
//   corvel-accessoryfwd volume <0..1>    sets its speaking volume
//   corvel-accessoryfwd rate <0..1>      sets its speaking rate
//   corvel-accessoryfwd item <label>     describes the item under the cursor
//
// Peers need the entitlement "com.ovrin.accessoryframework.client".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "platform/accessibility/screen_reader_settings.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/base/parse_number.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace ipc = platform::ipc;
namespace fw = platform::accessoryfw;
using platform::Value;
using platform::accessibility::NarrioSettings;

namespace {

constexpr const char *kAccessoryDaemonService = "com.ovrin.accylinkd.nbx";

// Who follows what, by connection ID of the accessory daemon (on the queue).
struct Followers {
    std::set<uint64_t> reader, items;
};

class Service {
  public:
    explicit Service(std::shared_ptr<platform::dispatch::Queue> queue) : queue_(std::move(queue)) {}

    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
        Value reply = ipc::createReply(m);
        if (!peer->hasEntitlement(fw::kAccessoryClientEntitlement)) {
            log_.error("Refused a request from pid %d: missing entitlement '%s'", static_cast<int>(peer->peer().pid()),
                       fw::kAccessoryClientEntitlement);
            peer->cancel();  // its awaited request fails at once
            return;
        }
        const Value *type = m.get("requestType");
        if (!type || !type->isString()) return;
        if (type->stringValue() == "describeItem") return describe(peer, m, reply);
        if (type->stringValue() != fw::kNarrioRequestType) {
            log_.info("Request %s not served", type->stringValue());
            return;
        }
        const Value *name = m.get(fw::kNarrioRequestType);
        const Value *data = m.get("userInfo");
        std::optional<Value> info = data && data->asData() ? platform::plist::parse(*data->asData()) : std::nullopt;
        if (!name || !name->isString() || !info || !info->isDictionary()) {
            log_.error("Malformed screen reader request");
            return;
        }
        const uint64_t connection = info->get(fw::kNarrioKeyConnectionID)
                                        ? info->get(fw::kNarrioKeyConnectionID)->uintValue()
                                        : 0;
        if (name->stringValue() == "Action") {
            const int64_t code = info->get(fw::kNarrioKeyAction) ? info->get(fw::kNarrioKeyAction)->intValue() : -1;
            log_.notice("Action %lld for connection 0x%08llx", static_cast<long long>(code),
                        static_cast<unsigned long long>(connection));
            if (code == fw::kNarrioActionStartUpdates) followers_.reader.insert(connection);
            else if (code == fw::kNarrioActionStopUpdates) followers_.reader.erase(connection);
            else if (code == fw::kNarrioActionStartItemUpdates) followers_.items.insert(connection);
            else if (code == fw::kNarrioActionStopItemUpdates) followers_.items.erase(connection);
        } else if (name->stringValue() == "SystemPropertyChange") {
            const Value *property = info->get(fw::kNarrioKeyProperty);
            const Value *value = info->get(fw::kNarrioKeyValue);
            const double fraction = value ? value->realValue() : -1;
            if (!property || fraction < 0 || fraction > 1) {
                log_.error("Malformed property change");
                return;
            }
            // The change notification that follows tells the followers.
            if (property->intValue() == fw::kNarrioPropertyVolume) NarrioSettings::setVolume(fraction);
            else if (property->intValue() == fw::kNarrioPropertyRate) NarrioSettings::setSpeakingRate(fraction);
            else log_.info("Property %lld not settable", static_cast<long long>(property->intValue()));
        } else {
            log_.info("Screen reader request %s not served", name->stringValue());
            return;
        }
        if (!reply.isNull()) peer->send(reply);
    }

    // The reader's settings changed: every follower hears all three; the
    // daemon passes on only what changed.
    void settingsChanged() {
        for (uint64_t connection : followers_.reader) {
            respond(connection, fw::kNarrioKeyProperty, fw::kNarrioPropertyEnabled, Value(NarrioSettings::enabled()));
            respond(connection, fw::kNarrioKeyProperty, fw::kNarrioPropertyVolume, Value(NarrioSettings::volume()));
            respond(connection, fw::kNarrioKeyProperty, fw::kNarrioPropertyRate, Value(NarrioSettings::speakingRate()));
        }
    }

    void cancel() {
        if (daemon_) daemon_->cancel();
    }

  private:
    void describe(const std::shared_ptr<ipc::Connection> &peer, const Value &m, Value reply) {
        const Value *label = m.get("label");
        if (label && label->isString())
            for (uint64_t connection : followers_.items)
                respond(connection, fw::kNarrioKeyItemProperty, fw::kNarrioItemLabel, *label);
        if (reply.isNull()) return;
        reply.set("followers", static_cast<uint64_t>(followers_.items.size()));
        peer->send(reply);
    }

    void respond(uint64_t connection, const char *kind, int64_t property, const Value &value) {
        Value info = Value::dictionary();
        info.set(kind, property);
        info.set(fw::kNarrioKeyValue, value);
        auto data = platform::plist::serialize(info, platform::plist::Format::Binary);
        if (!data) return;
        Value request = Value::dictionary();
        request.set("requestType", "ACPAppAccessibilityResponse");
        request.set("connectionID", connection);
        request.set("userInfo", std::move(*data));
        if (!daemon_) {
            daemon_ = ipc::Connection::createForService(kAccessoryDaemonService, queue_);
            if (!daemon_) return;
            daemon_->setEventHandler([](const Value &) {});
            daemon_->activate();
        }
        // The answer may come after the service is gone: it holds nothing of it.
        daemon_->sendWithReply(request, queue_, [](const Value &answer) {
            const Value *ok = answer.get("sendWasSuccessful");
            if (!ok || !ok->boolValue())
                platform::log::Handle("com.ovrin.accessoryframework.client", "narrio")
                    .error("The accessory daemon did not take a screen reader answer");
        });
    }

    std::shared_ptr<platform::dispatch::Queue> queue_;
    platform::log::Handle log_{"com.ovrin.accessoryframework.client", "narrio"};
    Followers followers_;
    std::shared_ptr<ipc::Connection> daemon_;  // on queue_
};

bool fraction(const char *text, double *out) {
    const auto v = platform::parseReal(text, 0, 1);
    if (v) *out = *v;
    return v.has_value();
}

int describeItem(const std::string &label) {
    auto connection = ipc::Connection::createForService(fw::kAccessoryClientServiceName, nullptr);
    if (!connection) return 1;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value m = Value::dictionary();
    m.set("requestType", "describeItem");
    m.set("label", label);
    Value reply = connection->sendWithReplySync(m, std::chrono::seconds(5));
    connection->cancel();
    if (ipc::isErrorEvent(reply) || !reply.get("followers")) {
        std::fprintf(stderr, "corvel-accessoryfwd: no answer from %s\n", fw::kAccessoryClientServiceName);
        return 1;
    }
    std::printf("%llu accessories follow the items\n",
                static_cast<unsigned long long>(reply.get("followers")->uintValue()));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-accessoryfwd");
    frame.setLogHandle("com.ovrin.accessoryframework.client", "main");
    frame.addOnOffVerb("reader", [](bool on) { return NarrioSettings::setEnabled(on) ? 0 : 1; });
    frame.addVerb("volume", "<0..1>", 1, 1, [&frame](const auto &a) {
        double f = 0;
        if (!fraction(a[0].c_str(), &f)) return frame.usage();
        return NarrioSettings::setVolume(f) ? 0 : 1;
    });
    frame.addVerb("rate", "<0..1>", 1, 1, [&frame](const auto &a) {
        double f = 0;
        if (!fraction(a[0].c_str(), &f)) return frame.usage();
        return NarrioSettings::setSpeakingRate(f) ? 0 : 1;
    });
    frame.addVerb("item", "<label>", 1, 1, [](const auto &a) { return describeItem(a[0]); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.accessoryframework.client.service");
        auto service = std::make_shared<Service>(queue);
        daemon.atStop([queue, service] { queue->sync([&] { service->cancel(); }); });
        int settingsToken = 0;
        platform::notify::registerDispatch(
            platform::prefs::changedNotificationName(platform::accessibility::kScreenReaderPreferencesDomain),
            &settingsToken, queue, [service](int) { service->settingsChanged(); });
        if (!daemon.serveRequests(fw::kAccessoryClientServiceName, queue,
                                  [service](const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
                                      service->handle(peer, m);
                                  },
                                  error))
            return false;
        daemon.atStop([settingsToken] { platform::notify::cancel(settingsToken); });
        daemon.log().notice("Serving %s", fw::kAccessoryClientServiceName);
        return true;
    });
}
