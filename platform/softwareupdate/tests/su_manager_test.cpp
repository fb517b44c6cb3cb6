// The update manager's record: answers after their delay, and a purge that
// changes only what it purges.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/softwareupdate/su_manager.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace platform::softwareupdate {
namespace {

using namespace std::chrono_literals;

bool writeRecord(const Value &record) {
    const std::string path = paths::resolve(kManagerRecordPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return plist::writeFileAtomically(path, record, plist::Format::Xml);
}

TEST(SUManagerTest, APurgeKeepsWhatTheRecordGainedWhileItWaited) {
    corvel::testing::TempRoot root;
    // Installed before the purge is asked for, so that its 5 second delay is counted on this clock
    // and passes only when the test advances it.
    auto clock = dispatch::TestClock::install();
    Value record = Value::dictionary();
    record.set("state", int64_t{kSUStatePrepared});
    record.set("descriptor", Value(Value::Dictionary{{"productVersion", Value("9.1")}}));
    record.set("answerDelay", 5.0);
    ASSERT_TRUE(writeRecord(record));

    SUManager manager;
    std::atomic<bool> done{false};
    std::optional<Error> purgeError;
    manager.purgeUpdate(SUDescriptor{"", "9.1", 0}, [&](const std::optional<Error> &e) {
        purgeError = e;
        done = true;
    });
    // Meanwhile the state question is told to fail.
    record.set("error", Error::make("com.example.test", 7, "no answer").toValue());
    // This write falls between the purge's first reading of the record and its rewrite. A purge
    // that wrote its early snapshot back would lose the "error" key here.
    ASSERT_TRUE(writeRecord(record));
    clock->advance(5s);
    // Advancing the clock only releases the work, which runs on another thread, hence the wait.
    // The callback sets done after purgeError, so purgeError can be read once done is seen.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return done.load(); }, 10s));
    // The purge looks only at "purgeError", so the "error" key added meanwhile does not make it
    // fail.
    EXPECT_FALSE(purgeError);

    auto after = plist::readFile(paths::resolve(kManagerRecordPath));
    ASSERT_TRUE(after && after->isDictionary());
    EXPECT_FALSE(after->get("descriptor"));
    EXPECT_EQ(after->get("state")->intValue(-1), kSUStateIdle);
    ASSERT_TRUE(after->get("error")) << after->description();
    EXPECT_EQ(Error::fromValue(*after->get("error"))->code(), 7);
}

}  // namespace
}  // namespace platform::softwareupdate
