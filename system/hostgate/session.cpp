#include "system/hostgate/session.h"

#include "platform/ipc/entitlements.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/host_trust.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/pairing_identity.h"
#include "system/hostgate/service_ark.h"
#include "system/hostgate/value_requests.h"
#include "system/hostgate/wireless_pairing.h"

namespace sys {

using platform::Value;

namespace {

const std::string kTrustedHostAttached = "TrustedHostAttached";

struct RequestRow {
    const char *name;
    int code;
};

constexpr RequestRow kRequestTable[] = {
    {"QueryType", kRequestQueryType},         {"StartSession", kRequestStartSession},
    {"StopSession", kRequestStopSession},     {"StartService", kRequestStartService},
    {"Pair", kRequestPair},                   {"Unpair", kRequestUnpair},
    {"ResetPairing", kRequestResetPairing},   {"GetValue", kRequestGetValue},
    {"GetValueCU", kRequestGetValueCU},       {"SetValue", kRequestSetValue},
    {"RemoveValue", kRequestRemoveValue},     {"EnterRecovery", kRequestEnterRecovery},
    {"SaveValue", kRequestSaveValue},         {"IsHostTrusted", kRequestIsHostTrusted},
    {"Goodbye", kRequestGoodbye},             {"EnableWirelessPairing", kRequestEnableWirelessPairing},
    {"CUPairingCreate", kRequestCUPairingCreate}, {"CUPairingVerify", kRequestCUPairingVerify},
    {"PairCU", kRequestPairCU},
};

void sendError(connection_context *ctx, const char *request, const char *caller, const char *error) {
    Value reply = create_response(request);
    set_response_error(true, caller, reply, error);
    send_response(&ctx->conn, std::move(reply));
}

}  // namespace

Value connection_entitlement(const connection_context *ctx, const char *name) {
    if (!ctx || ctx->type != CONN_TYPE_APPLICATION || !ctx->peer) return Value();
    if (!ctx->peer->stillRunsItsExecutable()) {
        LOCKLOG("peer %d no longer runs the program it connected with", static_cast<int>(ctx->peer->pid()));
        return Value();
    }
    return platform::ipc::EntitlementPolicy::shared().entitlement(*ctx->peer, name);
}

bool connection_has_boolean_entitlement(const connection_context *ctx, const char *name) {
    Value v = connection_entitlement(ctx, name);
    return v.isBool() && v.boolValue();
}

int parse_message(connection_context *ctx, const Value &message, const std::string *label) {
    if (!message.isDictionary()) {
        LOCKLOG("hinky message");
        return kRequestUnknown;
    }
    const Value *request = message.get("Request");
    if (!request || !request->isString()) return kRequestUnknown;
    int code = kRequestUnknown;
    for (const RequestRow &row : kRequestTable)
        if (*request->asString() == row.name) {
            code = row.code;
            break;
        }
    if (code == kRequestPairCU) {
        // Wireless only while pairing over the network is open, and only
        // from the network; otherwise a plain Pair.
        static const std::string kWireless = "com.ovrin.mobile.wireless_hostgate", kPairing = "EnableWifiPairing";
        if (ctx->type != CONN_TYPE_WIFI || data_ark_get_int(ctx->valueStore, &kWireless, &kPairing) == 0)
            code = kRequestPair;
    }
    if (ctx->type == CONN_TYPE_APPLICATION) {
        switch (code) {
            case kRequestQueryType:
            case kRequestPair:
            case kRequestStartSession:
            case kRequestStopSession:
            case kRequestStartService:
            case kRequestEnterRecovery:
                LOCKLOG("APPLICATION %s made improper request type %d, setting to unknown",
                        label ? *label : std::string("BOGUS"), code);
                return kRequestUnknown;
            default: break;
        }
    }
    return code;
}

void mark_trusted_host_attached(data_ark *store, bool attached) {
    auto v = data_ark_copy_value(store, nullptr, &kTrustedHostAttached);
    bool current = v && v->isBool() && v->boolValue();
    bool isBool = v && v->isBool();
    if (attached ? (isBool && current) : (isBool && !current)) return;
    data_ark_mark(store, nullptr, &kTrustedHostAttached, kVolatile);
    data_ark_set(store, nullptr, &kTrustedHostAttached, Value(attached));
    hostgate_post_notification("com.ovrin.mobile.hostgate.trusted_host_attached");
    hostgate_post_notification("com.ovrin.mobile.hostgate.trusted_ptp_attached");
}

void handle_start_session(connection_context *ctx, const Value &message) {
    static const char *kReq = "StartSession";
    static const std::string kTime = "TimeIntervalSince1970";
    auto now = data_ark_copy(&ctx->conn, ctx->valueStore, nullptr, &kTime);
    if (!now) {
        LOCKLOG("Failed to retrieve current time.");
        return sendError(ctx, kReq, __func__, "InvalidResponse");
    }
    if (!now->isReal()) {
        LOCKLOG("Failed to convert current time.");
        return sendError(ctx, kReq, __func__, "InvalidResponse");
    }
    double t = now->realValue();
    if (!message.isDictionary()) {
        LOCKLOG("Invalid message.");
        return sendError(ctx, kReq, __func__, "InvalidHostID");
    }
    if (!ctx->sessionID.empty()) {
        LOCKLOG("Session already active.");
        return sendError(ctx, kReq, __func__, "SessionActive");
    }
    const Value *host = message.get("HostID");
    if (!host || !host->isString()) {
        LOCKLOG("Invalid host id.");
        return sendError(ctx, kReq, __func__, "MissingHostID");
    }
    const std::string hostID = *host->asString();
    auto record = load_pair_record(hostID);
    if (!record) {
        LOCKLOG("No pairing record for %s.", hostID);
        return sendError(ctx, kReq, __func__, "InvalidHostID");
    }
    double last = 0;
    bool hasDate = get_last_paired_date(hostID, &last);
    // Reading the dates sweeps expired hosts; one swept just now has lost
    // its record and gets no session on the copy loaded before.
    if ((hasDate && t > last + kPairingLifetime) || (!hasDate && !copy_pair_record_exists(hostID))) {
        LOCKLOG("Expired pairing record for %s.", hostID);
        remove_pairing_info_for_host(hostID);
        return sendError(ctx, kReq, __func__, "InvalidHostID");
    }
    std::string sessionID = Value::Uuid::random().string();
    Value reply = create_response(kReq);
    reply.set("SessionID", Value(sessionID));
    reply.set("EnableSessionSSL", Value(true));
    send_response(&ctx->conn, std::move(reply));

    static const std::string kKey = "DevicePrivateKey";
    const Value *cert = record->get("DeviceCertificate");
    const Value *root = record->get("RootCertificate");
    auto key = data_ark_copy(&ctx->conn, ctx->valueStore, nullptr, &kKey);
    if (!cert || !cert->isData()) {
        LOCKLOG("Invalid certificate.");
        lockconn_close(&ctx->conn);
        return;
    }
    if (!key || !key->isData()) {
        LOCKLOG("Invalid private key.");
        lockconn_close(&ctx->conn);
        return;
    }
    if (!root || !root->isData()) {
        LOCKLOG("Invalid root certificate.");
        lockconn_close(&ctx->conn);
        return;
    }
    if (lockconn_enable_ssl(&ctx->conn, *cert->asData(), *key->asData(), *root->asData()) != 0) {
        LOCKLOG("Failed to enable SSL.");
        lockconn_close(&ctx->conn);
        return;
    }
    if (!hasDate || t > last + kPairingRefresh) {
        if (!set_last_paired_date(hostID, t)) {
            LOCKLOG("Failed to update pair record timestamp.");
            lockconn_close(&ctx->conn);
            return;
        }
    }
    ctx->sessionID = sessionID;
    if (ctx->type == CONN_TYPE_USB || ctx->type == CONN_TYPE_PROXY) {
        mark_trusted_host_attached(ctx->valueStore, true);
        note_host_system_buid(*record);
    }
    ctx->pairRecord = std::move(*record);
}

void handle_stop_session(connection_context *ctx, const Value &message) {
    static const char *kReq = "StopSession";
    if (!message.isDictionary()) {
        LOCKLOG("hinky message");
        return sendError(ctx, kReq, __func__, "SessionInactive");
    }
    if (ctx->sessionID.empty()) return sendError(ctx, kReq, __func__, "SessionInactive");
    const Value *id = message.get("SessionID");
    if (!id || !id->isString()) return sendError(ctx, kReq, __func__, "MissingSessionID");
    if (*id->asString() != ctx->sessionID) return sendError(ctx, kReq, __func__, "InvalidSessionID");
    ctx->sessionID.clear();
    ctx->pairRecord.reset();
    send_response(&ctx->conn, create_response(kReq));
}

void handle_unpair(connection_context *ctx, const Value &message) {
    static const char *kReq = "Unpair";
    if (!message.isDictionary()) {
        Value reply = create_response(kReq);
        reply.set("Warning", Value("hinky message passed in"));
        set_response_error(true, __func__, reply, "PasswordProtected");
        return send_response(&ctx->conn, std::move(reply));
    }
    const Value *record = message.get("PairRecord");
    if (!record || !record->isDictionary()) return sendError(ctx, kReq, __func__, "MissingPairRecord");
    const Value *host = record->get("HostID");
    if (!host || !host->isString()) return sendError(ctx, kReq, __func__, "MissingHostID");
    const std::string hostID = *host->asString();
    if (!load_pair_record(hostID)) return sendError(ctx, kReq, __func__, "InvalidHostID");
    if (ctx->type == CONN_TYPE_WIFI) {
        // A network peer unpairs only the host whose session it holds.
        const Value *own = ctx->pairRecord ? ctx->pairRecord->get("HostID") : nullptr;
        if (ctx->sessionID.empty()) return sendError(ctx, kReq, __func__, "SessionInactive");
        if (!own || own->stringValue() != hostID) return sendError(ctx, kReq, __func__, "InvalidHostID");
    }
    if (ctx->type != CONN_TYPE_APPLICATION) {
        destroy_pair_record(hostID);
        destroy_escrow_record(hostID);
        mark_trusted_host_attached(ctx->valueStore, false);
    }
    send_response(&ctx->conn, create_response(kReq));
}

void handle_reset_pair(connection_context *ctx, const Value &message) {
    static const char *kReq = "ResetPairing";
    if (ctx->type != CONN_TYPE_APPLICATION ||
        !connection_has_boolean_entitlement(ctx, "com.ovrin.private.hostgate.reset-pairing"))
        return sendError(ctx, kReq, __func__, "RemoveProhibited");
    const Value *full = message.get("FullReset");
    if (!full || !full->isBool()) return sendError(ctx, kReq, __func__, "MissingValue");
    destroy_all_pair_records(full->boolValue());
    destroy_all_escrow_records();
    {
        std::lock_guard lock(pairing_keypair_lock());
        _pairing_keypair_worker(true);
    }
    send_response(&ctx->conn, create_response(kReq));
}

void handle_enter_recovery(connection_context *ctx, const Value &message, hostgate_daemon *daemon) {
    (void)message;
    static const char *kReq = "EnterRecovery";
    bool reboot = false;
    if (ctx->type == CONN_TYPE_USB) {
        reboot = true;
    } else if (ctx->type == CONN_TYPE_WIFI) {
        if (ctx->sessionID.empty()) {
            LOCKLOG("Must be within a session to enter recovery mode via WiFi");
            return sendError(ctx, kReq, __func__, "SessionInactive");
        }
        reboot = true;
    }
    send_response(&ctx->conn, create_response(kReq));
    if (reboot) {
        LOCKLOG("Rebooting the device into recovery mode.");
        if (daemon && daemon->enterRecovery) daemon->enterRecovery();
    }
}

void handle_is_host_trusted(connection_context *ctx, const Value &message) {
    static const char *kReq = "IsHostTrusted";
    if (ctx->type != CONN_TYPE_APPLICATION) return sendError(ctx, kReq, __func__, "GetProhibited");
    const Value *client = message.get("Client");
    if (!client || !client->isString()) return sendError(ctx, kReq, __func__, "MissingKey");
    const Value *options = message.get("Options");
    if (options && !options->isDictionary()) return sendError(ctx, kReq, __func__, "InvalidResponse");
    bool allowed = connection_has_boolean_entitlement(ctx, "com.ovrin.private.hostgate.hostgate_query");
    if (!allowed) {
        Value list = connection_entitlement(ctx, "com.ovrin.private.hostgate.is-host-trusted");
        if (const Value::Array *a = list.asArray())
            for (const Value &v : *a) allowed = allowed || v.stringValue() == *client->asString();
    }
    if (!allowed) return sendError(ctx, kReq, __func__, "GetProhibited");
    std::string error;
    if (is_host_trusted(ctx, *client->asString(), options, &error)) {
        LOCKLOG_VERBOSE("Host client %s is trusted.", *client->asString());
        return send_response(&ctx->conn, create_response(kReq));
    }
    LOCKLOG_VERBOSE("Host client %s is not trusted.", *client->asString());
    sendError(ctx, kReq, __func__, error.empty() ? "InvalidResponse" : error.c_str());
}

void handle_connection(std::shared_ptr<connection_context> ctx, hostgate_daemon *daemon) {
    std::optional<std::string> label;
    ctx->srpState = HostgateSRPState::create();
    for (;;) {
        auto message = lockconn_receive_message(&ctx->conn);
        if (!message) break;
        if (!label) {
            if (const Value *l = message->get("Label"); l && l->isString()) label = *l->asString();
        }
        int code = parse_message(ctx.get(), *message, label ? &*label : nullptr);
        if (code == kRequestUnknown) break;
        if (code == kRequestGoodbye) {
            send_response(&ctx->conn, create_response("Goodbye"));
            break;
        }
        switch (code) {
            case kRequestQueryType: {
                Value reply = create_response("QueryType");
                reply.set("Type", Value("com.ovrin.mobile.hostgate"));
                send_response(&ctx->conn, std::move(reply));
                break;
            }
            case kRequestStartSession: handle_start_session(ctx.get(), *message); break;
            case kRequestStopSession: handle_stop_session(ctx.get(), *message); break;
            case kRequestPair:
                handle_pair(ctx.get(), *message, label ? *label : std::string("BOGUS"), false, nullptr);
                break;
            case kRequestPairCU:
                handle_pair(ctx.get(), *message, label ? *label : std::string("BOGUS"), true, ctx->srpState.get());
                break;
            case kRequestGetValueCU:
                handle_get_valuecu(ctx.get(), *message, label ? &*label : nullptr, daemon, ctx->srpState.get());
                break;
            case kRequestEnableWirelessPairing: handle_enable_wireless_pairing(ctx.get(), daemon, *message); break;
            case kRequestCUPairingCreate: handle_cupairingdriver(true, ctx.get(), ctx->srpState, *message); break;
            case kRequestCUPairingVerify: handle_cupairingdriver(false, ctx.get(), ctx->srpState, *message); break;
            case kRequestUnpair: handle_unpair(ctx.get(), *message); break;
            case kRequestResetPairing: handle_reset_pair(ctx.get(), *message); break;
            case kRequestGetValue: handle_get_value(ctx.get(), *message, label ? &*label : nullptr); break;
            case kRequestStartService: handle_start_service(ctx.get(), *message, label ? &*label : nullptr); break;
            case kRequestSetValue: handle_set_value(ctx.get(), *message, label ? &*label : nullptr); break;
            case kRequestSaveValue: handle_save_value(ctx.get(), *message, label ? &*label : nullptr); break;
            case kRequestRemoveValue: handle_remove_value(ctx.get(), *message, label ? &*label : nullptr); break;
            case kRequestEnterRecovery: handle_enter_recovery(ctx.get(), *message, daemon); break;
            case kRequestIsHostTrusted: handle_is_host_trusted(ctx.get(), *message); break;
            default: break;
        }
        if (ctx->conn.socket == -1) break;
    }
    if (data_ark_dirty_count(ctx->valueStore) > 0) data_ark_store(ctx->valueStore);
    if (!ctx->sessionID.empty()) {
        lockconn_disable_ssl(&ctx->conn);
        ctx->sessionID.clear();
        ctx->pairRecord.reset();
    }
    lockconn_disable_ssl(&ctx->conn);
    lockconn_close(&ctx->conn);
    if (ctx->srpState) ctx->srpState->invalidate();
    ctx->srpState.reset();
}

}  // namespace sys
