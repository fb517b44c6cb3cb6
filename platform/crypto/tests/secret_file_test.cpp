// Secret files: owner-only modes, create-if-absent agreement, and refusal of
// files that are not the owner's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/crypto/secret_file.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace crypto = platform::crypto;
using platform::Bytes;

namespace {

mode_t modeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(CryptoSecretFile, FilesAreOwnerOnlyAndWrittenWhole) {
    corvel::testing::TempRoot root;
    const std::string folder = root.path() + "/a/b/secrets";
    ASSERT_TRUE(crypto::prepareSecretFolder(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(crypto::prepareSecretFolder(folder));
    EXPECT_EQ(modeOf(folder), 0700u);

    const std::string path = folder + "/device.key";
    auto made = crypto::loadOrCreateRandomSecret(path, 32);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(modeOf(path), 0600u);
    // The second start reads the first one's bytes.
    EXPECT_EQ(crypto::loadOrCreateRandomSecret(path, 32)->copy(), made->copy());
    platform::Error error;
    EXPECT_FALSE(crypto::loadOrCreateRandomSecret(path, 16, &error));

    bool existed = false;
    ASSERT_TRUE(crypto::createSecretFileIfAbsent(path, Bytes{1, 2, 3}, &existed));
    EXPECT_TRUE(existed);
    EXPECT_EQ(crypto::readSecretFile(path)->copy(), made->copy());

    ASSERT_TRUE(crypto::writeSecretFile(path, Bytes{9, 9}));
    EXPECT_EQ(crypto::readSecretFile(path)->copy(), (Bytes{9, 9}));
    EXPECT_EQ(modeOf(path), 0600u);
    ::chmod(path.c_str(), 0644);
    EXPECT_TRUE(crypto::readSecretFile(path));
    EXPECT_EQ(modeOf(path), 0600u);
    // No temporary files stay behind.
    size_t files = 0;
    for (auto &e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// A secret's writer killed midway leaves the old secret; the temporary it
// held goes with the next write, by either writer.
TEST(CryptoSecretFile, AKilledWritersTemporaryGoesWithTheNextWrite) {
    const struct {
        const char *name;
        bool (*write)(const std::string &, const Bytes &);
    } writers[] = {
        {"replace", [](const std::string &path, const Bytes &bytes) { return crypto::writeSecretFile(path, bytes); }},
        {"create",
         [](const std::string &path, const Bytes &bytes) {
             bool existed = false;
             return crypto::createSecretFileIfAbsent(path, bytes, &existed);
         }},
    };
    for (const auto &w : writers) {
        SCOPED_TRACE(w.name);
        corvel::testing::TempRoot root;
        const std::string folder = root.path() + "/secrets", path = folder + "/device.key";
        ASSERT_TRUE(crypto::prepareSecretFolder(folder));
        ASSERT_TRUE(crypto::writeSecretFile(path, Bytes{1, 2, 3}));
        ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { w.write(path, Bytes(65536, 7)); }));
        EXPECT_EQ(crypto::readSecretFile(path)->copy(), (Bytes{1, 2, 3}));
        ASSERT_EQ(corvel::testing::entryNames(folder).size(), 2u);

        corvel::testing::ageEntries(folder);
        ASSERT_TRUE(w.write(path, Bytes{4, 5}));
        EXPECT_EQ(corvel::testing::entryNames(folder), std::vector<std::string>{"device.key"});
        EXPECT_EQ(modeOf(path), 0600u);
    }
}

TEST(CryptoSecretFile, LinksAndOtherKindsAreRefused) {
    corvel::testing::TempRoot root;
    const std::string folder = root.path() + "/secrets";
    ASSERT_TRUE(crypto::prepareSecretFolder(folder));
    std::ofstream(root.path() + "/elsewhere") << "secret";
    ::symlink((root.path() + "/elsewhere").c_str(), (folder + "/link").c_str());
    platform::Error error;
    EXPECT_FALSE(crypto::readSecretFile(folder + "/link", &error));
    EXPECT_FALSE(crypto::readSecretFile(folder + "/missing"));
    EXPECT_FALSE(crypto::readSecretFile(folder));  // a folder
    // A pipe is refused at once, not waited on until something writes into it.
    const std::string pipe = folder + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [pipe] { return crypto::readSecretFile(pipe).has_value(); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the pipe was waited on";
        do {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        } while (read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    } else {
        EXPECT_FALSE(read.get());
    }
    ::symlink(folder.c_str(), (root.path() + "/folder-link").c_str());
    EXPECT_FALSE(crypto::prepareSecretFolder(root.path() + "/folder-link"));
}

}  // namespace
