/*
 * Checks what an annotation store holds in memory and what its file holds on disk, using a
 * property list file in a temporary root. Tests build a store on a path, change it by key, then
 * read the file directly or load it into a second store, so a change that never left memory would
 * show. They cover a file that is absent, lacks its data, has another version or can't be parsed,
 * and values the format can't hold. Log lines are checked too, so a sink has to exist before the
 * call that logs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/extensions/exd_annotation_store.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;

class AnnotationStoreTest : public ::testing::Test {
  protected:
    std::string file() const { return root_.path() + "/annotations"; }
    // An absent or unparsable file reads as a null Value and not as a failure, so tests that
    // dereference a key rely on the file having been written.
    Value readFile() const { return platform::plist::readFile(file()).value_or(Value()); }
    // A failed ASSERT leaves only this helper; the calling test goes on without the file.
    void writeFile(const Value &v) const {
        ASSERT_TRUE(platform::plist::writeFileAtomically(file(), v, platform::plist::Format::Xml));
    }

    corvel::testing::TempRoot root_;
};

TEST_F(AnnotationStoreTest, MissingFileStartsEmptyQuietlyAndTheFirstChangeWritesIt) {
    // Made before the store, because the constructor does the loading and logs while it does.
    platform::log::MemorySink sink;
    EXDAnnotationStore store(file());
    EXPECT_TRUE(store.annotations().empty());
    EXPECT_FALSE(sink.contains("unable to load annotation database"));
    // No container manager here: the lookup fails, and the store still starts.
    EXPECT_TRUE(sink.contains("failed to get storage container: error=49"));
    EXPECT_FALSE(std::filesystem::exists(file()));
    store.setAnnotationForAnnotationKey(Dictionary{{"election", Value(1)}}, "com.ovrin.w");
    // The file is a dictionary with the format version under "version" and the annotations by key
    // under "data".
    Value saved = readFile();
    EXPECT_EQ(*saved.get("version"), Value(16));
    EXPECT_EQ(*saved.get("data")->get("com.ovrin.w"), Value(Dictionary{{"election", Value(1)}}));
}

TEST_F(AnnotationStoreTest, AnnotationsMergeByKeyAndNoneRemovesAllOfIt) {
    EXDAnnotationStore store(file());
    store.setAnnotationForAnnotationKey(Dictionary{{"election", Value(1)}}, "com.ovrin.w");
    store.setAnnotationForAnnotationKey(Dictionary{{"note", Value("x")}}, "com.ovrin.w");
    EXPECT_EQ(Value(*store.annotationForIdentifier("com.ovrin.w")),
              Value(Dictionary{{"election", Value(1)}, {"note", Value("x")}}));
    // A second store on the same path knows only what was saved, so equality shows that the merged
    // table reached the file.
    EXDAnnotationStore reread(file());
    EXPECT_EQ(reread.annotations(), store.annotations());
    store.setAnnotationForAnnotationKey(std::nullopt, "com.ovrin.w");
    EXPECT_FALSE(store.annotationForIdentifier("com.ovrin.w"));
    EXPECT_FALSE(readFile().get("data")->contains("com.ovrin.w"));
}

TEST_F(AnnotationStoreTest, VersionSixteenWithoutDataLoadsEmptyAndDataIsWrittenAgain) {
    writeFile(Value(Dictionary{{"version", Value(16)}}));
    EXDAnnotationStore store(file());
    EXPECT_TRUE(store.annotations().empty());
    store.setAnnotationForAnnotationKey(Dictionary{{"election", Value(2)}}, "k");
    EXPECT_TRUE(readFile().get("data")->contains("k"));
}

TEST_F(AnnotationStoreTest, OtherVersionIsNotLoadedAndIsMovedAsideAtTheFirstChange) {
    Value old(Dictionary{{"version", Value(15)}, {"data", Value(Dictionary{{"k", Value(Dictionary{})}})}});
    writeFile(old);
    platform::log::MemorySink sink;
    EXDAnnotationStore store(file());
    EXPECT_TRUE(store.annotations().empty());
    EXPECT_TRUE(sink.contains("found database version 15 needed version 16"));
    EXPECT_TRUE(sink.contains("(resetting)"));
    // Refusing the version leaves the file alone: it still says 15 here. The change below moves it
    // to annotations.bad and writes a new file with 16.
    EXPECT_EQ(*readFile().get("version"), Value(15));
    store.setAnnotationForAnnotationKey(Dictionary{{"election", Value(1)}}, "j");
    EXPECT_EQ(*readFile().get("version"), Value(16));
    EXPECT_EQ(platform::plist::readFile(file() + ".bad").value_or(Value()), old);
}

TEST_F(AnnotationStoreTest, LoadRefusesGarbageWithoutTouchingTheTable) {
    EXDAnnotationStore store(file());
    store.setAnnotationForAnnotationKey(Dictionary{{"election", Value(1)}}, "k");
    std::string garbage = root_.path() + "/garbage";
    {
        std::FILE *f = std::fopen(garbage.c_str(), "w");
        std::fputs("<plist><dict><key>version", f);
        std::fclose(f);
    }
    platform::Error error;
    // The text breaks off inside the key element, so parsing fails, and "k" from before must
    // survive.
    EXPECT_FALSE(store.loadDbError(garbage, &error));
    EXPECT_TRUE(store.annotationForIdentifier("k"));
    // An absent file is an error for loadDbError, though the constructor starts with an empty
    // table in that case.
    EXPECT_FALSE(store.loadDbError(root_.path() + "/none", &error));
    EXPECT_EQ(error.code(), 260);
}

// What a host sends inside "extension" may hold values no store file can:
// such a change is refused, and every later change is still written.
TEST_F(AnnotationStoreTest, AnAnnotationTheFileCannotHoldIsRefusedAndLaterChangesAreStillSaved) {
    const struct {
        const char *what;
        Value value;
    } unstorable[] = {
        {"null", Value()},
        {"no text", Value(std::string("\xff\xfe"))},
        {"key no text", Value(Dictionary{{std::string("\xff"), Value(1)}})},
        {"date past the format", Value(Value::Date{1e300})},
    };
    for (const auto &c : unstorable) {
        SCOPED_TRACE(c.what);
        // The cases share one root; without this the new store would load the previous case's
        // com.ovrin.x.
        std::filesystem::remove(file());
        EXDAnnotationStore store(file());
        store.setAnnotationForAnnotationKey(Dictionary{{"election", Value(1)}}, "com.ovrin.w");
        platform::log::MemorySink sink;
        store.setAnnotationForAnnotationKey(Dictionary{{"extension", Value(Dictionary{{"v", c.value}})}},
                                            "com.ovrin.w");
        EXPECT_TRUE(sink.contains("refused annotation for com.ovrin.w"));
        EXPECT_EQ(Value(*store.annotationForIdentifier("com.ovrin.w")), Value(Dictionary{{"election", Value(1)}}));
        // Had the refused value stayed in the table, this unrelated change could not be saved
        // either.
        store.setAnnotationForAnnotationKey(Dictionary{{"election", Value(2)}}, "com.ovrin.x");
        EXDAnnotationStore reread(file());
        EXPECT_EQ(reread.annotations(), store.annotations());
        EXPECT_TRUE(reread.annotationForIdentifier("com.ovrin.x"));
    }
}

TEST(AnnotationStoreDefaultsTest, DefaultLocationIsUnderTheRoot) {
    // Creating the TempRoot is enough to move the default location below it; nothing is set on the
    // store.
    corvel::testing::TempRoot root;
    EXPECT_EQ(EXDAnnotationStore::defaultDatabaseURL(), root.path() + "/var/db/AddonIndex-Annotations");
    EXPECT_EQ(EXDAnnotationStore::globalURL(), EXDAnnotationStore::defaultDatabaseURL());
}

}  // namespace
}  // namespace software
