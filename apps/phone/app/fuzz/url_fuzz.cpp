// URLs come from other apps and from bulletins: any text routes to a page
// class of the app or to none, and a colour entry parses or gives none.
#include <cstdlib>
#include <string>

#include "apps/phone/app/phone_app.h"
#include "platform/archive/url_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (auto url = platform::archive::QFURL::URLWithString(text)) {
        const std::string page = apps::TPHPageClassForURL(url->scheme(), url->host());
        if (!page.empty() && !apps::TPHTabTypeForPageClass(page)) std::abort();
    }
    if (auto rgb = apps::TPHParsePrimaryColor(text))
        for (int c : *rgb)
            if (c < 0 || c > 255) std::abort();
    return 0;
}
