// A caller's URL and relationship name: the first line is the URL of an HTTP
// record, the rest the name a member is added under.
#include <cstddef>
#include <cstdint>
#include <string>

#include "diagnostics/uploadstats/upload_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace u = diagnostics::uploadstats;
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t newline = text.find('\n');
    std::string url = text.substr(0, newline);
    std::string name = newline == std::string::npos ? std::string() : text.substr(newline + 1);

    std::shared_ptr<u::OWDCHKSHttpInfo> http;
    std::shared_ptr<u::OWDCHKSTcpInfo> tcp;
    std::string description;
    u::CHKSOWDLogHttpInfoCreate(&http, &description);
    u::CHKSOWDLogTcpInfoCreate(&tcp, nullptr);
    u::CHKSOWDLogHttpInfoSetup(http.get(), &description, url.c_str(), 1, 0.0, 0.0, 0.0, 200, 0, 0, 1, 0, 0,
                               name.c_str(), 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    u::PM_AddMemberToRelationship(http.get(), name.c_str(), tcp);
    u::CHKSOWDLogTcpInfoFree(&tcp, nullptr);
    u::CHKSOWDLogHttpInfoFree(&http, &description);
    return 0;
}
