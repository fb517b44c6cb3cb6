// Sessions as clients could drive them: session information (hierarchy
// dictionaries among it), shared data and client messages of any shape,
// through the agent's hierarchy and each session's send. The input is a
// property list: {"sessions": [session information …], "shared": {…},
// "key": string, "messages": [message …], "oneShot": session information}.
// Store bags come from memory here, so nothing reaches the network or disk.

#include <cstddef>
#include <cstdint>

#include "diagnostics/reporting/reportingd_agent.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace {

using namespace diagnostics;

// The agent without its store-bag fetch.
class OfflineAgent : public ReportingdAgent {
  public:
    std::optional<Value> storebagForSession(ReportingdSession &) override { return std::nullopt; }
};

// A backend that takes everything and answers nothing.
class QuietBackend : public RTCReportingBackend {
  public:
    using RTCReportingBackend::RTCReportingBackend;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform::log::setStderrEnabled(false);
    auto input = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!input || !input->isDictionary()) return 0;
    auto agent = std::make_shared<OfflineAgent>();
    std::vector<std::shared_ptr<ReportingdSession>> sessions;
    if (const Value *infos = input->get("sessions"); infos && infos->isArray()) {
        for (const Value &sessionInfo : *infos->asArray()) {
            if (sessions.size() >= 8) break;
            auto s = agent->createReportingSessionWithDelegateConnection(agent, nullptr);
            s->setSessionInfo(sessionInfo, Value(), Value::array(), sessions.size() % 2 == 0);
            auto backend = std::make_shared<QuietBackend>("quiet", Value::dictionary(), "Wristlet");
            s->setBackendsForTesting({{"quiet", backend}});
            sessions.push_back(s);
        }
    }
    for (auto &s : sessions) {
        agent->updateDownstreamSessions(*s);
        if (const Value *shared = input->get("shared")) s->updateSharedData(*shared);
        if (const Value *key = input->get("key"); key && key->isString())
            s->updateSharedDataForKey(*key->asString(), Value());
        if (const Value *messages = input->get("messages"); messages && messages->isArray())
            for (const Value &m : *messages->asArray()) s->sendMessageWithDictionaryError(m);
        if (const Value *oneShot = input->get("oneShot"))
            s->sendMessageWithSessionInfo(*oneShot, Value(), 1, 1, Value::dictionary());
        s->receivedUserInfo(input->get("userInfo") ? *input->get("userInfo") : Value());
    }
    for (auto &s : sessions) agent->invalidateReportingSession(s);
    return 0;
}
