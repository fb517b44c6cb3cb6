// A client message through a reporting session in process (stamp,
// aggregation look-up, shared-data copy, allow and deny lists, the power
// log's insert) against a raw IPC echo of the same dictionary, in the same
// run: report_over_echo.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/support/timed_loop.h"
#include "diagnostics/reporting/reporting_utilities.h"
#include "diagnostics/reporting/reportingd_agent.h"
#include "diagnostics/reporting/reporting_backends.h"
#include "diagnostics/reporting/rtc_reporting_backend.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/powerlog/powerlog.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace diagnostics;
namespace rtc = platform::rtcreporting;
// Times one client message handed to a reporting session whose only backend is the power log,
// against a synchronous IPC echo of the same dictionary. A single rig holds the session, the echo
// service, its client and the message, and both benchmarks take it from RigRun. The echo is
// registered first and so runs before the session benchmark that is compared with it. The session
// side gives no answer to test, so the power log is inspected once its timing is over.
constexpr const char *kEchoService = "com.ovrin.bench.callmetrics-echo";

// Members are built in declaration order and destroyed in reverse, so the temporary root exists
// before the agent is made and outlives everything else here.
struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<ReportingdAgent> agent = std::make_shared<ReportingdAgent>();
    std::shared_ptr<ReportingdSession> session;
    std::shared_ptr<platform::ipc::Listener> echo;
    std::shared_ptr<platform::ipc::Connection> toEcho;
    Value message;
    Rig() {
        session = agent->createReportingSessionWithDelegateConnection(agent, nullptr);
        session->setSessionInfo(
            Value(Value::Dictionary{{rtc::kRTCReportingSessionInfoClientType, Value(int64_t{7})},
                                    {rtc::kRTCReportingSessionInfoSessionID, Value(int64_t{1})},
                                    {rtc::kRTCReportingSessionInfoHierarchyToken,
                                     Value(Value::Dictionary{{rtc::kRTCReportingHierarchyTokenTokenID, Value("bench")},
                                                             {rtc::kRTCReportingHierarchyTokenLevel, Value(int64_t{0})}})}}),
            Value(), Value::array(), false);
        auto powerlog = RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType(
            rtc::kRTCReportingBackendPowerlog, Value::dictionary(), "Wristlet", 7);
        // The message below has category 3 and type 1. Both numbers are on the allow list and
        // neither is on the deny list, so it is meant to pass the filter and reach the log's
        // insert.
        powerlog->setEventWhitelist(Value::Array{Value(int64_t{1}), Value(int64_t{3}), Value(int64_t{5})});
        powerlog->setEventBlacklist(Value::Array{Value(int64_t{9})});
        powerlog->updateState();
        // Installs the backend configured above as the session's whole set, so the message has one
        // destination.
        session->setBackendsForTesting({{rtc::kRTCReportingBackendPowerlog, powerlog}});
        // Gives the session shared data, so that the copy into each message is part of the
        // measured work.
        session->updateSharedData(Value(Value::Dictionary{{"conference", Value("c-1")}, {"leg", Value(int64_t{2})}}));
        message = Value(Value::Dictionary{
            {rtc::kRTCReportingMessageParametersCategory, Value(int64_t{3})},
            {rtc::kRTCReportingMessageParametersType, Value(int64_t{1})},
            {rtc::kRTCReportingMessageParametersPayload,
             Value(Value::Dictionary{{"bitrate", Value(int64_t{640})}, {"codec", Value("opus")}, {"rtt", Value(42.5)}})}});

        echo = platform::ipc::Listener::create(kEchoService, nullptr);
        echo->setEventHandler([](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            // The handler is stored in the peer it answers through. A strong pointer here would
            // make the peer own itself and never be freed.
            std::weak_ptr<platform::ipc::Connection> weak = event.peer;
            event.peer->setEventHandler([weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer || !m.isDictionary()) return;
                Value reply = platform::ipc::createReply(m);
                // Copies the request's entries into the reply but leaves out the reply context
                // key, so the request's value never overwrites that key in the reply.
                for (const auto &[key, value] : *m.asDictionary())
                    if (key != platform::ipc::kReplyContextKey) reply.set(key, value);
                peer->send(reply);
            });
            event.peer->activate();
        });
        echo->activate();
        toEcho = platform::ipc::Connection::createForService(kEchoService, nullptr);
        toEcho->setEventHandler([](const Value &) {});
        toEcho->activate();
    }
    // The client is cancelled before the listener it talks to, and the session is invalidated
    // while the agent still exists.
    ~Rig() {
        toEcho->cancel();
        echo->cancel();
        agent->invalidateReportingSession(session);
    }
};

using Run = corvel::bench::RigRun<Rig>;

void BM_RawEcho(benchmark::State &state) {
    Rig &r = Run::rig();
    auto once = [&] {
        const Value reply = r.toEcho->sendWithReplySync(r.message, 10s);
        // A reply without the payload counts as a failure, so an error value in place of the echo
        // is not timed as a good round trip.
        return reply.get(rtc::kRTCReportingMessageParametersPayload) != nullptr;
    };
    Run::baseline(state, once, "the echo did not answer");
}

void BM_SessionToPowerLog(benchmark::State &state) {
    Rig &r = Run::rig();
    auto once = [&] {
        r.session->sendMessageWithDictionaryError(r.message);
        // Nothing from the send is examined, so each call counts as a success; the check after the
        // run has to show that messages arrived.
        return true;
    };
    Run::againstBaseline(state, once, "the message was not sent", "report_over_echo");
    // One logged event is enough to pass: this shows that the path to the log was open, not that
    // every message was stored.
    const auto logged = platform::powerlog::registeredEvents(kPowerLogEventName).size();
    if (logged == 0) state.SkipWithError("nothing reached the power log");
}

BENCHMARK(BM_RawEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionToPowerLog)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return Run::main(argc, argv); }
