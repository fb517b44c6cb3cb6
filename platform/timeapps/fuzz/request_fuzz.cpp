// Requests come from any client: any property list is answered, never
// crashed on, and whatever stopwatch and alarms the service then holds
// read back within their bounds.
#include <cstdlib>
#include <string>

#include "platform/timeapps/service.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    static timeapps::TimeAppsService *service = [] {
        static const corvel::testing::FuzzRoot folder("timeapps-fuzz");
        Error error;
        auto s = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
        if (!s) std::abort();
        return s.release();
    }();
    if (size < 1) return 0;
    auto request = plist::parse({data + 1, size - 1});
    if (!request) return 0;
    (void)timeapps::StopwatchRecord::fromValue(*request);
    Value reply = service->handle(*request, timeapps::PeerRights{(data[0] & 1) != 0, (data[0] & 2) != 0});
    if (!reply.isDictionary()) std::abort();
    if (!timeapps::StopwatchRecord::fromValue(service->stopwatch().toValue())) std::abort();
    if (service->stopwatch().laps.size() > timeapps::kMaxLaps) std::abort();
    if (service->alarms().size() > timeapps::kMaxAlarms) std::abort();
    for (const auto &alarm : service->alarms())
        if (!timeapps::AlarmRecord::fromValue(alarm.toValue())) std::abort();
    return 0;
}
