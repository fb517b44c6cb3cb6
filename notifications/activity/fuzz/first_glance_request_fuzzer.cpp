// Bytes as a first-glance request: the first byte its type, the rest its
// user info (a property list of any shape: wrong types, missing keys,
// archives of anything), built into bulletins as the coach's and as a
// trigger's; and as a weekly summary's info alone.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/activity/fl_first_glance_subsection_data_provider.h"
#include "platform/health/coaching.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

using platform::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("activity-first-glance-request-fuzz");
        setenv("CORVEL_RUNTIME_DIR", folder, 1);
        return true;
    }();
    (void)ready;
    static const auto provider = [] {
        auto p = std::make_shared<notifications::FLFirstGlanceSubsectionDataProvider>();
        p->init();
        return p;
    }();
    if (size < 1) return 0;
    auto info = platform::plist::parse(std::span(data + 1, size - 1));
    if (!info) return 0;
    (void)notifications::FLSanitizedWeeklySummaryInfo(*info);
    if (!info->isDictionary()) return 0;
    notifications::VKCoachingAlertRequest request;
    request.UUID = "6C1A4E7B-2B7E-4E43-9C7D-4F0B7D9C2A11";
    request.submanagerIdentifier = platform::health::VKCoachingFirstGlanceManagerIdentifier;
    request.userInfo = *info;
    if (data[0] != 0xFF) request.userInfo.set(platform::health::VKCoachingFirstGlanceTypeKey, int64_t{data[0] % 13});
    (void)provider->_bulletinsForRequest(request, false);
    (void)provider->_bulletinsForRequest(request, true);
    return 0;
}
