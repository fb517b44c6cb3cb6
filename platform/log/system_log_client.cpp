/*
 * Filters lines by priority with an atomic bit mask, which one thread may change while others
 * write, and passes the rest to syslogWrite.
 */
#include "platform/log/system_log_client.h"

#include "platform/log/log.h"

namespace platform::log {

SystemLogClient::SystemLogClient(std::string ident, std::string facility, uint32_t options)
    : ident_(std::move(ident)), facility_(std::move(facility)), options_(options) {}

std::unique_ptr<SystemLogClient> SystemLogClient::open(std::string ident, std::string facility, uint32_t options) {
    if (ident.empty()) return nullptr;
    return std::make_unique<SystemLogClient>(std::move(ident), std::move(facility), options);
}

uint32_t SystemLogClient::setFilterMask(uint32_t mask) {
    return mask_.exchange(mask);
}

uint32_t SystemLogClient::filterMask() const {
    return mask_.load();
}

// With mask 63, priority 5 gives 63 >> 5 = 1 and passes; 6 gives 0. The range check comes first
// because shifting by a negative count is undefined.
bool SystemLogClient::wouldSend(int priority) const {
    if (priority < 0 || priority > 7) return false;
    return (filterMask() >> priority) & 1u;
}

int SystemLogClient::write(int priority, const std::string &message) const {
    if (!wouldSend(priority)) return 1;
    syslogWrite(priority, ident_ + "[" + facility_ + "]: " + message);
    return 0;
}

}  // namespace platform::log
