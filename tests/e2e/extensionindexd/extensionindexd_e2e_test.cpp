// extensionindexd as a real process: a bad command line, a host's requests
// over its service, the annotation file of -d, and its stop; and started by
// corvel-launchd at its first client.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;

constexpr const char *kService = "com.ovrin.addonindex.extensionindexd";

Value ask(const std::string &service, Value request) {
    auto connection = platform::ipc::Connection::createForService(service, nullptr);
    if (!connection) return Value();
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value reply = connection->sendWithReplySync(request, 10s);
    connection->cancel();
    return reply;
}

Value request(const char *verb, uint64_t version) {
    return Value(Value::Dictionary{{"request", Value(verb)}, {"version", Value(version)}});
}

uint64_t codeOf(const Value &reply) { return reply.get("errorcode") ? reply.get("errorcode")->uintValue() : 0; }

bool serving(const std::string &service) {
    return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service));
}

class ExtensionIndexdTest : public ::testing::Test {
  protected:
    TempRoot root_;
};

TEST_F(ExtensionIndexdTest, BadCommandLinePrintsTheUsageAndExits2) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-x"}, {"operand"}, {"-S"}}) {
        const std::string out = root_.path() + "/usage.txt";
        auto daemon = ChildProcess::startWithOutputIn(out, EXTENSIONINDEXD_PATH, args);
        auto status = daemon.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << args[0];
        EXPECT_NE(corvel::testing::readFile(out).find("Usage: extensionindexd [-S servicename] [-v]\n"),
                  std::string::npos);
    }
}

TEST_F(ExtensionIndexdTest, HostRequestsAreAnsweredAndStopPostsTheAnnotationChange) {
    const std::string service = "com.ovrin.test.extensionindexd";
    const std::string store = root_.path() + "/annotations";
    const std::string out = root_.path() + "/daemon.log";
    auto daemon = ChildProcess::startWithOutputIn(out, EXTENSIONINDEXD_PATH, {"-S", service, "-d", store, "-v", "-v", "-c", "2"});
    ASSERT_TRUE(waitUntil([&] { return serving(service); }));

    Value old = ask(service, request("match", 1));
    EXPECT_EQ(codeOf(old), 7u);
    EXPECT_EQ(old.get("error")->stringValue(), "unsupported protocol version 1 (current 3)");
    EXPECT_EQ(codeOf(ask(service, request("match", 4))), 7u);
    Value unknown = ask(service, request("frobnicate", 3));
    EXPECT_EQ(codeOf(unknown), 4u);
    EXPECT_EQ(unknown.get("error")->stringValue(), "unrecognized request");

    int token = -1;
    ASSERT_EQ(platform::notify::registerCheck("com.ovrin.addonindex.annotation-change", &token), 0u);
    bool posted = false;
    platform::notify::check(token, &posted);
    daemon.signal(SIGTERM);
    auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ASSERT_EQ(platform::notify::check(token, &posted), 0u);
    EXPECT_TRUE(posted);
    platform::notify::cancel(token);
    // A missing -d file stays missing until the first change, unremarked.
    EXPECT_FALSE(fs::exists(store));
    const std::string text = corvel::testing::readFile(out);
    EXPECT_EQ(text.find("unable to load annotation database"), std::string::npos);
    size_t records = 0;
    for (size_t at = text.find("verbose option -v is ineffective"); at != std::string::npos;
         at = text.find("verbose option -v is ineffective", at + 1))
        ++records;
    EXPECT_EQ(records, 2u);
}

TEST_F(ExtensionIndexdTest, LauncherStartsItAtItsFirstClient) {
    ASSERT_TRUE(corvel::testing::installLaunchDescription(
        root_, "extensionindexd", std::string(DELIVERABLES_DIR) + "/extensionindexd/launch.plist",
        EXTENSIONINDEXD_PATH));
    const std::string log = root_.path() + "/launcher.log";
    auto launcher = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" >>\"$1\" 2>&1", LAUNCHD_PATH, log});
    ASSERT_TRUE(waitUntil([] { return serving(kService); }));
    Value reply = ask(kService, request("annotate", 3));
    EXPECT_EQ(codeOf(reply), 4u);
    ASSERT_TRUE(reply.get("error"));
    EXPECT_EQ(reply.get("error")->stringValue(), "unrecognized request");
    launcher.signal(SIGTERM);
    EXPECT_TRUE(launcher.wait(15s));
}

}  // namespace
