#include "accessory/identity/authentication.h"

#include "accessory/identity/authentication_controller.h"
#include "accessory/session/logging.h"

namespace accessory {
namespace {

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryAccAuthentication, "#green", fmt, args...); }

std::shared_ptr<Acp2AuthenticationController> authOf(Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    return connection ? connection->AuthStatus() : nullptr;
}

std::shared_ptr<Acp2Param> param(const Acp2ParamChild &child) {
    auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
    return p ? *p : nullptr;
}

// The data of the first parameter 0 (or the last, when asked), other IDs logged.
Acp2Param *parameterZero(Acp2Message &message, const char *handler, bool last) {
    Acp2Param *found = nullptr;
    for (const Acp2ParamChild &child : message.getParamArray()) {
        auto p = param(child);
        if (!p) continue;
        if (p->getGrpParamID() != 0) {
            note("%s unhandled paramID:%04X", handler, p->getGrpParamID());
            continue;
        }
        found = p.get();
        if (!last) break;
    }
    return found;
}

// The first parameter, whatever its ID.
Acp2Param *firstParameter(Acp2Message &message) {
    for (const Acp2ParamChild &child : message.getParamArray())
        if (auto p = param(child)) return p.get();
    return nullptr;
}

const uint8_t *bytesOf(Acp2Param *p, uint32_t *length) {
    *length = 0;
    if (!p) return nullptr;
    uint16_t n = 0;
    int err = 0;
    const uint8_t *d = p->getParamDataAsRaw(&n, &err);
    if (err != 0) return nullptr;
    *length = n;
    return d;
}

}  // namespace

int accAuthenticationCertificateHandler(Acp2Message *message, Acp2Session *session) {
    auto auth = authOf(session);
    if (!message || !auth || auth->authState() == kAcp2AuthStateNotStarted) return 0;
    uint32_t length = 0;
    const uint8_t *data = bytesOf(parameterZero(*message, __func__, true), &length);
    auth->handleAccessoryCertificateWithLength(data, static_cast<uint16_t>(length));
    return 0;
}

int accChallengeResponseHandler(Acp2Message *message, Acp2Session *session) {
    auto auth = authOf(session);
    if (!message || !auth || auth->authState() == kAcp2AuthStateNotStarted) return 0;
    uint32_t length = 0;
    const uint8_t *data = bytesOf(firstParameter(*message), &length);
    auth->verifyAccessoryChallengeResponseWithLength(data, length);
    return 0;
}

int accAuthenticationSerialNumberHandler(Acp2Message *message, Acp2Session *session) {
    auto auth = authOf(session);
    if (!message || !auth) return 0;
    Acp2Param *p = parameterZero(*message, __func__, false);
    uint32_t length = 0;
    const uint8_t *data = bytesOf(p, &length);
    const platform::Bytes serial = data ? platform::Bytes(data, data + length) : platform::Bytes{};
    auth->handleAccessorySerialNumber(data ? &serial : nullptr);
    return 0;
}

int requestVemmoAuthenticationCertificateHandler(Acp2Message *, Acp2Session *session) {
    if (auto auth = authOf(session)) auth->sendVemmoCertificate();
    return 0;
}

int requestVemmoChallengeResponseHandler(Acp2Message *message, Acp2Session *session) {
    auto auth = authOf(session);
    if (!message || !auth) return 0;
    uint32_t length = 0;
    const uint8_t *data = bytesOf(firstParameter(*message), &length);
    auth->sendVemmoSignatureWithLength(data, length);
    return 0;
}

int VemmoAuthenticationFailedResultHandler(Acp2Message *, Acp2Session *) {
    note("received 2-way auth FAIL result from acc");
    return 0;
}

int VemmoAuthenticationPassedResultHandler(Acp2Message *, Acp2Session *) {
    note("received 2-way auth pass result from acc");
    return 0;
}

}  // namespace accessory
