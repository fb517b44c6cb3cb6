// The country guess takes outside data of any shape: scan results whose
// networks report any country bytes, and the stored "GuessedCountry" and
// "CountryAlias" dictionaries as any property list. None of it crashes or
// reads past what it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>

#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/language/welko_location_controller.h"
#include "platform/value/plist.h"
#include "platform/wifi/wifi.h"
#include "tests/support/fuzz_folder.h"

using namespace platform;
using namespace companion;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        static const corvel::testing::FuzzRoot folder("location-guess-fuzz");
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    static auto controller = WelkoLocationController::create();
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    switch (mode) {
        case 0: {
            // Networks: a length byte, then that many country bytes, each.
            std::vector<wifi::Network> networks;
            while (size > 0 && networks.size() < 64) {
                const size_t n = std::min<size_t>(data[0] % 8, size - 1);
                Value record = Value::dictionary();
                if (data[0] & 0x80) record.set(wifi::kCountryCodeKey, Value(Bytes(data + 1, data + 1 + n)));
                networks.push_back(wifi::Network::fromRecord(record));
                data += n + 1;
                size -= n + 1;
            }
            controller->setGuessedCountries(std::nullopt);
            controller->_scanComplete(networks, false);
            if (controller->guessedCountries()) controller->guessedLanguages();
            break;
        }
        case 1: {
            auto stored = plist::parse({data, size});
            if (!stored) return 0;
            WelkoPreferencesController::welkoPreferences().setObjectForKey(*stored, kGuessedCountryKey);
            controller->_countriesFromDefaults();
            break;
        }
        default: {
            const size_t split = size ? data[0] % (size + 1) : 0;
            auto aliases = plist::parse({data, split});
            controller->_setAliasDict(aliases ? *aliases : Value());
            Countries codes;
            for (size_t i = split; i + 1 < size && codes.size() < 32; i += 2)
                codes.emplace_back(reinterpret_cast<const char *>(data + i), 2);
            controller->_checkForAliasesOrInvalid(codes);
            break;
        }
    }
    return 0;
}
