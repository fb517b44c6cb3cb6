// A native guest-app extension for tests: the host starts it for a companion
// connection (platform/appruntime/companion_wire.h). It fills the interface
// the host asks for with one value, asks for the dynamic look, answers reply
// suggestions, and logs every message's name (never its values) to standard
// error. It ends when the host lets it go.

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "platform/appruntime/companion_extension.h"

namespace {

namespace rt = platform::appruntime;
using platform::Value;

std::string stringAt(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

}  // namespace

int main() {
    std::promise<void> gone;
    std::weak_ptr<rt::CompanionExtensionEndpoint> self;
    // A message may come before connectFromEnvironment has returned.
    std::promise<void> made;
    std::shared_future<void> ready = made.get_future().share();
    rt::CompanionExtensionEndpoint::Handlers handlers;
    handlers.message = [&self, ready](const std::string &name, const Value &m) {
        ready.wait();
        auto endpoint = self.lock();
        if (!endpoint) return;
        std::fprintf(stderr, "Test extension of %s got \"%s\"\n", endpoint->bundleID().c_str(), name.c_str());
        const std::string c = stringAt(m, "c");
        if (name == "create") {
            const Value *info = m.get("info");
            const Value *id = info ? info->get("ni") : nullptr;
            endpoint->setValue(c, Value("Filled by the extension for " + (id && id->asString() ? *id->asString() : std::string())),
                               "body", "text");
            endpoint->present(c, "nc");
        } else if (name == "suggestions") {
            endpoint->textSuggestions(c, stringAt(m, "action"), {"On my way", "Later"});
        }
    };
    handlers.lost = [&gone] { gone.set_value(); };
    platform::Error error;
    auto endpoint = rt::CompanionExtensionEndpoint::connectFromEnvironment(handlers, &error);
    if (!endpoint) {
        made.set_value();
        std::fprintf(stderr, "Test extension cannot connect: %s\n", error.description().c_str());
        return 1;
    }
    self = endpoint;
    made.set_value();
    gone.get_future().wait();
    std::fprintf(stderr, "Test extension of %s: the host is gone\n", std::getenv("CORVEL_COMPANION_APP"));
    return 0;
}
