// The command path: commands for the phone go out over the relay and wait
// for the phone's result, the relay's send failure or a deadline, whichever
// comes first; the caller's closure is called exactly once.

#include <time.h>

#include "media/playbackrelayd/tmr_daemon_server.h"
#include "media/playbackrelayd/tmr_log.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/clock.h"
#include "platform/mediaremote/media_remote.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace media {

using platform::Bytes;
using platform::Value;
namespace mr = platform::mediaremote;
using namespace tmr;

namespace {

// The one command that writePerformanceTestRecord records.
constexpr uint32_t kTMRCommandNextTrack = 4;
// How much longer than the relay's time-out the server waits for a result.
constexpr double kTMRCommandDeadlineFactor = 2 * 1.1;

// For the log: {0, 2} gives "0,2", and no statuses give an empty string.
std::string joined(const TMRCommandStatuses &statuses) {
    std::string out;
    for (uint32_t s : statuses) {
        if (!out.empty()) out += ",";
        out += std::to_string(s);
    }
    return out;
}

// Seconds on the machine's monotonic clock, the timebase read once.
double machSeconds() {
    // The ratio turns ticks into nanoseconds: at 125/3, 24,000,000 ticks are 1,000,000,000 ns, so
    // 1 second. Being a local static, it is set once even when threads race, and a zero
    // denominator counts as 1.
    static const double scale = [] {
        uint32_t numer = 1, denom = 1;
        platform::clock::machTimebase(&numer, &denom);
        return static_cast<double>(numer) / static_cast<double>(denom ? denom : 1);
    }();
    return static_cast<double>(platform::clock::machAbsoluteTime()) * scale * 1e-9;
}

// "yyyy-MM-dd-HHmmssSSS" of the current date, local time.
std::string resultsFileDate() {
    const auto now = platform::dispatch::currentDate();
    const time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[96];
    // tm counts years from 1900 and months from 0, hence the additions: 5 March 2024 at
    // 14:07:09.042 gives "2024-03-05-140709042". The remainder takes the sign of the count, so
    // -250 ms becomes 750 and the last field keeps three digits.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return text;
}

}  // namespace

// Wraps the statuses in the dictionary clients expect. The error is 0 whatever happens, so a
// client learns of a failure from the codes: a local one arrives as codes [2].
void TMRDaemonServer::sendZerodEzevuzCommandWithCommandOptionsCommandResultHandler(
    uint32_t command, const Value &options, std::function<void(const Value &)> done) {
    handleZerodEzevuzCommandForOriginWithOptionsCommandResultHandler(
        command, std::nullopt, options, [done = std::move(done)](const TMRCommandStatuses &statuses) {
            Value::Array codes;
            for (uint32_t s : statuses) codes.emplace_back(static_cast<uint64_t>(s));
            Value result = Value::dictionary();
            result.set(mr::TMRCommandResultCodesKey, Value(std::move(codes)));
            result.set(mr::TMRCommandResultErrorKey, Value(int64_t{0}));
            done(result);
        });
}

// Sends the command and files its handler under the message identifier. The phone's result, a send
// failure and the deadline each try to take that record out, and the first to do so answers. The
// origin is used for the log only.
void TMRDaemonServer::handleZerodEzevuzCommandForOriginWithOptionsCommandResultHandler(
    uint32_t command, const std::optional<MROriginRef> &origin, const Value &options, TMRCommandResultsHandler handler) {
    trace(kTraceCommandReceived);
    log().notice("[TMRD] Received media remote command %d for custom origin %@ (options: %@).",
                 static_cast<int>(command), origin ? origin->description() : std::string("(null)"), options);
    const auto message = mr::TMRSendCommandMessage::messageWithCommandOptions(command, options);
    std::string identifier;
    platform::Error error;
    bool sent = false;
    // The send and the push hold the access queue together: the phone's
    // answer can come back before the send returns, and its pop must wait
    // for the record.
    commandResultHandlerAccessQueue_->sync([&] {
        sent = messageCenter_->sendMessageType(mr::kTMRMessageTypeSendCommand, message.data(), &identifier, &error);
        // Returns before the handler is moved, so the failure path below can still call it.
        if (!sent || identifier.empty()) return;
        log().notice("[TMRD] Queueing up an async. command result handler for ZerodEzevuz command %d, and waiting for "
                     "the Companion to reply.",
                     static_cast<int>(command));
        pendingZerodEzevuzCommandResultHandlers_[identifier] = {command, std::move(handler)};
    });
    trace(kTraceCommandSent);
    writePerformanceTestRecord(command);
    if (!sent || identifier.empty()) {
        // Nothing was queued and no reply could be matched, so the caller is answered here, on its
        // own thread, and no deadline is set.
        log().error("[TMRD] Request to deliver RLY message for ZerodEzevuz command %d failed immediately with error "
                    "\"%@\".",
                    static_cast<int>(command), error.localizedDescription());
        handler({kTMRCommandStatusFailed});
        return;
    }
    // A weak reference, so a waiting deadline does not keep the server alive.
    std::weak_ptr<TMRDaemonServer> weak = weak_from_this();
    // A time-out of ages still waits, held to what the clock can say.
    const auto deadline = platform::dispatch::waitOfSeconds(kTMRCommandDeadlineFactor * commandMessageTimeout_);
    // Set for every queued command and not cancelled by an answer. With a 10 second time-out it
    // fires after 22 seconds; if the record is gone by then, it does nothing and logs nothing.
    platform::dispatch::Queue::global()->after(deadline, [weak, identifier] {
        if (auto self = weak.lock())
            self->invokeCommandResultHandlerForRLYMessageIdentifierReturnStatusesFailedToSendExpiredComplainIfMissing(
                identifier, {kTMRCommandStatusFailed}, false, true, false);
    });
}

void TMRDaemonServer::messageCenterMessageWithIdentifierDidSendWithSuccessError(
    const std::string &identifier, bool success, const std::optional<platform::Error> &) {
    // A successful send only means the message went out; the record stays until the phone's result
    // or the deadline.
    if (success) return;
    invokeCommandResultHandlerForRLYMessageIdentifierReturnStatusesFailedToSendExpiredComplainIfMissing(
        identifier, {kTMRCommandStatusFailed}, true, false, false);
}

void TMRDaemonServer::handleCommandResult(const Bytes &body,
                                          const std::shared_ptr<platform::relay::RLYMessageContext> &context) {
    trace(kTraceCommandResultReceived);
    // The reply identifier is that of the command message being answered, the key its handler was
    // filed under. A missing context counts as no identifier.
    const std::string reply = context ? context->incomingResponseIdentifier() : "";
    if (reply.empty()) {
        log().error("[TMRD] Received a ZerodEzevuz command response RLY message without a reply identifier! This "
                    "should never happen!");
        return;
    }
    auto message = platform::protobuf::Message::createWithData<mr::TMRCommandResultMessage>(body);
    if (!message) {
        // The caller still gets its one answer, from the deadline.
        log().error("[TMRD] Dropped a command result that does not decode (ID: %@).", reply);
        return;
    }
    // The phone's statuses pass through unchanged. A missing record is logged here, as when the
    // result comes after the deadline has already answered.
    invokeCommandResultHandlerForRLYMessageIdentifierReturnStatusesFailedToSendExpiredComplainIfMissing(
        reply, message->handlerReturnStatuses, false, false, true);
}

std::optional<_TMRPendingZerodEzevuzCommandResultHandler>
TMRDaemonServer::popPendingZerodEzevuzCommandResultHandlerWithIdentifier(const std::string &identifier) {
    std::optional<_TMRPendingZerodEzevuzCommandResultHandler> found;
    // Finding and erasing in one block on the access queue is what makes the answer single: of two
    // callers with the same identifier, the second finds nothing.
    commandResultHandlerAccessQueue_->sync([&] {
        auto it = pendingZerodEzevuzCommandResultHandlers_.find(identifier);
        if (it == pendingZerodEzevuzCommandResultHandlers_.end()) return;
        found = std::move(it->second);
        pendingZerodEzevuzCommandResultHandlers_.erase(it);
    });
    return found;
}

void TMRDaemonServer::invokeCommandResultHandlerForRLYMessageIdentifierReturnStatusesFailedToSendExpiredComplainIfMissing(
    const std::string &identifier, const TMRCommandStatuses &statuses, bool failedToSend, bool expired,
    bool complainIfMissing) {
    auto record = popPendingZerodEzevuzCommandResultHandlerWithIdentifier(identifier);
    if (!record) {
        if (complainIfMissing)
            log().error("[TMRD] Failed to find a pending command reply handler to invoke for RLY message reply (ID: "
                        "%@).",
                        identifier);
        return;
    }
    std::string suffix;
    // Counted only once a record was taken, so a deadline that fires after the phone's answer does
    // not count as a time-out.
    if (failedToSend) {
        options_.platform->addValueForScalarKey(mr::TMRDodOSendCommandFailedToSendKey, 1);
        suffix = "; failed to send the command RLY message";
    } else if (expired) {
        options_.platform->addValueForScalarKey(mr::TMRDodOSendCommandFailedWithTimeoutKey, 1);
        suffix = "; failed to receive a command response RLY message in time";
    }
    log().notice("[TMRD] Invoking command reply handler for ZerodEzevuz command %d with handlerReturnStatuses "
                 "[%@]%@ (ID: %@).",
                 static_cast<int>(record->command), joined(statuses), suffix, identifier);
    // Called outside the access queue, so a handler may send another command, which needs that
    // queue itself.
    if (record->commandResultsHandler) record->commandResultsHandler(statuses);
}

void TMRDaemonServer::writePerformanceTestRecord(uint32_t command) {
    // Tested before the preference, so other commands do not pay for reading it.
    if (command != kTMRCommandNextTrack) return;
    if (!platform::prefs::copyValue(kTMRDaemonPreferencesDomain, kTMRPerformanceTestingEnabledKey).boolValue()) return;
    // Built from the inside out, as each dictionary is moved into the next: {"SkipToNextTrack":
    // {"SkipCommandSent": {"timestamp": seconds}}}. The seconds are monotonic and serve to measure
    // intervals; the date is in the file name.
    Value timestamp = Value::dictionary();
    timestamp.set("timestamp", Value(machSeconds()));
    Value sent = Value::dictionary();
    sent.set("SkipCommandSent", std::move(timestamp));
    Value record = Value::dictionary();
    record.set("SkipToNextTrack", std::move(sent));
    char name[128];
    std::snprintf(name, sizeof name, "/tmp/TikoMusic-%s-PPT-Results_%s.plist", "SkipToNextTrack",
                  resultsFileDate().c_str());
    const std::string path = platform::paths::resolve(name);
    platform::paths::makeDirectories(platform::paths::resolve("/tmp"));
    platform::Error error;
    // A failed write is only logged; the command goes on regardless.
    if (!platform::plist::writeFileAtomically(path, record, platform::plist::Format::Xml, &error))
        log().error("[TMRD] Failed to write the performance test results to %s: %@", path,
                    error.localizedDescription());
}

}  // namespace media
