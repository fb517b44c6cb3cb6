#pragma once
// ReplayStateMover: after an upgrade, asks the roll-back daemon to migrate
// its saved state ("MigrateAB"), when it has work (its work file exists).
// The daemon's answer is only logged: the run never fails on it.

#include <string>

#include "platform/migration/data_class_migrator.h"

namespace software {

class ReplayStateMover : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(ReplayStateMover, platform::migration::DataClassMigrator)

    std::string dataClassName() const override { return "ReplayStateMover"; }
    bool performMigration() override;
    float estimatedDuration() const override { return 60.0f; }
    float migrationProgress() const override { return 0.0f; }
};

}  // namespace software
