// JobEventsPlugin's provider with a recording event agent: the descriptor
// table of the executable, user and group criteria, on real files.

#include "system/events/jobevents/jobwarden_helper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::launch;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

// Plays the event agent's side: it records the last state set for each token and owns the serial
// queue that the provider's work runs on. The mutex is needed because states are written by the
// code under test and read from the test's thread.
struct Agent {
    std::mutex mutex;
    std::map<uint64_t, bool> states;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.test.jobevents");
    // The host's lambdas capture nothing, so create reaches the fixture's agent through this
    // pointer.
    static Agent *&current() {
        static Agent *a = nullptr;
        return a;
    }
    // A token that was never set reads false, the same as one set to false.
    bool state(uint64_t token) {
        std::lock_guard lock(mutex);
        auto it = states.find(token);
        return it != states.end() && it->second;
    }
};

class JobEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be set before init_jobwarden_helper, whose provider comes from the create lambda
        // below.
        Agent::current() = &agent;
        EventProviderHost host;
        host.create = [](const char *stream, nbx_event_callback_t, void *) {
            // The agent's address serves as the provider handle, and the two lambdas below cast it
            // back.
            return std::string(stream) == sys::kJobEventsStream ? reinterpret_cast<nbx_event_provider_t>(Agent::current())
                                                                : nullptr;
        };
        host.getQueue = [](nbx_event_provider_t p) { return reinterpret_cast<Agent *>(p)->queue; };
        host.tokenSetState = [](nbx_event_provider_t p, uint64_t token, bool state) {
            auto *a = reinterpret_cast<Agent *>(p);
            std::lock_guard lock(a->mutex);
            a->states[token] = state;
        };
        nbx_set_event_provider_host(host);
        sys::init_jobwarden_helper();
    }
    void TearDown() override {
        // The helper's record list outlives the fixture, and both tests use tokens 7 and 8, so
        // records left behind would carry over. A token the test has already removed is simply not
        // found.
        agent.queue->sync([&] {
            for (uint64_t t : added) sys::jobwarden_helper_callback(kEventProviderActionRemove, t, nullptr, nullptr);
        });
        // On a serial queue an empty sync block runs after what was queued before it, so late
        // handlers finish while the agent and the host still exist.
        agent.queue->sync([] {});
        nbx_set_event_provider_host({});
    }
    void add(uint64_t token, Value::Dictionary descriptor) {
        added.push_back(token);
        Value d(std::move(descriptor));
        // sync returns after the callback has run, so the local d outlives its use.
        agent.queue->sync([&] { sys::jobwarden_helper_callback(kEventProviderActionAdd, token, &d, nullptr); });
    }

    corvel::testing::TempRoot root;
    Agent agent;
    std::vector<uint64_t> added;
};

TEST_F(JobEventsTest, CriteriaDecideTheStateAtOnce) {
    const std::string tool = root.path() + "/tool", plain = root.path() + "/plain";
    std::ofstream(tool) << "#!/bin/sh\n";
    ::chmod(tool.c_str(), 0755);
    std::ofstream(plain) << "x";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char *what;
        Value::Dictionary descriptor;
        bool state;
    } cases[] = {
        {"nothing asked", {}, true},
        {"a relative path is ignored", {{"Executable", Value("bin/tool")}}, true},
        {"an executable file", {{"Executable", Value(tool)}}, true},
        {"a file without execute bits", {{"Executable", Value(plain)}}, false},
        {"a directory", {{"Executable", Value(root.path())}}, false},
        {"a missing file", {{"Executable", Value(root.path() + "/missing")}}, false},
        {"a user by name", {{"UserName", Value("mobile")}}, true},
        {"no such user", {{"UserName", Value("nobody-here")}}, false},
        {"a user by id", {{"UID", Value(uint64_t{501})}}, true},
        {"an id beyond any user", {{"UID", Value(uint64_t{1} << 40)}}, false},
        {"a signed id is ignored", {{"UID", Value(int64_t{123456})}}, true},
        {"a group", {{"GroupName", Value("mobile")}}, true},
        {"no such group", {{"GroupName", Value("no-group")}}, false},
        {"all of them", {{"Executable", Value(tool)}, {"UserName", Value("mobile")}, {"GroupName", Value("mobile")}}, true},
    };
    // One token per row, 1 to 14, keeps the state of one case from answering for another.
    uint64_t token = 1;
    for (auto &c : cases) {
        add(token, c.descriptor);
        agent.queue->sync([] {});
        EXPECT_EQ(agent.state(token), c.state) << c.what;
        ++token;
    }
}

TEST_F(JobEventsTest, AFileMadeExecutableLaterSetsTheStateAndARemovedTokenIsLeftAlone) {
    const std::string tool = root.path() + "/sub/dir/tool";
    // Neither the file nor its directories exist yet, so the watch must notice the whole path
    // appear.
    add(7, {{"Executable", Value(tool)}});
    add(8, {{"Executable", Value(root.path() + "/other")}});
    EXPECT_FALSE(agent.state(7));
    fs::create_directories(root.path() + "/sub/dir");
    std::ofstream(tool) << "#!/bin/sh\n";
    agent.queue->sync([] {});
    EXPECT_FALSE(agent.state(7)) << "not executable yet";
    // Removed before its file is made, so the creation below must not set token 8.
    agent.queue->sync([&] { sys::jobwarden_helper_callback(kEventProviderActionRemove, 8, nullptr, nullptr); });
    ::chmod(tool.c_str(), 0700);
    // File events arrive in their own time, so the state is polled.
    ASSERT_TRUE(waitUntil([&] { return agent.state(7); }));
    std::ofstream(root.path() + "/other") << "x";
    ::chmod((root.path() + "/other").c_str(), 0700);
    agent.queue->sync([] {});
    EXPECT_FALSE(agent.state(8)) << "removed";
    // Removing an unknown token, or adding without a dictionary, is harmless.
    agent.queue->sync([] {
        sys::jobwarden_helper_callback(kEventProviderActionRemove, 99, nullptr, nullptr);
        sys::jobwarden_helper_callback(kEventProviderActionAdd, 98, nullptr, nullptr);
    });
}

}  // namespace
