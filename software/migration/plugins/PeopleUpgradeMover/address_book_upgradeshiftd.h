#pragma once
// PeopleUpgradeMover (principal class AddressBookUpgradeshiftd): after an
// upgrade, forces the contacts image database and the main database
// through their schema migration in this process, repairs the sort data,
// and moves the contacts picker's name-format preferences to the
// person-name formatter. Its estimate follows the databases' sizes.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/migration/data_class_migrator.h"
#include "platform/value/value.h"

namespace software {

// The file's size in bytes; 0 when it is missing or cannot be examined.
uint64_t sizeOfFileAtPath(const std::string &path);

// What a picker value becomes in the formatter: none sets nothing.
std::optional<int64_t> displayNameOrderFor(const platform::Value &ordering);
std::optional<int64_t> shortNameFormatFor(const platform::Value &format);

class AddressBookUpgradeshiftd : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(AddressBookUpgradeshiftd, platform::migration::DataClassMigrator)

    std::string dataClassName() const override { return "contacts"; }
    float estimatedDuration() const override;
    bool performMigration() override;
    bool migrateUserDefaultsToQFPersonNameComponentsFormatter();
};

}  // namespace software
