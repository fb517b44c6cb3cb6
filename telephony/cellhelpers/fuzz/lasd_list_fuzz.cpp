// The LASD version list as the server sends it: any bytes as a property
// list, every technology's version compared with itself and the others,
// and the file name each download address would be installed under.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/value/plist.h"
#include "telephony/cellhelpers/lasd_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto list = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!list || !list->isDictionary()) {
        const std::string text(reinterpret_cast<const char *>(data), size);
        const size_t half = text.size() / 2;
        const std::string a = text.substr(0, half), b = text.substr(half);
        if (telephony::CompareVersionStrings(a, a) != 0) abort();
        if (telephony::CompareVersionStrings(a, b) != -telephony::CompareVersionStrings(b, a)) abort();
        if (auto name = telephony::LasdFileNameForURL(text); name && (name->empty() || name->find('/') != std::string::npos))
            abort();
        return 0;
    }
    std::string previous;
    for (const auto &[name, entry] : *list->asDictionary()) {
        (void)name;
        if (!entry.isDictionary()) continue;
        const platform::Value *version = entry.get("Version");
        const platform::Value *url = entry.get("ContentURL");
        if (version && version->isString()) {
            if (telephony::CompareVersionStrings(version->stringValue(), version->stringValue()) != 0) abort();
            (void)telephony::CompareVersionStrings(version->stringValue(), previous);
            previous = version->stringValue();
        }
        if (url && url->isString()) {
            auto file = telephony::LasdFileNameForURL(url->stringValue());
            if (file && (*file == "." || *file == ".." || file->find('/') != std::string::npos)) abort();
        }
    }
    return 0;
}
