// What chatfetchagent reads from its clients and its store: request
// messages (the nine options and the archived request, as the agents log
// and decode them), mocks with their key paths, and the timing marks a load
// collected. None may crash it; durations are never negative.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "messaging/chatfetch/mock_response_manager.h"
#include "messaging/chatfetch/owd_logging.h"
#include "messaging/urlrelay/remote_url_request.h"
#include "platform/log/log.h"
#include "platform/remoteurl/mock_url_response.h"
#include "platform/value/plist.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const Bytes body(data + 1, data + size);
    switch (data[0] % 3) {
        case 0:
            if (auto timing = plist::parse(body)) {
                for (const auto &[field, millis] : messaging::IMRemoteURLOWDLogging::_populateMetricWithTiming(*timing))
                    if (!millis.isUInt() && !(millis.isInt() && millis.intValue() >= 0)) std::abort();
            }
            break;
        case 1:
            if (auto mock = remoteurl::IMMockURLResponse::unarchive(body)) {
                (void)messaging::IMMockResponseManager::keyPathMatches(*mock);
                const std::string name =
                    messaging::IMMockResponseManager::fileSystemNameFromURL(mock->response().url().absoluteString());
                if (name.find('/') != std::string::npos) std::abort();
            }
            break;
        case 2:
            if (auto message = plist::parse(body)) {
                static messaging::IMRemoteURLRequestHandling handling({});
                (void)handling.decode(*message, 1);
            }
            break;
    }
    return 0;
}
