// Picker values as the name-format move reads them: the input is a property
// list whose dictionary's values go under the picker's four keys in turn.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/contacts/address_book.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/PeopleUpgradeMover/address_book_upgradeshiftd.h"
#include "tests/support/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using platform::Value;
    static auto *root = &corvel::testing::processTempRoot();
    (void)root;
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!parsed) return 0;
    const char *keys[] = {"personNameOrdering", "personShortNameFormat", "personShortNameFormatEnabled",
                          "personShortNamePreferNicknames"};
    size_t i = 0;
    if (parsed->isDictionary()) {
        for (const auto &[k, v] : *parsed->asDictionary()) platform::prefs::setValue(platform::contacts::kPickerDomain, keys[i++ % 4], v);
    } else {
        platform::prefs::setValue(platform::contacts::kPickerDomain, keys[size % 4], *parsed);
    }
    software::displayNameOrderFor(*parsed);
    software::shortNameFormatFor(*parsed);
    software::AddressBookUpgradeshiftd().migrateUserDefaultsToQFPersonNameComponentsFormatter();
    return 0;
}
