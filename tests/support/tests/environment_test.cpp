// A test program's environment, changed while other threads read it.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const char *value(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "(unset)";
}

TEST(TestEnvironment, SetsUnsetsAndPutsAsTheLibraryDoes) {
    ASSERT_EQ(setenv("CORVEL_ENV_CASE", "one", 1), 0);
    EXPECT_STREQ(value("CORVEL_ENV_CASE"), "one");
    EXPECT_EQ(setenv("CORVEL_ENV_CASE", "two", 0), 0);
    EXPECT_STREQ(value("CORVEL_ENV_CASE"), "one") << "kept without overwrite";
    EXPECT_EQ(setenv("CORVEL_ENV_CASE", "", 1), 0);
    EXPECT_STREQ(value("CORVEL_ENV_CASE"), "");
    EXPECT_STREQ(value("CORVEL_ENV_CAS"), "(unset)") << "a prefix is another name";

    static char entry[] = "CORVEL_ENV_CASE=three";
    EXPECT_EQ(putenv(entry), 0);
    EXPECT_STREQ(value("CORVEL_ENV_CASE"), "three");
    EXPECT_EQ(std::getenv("CORVEL_ENV_CASE"), entry + std::strlen("CORVEL_ENV_CASE="))
        << "the caller's string is the entry";

    EXPECT_EQ(unsetenv("CORVEL_ENV_CASE"), 0);
    EXPECT_STREQ(value("CORVEL_ENV_CASE"), "(unset)");
    EXPECT_EQ(unsetenv("CORVEL_ENV_CASE"), 0) << "removing a missing name is no error";

    for (const char *bad : {"", "A=B"}) {
        errno = 0;
        EXPECT_EQ(setenv(bad, "x", 1), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
        errno = 0;
        EXPECT_EQ(unsetenv(bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    static char noName[] = "=x";
    EXPECT_EQ(putenv(noName), -1);
}

// Names come and go while a thread reads one that stays: the reader must
// always find it, with its value. The library's unsetenv shifts the entries
// after a removed one under the reader, and its setenv frees the array it
// grew, which the next allocations of its size take over; here they hold
// another value for the name.
TEST(TestEnvironment, ReadersSeeEveryChangeWholeOrNotAtAll) {
    constexpr int kNames = 500;
    auto name = [](const char *kind, int i) { return std::string("CORVEL_ENV_") + kind + std::to_string(i); };
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(setenv(name("BEFORE_", i).c_str(), "x", 1), 0);
    ASSERT_EQ(setenv("CORVEL_ENV_STAYS", "here", 1), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::atomic<long> wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const char *v = std::getenv("CORVEL_ENV_STAYS");
            if (!v || std::strcmp(v, "here") != 0) wrong.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    while (reads.load() == 0) std::this_thread::yield();
    static char gone[] = "CORVEL_ENV_STAYS=gone";
    std::vector<std::vector<char *>> litter;
    for (int i = 0; i < kNames; ++i) {
        unsetenv(name("BEFORE_", i).c_str());
        setenv(name("AFTER_", i).c_str(), "y", 1);
        size_t size = 0;
        while (environ[size]) ++size;
        litter.emplace_back(size + 2, gone);
        litter.back().back() = nullptr;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
    for (int i = 0; i < kNames; ++i) unsetenv(name("AFTER_", i).c_str());
    unsetenv("CORVEL_ENV_STAYS");
}

}  // namespace
