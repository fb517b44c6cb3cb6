#pragma once
// The base class of every migrator plug-in's principal class. A plug-in
// derives from it, overrides dataClassName and performMigration (and may
// override estimatedDuration and migrationProgress), and registers itself
// with the runtime; the plug-in runner makes one instance, hands it the
// migration context and calls performMigration once.

#include <string>

#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::migration {

class DataClassMigrator : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DataClassMigrator, runtime::QFObject)

    virtual std::string dataClassName() const { return ""; }
    // The whole migration, synchronously; true on success.
    virtual bool performMigration() { return false; }
    virtual float estimatedDuration() const { return 0; }
    virtual float migrationProgress() const { return 0; }

    // The disposition dictionary the daemon handed over (empty without one).
    const Value::Dictionary &context() const { return context_; }
    void setContext(Value::Dictionary context) { context_ = std::move(context); }
    // This migration follows a system upgrade ("SyntheticDidUpgrade").
    bool didUpgrade() const;
    bool didRestoreFromBackup() const;

  private:
    Value::Dictionary context_;
};

}  // namespace platform::migration
