#pragma once
// What the account agent's fuzz targets set up alike: a data root of their
// own, and a loopback server that gives every call the answer body the
// input makes.

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/value/value.h"
#include "platform/xmlrpc/xmlrpc.h"
#include "tests/support/fuzz_folder.h"
#include "tests/support/http_test_server.h"

namespace accounts_fuzzing {

// CORVEL_ROOT and the runtime folder in a temporary folder named after the
// target, removed when the run ends.
inline void useTemporaryRoot(const std::string &name) {
    static corvel::testing::FuzzFolder root(name);
    setenv("CORVEL_ROOT", root, 1);
    setenv("CORVEL_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
}

// A flush-and-exit answer ends the process by design; the target keeps
// going with the body less that one key.
inline platform::Bytes withoutExit(const platform::Bytes &body) {
    platform::Error error;
    auto response = platform::xmlrpc::parseResponse(body, &error);
    if (!response || !response->value || !response->value->isDictionary()) return body;
    if (!response->value->get("FlushAndExit")) return body;
    platform::Value copy = *response->value;
    copy.remove("FlushAndExit");
    auto encoded = platform::xmlrpc::serializeResponse(copy, &error);
    return encoded ? *encoded : platform::Bytes{};
}

// Answers every call to url() with the body last set, less flush-and-exit.
class AnswerServer {
  public:
    AnswerServer() {
        server_.route("/x", [this](const corvel::testing::HttpRequest &) {
            corvel::testing::HttpAnswer answer;
            std::lock_guard lock(lock_);
            answer.body = body_;
            return answer;
        });
    }
    void setBody(const platform::Bytes &body) {
        platform::Bytes kept = withoutExit(body);
        std::lock_guard lock(lock_);
        body_ = std::move(kept);
    }
    std::string url() { return server_.url("/x"); }

  private:
    std::mutex lock_;
    platform::Bytes body_;
    corvel::testing::HttpTestServer server_;
};

}  // namespace accounts_fuzzing
