// Update checkpoints: which NVRAM copy is the freshest, the checkpoints read
// from it ("_s" for values only a stale file copy had), and their erasure.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/update/nvram_store.h"
#include "software/update/update_checkpoints.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;
using platform::Value;
namespace fs = std::filesystem;

// Wraps text as raw data. A data Value and a string Value of the same text are different, which
// the tests use to tell where a value came from and whether it was converted.
Value bytes(const std::string &s) { return Value(platform::Bytes(s.begin(), s.end())); }

class CheckpointTest : public ::testing::Test {
  protected:
    // The store is installed for the whole process, so TearDown has to take it out again or later
    // tests would use this fixture's variables.
    void SetUp() override { set_nvram_store(store_); }
    void TearDown() override { set_nvram_store(nullptr); }
    void writeFileCopy(const Value::Dictionary &copy) {
        const std::string path = root_.resolve(std::string("/private/var/") + kNvramFileCopy);
        // The directories have to exist before the atomic write, as the temporary root starts
        // without them.
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(copy), platform::plist::Format::Xml));
    }
    corvel::testing::TempRoot root_;
    std::shared_ptr<MemoryNvramStore> store_ = std::make_shared<MemoryNvramStore>();
};

// Pins the table's size, some positions and the single shared instance. Order matters because the
// cleanup deletes in this order. Key and variable do not always correspond by name:
// otaInitialUptime is stored as ota-step-uptime.
TEST_F(CheckpointTest, TheTableHas55PairsAndOneInstance) {
    auto &table = UMEventCheckpoint::sharedInstance().orderedMapping();
    ASSERT_EQ(table.size(), 55u);
    EXPECT_EQ(table.front(), std::make_pair(std::string("otaOutcome"), std::string("ota-outcome")));
    EXPECT_EQ(table[13], std::make_pair(std::string("otaInitialUptime"), std::string("ota-step-uptime")));
    EXPECT_EQ(table[17], std::make_pair(std::string("otaInitialResult"), std::string("ota-initial-result")));
    EXPECT_EQ(table.back(), std::make_pair(std::string("restorePerformShutdown"), std::string("restore-perform-shutdown")));
    EXPECT_EQ(&UMEventCheckpoint::allocWithZone(), &UMEventCheckpoint::sharedInstance());
}

// The file copy is considered only if it exists and live NVRAM has ota-uuid. Sessions are compared
// first and sequences only when the sessions are equal, with a full tie going to the file. So file
// 4/0 beats live 3/7, while file 2/99 loses to it.
TEST_F(CheckpointTest, TheFreshestCopyWins) {
    struct Case {
        const char *name;
        bool fileCopy;
        bool otaUuid;
        const char *fileSession, *fileSequence, *liveSession, *liveSequence;
        bool fileWins;
    } cases[] = {
        {"no file copy", false, true, "", "", "1", "1", false},
        {"no update in flight", true, false, "9", "9", "1", "1", false},
        {"equal session and sequence", true, true, "3", "7", "3", "7", true},
        {"higher file session", true, true, "4", "0", "3", "7", true},
        {"lower file session, higher sequence", true, true, "2", "99", "3", "7", false},
        {"unreadable numbers count as 0", true, true, "x", "", "0", "0", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.resolve("/private/var/DiroziDurevivoDerazi"));
        // Assigning the whole dictionary also drops an ota-uuid set by the previous case.
        store_->variables_ = {{"stavel-nvram-session", bytes(c.liveSession)},
                              {"stavel-nvram-sequence", bytes(c.liveSequence)},
                              {"origin", bytes("live")}};
        if (c.otaUuid) store_->variables_["ota-uuid"] = bytes("u");
        if (c.fileCopy)
            writeFileCopy({{"stavel-nvram-session", Value(c.fileSession)},
                           {"stavel-nvram-sequence", bytes(c.fileSequence)},
                           {"origin", Value("file")},
                           {kFileOnlyVarsKey, Value(Value::Dictionary{{"ota-step-names", Value("a,b")}})}});
        auto chosen = UMEventCheckpoint::lastSyncedNvram(std::nullopt);
        ASSERT_TRUE(chosen);
        // The origin differs in text and in type between the copies, so the result cannot be
        // mistaken for the other one.
        EXPECT_EQ((*chosen)["origin"], c.fileWins ? Value("file") : bytes("live"));
        // Live NVRAM chosen over a file copy after comparing keeps the copy's file-only variables as stale.
        const bool compared = c.fileCopy && c.otaUuid;
        EXPECT_EQ(chosen->count(kStaleFileOnlyVarsKey) == 1, compared && !c.fileWins);
    }
    // The last case's file copy would have won, but it is not used when live NVRAM cannot be read
    // or is absent.
    store_->readable_ = false;
    EXPECT_FALSE(UMEventCheckpoint::lastSyncedNvram(std::nullopt));
    store_->present_ = false;
    EXPECT_FALSE(UMEventCheckpoint::lastSyncedNvram(std::nullopt));
}

// Each variable found is returned under its table key as a string, whether it was stored as text
// or as data. What is found only among the stale variables gets the "_s" suffix, so ota-step-names
// comes back as otaInitialStepNames_s.
TEST_F(CheckpointTest, CheckpointsComeBackAsStringsWithStaleOnesMarked) {
    Value::Dictionary snapshot = {
        {"ota-outcome", bytes("success")},
        {"ota-step-uptime", Value("12")},
        {"ota-anomalies", Value(int64_t(5))},           // a number: logged and left out
        {"ota-step-ids", Value(platform::Bytes{0xff})},  // not text: left out
        {kStaleFileOnlyVarsKey, Value(Value::Dictionary{{"ota-step-names", bytes("prep,apply")}})},
    };
    auto info = UMEventCheckpoint::sharedInstance().checkpointNvramInfo(&snapshot);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (Value::Dictionary{{"otaOutcome", Value("success")},
                                        {"otaInitialUptime", Value("12")},
                                        {"otaInitialStepNames_s", Value("prep,apply")}}));
    // Without a snapshot: live NVRAM, one variable at a time.
    store_->variables_ = {{"restore-outcome", bytes("fail")}};
    // A null snapshot makes the method read the store; in the call above the snapshot was the only
    // source.
    EXPECT_EQ(*UMEventCheckpoint::sharedInstance().checkpointNvramInfo(nullptr),
              (Value::Dictionary{{"restoreOutcome", Value("fail")}}));
    // Nothing found is none, not an empty dictionary.
    Value::Dictionary empty;
    EXPECT_FALSE(UMEventCheckpoint::sharedInstance().checkpointNvramInfo(&empty));
    store_->present_ = false;
    // This snapshot gave three checkpoints above, but without an NVRAM store the answer is none.
    EXPECT_FALSE(UMEventCheckpoint::sharedInstance().checkpointNvramInfo(&snapshot));
}

// The cleanup goes through the table in order, deletes each variable and asks for one sync at the
// end. Variables outside the table, such as boot-args, are not touched.
TEST_F(CheckpointTest, CleanupDeletesEveryCheckpointThenSyncsOnce) {
    auto &checkpoints = UMEventCheckpoint::sharedInstance();
    for (const auto &[key, variable] : checkpoints.orderedMapping()) store_->variables_[variable] = bytes("v");
    store_->variables_["boot-args"] = bytes("keep");
    platform::Error error;
    ASSERT_TRUE(checkpoints.cleanupCheckpointsNvram(&error));
    EXPECT_EQ(store_->variables_, (Value::Dictionary{{"boot-args", bytes("keep")}}));
    // One sync for all 55 deletions, not one for each.
    EXPECT_EQ(store_->syncs_, 1);

    // A refused delete stops there: later variables stay and no sync is asked.
    for (const auto &[key, variable] : checkpoints.orderedMapping()) store_->variables_[variable] = bytes("v");
    // ota-outcome is first in the table and is gone by the time ota-anomalies is refused.
    // restore-outcome comes later and is never reached, so a failed cleanup leaves a partly erased
    // set.
    store_->failDeletes_ = {"ota-anomalies"};
    EXPECT_FALSE(checkpoints.cleanupCheckpointsNvram(&error));
    EXPECT_EQ(error.domain(), kKernelReturnErrorDomain);
    // The store's own failure code is passed on unchanged in the kernel-return domain.
    EXPECT_EQ(error.code(), store_->failCode_);
    EXPECT_FALSE(store_->variables_.count("ota-outcome"));
    EXPECT_TRUE(store_->variables_.count("ota-anomalies"));
    EXPECT_TRUE(store_->variables_.count("restore-outcome"));
    // The count is still that of the first cleanup.
    EXPECT_EQ(store_->syncs_, 1);

    store_->present_ = false;
    EXPECT_FALSE(checkpoints.cleanupCheckpointsNvram(&error));
    EXPECT_EQ(error.code(), platform::devreg::kIOReturnNotFound);
}

TEST(CheckpointTextTest, NumbersAndUtf8) {
    const Value twelve = bytes("12");
    const Value text("-3");
    const Value real(2.5);
    EXPECT_EQ(checkpoint_number(&twelve), 12);
    EXPECT_EQ(checkpoint_number(&text), -3);
    // A real number is not cut down to 2: numbers are read from text or data only, and anything
    // else counts as 0, as does null.
    EXPECT_EQ(checkpoint_number(&real), 0);
    EXPECT_EQ(checkpoint_number(nullptr), 0);
    // C3 A9 is the two-byte form of U+00E9; the next line cuts it off after its lead byte.
    EXPECT_TRUE(is_utf8({'a', 0xC3, 0xA9}));
    EXPECT_FALSE(is_utf8({0xC3}));
    // C0 80 would encode U+0000 in two bytes where one is enough, and ED A0 80 would be U+D800.
    // Both have the right bit pattern, so checking only lead and continuation bytes would let them
    // through.
    EXPECT_FALSE(is_utf8({0xC0, 0x80}));        // overlong
    EXPECT_FALSE(is_utf8({0xED, 0xA0, 0x80}));  // a surrogate
}

}  // namespace
