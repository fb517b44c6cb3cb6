#include "software/containers/support.h"

#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"

namespace software {

namespace {
std::mutex &loggerMutex() {
    static auto *m = new std::mutex;
    return *m;
}
std::shared_ptr<platform::log::FileLogger> &loggerSlot() {
    static auto *l = new std::shared_ptr<platform::log::FileLogger>;
    return *l;
}
}  // namespace

void setHSMLogger(std::shared_ptr<platform::log::FileLogger> logger) {
    std::lock_guard lock(loggerMutex());
    loggerSlot() = std::move(logger);
}

std::shared_ptr<platform::log::FileLogger> hsmLogger() {
    std::lock_guard lock(loggerMutex());
    return loggerSlot();
}

bool HSMLogEnabled(int level) {
    auto logger = hsmLogger();
    return logger ? logger->enabled(level) : level <= 5;
}

void HSMLogWrite(int level, std::string_view function, std::string message) {
    if (auto logger = hsmLogger()) {
        logger->write(level, function, std::move(message));
        return;
    }
    if (level > 5) return;
    static const platform::log::Handle handle("com.ovrin.homesilod", "main");
    handle.write(level <= 3 ? platform::log::Level::Error : platform::log::Level::Default,
                 std::string(function) + ": " + message);
}

Error createErrorWithDescription(std::string_view function, int line, const char *domain, uint64_t code,
                                 const Error *underlying, const Value::Dictionary *userInfo, bool log,
                                 std::string description) {
    Value::Dictionary info = userInfo ? *userInfo : Value::Dictionary{};
    info[Error::kDescriptionKey] = Value(description);
    if (underlying) info[Error::kUnderlyingKey] = underlying->toValue();
    info["FunctionName"] = Value(std::string(function));
    info["SourceFileLine"] = Value(int64_t{line});
    if (log) {
        if (underlying)
            HSMLog(3, function, "%d: %@ (%@)", line, description, underlying->description());
        else
            HSMLog(3, function, "%d: %@", line, description);
    }
    return Error(domain, static_cast<int64_t>(code), std::move(info));
}

bool isInternalBuild() {
    return platform::devicefacts::boolAnswer("InternalBuild").value_or(false);
}

}  // namespace software
