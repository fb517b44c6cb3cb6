// The main of every test program. A test program run on its own finds the
// notification broker and the distributed-notification relay of its build,
// as it does under CTest; ones named in the environment win.
//
// Tests change the environment (a data root per case, the test hooks) while
// background threads read it (the data root, at every path resolved). The C
// library's setenv grows the environment's array in place and frees the old
// one under a thread reading it, and its unsetenv shifts entries under it.
// So a test program has its own setenv, unsetenv and putenv: each change
// publishes a whole new array, and no array or string the environment has
// held is ever freed. A reader sees the environment before a change or after
// it, never half of one.
//
// A program run without a data root gets one of its own, removed when it
// exits: a case's root ends with the case, and what runs after it (a flush
// at exit, a service it started on demand) would otherwise write into the
// default root every test program and a running system share. A test
// program run by another (a death test's child runs this main again) may
// end without exit handlers, so its own root lies inside the outer one's,
// which goes with the outer program. A death test's child also makes its
// case's roots anew (the fixture runs again there) and dies with them: it
// makes them inside the root the parent's case runs in, which the parent
// removes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace {

struct Environment {
    std::mutex mutex;
    std::deque<std::vector<char *>> arrays;  // deque: kept elements never move
    std::deque<std::string> strings;
};

Environment &environment() {
    static auto *held = new Environment;  // never destroyed: threads may read it to the end
    return *held;
}

bool names(const char *entry, const char *name, size_t length) {
    return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// The name's length, or 0 (errno EINVAL) for one no entry can have.
size_t nameLength(const char *name) {
    if (name && *name && !std::strchr(name, '=')) return std::strlen(name);
    errno = EINVAL;
    return 0;
}

// The environment with `entry` in place of every entry for the name (none:
// without them), published in one store. Called under the mutex.
void publish(Environment &env, const char *name, size_t length, char *entry) {
    std::vector<char *> next;
    for (char **e = environ; e && *e; ++e) {
        if (!names(*e, name, length)) next.push_back(*e);
        else if (entry) next.push_back(std::exchange(entry, nullptr));
    }
    if (entry) next.push_back(entry);
    next.push_back(nullptr);
    env.arrays.push_back(std::move(next));
    __atomic_store_n(&environ, env.arrays.back().data(), __ATOMIC_RELEASE);
}

bool present(const char *name, size_t length) {
    for (char **e = environ; e && *e; ++e)
        if (names(*e, name, length)) return true;
    return false;
}

}  // namespace

extern "C" int setenv(const char *name, const char *value, int overwrite) noexcept {
    const size_t length = nameLength(name);
    if (!length) return -1;
    Environment &env = environment();
    std::lock_guard lock(env.mutex);
    if (!overwrite && present(name, length)) return 0;
    publish(env, name, length, env.strings.emplace_back(std::string(name) + "=" + value).data());
    return 0;
}

extern "C" int unsetenv(const char *name) noexcept {
    const size_t length = nameLength(name);
    if (!length) return -1;
    Environment &env = environment();
    std::lock_guard lock(env.mutex);
    if (present(name, length)) publish(env, name, length, nullptr);
    return 0;
}

// The caller's string becomes the entry, as the C library's does; one
// without "=" removes the name.
extern "C" int putenv(char *string) noexcept {
    const char *equals = std::strchr(string, '=');
    if (!equals) return unsetenv(string);
    if (equals == string) {
        errno = EINVAL;
        return -1;
    }
    Environment &env = environment();
    std::lock_guard lock(env.mutex);
    publish(env, string, size_t(equals - string), string);
    return 0;
}

int main(int argc, char **argv) {
    static constexpr const char *kOuterRoot = "CORVEL_TEST_OUTER_ROOT";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) != 0) continue;
        std::error_code ec;
        if (const char *root = std::getenv("CORVEL_ROOT"); root && std::filesystem::is_directory(root, ec))
            ::setenv("TMPDIR", root, 1);
    }
    static std::string ownRoot;
    if (const char *root = std::getenv("CORVEL_ROOT"); !root || !*root) {
        const char *outer = std::getenv(kOuterRoot);
        std::error_code ec;
        const bool nested = outer && *outer && std::filesystem::is_directory(outer, ec);
        std::string folder = (nested ? std::string(outer) : std::filesystem::temp_directory_path().string()) +
                             "/corvel-test-XXXXXX";
        if (!mkdtemp(folder.data())) return 1;
        ownRoot = folder;
        ::setenv("CORVEL_ROOT", ownRoot.c_str(), 1);
        if (!nested) ::setenv(kOuterRoot, ownRoot.c_str(), 1);
        // Registered first, so it runs after every exit-time step the tests add.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(ownRoot, ec);
        });
    }
    ::setenv("CORVEL_NOTIFYD", CORVEL_BUILT_NOTIFYD, 0);
    ::setenv("CORVEL_GLOBALNOTICED", CORVEL_BUILT_GLOBALNOTICED, 0);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
