// The voicemail list's reads: the count and 20 rows fetched through the
// phone app's client from callrelayd's own service (its store and request
// handler, in process, over the platform's IPC), against 21 plain round
// trips of the same sizes to an echo service that, like callrelayd's,
// serves only entitled clients, in the same run. The list's reads must cost
// at most twice the plain round trips.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "apps/phone/voicemail/voicemail_db_proxy.h"
#include "platform/companionsync/sy_service.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "telephony/voicemail/voicemail_service.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
using namespace std::chrono_literals;

constexpr int kRows = 20;

class NoPhone : public platform::companionsync::SYTransport {
  public:
    void setHandlers(Handlers, std::shared_ptr<platform::dispatch::Queue>) override {}
    bool sendMessage(const Value &, const Value::Dictionary &, double, std::string *, platform::Error *) override {
        return false;
    }
    bool isPaired() const override { return false; }
    bool isNearby() const override { return false; }
    std::string stateFolder() const override { return {}; }
    std::string pairingID() const override { return {}; }
};

void BM_VoicemailListOverPlainIPC(benchmark::State &state) {
    corvel::testing::TempRoot root;
    corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::canonical("/proc/self/exe").string(),
                {{telephony::kVoicemailServiceEntitlement, Value(true)}}}});
    auto db = telephony::TPHMutableVoicemailDb::create();
    auto peers = std::make_shared<telephony::TikoTelephonyUtilitiesSubscriber>();
    auto delegate = std::make_shared<telephony::VoicemailStoreDelegate>(db, peers);
    delegate->setNotifier(std::make_shared<telephony::TPHVoicemailNotifier>(delegate));
    auto replication = telephony::VoicemailQuibReplication::create(
        db, platform::companionsync::SYService::createWithTransport(std::make_shared<NoPhone>(),
                                                                    telephony::kVoicemailSyncServiceName, 0, false));
    replication->setSyncServiceRemoteDelegate(delegate);
    for (int i = 1; i <= kRows; ++i) {
        auto v = std::make_shared<platform::telephony::TPHVoicemail>();
        v->voicemailNumber = v->identifier = i;
        v->date = 1000.0 * i;
        v->duration = 30 + i;
        v->sender = "+1555010" + std::to_string(i);
        v->flags = 2;
        v->hasVoicemailBody = true;
        v->voicemailBody = platform::telephony::TPHVoicemailBody{i, platform::Bytes(64, 1)};
        delegate->syncSessionVoicemailAdded(v);
    }
    auto listener = platform::ipc::Listener::create(telephony::kVoicemailServiceName, nullptr);
    listener->setEventHandler(telephony::VoicemailServiceListenerHandler({db, replication}, peers));
    listener->activate();
    auto proxy = apps::TPHVoicemailDbProxy::sharedInstance();
    proxy->_connectTurcdMachService();
    if (proxy->count() != uint32_t(kRows)) {
        state.SkipWithError("the service does not count the voicemails");
        return;
    }

    // The echo service answers each request with a reply of the size the
    // voicemail service gives: a record for a fetch, a number for the count.
    const Value record = proxy->getNth(0)->asNbxObject();
    auto echo = platform::ipc::Listener::create("com.ovrin.bench.voicemail-echo", nullptr);
    echo->setEventHandler([record](const platform::ipc::ListenerEvent &e) {
        if (!e.peer) return;
        // Like callrelayd's, it serves only clients that hold the service's
        // entitlement: once one is granted, IPC checks the peer before each message.
        if (!e.peer->hasEntitlement(telephony::kVoicemailServiceEntitlement)) {
            e.peer->cancel();
            return;
        }
        std::weak_ptr<platform::ipc::Connection> weak = e.peer;
        e.peer->setEventHandler([weak, record](const Value &message) {
            auto peer = weak.lock();
            Value reply = platform::ipc::createReply(message);
            if (!peer || reply.isNull()) return;
            const Value *type = message.get("request_type");
            if (type && type->stringValue() == "vmdbCount") {
                reply.set("arg0", Value(int64_t(kRows)));
            } else {
                for (const auto &[k, v] : *record.asDictionary()) reply.set(k, v);
            }
            peer->send(reply);
        });
        e.peer->activate();
    });
    echo->activate();
    auto plain = platform::ipc::Connection::createForService("com.ovrin.bench.voicemail-echo", nullptr);
    plain->setEventHandler([](const Value &) {});
    plain->activate();

    double list = 0, ipc = 0;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        uint32_t n = proxy->count();
        for (uint32_t i = 0; i < n; ++i) benchmark::DoNotOptimize(proxy->getNth(i));
        const auto b = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plain->sendWithReplySync(
            Value(Value::Dictionary{{"request_type", Value("vmdbCount")}}), 10s));
        for (int i = 0; i < kRows; ++i)
            benchmark::DoNotOptimize(plain->sendWithReplySync(
                Value(Value::Dictionary{{"request_type", Value("vmdbGetNth")}, {"arg0", Value(int64_t(i))}}), 10s));
        const auto c = std::chrono::steady_clock::now();
        list += std::chrono::duration<double>(b - a).count();
        ipc += std::chrono::duration<double>(c - b).count();
    }
    if (ipc > 0) state.counters["vmlist_over_ipc"] = list / ipc;
    plain->cancel();
    echo->cancel();
    listener->cancel();
}

BENCHMARK(BM_VoicemailListOverPlainIPC)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
