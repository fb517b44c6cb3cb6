/*
 * Builds command dictionaries for the time daemon and carries them over one IPC connection per
 * client. sendCommand looks the command's name up with commandAnswers to choose between a plain
 * send and a blocking one, and turns either kind of failure into an error under kErrorDomain. The
 * connection is opened in create and cancelled when the client is destroyed.
 */
#include "platform/time/time_client.h"

#include <array>

#include "platform/ipc/error_event.h"

namespace platform::time {

bool commandAnswers(std::string_view command) {
    static constexpr std::array<std::string_view, 10> kAnswering = {
        "TMIsAutomaticTimeEnabled", "TMIsAutomaticTimeZoneEnabled", "TMIsTimeZoneConfirmed",
        "TMGetReferenceTime",       "TMIsLocationTimeZoneActive",   "TMIsBBTimeActive",
        "TMGetReferenceSource",     "TMGetSystemSource",            "TMSetupTime",
        "TMSetupTimeZone",
    };
    for (std::string_view c : kAnswering)
        if (c == command) return true;
    return false;
}

Value sourceTimeCommand(std::string_view source, double time, double error, uint64_t machTime) {
    return Value(Value::Dictionary{{"TMCommand", Value("TMSetSourceTime")},
                                   {"TMSource", Value(source)},
                                   {"TMCurrentTime", Value(time)},
                                   {"TMTimeError", Value(error)},
                                   {"TMMachTime", Value(machTime)}});
}

Value plainCommand(std::string_view command) {
    return Value(Value::Dictionary{{"TMCommand", Value(command)}});
}

std::shared_ptr<TimeClient> TimeClient::create(Error *error) {
    auto connection = ipc::Connection::createForService(kServiceName, nullptr, error);
    if (!connection) return nullptr;
    // Events that arrive outside a reply are dropped; failures show in the results of the sends
    // instead.
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    return std::make_shared<TimeClient>(std::move(connection));
}

TimeClient::TimeClient(std::shared_ptr<ipc::Connection> connection) : connection_(std::move(connection)) {}

TimeClient::~TimeClient() { connection_->cancel(); }

std::optional<Value> TimeClient::sendCommand(const Value &command, std::chrono::nanoseconds timeout, Error *error) {
    const Value *name = command.get("TMCommand");
    if (!command.isDictionary()) {
        setError(error, Error::make(kErrorDomain, kErrorNotSent, "a command is a dictionary"));
        return std::nullopt;
    }
    // A dictionary without a string under TMCommand also takes this path: it is sent as it is,
    // without waiting.
    if (!name || !name->asString() || !commandAnswers(*name->asString())) {
        if (!connection_->send(command)) {
            setError(error, Error::make(kErrorDomain, kErrorNotSent, "the time daemon cannot be reached"));
            return std::nullopt;
        }
        // An empty dictionary, not an empty optional, so the caller can tell a sent command from a
        // failed one.
        return Value::dictionary();
    }
    Value reply = connection_->sendWithReplySync(command, timeout);
    // A time-out comes back as an error event in place of a reply, and its description goes into
    // the error.
    if (ipc::isErrorEvent(reply)) {
        setError(error, Error::make(kErrorDomain, kErrorNoAnswer,
                                    "no answer from the time daemon: " + reply.description()));
        return std::nullopt;
    }
    return reply;
}

}  // namespace platform::time
