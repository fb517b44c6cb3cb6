// socketAccepting under a temporary folder deep enough that the sockets'
// paths pass sun_path, as the platform's services still listen there.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(SocketAccepting, SeesAListenerPastSunPathAtOnce) {
    corvel::testing::TempRoot outer;
    // A single folder name as long as sun_path makes each path below it too long, wherever the
    // outer root lies. On Linux that is 108 characters, still within the 255 a file name may have.
    const std::string deep = outer.path() + "/" + std::string(sizeof(sockaddr_un::sun_path), 'd');
    ASSERT_TRUE(std::filesystem::create_directories(deep));
    // TMPDIR has to change before the second root is made, so that this root lands in the deep
    // folder. The objects end in reverse order: inner root, variable, outer root.
    corvel::testing::ScopedEnv tmp("TMPDIR", deep.c_str());
    corvel::testing::TempRoot root;
    const std::string folder = root.path() + "/run", path = folder + "/service";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    EXPECT_FALSE(corvel::testing::socketAccepting(path)) << "nothing listens yet";

    // Bound through the folder, as the platform binds its sockets there.
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The kernel follows the descriptor to the folder, so the address stays short: with descriptor
    // 7 it is "/proc/self/fd/7/service", 23 characters. The descriptor must stay open until bind
    // returns.
    const std::string at = "/proc/self/fd/" + std::to_string(dir) + "/service";
    std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::close(dir);

    // Without this the case could pass on a path that fits a plain address.
    ASSERT_GT(path.size(), sizeof addr.sun_path);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::socketAccepting(path); }, 10s));
    // The limit is shorter than the wait above, so an answer that comes only after 5 to 10 seconds
    // still fails.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    ::close(listener);
}

}  // namespace
