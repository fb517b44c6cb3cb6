// The HTTPS post backend as store bags and clients could drive it: a
// profile and its client entries through updateBackendState, then
// payloads of any shape through event building, filtering, batching and
// the JSON message. The input is a property list: {"profile": {…},
// "userInfo": {…}, "requireUserInfo": bool, "batch": bool, "factor": real,
// "version": string, "payloads": [payload …], "flags": [int …]}.
// Posts go to a delegate that keeps nothing; the data root is one that
// cannot be made, so nothing is written anywhere.

#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "diagnostics/reporting/https_post_backend.h"
#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace {

using namespace diagnostics;

class DroppingDelegate : public ReportingSessionConnectivityInterface {
  public:
    void postURLRequestWithCompletionHandlerCompletion(const platform::urlload::URLRequest &request,
                                                       PostCompletion completion) override {
        // Every third post answers as a failing server would.
        const int status = ++posts_ % 3 == 0 ? 503 : 200;
        if (completion) completion(std::nullopt, platform::urlload::URLResponse(request.url(), status, "HTTP/1.1", {}),
                                   std::nullopt);
    }

  private:
    int posts_ = 0;
};

bool flagOf(const Value &input, const char *key, bool fallback) {
    const Value *v = input.get(key);
    return v && v->isBool() ? *v->asBool() : fallback;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    setenv("CORVEL_ROOT", "/proc/self/corvel-fuzz-no-root", 1);
    setenv("CORVEL_RUNTIME_DIR", "/proc/self/corvel-fuzz-no-root", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto input = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!input || !input->isDictionary()) return 0;
    const Value *profile = input->get("profile");
    auto made = RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType(
        "qrs", profile ? *profile : Value(), "Wristlet", 7);
    auto backend = std::dynamic_pointer_cast<HTTPSPostBackend>(made);
    if (!backend) return 0;
    static const char udid[] = "0123456789abcdef0123456789abcdef01234567";
    auto delegate = std::make_shared<DroppingDelegate>();
    backend->setReportingSessionConnectivityDelegate(delegate);
    backend->setUdid(udid);
    backend->setHardwareType("Wrist3,1");
    backend->setRequireUserInfo(flagOf(*input, "requireUserInfo", true));
    backend->setBatchEvents(flagOf(*input, "batch", true));
    if (const Value *user = input->get("userInfo")) backend->setUserInfoDict(*user);
    if (const Value *v = input->get("version"); v && v->isString()) backend->setSelfVersion(*v->asString());
    if (const Value *v = input->get("factor"); v && v->isNumber()) backend->setSamplingFactor(v->realValue());
    if (const Value *v = input->get("start"); v && v->isNumber()) {
        const double start = v->realValue();
        backend->setStartTimestamp(timeval{static_cast<time_t>(std::isfinite(start) && std::abs(start) < 1e15 ? start : 0), 0});
    }
    backend->setDigestKey(Bytes{'k'});
    backend->updateState();
    backend->updateState();

    const Value *payloads = input->get("payloads");
    const Value *flags = input->get("flags");
    size_t i = 0;
    for (const Value &payload : payloads && payloads->isArray() ? *payloads->asArray() : Value::Array()) {
        if (i >= 64) break;
        const Value *flag = flags ? flags->at(i) : nullptr;
        backend->sendMessageTimestampMethodRespCodeFlag(payload, timeval{1700000000, 0}, static_cast<uint16_t>(i % 7),
                                                        static_cast<uint16_t>(i % 3),
                                                        flag ? static_cast<int32_t>(integerOf(*flag)) : 0);
        ++i;
        if (i % 9 == 0) backend->setCorrelatedSessionID("parent.child");
    }
    backend->batchedEventsSize();
    backend->flushMessagesWithCompletion(nullptr);
    return 0;
}
