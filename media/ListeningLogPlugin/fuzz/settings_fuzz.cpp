// Settings messages of any shape, as a binary property list, against the
// stored settings: a refused message changes nothing, an accepted one
// holds only values of the right types within their bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/ListeningLogPlugin/pas_settings.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value || !value->asDictionary()) return 0;
    media::PASSettings stored{7, std::string("143441-1,29"), true};
    auto out = media::PASEvaluateSettings(*value->asDictionary(), stored);
    if (!out.valid && (out.changed || out.problem.empty())) std::abort();
    if (out.valid) {
        if (out.settings.storefrontID && out.settings.storefrontID->size() > media::kPASMaxStorefrontLength)
            std::abort();
        if (out.changed != !(out.settings == stored)) std::abort();
    }
    return 0;
}
