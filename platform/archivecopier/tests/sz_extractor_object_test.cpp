/*
 * Archives an extractor object and reads it back, checking that its path and options survive. A
 * second group of cases shows where bad options are caught: archiving them succeeds, and
 * unarchiving them yields no object. The round trip also depends on the list of classes the reader
 * allows.
 */
#include "platform/archivecopier/sz_extractor_object.h"

#include <gtest/gtest.h>

#include "platform/archive/value_objects.h"

namespace {

using namespace platform;
namespace ac = platform::archivecopier;
using ac::QFSZExtractor;
using ac::SZExtractor;

SZExtractor::Options sha1Options() {
    SZExtractor::Options o;
    o.hashType = SZExtractor::HashType::kSHA1;
    // Two well-formed digests: SHA-1 has 20 bytes, so its hex text has 40 characters.
    o.expectedHashes = {std::string(40, 'a'), std::string(40, '0')};
    o.hashedChunkSize = 4096;
    o.denyInvalidSymlinks = true;
    return o;
}

TEST(SZExtractorObject, TheOptionsTravelInTheArchive) {
    // The default options go through as well, so an object without hashes has to survive the trip
    // too.
    for (const SZExtractor::Options &o : {sha1Options(), SZExtractor::Options{}}) {
        auto object = std::make_shared<QFSZExtractor>("/some/where", o);
        auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(object);
        ASSERT_TRUE(data);
        Error e;
        auto back = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<QFSZExtractor>(*data, &e);
        ASSERT_TRUE(back) << e.description();
        EXPECT_EQ(back->path(), "/some/where");
        EXPECT_EQ(back->options(), o);
        EXPECT_TRUE(back->isEqual(*object));
    }
    // Only where the class is allowed.
    auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFSZExtractor>("/x", sha1Options()));
    ASSERT_TRUE(data);
    // The same data decodes above when the class is named; here the list holds property list
    // classes alone, so nothing comes back.
    EXPECT_FALSE(archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(archive::propertyListClasses(), *data));
}

TEST(SZExtractorObject, OptionsAnExtractorCannotUseAreRefused) {
    // Each case breaks one rule and keeps the rest valid, so a refusal points to that rule.
    struct Case {
        const char *name;
        std::vector<std::string> hashes;
        int64_t chunk;
    } cases[] = {
        {"uppercase digest", {std::string(40, 'A')}, 10},
        {"short digest", {"abcd"}, 10},
        {"no digest", {}, 10},
        {"no chunk size", {std::string(40, 'a')}, 0},
        {"negative chunk size", {std::string(40, 'a')}, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SZExtractor::Options o;
        o.hashType = SZExtractor::HashType::kSHA1;
        o.expectedHashes = c.hashes;
        o.hashedChunkSize = c.chunk;
        auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFSZExtractor>("/x", o));
        // Archiving has to work even with bad options, otherwise the check below would pass
        // without testing the reader.
        ASSERT_TRUE(data);
        EXPECT_FALSE(archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<QFSZExtractor>(*data));
    }
}

}  // namespace
