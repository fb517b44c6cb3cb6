#pragma once
// VitalsStoreMover: after an upgrade, has the health store bring its
// database to this release's schema. The store's migration runs on its own
// queue; the plug-in waits for it at most kMigrationWait on the dispatch
// clock and answers false only when the store said it failed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/migration/data_class_migrator.h"
#include "platform/value/error.h"

namespace software {

// The plug-in's view of the health store, so that another store can stand in.
class VitalsHealthStore {
  public:
    using Completion = std::function<void(bool success, const platform::Error &error)>;
    virtual ~VitalsHealthStore() = default;
    virtual bool isHealthDataAvailable() = 0;
    // Calls the completion once, on any thread, with the outcome.
    virtual void migrateDatabase(Completion completion) = 0;
};

// The platform's health store.
std::shared_ptr<VitalsHealthStore> makePlatformVitalsHealthStore();

class VitalsStoreMover : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(VitalsStoreMover, platform::migration::DataClassMigrator)

    static constexpr std::chrono::seconds kMigrationWait{10};

    std::string dataClassName() const override { return "Health"; }
    bool performMigration() override;

    // The store, made on first use when none was set.
    std::shared_ptr<VitalsHealthStore> healthStore();
    void setHealthStore(std::shared_ptr<VitalsHealthStore> store) { healthStore_ = std::move(store); }

    // False only when the store answered within the wait that it failed.
    bool performVitrelDatabaseMigration();
    // Nothing to do in this release.
    void updateDivuviVataSubmissionAllowedVersion() {}
    void badgeHealthAppForEmergencySOSIfNecessary() {}

  private:
    std::shared_ptr<VitalsHealthStore> healthStore_;
};

}  // namespace software
