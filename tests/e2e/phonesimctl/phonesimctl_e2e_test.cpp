// The ctl verb: its typing of KEY=VALUE (a decimal that fits 64 bits is a
// number as it reads back, and digits past them, after a leading zero, a
// plus or a space stay the text they were: a SIM's number, a long token, a
// PIN, a phone number, never a number cut to the largest one or stripped of
// its zeros or sign), and what it answers
// asked for its usage.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/listener.h"
#include "platform/ipc/reply.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using platform::Value;
using namespace std::chrono_literals;

constexpr const char *kControl = "com.ovrin.corvel-phone-sim.test.ctl";

// Records the one request it gets and answers ok.
class ControlStandIn {
  public:
    ControlStandIn() {
        listener_ = platform::ipc::Listener::create(kControl, nullptr);
        if (!listener_) return;
        listener_->setEventHandler([this](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            auto peer = e.peer;
            peer->setEventHandler([this, weak = std::weak_ptr<platform::ipc::Connection>(peer)](const Value &m) {
                auto p = weak.lock();
                Value reply = platform::ipc::createReply(m);
                if (!p || reply.isNull()) return;
                {
                    std::lock_guard lock(mutex_);
                    request_ = m;
                }
                changed_.notify_all();
                reply.set("ok", Value(true));
                p->send(reply);
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~ControlStandIn() {
        if (listener_) listener_->cancel();
    }
    explicit operator bool() const { return listener_ != nullptr; }
    std::optional<Value> request() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return request_.has_value(); });
        return request_;
    }
    bool asked() {
        std::lock_guard lock(mutex_);
        return request_.has_value();
    }

  private:
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Value> request_;
};

struct Typed {
    const char *key;
    Value value;
};

// Runs `ctl credentialsSet` with the pairs: the request the service got, or
// none, and what the tool printed in *output.
std::optional<Value> sentFor(const corvel::testing::TempRoot &root, ControlStandIn &control,
                             const std::vector<std::string> &pairs, std::string *output) {
    const std::string out = root.path() + "/ctl.txt";
    std::vector<std::string> args{"ctl", "--control", kControl, "credentialsSet"};
    args.insert(args.end(), pairs.begin(), pairs.end());
    auto ctl = ChildProcess::startWithOutputIn(out, PHONE_SIM_PATH, args);
    auto status = ctl.wait(20s);
    *output = corvel::testing::readFile(out);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return control.request();
}

// The keys whose value is missing, or other than expected in value or kind.
std::vector<std::string> mistyped(const Value &request, const std::vector<Typed> &expected) {
    std::vector<std::string> wrong;
    for (const Typed &c : expected) {
        const Value *got = request.get(c.key);
        if (!got || got->description() != c.value.description() || got->isString() != c.value.isString())
            wrong.push_back(std::string(c.key) + "=" + (got ? got->description() : "(none)"));
    }
    return wrong;
}

TEST(PhoneSimCtlTest, DigitsPast64BitsStayText) {
    corvel::testing::TempRoot root;
    ControlStandIn control;
    ASSERT_TRUE(control);
    std::string output;
    auto request = sentFor(root, control,
                           {"token=89014103211118510720", "pin=-99999999999999999999", "largest=9223372036854775807",
                            "smallest=-9223372036854775808", "small=42", "code=086661", "zero=0"},
                           &output);
    ASSERT_TRUE(request) << output;
    EXPECT_EQ(mistyped(*request, {{"token", Value("89014103211118510720")},
                                  {"pin", Value("-99999999999999999999")},
                                  {"largest", Value(int64_t{INT64_MAX})},
                                  {"smallest", Value(int64_t{INT64_MIN})},
                                  {"small", Value(int64_t{42})},
                                  // A number has no leading zero; a PIN or a code may.
                                  {"code", Value("086661")},
                                  {"zero", Value(int64_t{0})}}),
              std::vector<std::string>{});
}

// The service takes a number where it wants text as the number's digits,
// so only what reads back as typed is a number: a username that is a phone
// number keeps its plus, a code its sign and zeros.
TEST(PhoneSimCtlTest, OnlyWhatReadsBackAsTypedIsANumber) {
    corvel::testing::TempRoot root;
    ControlStandIn control;
    ASSERT_TRUE(control);
    std::string output;
    auto request = sentFor(root, control,
                           {"username=+15551234567", "password= 123456", "code=-0123", "negative=-42", "minusZero=-0"},
                           &output);
    ASSERT_TRUE(request) << output;
    EXPECT_EQ(mistyped(*request, {{"username", Value("+15551234567")},
                                  {"password", Value(" 123456")},
                                  {"code", Value("-0123")},
                                  {"negative", Value(int64_t{-42})},
                                  {"minusZero", Value("-0")}}),
              std::vector<std::string>{});
}

// No request begins with a dash: asked so, the tool shows the requests it
// can make and sends nothing.
TEST(PhoneSimCtlTest, AskedForHelpItListsTheRequestsAndSendsNone) {
    corvel::testing::TempRoot root;
    ControlStandIn control;
    ASSERT_TRUE(control);
    for (const char *word : {"--help", "-h"}) {
        const std::string out = root.path() + "/ctl.txt";
        auto ctl = ChildProcess::startWithOutputIn(out, PHONE_SIM_PATH, {"ctl", "--control", kControl, word});
        auto status = ctl.wait(20s);
        ASSERT_TRUE(status) << word;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << word;
        const std::string text = corvel::testing::readFile(out);
        for (const char *line : {"send service=S kind=N", "received [after=N]", "syncPeer service=S"})
            EXPECT_NE(text.find(line), std::string::npos) << word << ": " << line << " in " << text;
    }
    EXPECT_FALSE(control.asked());
}

}  // namespace
