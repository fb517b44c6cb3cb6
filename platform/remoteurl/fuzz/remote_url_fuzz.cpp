// What reaches the URL agents from outside: the phone's device-link
// messages (gzip, dictionary, the archives inside), archived requests,
// responses, errors and mocks, and the replies a client reads. Each must be
// taken or refused without crashing; what is taken archives back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/remoteurl/mock_url_response.h"
#include "platform/remoteurl/relay_url_messages.h"
#include "platform/remoteurl/remote_url_connection.h"
#include "platform/urlload/archived_objects.h"
#include "platform/value/plist.h"

using namespace platform;
namespace remoteurl = platform::remoteurl;
namespace urlload = platform::urlload;

namespace {

void readArchivesIn(const Value &message) {
    const auto *d = message.asDictionary();
    if (!d) return;
    for (const auto &[key, value] : *d) {
        const Bytes *data = value.asData();
        if (!data) continue;
        if (auto request = urlload::unarchiveURLRequest(*data))
            if (!urlload::archiveURLRequest(*request)) std::abort();
        if (auto response = urlload::unarchiveURLResponse(*data))
            if (!urlload::archiveURLResponse(*response)) std::abort();
        urlload::unarchiveError(*data);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Bytes body(data + 1, data + size);
    switch (data[0] % 4) {
        case 0:
            if (auto message = remoteurl::RLYRemoteURLDecodeMessage(body)) readArchivesIn(*message);
            break;
        case 1:
            if (auto request = urlload::unarchiveURLRequest(body)) (void)request->description();
            break;
        case 2:
            if (auto mock = remoteurl::IMMockURLResponse::unarchive(body))
                if (!mock->archived()) std::abort();
            break;
        case 3:
            if (auto reply = plist::parse(body)) {
                auto result = remoteurl::IMRemoteURLResult::fromReply(*reply);
                Value again = Value::dictionary();
                result.writeTo(again);
                (void)remoteurl::IMRemoteURLOptions::fromMessage(*reply);
            }
            break;
    }
    return 0;
}
