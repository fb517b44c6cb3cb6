// A migrator bundle the tests copy into the plug-in folder under the table's
// identifiers. What it does is named by its Info.plist's
// "MigrationTestBehaviour": "instant" (true at once, nothing written),
// "succeed", "no", "crash", "crashTwice" (crashes on its first two
// attempts), "sleep" ("MigrationTestSleep" seconds, then succeeds), "hold"
// (succeeds once /var/tmp/<identifier>.release exists under the data root,
// fails once the root's folder is gone, as after a failed test). Every
// other attempt appends its bundle identifier to /var/tmp/migration-runs.txt
// under the data root, and the context it was given goes to
// /var/tmp/<identifier>.context.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/bundle/bundle.h"
#include "platform/migration/data_class_migrator.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace {

class TestMigrator : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(TestMigrator, platform::migration::DataClassMigrator)
    std::string dataClassName() const override { return "Test"; }
    bool performMigration() override {
        auto bundle = platform::bundle::Bundle::bundleForClass(runtimeClass());
        const std::string id = bundle ? bundle->bundleIdentifier() : "unknown";
        auto text = [&](const char *key) {
            const platform::Value *v = bundle ? bundle->objectForInfoDictionaryKey(key) : nullptr;
            return v ? v->stringValue() : std::string();
        };
        if (text("MigrationTestBehaviour") == "instant") return true;  // leaves no trace
        const std::string folder = platform::paths::resolve("/var/tmp");
        { std::ofstream(folder + "/migration-runs.txt", std::ios::app) << id << "\n"; }
        platform::plist::writeFileAtomically(folder + "/" + id + ".context", platform::Value(context()),
                                             platform::plist::Format::Xml);
        const std::string behaviour = text("MigrationTestBehaviour");
        if (behaviour == "no") return false;
        if (behaviour == "crash") abort();
        if (behaviour == "crashTwice") {
            const std::string counter = folder + "/" + id + ".attempts";
            int attempts = 0;
            { std::ifstream(counter) >> attempts; }
            { std::ofstream(counter) << attempts + 1; }
            if (attempts < 2) abort();
        }
        if (behaviour == "sleep") {
            const platform::Value *v = bundle->objectForInfoDictionaryKey("MigrationTestSleep");
            usleep(static_cast<useconds_t>((v ? v->realValue() : 1) * 1e6));
        }
        if (behaviour == "hold")
            while (access((folder + "/" + id + ".release").c_str(), F_OK) != 0) {
                // A runner the test left behind must not wait for ever.
                if (access(folder.c_str(), F_OK) != 0) return false;
                usleep(10000);
            }
        return true;
    }
};

PLATFORM_RUNTIME_REGISTER(TestMigrator) {}

}  // namespace
