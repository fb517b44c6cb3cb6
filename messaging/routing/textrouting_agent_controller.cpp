/*
 * Answers three kinds of question about stored messages: whether to resend by SMS, whether an
 * expire state has moved on, and whether a send has waited too long. The expire and watchdog
 * checks read the database on the calling thread, evaluate the records, and post the handler to
 * the main queue. Routing a single message reads its records the same way but makes the decision
 * on the main queue, while the pending sweep leaves the search to the SMS routing agent and
 * answers from its callback. The two whole-database scans reduce their waits to the shortest one
 * and store a watermark for the next scan to start from.
 */
#include "messaging/routing/textrouting_agent_controller.h"

#include <cmath>
#include <limits>

#include "messaging/routing/imd_msa_routing_agent.h"
#include "messaging/routing/routing_preferences.h"
#include "platform/chatcore/chat_core.h"

namespace messaging {

namespace cc = platform::chatcore;
namespace cd = platform::chatdb;
using platform::Value;

namespace {

const platform::log::Handle &log() { return message_services_log(); }

const char *yesNo(bool b) { return b ? "YES" : "NO"; }

}  // namespace

// The instance is created on first use and never deleted. Blocks queued with a raw this pointer
// rely on that, since they may run late in the life of the process.
textroutingagentController &textroutingagentController::sharedInstance() {
    static auto *controller = new textroutingagentController();
    return *controller;
}

// Passes the same queue to the SMS routing agent so that both work with one main queue. mainQueue_
// has no lock and main() reads it from the calling thread, so set it before starting checks, as
// the service does in its constructor.
void textroutingagentController::setMainQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
    mainQueue_ = std::move(queue);
    IMDMSASMSRoutingAgent::smsRoutingAgent().setMainQueue(mainQueue_);
}

std::shared_ptr<platform::dispatch::Queue> textroutingagentController::main() const {
    return mainQueue_ ? mainQueue_ : platform::dispatch::Queue::main();
}

// Builds the entry that tells the client how to resend one message. An empty service stands for no
// route and gives nothing, which lets the caller pass its undecided state straight in.
std::optional<Value> textroutingagentController::_routingDictionaryForServiceExtraFlagsUpdateProperties(
    const std::string &service, uint64_t flags, bool updateProperties) {
    if (service.empty()) return std::nullopt;
    // The flags are narrowed to 32 bits and then widened with their sign. The downgrade flag
    // 0x80000 comes through unchanged, but a value with bit 31 set, such as 0x80000000, would be
    // stored as -2147483648.
    return Value(Value::Dictionary{
        {IMDMessageServicesServiceKey, service},
        {IMDMessageServicesFlagsKey, static_cast<int64_t>(static_cast<int32_t>(flags))},
        {IMDMessageServicesUpdateDowngradePropertiesKey, updateProperties},
    });
}

// Prefers the chat the caller named. If the GUID is empty or matches no chat, it falls back to the
// first chat the database lists for the message, and without a message record there is no
// fallback.
std::optional<cd::ChatRecord> textroutingagentController::copyBestChatWithGuidMessage(const std::string &chatGUID,
                                                                                      const cd::MessageRecord *message) {
    auto db = cd::ChatDatabase::shared();
    if (!db) return std::nullopt;
    std::optional<cd::ChatRecord> chat;
    if (!chatGUID.empty()) chat = db->chatWithGUID(chatGUID);
    if (!chat && message) {
        log().notice("Could not find message with chatGUID:%s", chatGUID);
        auto chats = db->chatsForMessage(message->rowID);
        if (!chats.empty()) chat = std::move(chats.front());
    }
    return chat;
}

// Looks up the message and its chat here, then hands the routing decision to the main queue. The
// handler gets an answer even when the lookup fails.
void textroutingagentController::chooseRouteForMessageWithErrorInChatHandler(const std::string &guid, uint32_t error,
                                                                             const std::string &chatGUID,
                                                                             IMDMessageServicesHandler handler) {
    log().notice("Handling routing request for GUID:%s  chatGUID:%s  error:%d", guid, chatGUID, static_cast<int>(error));
    auto db = cd::ChatDatabase::shared();
    std::optional<cd::MessageRecord> record = db ? db->messageWithGUID(guid) : std::nullopt;
    auto chat = copyBestChatWithGuidMessage(chatGUID, record ? &*record : nullptr);
    if (!chat) log().notice("Could not find a chat for message with GUID:%s   chatGUID:%s", guid, chatGUID);
    std::shared_ptr<IMDMSAMessage> message;
    // The message is built only when the database, record and chat were all found. Otherwise it
    // stays null, and the next step turns that into an answer with no route.
    if (db && record && chat) message = IMDMSAMessage::initWithMessageInChat(&*record, &*chat, *db);
    main()->async([this, message, error, guid, chat, handler = std::move(handler)] {
        log().notice("Found message for routing with GUID:%s inChat:%s -- %@", guid, chat ? chat->guid : std::string(),
                     message ? Value(message->description()) : Value());
        _chooseRouteForMessageErrorHandler(message, error, handler);
    });
}

// Decides the route of one failed message. The service name stays empty unless the checks pass in
// turn: the message is on Chatrel, fallback is enabled, and the SMS agent accepts it. An empty
// name then yields no entry, so a refusal reaches the handler as nothing with interval 0.
void textroutingagentController::_chooseRouteForMessageErrorHandler(const std::shared_ptr<IMDMSAMessage> &message,
                                                                    uint32_t error, IMDMessageServicesHandler handler) {
    std::string service;
    uint64_t flags = 0;
    bool update = false;
    if (message && message->service() == "Chatrel") {
        if (!cc::IMSMSFallbackEnabled()) {
            log().notice("Message (%s) cannot be sent via SMS because sms fallback is not enabled", message->GUID());
        } else if (IMDMSASMSRoutingAgent::smsRoutingAgent().shouldSendMessage(*message)) {
            service = "SMS";
            // The error shapes the entry in two separate ways. Error 22 gives flags 0 and update
            // true, error 8 gives the downgrade flag and update false, and error 4 gives the
            // downgrade flag and update true.
            flags = error == 22 ? 0 : kIMDMessageServicesDowngradeFlag;
            update = !(error >= 6 && error <= 11);
        }
    }
    std::optional<Value> result;
    // The result is keyed by GUID, so a message without one cannot be reported even if a route was
    // chosen.
    if (auto entry = _routingDictionaryForServiceExtraFlagsUpdateProperties(service, flags, update);
        entry && message && !message->GUID().empty())
        result = Value(Value::Dictionary{{message->GUID(), *entry}});
    log().notice("Chose route:%@ for message:%s", result ? *result : Value(), message ? message->GUID() : std::string());
    handler(result, 0);
}

// Collects the SMS routes of the waiting messages that the agent considers due. Both SMS and
// fallback must be enabled before the agent is asked at all.
void textroutingagentController::checkForPendingRoutingWithHandler(IMDMessageServicesHandler handler) {
    const bool sms = cc::IMSMSEnabled(), fallback = cc::IMSMSFallbackEnabled();
    log().notice("Checking pending route  (SMS Enabled: %s    Fallback Enabled: %s", yesNo(sms), yesNo(fallback));
    if (!sms || !fallback) {
        log().notice("Not getting pending routes (isSMSEnabled:%s  isSMSFallBackEnabled:%s)", yesNo(sms),
                     yesNo(fallback));
        // The refusal is posted too, not called directly, so the handler does not run inside the
        // caller's own call. The empty dictionary and interval 0 mean no routes and no need to ask
        // again.
        main()->async([handler = std::move(handler)] { handler(Value::dictionary(), 0); });
        return;
    }
    log().notice("Checking for fallback messages...");
    IMDMSASMSRoutingAgent::smsRoutingAgent().getRoutableMessages(
        [handler = std::move(handler)](const IMDMSAMessageList &messages, double interval) {
            log().notice("Found routable messages: %d", static_cast<int>(messages.size()));
            Value::Dictionary result;
            for (const auto &m : messages) {
                // No error code is known for a swept message, so the entry uses the downgrade flag
                // and asks for the properties to be updated. The service name is not empty, so the
                // entry can be dereferenced without a check.
                auto entry = _routingDictionaryForServiceExtraFlagsUpdateProperties("SMS", kIMDMessageServicesDowngradeFlag,
                                                                                    true);
                log().debug("  Adding route: %@", *entry);
                if (!m->GUID().empty()) result[m->GUID()] = *entry;
            }
            handler(Value(std::move(result)), interval > 0 ? interval : 0);
        });
}

// Works out the new state from the time since the message started expiring, without writing to the
// record. With thresholds of, say, 120 and 600 seconds, a time of 50 keeps the state and waits 70,
// a time of 200 gives state 2 and waits 400, and a time of 700 gives state 2 with deletion and no
// wait.
textroutingagentController::ExpireResult textroutingagentController::evaluateExpireState(const cd::MessageRecord &r) {
    ExpireResult out;
    out.state = r.expireState;
    // States above 2 are left alone: they report no change and ask for no callback.
    if (r.expireState > 2) return out;
    const double expired = cc::IMExpiredDuration(), expiring = cc::IMExpiringDuration();
    const double t = cc::IMTimeSinceMessageStartedExpiring((r.flags & cd::kMessageFlagFromMe) != 0, r.date, r.datePlayed);
    // The later threshold is tested first, because a time past it would normally be past the
    // earlier one too and deletion would never be reached.
    if (t > expired) {
        out.state = 2;
        out.shouldDelete = true;
    } else if (t > expiring) {
        out.state = 2;
        out.interval = expired - t;
    } else {
        out.interval = expiring - t;
    }
    if (out.interval < 0) out.interval = 0;
    // A record already in state 2 has no new state to report when its deletion falls due, so
    // shouldDelete counts as a change by itself.
    out.changed = out.state != r.expireState || out.shouldDelete;
    return out;
}

namespace {

Value expireEntry(const textroutingagentController::ExpireResult &e) {
    return Value(Value::Dictionary{{IMDMessageServicesExpireStateKey, e.state},
                                   {IMDMessageServicesExpireStateShouldDeleteKey, e.shouldDelete}});
}

// The smallest positive of a and b (a first), 0 when neither is.
double smallestPositive(double a, double b) {
    if (a <= 0) return b > 0 ? b : 0;
    return b > 0 ? std::min(a, b) : a;
}

}  // namespace

// An unknown GUID or a missing database gives nothing with interval 0. A known message whose state
// has not changed also gives nothing, but keeps its interval so the client knows when to ask
// again.
void textroutingagentController::checkExpireStateForMessageHandler(const std::string &guid,
                                                                   IMDMessageServicesHandler handler) {
    log().notice("Check expire state for message: %s", guid);
    auto db = cd::ChatDatabase::shared();
    auto record = db ? db->messageWithGUID(guid) : std::nullopt;
    std::optional<Value> result;
    double interval = 0;
    if (record) {
        const auto e = evaluateExpireState(*record);
        interval = e.interval;
        if (e.changed) result = Value(Value::Dictionary{{guid, expireEntry(e)}});
    }
    log().notice("Results of expire state check: %@", result ? *result : Value());
    main()->async([handler = std::move(handler), result, interval] { handler(result, interval); });
}

void textroutingagentController::checkExpireStateWithHandler(IMDMessageServicesHandler handler) {
    log().notice("Check expire state for messages");
    auto db = cd::ChatDatabase::shared();
    Value::Dictionary result;
    double interval = 0;
    if (db) {
        const int64_t watermark = IMDLoadWatermark(kExpireWatermark, db->sequenceNumber());
        std::optional<int64_t> candidate;
        for (const auto &record : db->expiringOrExpiredMessagesAbove(watermark)) {
            const auto e = evaluateExpireState(record);
            if (e.changed && !record.guid.empty()) result[record.guid] = expireEntry(e);
            // Keeps the lowest row due for deletion, whatever order the rows arrive in. If rows 12
            // and 15 are both due, 12 is stored and row 15 is still above the watermark at the
            // next scan.
            if (e.shouldDelete && record.rowID > 0 && (!candidate || record.rowID < *candidate)) candidate = record.rowID;
            // Zero means no wait found yet, so it must not win as the minimum: waits of 0, 30 and
            // 20 reduce to 30 and then 20.
            interval = smallestPositive(interval, e.interval);
        }
        if (candidate) {
            log().notice("Updating expiring or expired message watermark to %d", static_cast<int>(*candidate));
            IMDStoreWatermark(kExpireWatermark, static_cast<int32_t>(*candidate));
        }
    }
    // The log takes a copy of the result, so it has to come before the move into the block below.
    log().notice("Results of expire state check: %@", Value(result));
    main()->async([handler = std::move(handler), result = Value(std::move(result)), interval] {
        handler(result, interval);
    });
}

// Decides by age alone whether a send has taken too long. With the default of 900 seconds, a
// message 300 seconds old gives no failure and a wait of 600, and one 1000 seconds old fails with
// no wait.
std::pair<bool, double> textroutingagentController::evaluateWatchdog(const cd::MessageRecord &record) {
    // Without a date there is no age to measure, so the message neither fails nor asks for a
    // callback.
    if (record.date <= 0) return {false, 0};
    int64_t duration = IMGetCachedDomainValueForKey(kChatrelDaemonDomain, "MessageWatchdogDuration").intValue();
    // A setting that reads as 0 selects the default; it does not switch the watchdog off.
    if (duration == 0) duration = kDefaultMessageWatchdogDuration;
    // Record dates count nanoseconds from the same reference as the clock, hence the division by
    // 1e9.
    const double elapsed = Value::Date::now().secondsSinceReference - static_cast<double>(record.date) / 1e9;
    if (elapsed > static_cast<double>(duration)) return {true, 0};
    return {false, std::max(0.0, static_cast<double>(duration) - elapsed)};
}

// Looks at one message by GUID. Only a failure produces a dictionary; a message still within its
// time gives nothing plus the seconds it has left.
void textroutingagentController::checkWatchdogForMessageHandler(const std::string &guid,
                                                                IMDMessageServicesHandler handler) {
    log().notice("Check watchdog for message: %s", guid);
    auto db = cd::ChatDatabase::shared();
    auto record = db ? db->messageWithGUID(guid) : std::nullopt;
    std::optional<Value> result;
    double interval = 0;
    if (record) {
        const auto [fail, wait] = evaluateWatchdog(*record);
        interval = wait;
        if (fail)
            result = Value(Value::Dictionary{
                {guid, Value(Value::Dictionary{{IMDMessageServicesWatchdogShouldFailSendKey, true}})}});
    }
    log().notice("Results of watchdog check: %@", result ? *result : Value());
    main()->async([handler = std::move(handler), result, interval] { handler(result, interval); });
}

// The database query selects the unsent, unfailed messages, and this method adds the age test and
// gathers the failures into one answer.
void textroutingagentController::checkWatchdogWithHandler(IMDMessageServicesHandler handler) {
    log().notice("Check watchdog for messages");
    auto db = cd::ChatDatabase::shared();
    Value::Dictionary result;
    double interval = 0;
    if (db) {
        const int64_t watermark = IMDLoadWatermark(kWatchdogWatermark, db->sequenceNumber());
        std::optional<int64_t> candidate;
        for (const auto &record : db->unsentUnfailedMessagesAbove(watermark)) {
            const auto [fail, wait] = evaluateWatchdog(record);
            if (fail && !record.guid.empty()) {
                result[record.guid] = Value(Value::Dictionary{{IMDMessageServicesWatchdogShouldFailSendKey, true}});
                // Only a failure that was reported can move the watermark. A record without a GUID
                // cannot be named in the answer, so it is not counted as handled.
                if (record.rowID > 0 && (!candidate || record.rowID < *candidate)) candidate = record.rowID;
            }
            interval = smallestPositive(interval, wait);
        }
        if (candidate) {
            log().notice("Updating watchdog message watermark to %d", static_cast<int>(*candidate));
            IMDStoreWatermark(kWatchdogWatermark, static_cast<int32_t>(*candidate));
        }
    }
    log().notice("Results of watchdog check: %@", Value(result));
    main()->async([handler = std::move(handler), result = Value(std::move(result)), interval] {
        handler(result, interval);
    });
}

}  // namespace messaging
