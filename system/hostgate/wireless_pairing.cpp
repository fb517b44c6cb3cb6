#include "system/hostgate/wireless_pairing.h"

#include "platform/crypto/cipher.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/srppairing/one_shot_keys.h"
#include "platform/srppairing/pairing_session.h"
#include "platform/value/plist.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/dns_advert.h"
#include "system/hostgate/host_trust.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/hostgated.h"
#include "system/hostgate/session.h"
#include "system/hostgate/value_requests.h"

namespace sys {

using platform::Bytes;
using platform::Value;
namespace srp = platform::srppairing;

namespace {

const std::string kWireless = kWirelessDomain;

// The extended response goes to srpResponse whole after each callback.
void storeExtended(HostgateSRPState *state, const char *doSRPPair) {
    state->setExtendedEntry("doSRPPair", Value(doSRPPair));
}

void installCallbacks(const std::shared_ptr<HostgateSRPState> &state, srp::PairingSession &session) {
    std::weak_ptr<HostgateSRPState> weak = state;
    session.setCompletionHandler([weak](int64_t error) {
        auto s = weak.lock();
        if (!s) return;
        if (error == srp::kErrorCancelled) {
            s->setRetval(6);
            s->sem().signal();
            return;
        }
        if (error == srp::kErrorNone) {
            s->setRetval(1);
            storeExtended(s.get(), "succeed");
        } else if (error == srp::kErrorReset) {
            s->setRetval(4);
            storeExtended(s.get(), "resetcu");
        } else {
            LOCKLOG("SRP Failure: %ld", static_cast<long>(error));
            s->setRetval(0);
            storeExtended(s.get(), "fail");
        }
        s->sem().signal();
    });
    session.setPromptForPINHandler([weak](uint32_t flags, int throttleSeconds) {
        auto s = weak.lock();
        if (!s) return;
        if (flags & srp::kPromptFlagBadPIN) {
            LOCKLOG("Invalid PIN code entered.");
            s->setRetval(3);
        }
        if (throttleSeconds > 0) LOCKLOG("SRP Throttled. Wait %d seconds.", throttleSeconds);
        if (s->retval() != 3) s->setRetval(2);
        storeExtended(s.get(), "badPinCode");
        s->sem().signal();
    });
    session.setSendDataHandler([weak](const Bytes &data) {
        auto s = weak.lock();
        if (!s) return;
        s->setRetval(5);
        s->setExtendedEntry("Payload", Value(data));
        s->sem().signal();
    });
}

// Drops the session after its cancel arrived, so no late signal is left
// for the next step to take.
void dropSession(HostgateSRPState *state, bool wait) {
    auto session = state->pairingSession();
    if (session) {
        session->invalidate();
        if (wait) state->sem().wait();
    }
    state->setPairingSession(nullptr);
    state->setPairingSessionStarted(false);
}

bool restartAsked(const Value *flags) {
    if (!flags) return false;
    if (flags->isBool()) return flags->boolValue();
    if (flags->isInt()) return flags->intValue() == 1;
    if (flags->isUInt()) return flags->uintValue() == 1;
    if (flags->isReal()) return flags->realValue() == 1.0;
    return false;
}

const std::string *stringAt(const Value &dict, const char *key, std::optional<std::string> *holder) {
    const Value *v = dict.get(key);
    if (v && v->isString()) *holder = *v->asString();
    return *holder ? &**holder : nullptr;
}

}  // namespace

std::shared_ptr<HostgateSRPState> HostgateSRPState::create() { return std::make_shared<HostgateSRPState>(); }

void HostgateSRPState::invalidate() {
    auto session = pairingSession();
    if (session) session->invalidate();
}

int HostgateSRPState::retval() const {
    std::lock_guard guard(lock_);
    return retval_;
}
void HostgateSRPState::setRetval(int retval) {
    std::lock_guard guard(lock_);
    retval_ = retval;
}
std::shared_ptr<srp::PairingSession> HostgateSRPState::pairingSession() const {
    std::lock_guard guard(lock_);
    return session_;
}
void HostgateSRPState::setPairingSession(std::shared_ptr<srp::PairingSession> session) {
    std::lock_guard guard(lock_);
    session_ = std::move(session);
    opened_ = sealed_ = false;
}
bool HostgateSRPState::pairingSessionStarted() const {
    std::lock_guard guard(lock_);
    return started_;
}
void HostgateSRPState::setPairingSessionStarted(bool started) {
    std::lock_guard guard(lock_);
    started_ = started;
}
Value HostgateSRPState::srpResponse() const {
    std::lock_guard guard(lock_);
    return srpResponse_;
}
void HostgateSRPState::setSrpResponse(Value response) {
    std::lock_guard guard(lock_);
    srpResponse_ = std::move(response);
}
void HostgateSRPState::setExtendedEntry(const std::string &key, Value value) {
    std::lock_guard guard(lock_);
    extendedResponse_.set(key, std::move(value));
    srpResponse_.set("ExtendedResponse", extendedResponse_);
}
void HostgateSRPState::resetExtendedResponse() {
    std::lock_guard guard(lock_);
    extendedResponse_ = Value::dictionary();
}
bool HostgateSRPState::takeOneShotOpen() {
    std::lock_guard guard(lock_);
    if (opened_) return false;
    opened_ = true;
    return true;
}
bool HostgateSRPState::takeOneShotSeal() {
    std::lock_guard guard(lock_);
    if (sealed_) return false;
    sealed_ = true;
    return true;
}

void handle_cupairingdriver(bool create, connection_context *ctx, const std::shared_ptr<HostgateSRPState> &state,
                            const Value &message) {
    LOCKLOG_VERBOSE("Request (%s): %s", create ? "create" : "verify", message.description());
    if (!ctx || !state) {
        LOCKLOG("Invalid inputs.");
        return;
    }
    Value reply = create_response(create ? "CUPairingCreate" : "CUPairingVerify");
    const char *error = nullptr;
    bool handedData = false;
    [&] {
        if (!message.isDictionary()) {
            LOCKLOG("Invalid message.");
            error = "MissingValue";
            return;
        }
        auto session = state->pairingSession();
        if (session && restartAsked(message.get("Flags"))) {
            dropSession(state.get(), state->pairingSessionStarted());
            session = nullptr;
            session = srp::PairingSession::create();
            if (!session) {
                LOCKLOG("Failed to allocate pairing session.");
                error = "MissingValue";
                return;
            }
            state->setPairingSession(session);
            state->setPairingSessionStarted(false);
        }
        if (!session) {
            session = srp::PairingSession::create();
            if (!session) {
                LOCKLOG("Failed to allocate pairing session.");
                error = "MissingValue";
                return;
            }
            state->setPairingSession(session);
            state->setPairingSessionStarted(false);
        }
        if (!state->pairingSessionStarted()) {
            Value udid = platform::devicefacts::copyAnswer("UniqueDeviceID");
            if (!udid.isString()) {
                LOCKLOG("Failed to query udid.");
                return;
            }
            state->resetExtendedResponse();
            installCallbacks(state, *session);
            session->setSessionType(create ? srp::kSessionTypeSetupServer : srp::kSessionTypeVerifyServer);
            session->setFlags(create ? srp::kSessionFlagKeepSessionKey | srp::kSessionFlagShowPIN
                                     : srp::kSessionFlagKeepSessionKey);
            session->setAccessList({{"com.ovrin.developer", Value(true)}, {"com.ovrin.ScreenCapture", Value(true)}});
            session->setDispatchQueue(platform::dispatch::Queue::createSerial("com.ovrin.mobilehostgate-srp"));
            session->setSelfInfo({{"udid", udid}});
            state->setPairingSessionStarted(true);
            session->activate();
        }
        const Value *payload = message.get("Payload");
        if (!payload || !payload->isData()) {
            LOCKLOG("Missing payload data.");
            error = "MissingValue";
            return;
        }
        handedData = true;
        session->receivedData(*payload->asData());
        state->sem().wait();
        switch (state->retval()) {
            case 0:
                LOCKLOG_VERBOSE("SRP FAIL");
                error = "GeneralNetworkPairingError";
                break;
            case 1: LOCKLOG_VERBOSE("SRP SUCCEED"); break;
            case 2: LOCKLOG_VERBOSE("SRP PINCODE"); break;
            case 3:
                LOCKLOG_VERBOSE("SRP BADPINCODE");
                error = "EnterPinCode";
                break;
            case 4:
                LOCKLOG_VERBOSE("SRP RESET");
                dropSession(state.get(), true);
                error = "CUPairingReset";
                break;
            case 5: LOCKLOG_VERBOSE("SRP KEEPGOING"); break;
            case 6:
                LOCKLOG_VERBOSE("SRP CANCELLED");
                error = "CUPairingReset";
                break;
            default:
                LOCKLOG("Invalid SRP response.");
                error = "InvalidResponse";
                break;
        }
    }();
    if (handedData && state->pairingSessionStarted()) {
        Value response = state->srpResponse();
        if (const Value::Dictionary *d = response.asDictionary())
            for (const auto &[key, value] : *d) reply.set(key, value);
    }
    if (error) set_response_error(true, __func__, reply, error);
    LOCKLOG_VERBOSE("Response: %s", reply.description());
    send_response(&ctx->conn, std::move(reply));
}

std::optional<Value> doDecryptCUOneShotMessage(const srp::PairingSession *session, const Value *message) {
    if (!session) {
        LOCKLOG("session not associated with connection");
        return std::nullopt;
    }
    if (!message) {
        LOCKLOG("no message");
        return std::nullopt;
    }
    if (!message->isDictionary()) {
        LOCKLOG("message is malformed");
        return std::nullopt;
    }
    const Value *payload = message->get("Payload");
    if (!payload) {
        LOCKLOG("no payload present");
        return std::nullopt;
    }
    if (!payload->isData()) {
        LOCKLOG("payload is malformed");
        return std::nullopt;
    }
    const Bytes &sealed = *payload->asData();
    if (sealed.size() < platform::crypto::kAEADTagLength) {
        LOCKLOG("ciphertext too short");
        return std::nullopt;
    }
    auto key = session->deriveKey(srp::oneShotBytes(srp::kOneShotHostToDeviceSalt),
                                  srp::oneShotBytes(srp::kOneShotHostToDeviceInfo), srp::kOneShotKeyLength);
    if (!key) {
        LOCKLOG("failed to derive readKey");
        return std::nullopt;
    }
    auto plain = platform::crypto::aeadOpen(platform::crypto::AEADAlgorithm::kChaCha20Poly1305, key->view(),
                                            srp::oneShotBytes(srp::kOneShotHostToDeviceNonce), sealed);
    if (!plain) {
        LOCKLOG("failed to decrypt message");
        return std::nullopt;
    }
    platform::Error parseError;
    auto value = platform::plist::parse(plain->view(), &parseError);
    if (!value || !value->isDictionary()) {
        LOCKLOG("failed to create legacy message: %ld", value ? -9999L : static_cast<long>(parseError.code()));
        return std::nullopt;
    }
    return value;
}

std::optional<Bytes> doEncryptCUOneShotMessage(const srp::PairingSession *session, const Value &dictionary) {
    LOCKLOG("response_payload : %s", dictionary.description());
    if (!session) {
        LOCKLOG("session not associated with connection");
        return std::nullopt;
    }
    if (!dictionary.isDictionary()) {
        LOCKLOG("response is malformed: %s", dictionary.description());
        return std::nullopt;
    }
    auto plain = platform::plist::serialize(dictionary, platform::plist::Format::Binary);
    if (!plain) {
        LOCKLOG("failed to convert payload to binary blob");
        return std::nullopt;
    }
    auto key = session->deriveKey(srp::oneShotBytes(srp::kOneShotDeviceToHostSalt),
                                  srp::oneShotBytes(srp::kOneShotDeviceToHostInfo), srp::kOneShotKeyLength);
    if (!key) {
        LOCKLOG("failed to derive writeKey");
        return std::nullopt;
    }
    auto sealed = platform::crypto::aeadSeal(platform::crypto::AEADAlgorithm::kChaCha20Poly1305, key->view(),
                                             srp::oneShotBytes(srp::kOneShotDeviceToHostNonce), *plain);
    if (!sealed) {
        LOCKLOG("failed to encrypt message");
        return std::nullopt;
    }
    return sealed;
}

namespace {

// reset_adverts: the advertisements withdrawn, then made again for what is on.
bool resetAdverts(hostgate_daemon *server) {
    dns_unregister(server->dns, true, true, false);
    static const std::string kDebugging = "EnableWifiDebugging", kConnections = "EnableWifiConnections",
                             kPairing = "EnableWifiPairing";
    data_ark *store = server->valueStore;
    std::optional<std::string> serviceString;
    if (data_ark_get_int(store, &kWireless, &kDebugging) != 0 || data_ark_get_int(store, &kWireless, &kConnections) != 0)
        serviceString = copy_mdns_service_string();
    bool pairing = data_ark_get_int(store, &kWireless, &kPairing) != 0;
    if (!serviceString && !pairing) return true;
    return dns_register(server->dns, serviceString ? &*serviceString : nullptr, serviceString.has_value(), pairing,
                        false);
}

}  // namespace

void handle_get_valuecu(connection_context *ctx, const Value &message, const std::string *label,
                        hostgate_daemon *server, HostgateSRPState *state) {
    Value reply = create_response("GetValueCU");
    std::string who = label ? *label : std::string("BOGUS");
    std::string warning;
    auto finish = [&](const char *error) {
        if (error) set_response_error(true, "handle_get_valuecu", reply, error);
        if (!warning.empty()) {
            LOCKLOG("Warning for %s : %s", who, warning);
            reply.set("Warning", Value(warning));
        }
        LOCKLOG_VERBOSE("Response: %s", reply.description());
        send_response(&ctx->conn, std::move(reply));
    };
    auto session = state ? state->pairingSession() : nullptr;
    if (!session || !server || !server->valueStore || !message.isDictionary()) {
        LOCKLOG("Invalid inputs.");
        return finish("GetProhibited");
    }
    LOCKLOG("Request: %s", message.description());
    if (!state->takeOneShotOpen()) {
        LOCKLOG("A sealed message was already taken in this pairing session.");
        LOCKLOG("Failed to decrypt message.");
        return finish("MissingValue");
    }
    auto request = doDecryptCUOneShotMessage(session.get(), &message);
    if (!request) {
        LOCKLOG("Failed to decrypt message.");
        return finish("MissingValue");
    }
    LOCKLOG("Decrypted request: %s", request->description());
    Value inner = Value::dictionary();
    std::optional<std::string> domainS, keyS;
    const std::string *domain = stringAt(*request, "Domain", &domainS);
    const std::string *key = stringAt(*request, "Key", &keyS);
    if (const Value *d = request->get("Domain")) inner.set("Domain", *d);
    if (const Value *k = request->get("Key")) inner.set("Key", *k);
    if (domain)
        LOCKLOG_VERBOSE("%s attempting to get [%s]:[%s]", who, *domain, key ? *key : std::string("NULL"));
    else
        LOCKLOG_VERBOSE("%s attempting to get [%s]", who, key ? *key : std::string("NULL"));

    std::optional<Value> value;
    if (domain && key) {
        if (*domain != kWireless || *key != "reset_adverts") return finish("GetProhibited");
        value = Value(resetAdverts(server));
    } else if (key) {
        if (!connection_can_get_key(ctx, nullptr, key, label, &warning, true)) return finish("GetProhibited");
        value = data_ark_copy(&ctx->conn, server->valueStore, nullptr, key);
    } else {
        if (!domain && ctx->type == CONN_TYPE_APPLICATION)
            warning = "Attempting to get NULL/NULL. Please fetch explicit values!!!";
        value = data_ark_copy(&ctx->conn, server->valueStore, domain, nullptr);
        if (value && value->isDictionary()) {
            Value filtered = Value::dictionary();
            for (const auto &[name, v] : *value->asDictionary()) {
                std::string ignored;
                if (connection_can_get_key(ctx, domain, &name, label, &ignored, true)) filtered.set(name, v);
            }
            value = std::move(filtered);
        }
    }
    if (!value) return finish("MissingValue");
    inner.set("Value", std::move(*value));
    if (!state->takeOneShotSeal()) return finish("InvalidResponse");
    auto sealed = doEncryptCUOneShotMessage(session.get(), inner);
    if (!sealed) return finish("InvalidResponse");
    reply.set("Payload", Value(std::move(*sealed)));
    finish(nullptr);
}

bool advertise_wireless_pairing(hostgate_daemon *server) {
    if (!server || !server->valueStore) {
        LOCKLOG("Invalid input.");
        return false;
    }
    static const std::string kKey = "EnableWifiPairing";
    if (data_ark_set(server->valueStore, &kWireless, &kKey, Value(true)) != 0) return false;
    LOCKLOG("Wireless pairing enabled.");
    return true;
}

bool stop_advertising_wireless_pairing(hostgate_daemon *server) {
    if (!server || !server->valueStore) {
        LOCKLOG("Invalid input.");
        return false;
    }
    static const std::string kKey = "EnableWifiPairing";
    data_ark_remove_extended(server->valueStore, &kWireless, &kKey, true);
    LOCKLOG("Wireless pairing disabled.");
    return true;
}

void handle_enable_wireless_pairing(connection_context *ctx, hostgate_daemon *server, const Value &message) {
    if (!ctx || ctx->conn.socket < 0) {
        LOCKLOG("Invalid connection.");
        return;
    }
    Value reply = create_response("EnableWirelessPairing");
    auto finish = [&](const char *error) {
        if (error) set_response_error(true, "handle_enable_wireless_pairing", reply, error);
        send_response(&ctx->conn, std::move(reply));
    };
    if (!server || !message.isDictionary()) {
        LOCKLOG("Invalid inputs.");
        return finish("InvalidResponse");
    }
    if (trust_get_environment().lockState() == 3) return finish("PasscodeRequired");
    const Value *options = message.get("Options");
    if (!options || !options->isBool()) {
        LOCKLOG("Invalid options.");
        return finish("GetProhibited");
    }
    // Only a client entitled to it opens pairing over the network.
    if (!connection_has_boolean_entitlement(ctx, "com.ovrin.private.hostgate.wireless-pairing")) {
        LOCKLOG("Invalid entitlements.");
        return finish("GetProhibited");
    }
    if (options->boolValue()) {
        if (!advertise_wireless_pairing(server)) {
            LOCKLOG("Failed to enable wireless pairing.");
            return finish("GetProhibited");
        }
    } else if (!stop_advertising_wireless_pairing(server)) {
        LOCKLOG("Failed to disable wireless pairing.");
        return finish("GetProhibited");
    }
    finish(nullptr);
}

}  // namespace sys
