#pragma once
// The event agent corvel-eventagentd runs: it loads the provider bundles
// of kEventPluginsFolder, hands each provider the provider launch events of
// its stream that the launch descriptions ask for (a token and the
// descriptor each), and turns the providers' answers into launches: a fire
// keeps the event for the program and starts it (or hands it over at once
// when it listens, provider_events.h; a program that ends before it checks
// in, or does not take what it is handed there, is started again for what
// is still kept), a true state starts it. The providers reach the agent
// through event_provider.h's table, which the agent installs.
//
// A bundle's Info.plist names its entry function under kEntryFunctionKey
// (no arguments, called once after loading); the providers it creates
// there get their tokens once it has returned. A bundle without one that
// names factories of the agent's plug-in type is a factory plug-in
// (event_agent_plugin.h): each instance is installed and kept.

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace platform::launch {

inline constexpr const char *kEventPluginsFolder = "/System/Library/LaunchEventPlugins";
inline constexpr const char *kEntryFunctionKey = "CorvelEventProviderEntry";

class EventAgent {
  public:
    // The process's one agent: descriptions from descriptionFolder, bundles
    // from pluginFolder (both real paths).
    static std::shared_ptr<EventAgent> create(const std::string &descriptionFolder, const std::string &pluginFolder);
    ~EventAgent();
    EventAgent(const EventAgent &) = delete;
    EventAgent &operator=(const EventAgent &) = delete;

    // The bundles loaded, and the streams served.
    std::vector<std::string> loadedBundles() const;
    std::vector<std::string> servedStreams() const;

    // A program's request on kEventAgentService, on the service's queue.
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);

    struct State;
    explicit EventAgent(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::launch
