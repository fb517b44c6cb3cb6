// The shared pieces of the end-to-end tests: a system image written under a
// root, and the processes of a program found by their root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/value/plist.h"
#include "platform/value/value.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using platform::Value;

// The parent folders are made first, because an ofstream does not create them and would open
// nothing.
void write(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

class SystemImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A deliverable as shipped, and its built program.
        fs::create_directories(deliverables + "/svc");
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            deliverables + "/svc/entitlements.plist", Value(Value::Dictionary{{"svc.own", Value(true)}}),
            platform::plist::Format::Xml));
        write(deliverables + "/svc/launch.plist", "<program>@CORVEL_BIN@/svc</program>");
        write(bin + "/svc", "#!/bin/sh\n");
        write(built + "/Info.plist", "bundle");
    }
    // A missing file, or one that holds no dictionary, reads as an empty dictionary, so a case
    // fails on its size check instead of on a null pointer.
    Value::Dictionary policy() {
        auto v = platform::plist::readFile(root.resolve("/etc/corvel/entitlements.plist"));
        return v && v->asDictionary() ? *v->asDictionary() : Value::Dictionary{};
    }

    TempRoot root;
    // The three paths are built from root.path(), and members are initialised in the order they
    // are declared, so root has to stay above them. Sources and build output lie in the same root
    // as the installed image and go away with it.
    const std::string deliverables = root.path() + "/source/deliverables";
    const std::string bin = root.path() + "/build/bin";
    const std::string built = root.path() + "/build/Plug.bundle";
};

TEST_F(SystemImageTest, GivesEachDeliverableItsOwnEntitlementsLaunchDescriptionAndBundles) {
    // The policy is looked up by this canonical path, which the added entitlements use as their
    // key too. canonical() throws for a file that does not exist, so SetUp must have written the
    // program by now.
    const std::string program = fs::canonical(bin + "/svc").string();
    ASSERT_TRUE(corvel::testing::installSystemImage(
        root, deliverables,
        {{{"svc", bin + "/svc"}},
         {{built, "/System/Library/Plug.bundle"}},
         {{program, {{"svc.more", Value(true)}}}, {"/bin/tool", {{"tool.control", Value(true)}}}}}));

    const Value::Dictionary all = policy();
    // One entry is the deliverable's. The other is /bin/tool, which is no deliverable and has only
    // the entitlement added for it here.
    ASSERT_EQ(all.size(), 2u);
    const Value::Dictionary *svc = all.at(program).asDictionary();
    ASSERT_TRUE(svc);
    EXPECT_EQ(svc->size(), 2u) << "the shipped entitlement and the added one";
    EXPECT_TRUE(svc->at("svc.own").boolValue());
    EXPECT_TRUE(svc->at("svc.more").boolValue());
    EXPECT_TRUE(all.at("/bin/tool").asDictionary()->at("tool.control").boolValue());
    // The @CORVEL_BIN@ of the shipped file has become the folder of the built program, spelt as it
    // was passed in and not in canonical form.
    EXPECT_EQ(corvel::testing::readFile(root.resolve("/etc/corvel/launch/svc.plist")),
              "<program>" + bin + "/svc</program>");
    EXPECT_EQ(corvel::testing::readFile(root.resolve("/System/Library/Plug.bundle/Info.plist")), "bundle");
}

// First the deliverable has its shipped folder but no program at the given path; then the program
// exists but the deliverables folder has nothing named "other".
TEST_F(SystemImageTest, FailsForADeliverableNotBuiltOrNotShipped) {
    EXPECT_FALSE(corvel::testing::installSystemImage(root, deliverables, {{{"svc", bin + "/missing"}}, {}, {}}));
    write(bin + "/other", "#!/bin/sh\n");
    EXPECT_FALSE(corvel::testing::installSystemImage(root, deliverables, {{{"other", bin + "/other"}}, {}, {}}));
}

TEST(ProcessesUnder, FindsTheProgramsProcessesUnderThatRootOnly) {
    TempRoot root;
    ChildProcess mine = ChildProcess::start("/bin/sleep", {"30"}, {{"CORVEL_ROOT", root.path()}});
    // This root begins with the whole text of the first one, so a search that compared only
    // prefixes would list both processes.
    ChildProcess longer = ChildProcess::start("/bin/sleep", {"30"}, {{"CORVEL_ROOT", root.path() + "-other"}});
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        return corvel::testing::processesUnder("/bin/sleep", root.path()) == std::vector<pid_t>{mine.pid()};
    }));
    // A program that exists but has no process under this root and a program path that does not
    // exist both give an empty list.
    EXPECT_TRUE(corvel::testing::processesUnder("/bin/true", root.path()).empty());
    EXPECT_TRUE(corvel::testing::processesUnder("/nowhere/program", root.path()).empty());
}

}  // namespace
