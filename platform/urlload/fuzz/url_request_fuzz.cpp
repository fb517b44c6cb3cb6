// Requests and responses arrive from other processes as dictionaries, and
// URLs as text: reading them must refuse, never crash on, any input, and
// what it accepts must come back the same after writing it again.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/urlload/request.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    using namespace platform::urlload;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto url = URL::fromString(text)) {
        auto again = URL::fromString(url->absoluteString());
        if (!again || !(*again == *url)) std::abort();
        (void)url->resolve("../x?y#z");
    }
    auto value = plist::parse({data, size});
    if (!value) return 0;
    if (auto request = URLRequest::fromValue(*value)) {
        auto back = URLRequest::fromValue(request->toValue());
        if (!back || !(*back == *request)) {
            std::fprintf(stderr, "request changed on its way back: %s\n", request->description().c_str());
            std::abort();
        }
    }
    if (auto response = URLResponse::fromValue(*value)) {
        (void)response->expectedContentLength();
        (void)response->MIMEType();
        auto back = URLResponse::fromValue(response->toValue());
        if (!back || !(*back == *response)) std::abort();
    }
    return 0;
}
