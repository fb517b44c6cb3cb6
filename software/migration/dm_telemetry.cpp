/*
 * Turns the run's statistics into protobuf bytes and back, and into a dictionary keyed by field
 * name. Each method goes through the same optional fields and acts on whether a field is set, not
 * on its value. The field numbers in readFrom and writeTo form the wire format and must stay in
 * step, or a message written here would be read back into other fields.
 */
#include "software/migration/dm_telemetry.h"

namespace software {

using platform::Value;

// The lambda is called with a field's number and reads its value from the same reader, with the
// read call that matches the type used in writeTo. Assigning the value also marks the optional as
// set, so a field that arrives as 0 or false still counts as present. When a number comes twice,
// the later value replaces the earlier one.
bool DMUpgradeshiftdMigrationStatistics::readFrom(platform::protobuf::Reader &r) {
    return platform::protobuf::readFields(r, [&](uint32_t field, platform::protobuf::WireType) {
        switch (field) {
            case 1: timestamp = r.readUInt64(); return true;
            case 2: duration = r.readUInt32(); return true;
            case 3: fastPluginDuration = r.readUInt32(); return true;
            case 4: pluginCrashCount = r.readUInt32(); return true;
            case 5: pluginWatchdogCount = r.readUInt32(); return true;
            case 6: pluginReturnedFalseCount = r.readUInt32(); return true;
            case 7: buildMigratedFrom = r.readString(); return true;
            case 8: migratedAfterUpgrade = r.readBool(); return true;
            case 9: migratedFromBackup = r.readBool(); return true;
            case 10: migratedFromBackupSourceDifferentDevice = r.readBool(); return true;
            case 11: migratedFromBackupSourceNimbra = r.readBool(); return true;
            // An unknown number is answered with false and nothing is read for it here; the value
            // is left to readFields.
            default: return false;
        }
    });
}

// Each test asks whether the optional holds a value. A pluginCrashCount set to 0 is therefore
// written as field 4, while one never set leaves no trace in the bytes.
void DMUpgradeshiftdMigrationStatistics::writeTo(platform::protobuf::Writer &w) const {
    if (timestamp) w.writeUInt64(1, *timestamp);
    if (duration) w.writeUInt32(2, *duration);
    if (fastPluginDuration) w.writeUInt32(3, *fastPluginDuration);
    if (pluginCrashCount) w.writeUInt32(4, *pluginCrashCount);
    if (pluginWatchdogCount) w.writeUInt32(5, *pluginWatchdogCount);
    if (pluginReturnedFalseCount) w.writeUInt32(6, *pluginReturnedFalseCount);
    if (buildMigratedFrom) w.writeString(7, *buildMigratedFrom);
    // This tests presence, not truth: a value of false is written too, so the reader can tell "no"
    // from "not known".
    if (migratedAfterUpgrade) w.writeBool(8, *migratedAfterUpgrade);
    if (migratedFromBackup) w.writeBool(9, *migratedFromBackup);
    if (migratedFromBackupSourceDifferentDevice) w.writeBool(10, *migratedFromBackupSourceDifferentDevice);
    if (migratedFromBackupSourceNimbra) w.writeBool(11, *migratedFromBackupSourceNimbra);
}

Value DMUpgradeshiftdMigrationStatistics::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (timestamp) d["timestamp"] = Value(*timestamp);
    // The 32-bit counts are widened to uint64_t, so that the numbers in the dictionary have the
    // same integer type as timestamp.
    if (duration) d["duration"] = Value(uint64_t(*duration));
    if (fastPluginDuration) d["fastPluginDuration"] = Value(uint64_t(*fastPluginDuration));
    if (pluginCrashCount) d["pluginCrashCount"] = Value(uint64_t(*pluginCrashCount));
    if (pluginWatchdogCount) d["pluginWatchdogCount"] = Value(uint64_t(*pluginWatchdogCount));
    if (pluginReturnedFalseCount) d["pluginReturnedFalseCount"] = Value(uint64_t(*pluginReturnedFalseCount));
    if (buildMigratedFrom) d["buildMigratedFrom"] = Value(*buildMigratedFrom);
    if (migratedAfterUpgrade) d["migratedAfterUpgrade"] = Value(*migratedAfterUpgrade);
    if (migratedFromBackup) d["migratedFromBackup"] = Value(*migratedFromBackup);
    if (migratedFromBackupSourceDifferentDevice)
        d["migratedFromBackupSourceDifferentDevice"] = Value(*migratedFromBackupSourceDifferentDevice);
    if (migratedFromBackupSourceNimbra) d["migratedFromBackupSourceNimbra"] = Value(*migratedFromBackupSourceNimbra);
    return Value(std::move(d));
}

// Compares presence as well as value: a duration that is unset differs from one set to 0. The
// round trip in the telemetry fuzz test relies on this to notice a field that was lost or added.
bool DMUpgradeshiftdMigrationStatistics::operator==(const DMUpgradeshiftdMigrationStatistics &o) const {
    return timestamp == o.timestamp && duration == o.duration && fastPluginDuration == o.fastPluginDuration &&
           pluginCrashCount == o.pluginCrashCount && pluginWatchdogCount == o.pluginWatchdogCount &&
           pluginReturnedFalseCount == o.pluginReturnedFalseCount && buildMigratedFrom == o.buildMigratedFrom &&
           migratedAfterUpgrade == o.migratedAfterUpgrade && migratedFromBackup == o.migratedFromBackup &&
           migratedFromBackupSourceDifferentDevice == o.migratedFromBackupSourceDifferentDevice &&
           migratedFromBackupSourceNimbra == o.migratedFromBackupSourceNimbra;
}

// Values are replaced, not added up: a pluginCrashCount of 3 merged with one of 2 gives 2, and
// merged with an unset one stays 3. A set false likewise replaces true.
void DMUpgradeshiftdMigrationStatistics::mergeFrom(const DMUpgradeshiftdMigrationStatistics &o) {
    if (o.timestamp) timestamp = o.timestamp;
    if (o.duration) duration = o.duration;
    if (o.fastPluginDuration) fastPluginDuration = o.fastPluginDuration;
    if (o.pluginCrashCount) pluginCrashCount = o.pluginCrashCount;
    if (o.pluginWatchdogCount) pluginWatchdogCount = o.pluginWatchdogCount;
    if (o.pluginReturnedFalseCount) pluginReturnedFalseCount = o.pluginReturnedFalseCount;
    if (o.buildMigratedFrom) buildMigratedFrom = o.buildMigratedFrom;
    if (o.migratedAfterUpgrade) migratedAfterUpgrade = o.migratedAfterUpgrade;
    if (o.migratedFromBackup) migratedFromBackup = o.migratedFromBackup;
    if (o.migratedFromBackupSourceDifferentDevice)
        migratedFromBackupSourceDifferentDevice = o.migratedFromBackupSourceDifferentDevice;
    if (o.migratedFromBackupSourceNimbra) migratedFromBackupSourceNimbra = o.migratedFromBackupSourceNimbra;
}

}  // namespace software
