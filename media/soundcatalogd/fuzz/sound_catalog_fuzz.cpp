// Property lists of any shape as vibration store dictionaries, pattern
// representations and tone preference domains: validation answers, valid
// patterns give a length and a repeating form, and filtering keeps only
// strings and string dictionaries.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/soundcatalogd/service_agent.h"
#include "media/soundcatalogd/vibration_pattern.h"
#include "platform/archive/value_objects.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    const platform::runtime::Id object = platform::archive::objectFromValue(*value);
    platform::Error error;
    if (!media::objectIsValidUserGeneratedVibrationPatternsDictionary(object, &error) && error.domain().empty())
        std::abort();
    if (const auto dictionary = platform::runtime::cast<platform::runtime::QFDictionary>(object)) {
        if (auto pattern = media::TLVibrationPattern::createWithPropertyListRepresentation(dictionary)) {
            (void)pattern->_computedDuration();
            (void)pattern->_artificiallyRepeatingPropertyListRepresentation();
            pattern->appendVibrationComponentWithDurationIsPause(0.05, true);
            if (!pattern->propertyListRepresentation()) std::abort();
        }
    }
    if (const auto *all = value->asDictionary()) {
        for (const auto &[key, kept] : media::filteredTonePreferences(*all)) {
            if (kept.isString()) continue;
            for (const auto &[topic, tone] : *kept.asDictionary())
                if (!tone.isString()) std::abort();
        }
    }
    return 0;
}
