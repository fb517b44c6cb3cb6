// URLs: their parts, file URLs, and their trip through a keyed archive.

#include <gtest/gtest.h>

#include "platform/archive/keyed_archive.h"
#include "platform/archive/url_object.h"
#include "platform/runtime/boxes.h"

using namespace platform;
using archive::QFURL;

TEST(QFURLTest, PartsAndFileURLs) {
    auto web = QFURL::URLWithString("fit://rings/today?goal=move");
    ASSERT_TRUE(web);
    // The parts come back without their separators, except the path, which keeps its leading
    // slash.
    EXPECT_EQ(web->scheme(), "fit");
    EXPECT_EQ(web->host(), "rings");
    EXPECT_EQ(web->path(), "/today");
    EXPECT_EQ(web->query(), "goal=move");
    EXPECT_FALSE(web->isFileURL());
    // There is no colon in the text, so parse finds no scheme and the result is null.
    EXPECT_FALSE(QFURL::URLWithString("no scheme"));

    auto file = QFURL::fileURLWithPath("/var/mobile/a b.plist");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isFileURL());
    // The space stays as it is: nothing is percent-encoded on the way in or decoded on the way
    // out.
    EXPECT_EQ(file->path(), "/var/mobile/a b.plist");
    EXPECT_FALSE(QFURL::fileURLWithPath("relative/path"));
    EXPECT_FALSE(QFURL::fileURLWithPath("/a?b"));
}

TEST(QFURLTest, ArchivesAsItsTextAndReadsBackOnlyAsAURL) {
    auto file = QFURL::fileURLWithPath("/var/mobile/Library/f");
    auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(file);
    ASSERT_TRUE(data);
    Error error;
    // The list names the classes the reader may make; the cast then narrows the general object to
    // a QFURL, or gives null.
    auto back = runtime::cast<QFURL>(
        archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData({QFURL::runtimeClass()}, *data, &error));
    ASSERT_TRUE(back) << error.description();
    EXPECT_TRUE(back->isEqual(*file));
    EXPECT_EQ(back->path(), "/var/mobile/Library/f");
    // An empty extension is not written at all, and the absent key reads back as the empty string.
    EXPECT_EQ(back->sandboxExtension(), "");
    // A sandbox extension travels with its URL.
    file->setSandboxExtension("sbx2;token");
    // Archived afresh, because data was written before the token was set.
    auto withToken = runtime::cast<QFURL>(archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
        {QFURL::runtimeClass()}, *archive::QFKeyedArchiver::archivedDataWithRootObject(file), &error));
    ASSERT_TRUE(withToken);
    EXPECT_EQ(withToken->sandboxExtension(), "sbx2;token");
    // Not as another class.
    EXPECT_FALSE(archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData({runtime::QFString::runtimeClass()},
                                                                              *data, &error));
    // The same data that read back well above fails here, since its root is a QFURL and only
    // QFString is allowed.
    EXPECT_EQ(error.code(), archive::kErrorClassNotAllowed);
}
