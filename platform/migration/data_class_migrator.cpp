#include "platform/migration/data_class_migrator.h"

namespace platform::migration {

PLATFORM_RUNTIME_REGISTER(DataClassMigrator) {
    c.method<&DataClassMigrator::dataClassName>("dataClassName");
    c.method<&DataClassMigrator::performMigration>("performMigration");
    c.method<&DataClassMigrator::estimatedDuration>("estimatedDuration");
    c.method<&DataClassMigrator::migrationProgress>("migrationProgress");
    c.method<&DataClassMigrator::didUpgrade>("didUpgrade");
}

namespace {
bool flag(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it != d.end() && it->second.boolValue();
}
}  // namespace

bool DataClassMigrator::didUpgrade() const { return flag(context_, "SyntheticDidUpgrade"); }
bool DataClassMigrator::didRestoreFromBackup() const { return flag(context_, "DidRestoreFromBackup"); }

}  // namespace platform::migration
