// The data class (broker headers, search paths, voice parameters) and the
// engine's platform services: streams, shared mappings, locks, memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accessibility/services/speech/vocalizer_data_class.h"
#include "accessibility/services/speech/vocalizer_platform.h"
#include "tests/support/test_support.h"

namespace accessibility {
namespace {

namespace ve = platform::ttsengine;
namespace fs = std::filesystem;

// Checks how voice data is found and handed to the engine: first the parsing of the broker header,
// then the data class made from a folder, then the function tables for streams, mappings, locks,
// memory and logging. The fixture writes a small voice folder and makes data_ from it; the open
// calls of streams and mappings take data_ and look files up by data name. Handles live from open
// to close, and the tests follow their state in between, with null and unknown arguments among the
// calls. The last test needs no folder.
TEST(BrokerHeaderTest, DefaultVoiceLineAndBrokerText) {
    struct Case {
        std::string bytes;
        std::optional<std::string> voice;
        std::optional<size_t> text;
    };
    // The offset is the length of the first line with its line feed: 3 for "def", 8 for "Samantha"
    // and 1 more make 12. For "defAlex\n" it would be 8, the size of the input, so no text is
    // left. Input without a complete def line is text from 0 on.
    const Case cases[] = {
        {"defSamantha\nbroker", "Samantha", 12},
        {"def\nbroker", std::nullopt, 4},    // an empty name is none
        {"defAlex\n", "Alex", std::nullopt},  // nothing after the line
        {"defAlex", std::nullopt, 0},         // no line feed: all broker text
        {"broker only", std::nullopt, 0},
        {"de", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        const TTSBrokerHeader h = _TTSVocalizerParseBrokerHeader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(h.defaultVoiceName, c.voice) << c.bytes;
        EXPECT_EQ(h.brokerTextOffset, c.text) << c.bytes;
    }
    // No bytes at all give no offset, unlike the short "de", which is text from 0.
    EXPECT_FALSE(_TTSVocalizerParseBrokerHeader(nullptr, 0).brokerTextOffset);
}

class VocalizerPlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        voices_ = root_.path() + "/voice";
        fs::create_directories(voices_);
        std::ofstream(voices_ + "/broker.hdr") << "defAva\n[broker]";
        write("en_us_lang.dat", std::string(10000, 'x'));
        write("uselect_big.dat", std::string(3 * 1024 * 1024, 'u'));
        // Language en-US, voice type 2, gender 0 and footprint 1 are the values that the test of
        // voice parameters compares its requests with.
        data_ = _TTSVocalizerDataClassCreateWithDirectory(voices_, "en-US", 2, 0, 1, std::nullopt);
        ASSERT_TRUE(data_);
    }
    void TearDown() override { TTSVocalizerDataClassDestroy(data_); }
    void write(const std::string &name, const std::string &bytes) {
        std::ofstream(voices_ + "/" + name, std::ios::binary) << bytes;
    }
    corvel::testing::TempRoot root_;
    std::string voices_;
    TTSVocalizerDataClass *data_ = nullptr;
};

TEST_F(VocalizerPlatformTest, TheDataClassReadsItsHeaderAndFindsDataByName) {
    EXPECT_EQ(TTSVocalizerDataClassGetDefaultVoiceName(data_), "Ava");
    ASSERT_TRUE(TTSVocalizerDataClassGetBrokerInfo(data_));
    // The text is given by address and length, so the string is built from both and does not count
    // on a closing null.
    EXPECT_EQ(std::string(data_->brokerText, data_->brokerTextLength), "[broker]");
    EXPECT_EQ(data_->pathCount, 3);
    EXPECT_EQ(TTSVocalizerDataClassCopyLanguageCode(data_), "en-US");
    char path[1024];
    // Slashes in a data name become underscores and ".dat" is added, so "en/us/lang" is found as
    // en_us_lang.dat.
    ASSERT_TRUE(TTSVocalizerDataClassGetPathForDataId(data_, "en/us/lang", path, sizeof path));
    EXPECT_EQ(std::string(path), voices_ + "/en_us_lang.dat");
    EXPECT_FALSE(TTSVocalizerDataClassGetPathForDataId(data_, "missing", path, sizeof path));
    EXPECT_FALSE(TTSVocalizerDataClassGetPathForDataId(data_, "en/us/lang", path, 8));
    // 1020 letters and ".dat" fill the 1024 bytes before the folder and the closing null are
    // counted, so the path is refused and not cut short.
    EXPECT_FALSE(TTSVocalizerDataClassGetPathForDataId(data_, std::string(1020, 'a').c_str(), path, sizeof path));
    EXPECT_FALSE(TTSVocalizerDataClassGetPathForDataId(nullptr, "x", path, sizeof path));
    EXPECT_FALSE(TTSVocalizerDataClassCopyResourceURL(data_, 0));
    write("user_rules.txt", "/a/  -->  \"b\"\n");
    // The file was written after data_ was made, and index 0 gave nothing a moment ago, so the
    // lookup happens at the time of the call. Index 2 is the folder itself.
    EXPECT_EQ(TTSVocalizerDataClassCopyResourceURL(data_, 0), voices_ + "/user_rules.txt");
    EXPECT_EQ(TTSVocalizerDataClassCopyResourceURL(data_, 2), voices_);
    EXPECT_FALSE(TTSVocalizerDataClassCopyResourceURL(data_, 3));
}

TEST_F(VocalizerPlatformTest, VoiceParametersMatchAsTheEngineClassNeeds) {
    EXPECT_TRUE(TTSVocalizerDataClassSupportsVoiceParamters(data_, std::string("en-US"), 2, 0, 1, std::nullopt));
    // With no language given, a footprint of 0 is accepted. The voice type still counts, so type 3
    // is refused below even without a language.
    EXPECT_TRUE(TTSVocalizerDataClassSupportsVoiceParamters(data_, std::nullopt, 2, 0, 0, std::nullopt));
    // A footprint of 0 asked with a language never matches: the class holds 1.
    EXPECT_FALSE(TTSVocalizerDataClassSupportsVoiceParamters(data_, std::string("en-US"), 2, 0, 0, std::nullopt));
    EXPECT_FALSE(TTSVocalizerDataClassSupportsVoiceParamters(data_, std::string("de-DE"), 2, 0, 1, std::nullopt));
    EXPECT_FALSE(TTSVocalizerDataClassSupportsVoiceParamters(data_, std::nullopt, 3, 0, 1, std::nullopt));
    EXPECT_FALSE(TTSVocalizerDataClassSupportsVoiceParamters(nullptr, std::nullopt, 2, 0, 1, std::nullopt));
}

TEST_F(VocalizerPlatformTest, StreamsOpenByDataNameAndReportTheirState) {
    const auto *s = TTSVocalizerGetDataStreamImpl();
    void *stream = nullptr;
    EXPECT_EQ(s->open(data_, nullptr, "nothing", "r", &stream), ve::kVE_ErrNotFound);
    EXPECT_EQ(s->open(data_, nullptr, nullptr, "r", &stream), ve::kVE_ErrNullArgument);
    ASSERT_EQ(s->open(data_, nullptr, "en/us/lang", "r", &stream), ve::kVE_OK);
    EXPECT_EQ(s->size(stream), 10000u);
    char buffer[16];
    EXPECT_EQ(s->read(buffer, 1, 16, stream), 16u);
    EXPECT_EQ(s->seek(stream, 10, 2, -1), ve::kVE_OK);  // 10 back from the end
    // The seek left the position at 9990 of 10000, so a read of 16 gets the 10 bytes that remain.
    EXPECT_EQ(s->read(buffer, 1, 16, stream), 10u);
    EXPECT_EQ(s->seek(stream, -1, 0, 1), ve::kVE_ErrSeek);
    // Neither the short read nor the refused seek leaves an error behind on the stream.
    EXPECT_EQ(s->error(stream), ve::kVE_OK);
    EXPECT_EQ(s->close(stream), ve::kVE_OK);
    EXPECT_EQ(s->close(nullptr), ve::kVE_ErrNullArgument);
    EXPECT_EQ(s->read(buffer, 1, 1, nullptr), 0u);
    EXPECT_EQ(s->size(nullptr), 0u);
}

TEST_F(VocalizerPlatformTest, WholeFileMappingsAreSharedByNameUntilTheLastClose) {
    const auto *m = TTSVocalizerGetDataMappingImpl();
    void *first = nullptr, *second = nullptr;
    ASSERT_EQ(m->open(data_, nullptr, "en/us/lang", &first), ve::kVE_OK);
    // Unmapping before any map.
    EXPECT_EQ(m->unmap(first), ve::kVE_ErrNotMapped);
    size_t size = 0;
    const void *address = nullptr;
    // The size goes in as a wish and comes out as the length mapped. 0 asks for everything from
    // the offset on, here 10000 - 100 = 9900.
    ASSERT_EQ(m->map(first, 100, &size, &address), ve::kVE_OK);
    ASSERT_TRUE(address);
    EXPECT_EQ(size, 9900u);
    EXPECT_EQ(*static_cast<const char *>(address), 'x');
    size = 50;
    ASSERT_EQ(m->map(first, 0, &size, &address), ve::kVE_OK);
    EXPECT_EQ(size, 50u);
    // Past the end: no address.
    size = 10;
    EXPECT_EQ(m->map(first, 20000, &size, &address), ve::kVE_OK);
    EXPECT_EQ(address, nullptr);

    ASSERT_EQ(m->open(data_, nullptr, "en/us/lang", &second), ve::kVE_OK);
    // Opening the same name again gives the same handle, so each open needs its own close. The map
    // below still works because one of the two opens remains.
    EXPECT_EQ(second, first);
    EXPECT_EQ(m->close(second), ve::kVE_OK);
    size = 0;
    ASSERT_EQ(m->map(first, 0, &size, &address), ve::kVE_OK);
    EXPECT_EQ(*static_cast<const char *>(address), 'x');
    // These four answer the four maps above: at 100, at 0 for 50 bytes, past the end, and after
    // the first close. The one that gave no address counts as well, and a fifth unmap is refused.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m->unmap(first), ve::kVE_OK);
    EXPECT_EQ(m->unmap(first), ve::kVE_ErrNotMapped);
    EXPECT_EQ(m->freeze(first), ve::kVE_OK);
    EXPECT_EQ(m->close(first), ve::kVE_OK);
    EXPECT_EQ(m->open(data_, nullptr, "missing", &first), ve::kVE_ErrNotFound);
    EXPECT_EQ(m->open(data_, nullptr, "x", nullptr), ve::kVE_ErrNullArgument);

    // A large read of a "uselect" file is read ahead, and still maps.
    void *big = nullptr;
    ASSERT_EQ(m->open(data_, nullptr, "uselect/big", &big), ve::kVE_OK);
    // One byte more than 2 MiB, which still lies within the 3 MiB that SetUp() wrote.
    size = 2 * 1024 * 1024 + 1;
    ASSERT_EQ(m->map(big, 0, &size, &address), ve::kVE_OK);
    EXPECT_EQ(static_cast<const char *>(address)[4096], 'u');
    EXPECT_EQ(m->unmap(big), ve::kVE_OK);
    EXPECT_EQ(m->close(big), ve::kVE_OK);
}

TEST_F(VocalizerPlatformTest, AnEmptyDataFileMapsNoBytes) {
    write("en_us_empty.dat", "");
    const auto *m = TTSVocalizerGetDataMappingImpl();
    void *mapping = nullptr;
    ASSERT_EQ(m->open(data_, nullptr, "en/us/empty", &mapping), ve::kVE_OK);
    for (const size_t offset : {size_t{0}, size_t{100}}) {
        size_t size = 10;
        // Starting from an address that is not null makes sure that the null checked below was
        // written by map().
        const void *address = reinterpret_cast<const void *>(1);
        EXPECT_EQ(m->map(mapping, offset, &size, &address), ve::kVE_OK);
        EXPECT_EQ(address, nullptr) << offset;
        if (offset == 0) {
            EXPECT_EQ(size, 0u);
        }
    }
    EXPECT_EQ(m->close(mapping), ve::kVE_OK);
}

TEST(VocalizerServicesTest, LocksAreRecursiveAndMemoryIsTheSystems) {
    const auto *l = TTSVocalizerGetCriticalSectionImpl();
    void *lock = nullptr;
    EXPECT_EQ(l->open(nullptr, nullptr, nullptr), ve::kVE_ErrNullArgument);
    ASSERT_EQ(l->open(nullptr, nullptr, &lock), ve::kVE_OK);
    EXPECT_EQ(l->enter(lock), ve::kVE_OK);
    // With a lock that is not recursive, this second enter on the same thread could never get
    // through. Two enters need two leaves before the lock is free.
    EXPECT_EQ(l->enter(lock), ve::kVE_OK);
    EXPECT_EQ(l->leave(lock), ve::kVE_OK);
    EXPECT_EQ(l->leave(lock), ve::kVE_OK);
    EXPECT_EQ(l->close(lock), ve::kVE_OK);
    // A null lock is let through with kVE_OK, whereas the stream's close() reports a null handle
    // as an error.
    EXPECT_EQ(l->enter(nullptr), ve::kVE_OK);
    EXPECT_EQ(l->close(nullptr), ve::kVE_OK);

    const auto *h = TTSVocalizerGetHeapImpl();
    auto *p = static_cast<char *>(h->allocateZeroed(nullptr, 4, 4));
    ASSERT_TRUE(p);
    // Four items of 4 bytes make 16, so index 15 is the last byte that has to be zero.
    EXPECT_EQ(p[15], 0);
    // Growing may move the block, so p takes the new address, and only that one is freed.
    p = static_cast<char *>(h->reallocate(nullptr, p, 64));
    ASSERT_TRUE(p);
    h->free(nullptr, p);
    const char *keys[] = {"a", "b"}, *values[] = {"1", "2"};
    // Keys and values are parallel arrays, and the 2 is their common length. The log calls are
    // checked only for returning.
    TTSVocalizerGetLogImpl()->error(nullptr, 7, 2, keys, values);
    TTSVocalizerGetLogImpl()->diagnostic(nullptr, 3, "fine");
}

}  // namespace
}  // namespace accessibility
