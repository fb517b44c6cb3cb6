// corvel-playersim: the media players of the local network, simulated, for
// the remote app. It serves the players' service (platform/remoteui/
// remote_players.h) over the players it is started with and those its
// control adds. SIGTERM or SIGINT stops it.
//
//   corvel-playersim [--player <identifier>=<name>]...   serves; each
//                                                       player available
//   corvel-playersim add <identifier> <name> [unavailable]
//   corvel-playersim remove <identifier>
//   corvel-playersim available <identifier> on|off
//   corvel-playersim log <identifier>     connections and commands a player got
//   corvel-playersim list

#include <cstdio>
#include <string>
#include <vector>

#include "platform/ipc/peer_set.h"
#include "platform/launch/daemon_frame.h"
#include "platform/remoteui/remote_players.h"
#include "platform/remoteui/simulated_players.h"

namespace {

namespace ru = platform::remoteui;
using platform::Value;

// The same program is both server and client. With no verb it serves the players' service; each
// verb instead sends one request to that service, prints what the answer holds if it has something
// to show, and exits. The verbs share one request shape, a dictionary whose "command" names the
// operation, and one sender, control. When serving, the option parser fills a list owned by main,
// and the serve callback adds those players once the service exists.
constexpr const char *kTool = "corvel-playersim";

// The exit status says only whether an answer came: 1 for a null one, 0 otherwise. What the answer
// contains goes to print alone, and verbs with nothing to show leave print out.
int control(Value::Dictionary request, const std::function<void(const Value &)> &print = nullptr) {
    const Value answer = platform::ipc::requestOnce(kTool, ru::kRemotePlayersService, Value(std::move(request)));
    if (answer.isNull()) return 1;
    if (print) print(answer);
    return 0;
}

void printPlayers(const Value &answer) {
    // An answer without "players" is read as a null Value, so the missing entry is never
    // dereferenced.
    for (const auto &p : ru::playersFromValue(answer.get("players") ? *answer.get("players") : Value()))
        std::printf("%s\t%s\t%s\n", p.identifier.c_str(), p.available ? "available" : "unavailable", p.name.c_str());
}

// Words are taken in pairs, so a trailing --player without its value fails. No words at all is
// valid and starts the service with no players. One bad pair rejects the whole list, though
// earlier players are already in *players by then.
bool parsePlayers(const std::vector<std::string> &words, std::vector<ru::RemotePlayer> *players) {
    for (size_t i = 0; i < words.size(); i += 2) {
        if (words[i] != "--player" || i + 1 >= words.size()) return false;
        const std::string &spec = words[i + 1];
        // The first '=' splits the pair: "tv=A=B" gives the identifier "tv" and the name "A=B".
        const size_t eq = spec.find('=');
        if (eq == std::string::npos) return false;
        ru::RemotePlayer p{spec.substr(0, eq), spec.substr(eq + 1), true};
        if (!ru::isValidPlayerIdentifier(p.identifier) || !ru::isValidPlayerName(p.name)) return false;
        players->push_back(std::move(p));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame(kTool);
    std::vector<ru::RemotePlayer> initial;
    frame.setOptions("[--player <identifier>=<name>]...", [&](const auto &words) { return parsePlayers(words, &initial); });
    frame.addVerb("add", "<identifier> <name> [unavailable]", 2, 3, [&frame](const auto &a) {
        // The optional third word can only be "unavailable", so the word count alone decides the
        // flag below: two words send true, three send false.
        if (a.size() == 3 && a[2] != "unavailable") return frame.usage();
        return control({{"command", Value("add")},
                        {"identifier", Value(a[0])},
                        {"name", Value(a[1])},
                        {"available", Value(a.size() == 2)}});
    });
    frame.addVerb("remove", "<identifier>", 1, 1, [](const auto &a) {
        return control({{"command", Value("remove")}, {"identifier", Value(a[0])}});
    });
    frame.addVerb("available", "<identifier> on|off", 2, 2, [&frame](const auto &a) {
        // With other words refused here, the request can treat whatever is not "on" as off.
        if (a[1] != "on" && a[1] != "off") return frame.usage();
        return control({{"command", Value("setAvailable")}, {"identifier", Value(a[0])}, {"available", Value(a[1] == "on")}});
    });
    frame.addVerb("log", "<identifier>", 1, 1, [](const auto &a) {
        return control({{"command", Value("log")}, {"identifier", Value(a[0])}}, [](const Value &answer) {
            // A missing count prints as 0.
            std::printf("connects %llu\n", static_cast<unsigned long long>(answer.get("connects") ? answer.get("connects")->intValue() : 0));
            if (const Value *commands = answer.get("commands"); commands && commands->asArray())
                for (const auto &c : *commands->asArray()) std::printf("%s\n", c.stringValue().c_str());
        });
    });
    frame.addVerb("list", "", 0, 0, [](const auto &) { return control({{"command", Value("list")}}, printPlayers); });
    return frame.serve(argc, argv, [&initial](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(ru::kRemotePlayersService, "com.ovrin.corvel-playersim.service", error);
        auto players = listener ? ru::SimulatedPlayers::serve(listener->listener()) : nullptr;
        if (!players) return false;
        for (const auto &p : initial) players->addPlayer(p);
        daemon.log().notice("Serving %zu players", initial.size());
        // Captured by value, since the local variable is gone once this callback returns, while
        // the handler runs at the stop.
        daemon.atStop([players] { players->end(); });
        return true;
    });
}
