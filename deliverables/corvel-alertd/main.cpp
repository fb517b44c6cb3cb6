// corvel-alertd: the user alert service (platform/alert/alert.h has the
// protocol). Nobody sees a screen here: each alert is written to the log,
// and a test or a person answers it.
//
//   corvel-alertd                      serves "com.ovrin.corvel-alertd"
//   corvel-alertd list                 prints the alerts shown
//   corvel-alertd respond <id> <0|1|2|3> [<field text> ...]   (a prompt's fields, in order)
//                                      answers one (default, alternate, other button, cancel)
//
// It stops on SIGTERM or SIGINT; alerts still shown end as cancelled.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/base/parse_number.h"
#include "platform/launch/daemon_frame.h"

namespace alert = platform::alert;

namespace {

int list() {
    platform::Error error;
    auto shown = alert::shownAlerts(&error);
    if (!error.domain().empty()) {
        std::fprintf(stderr, "corvel-alertd: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    for (const auto &a : shown) {
        std::printf("%s  pid %lld\n  %s\n  %s\n  0: %s\n", a.identifier.c_str(), static_cast<long long>(a.posterPid),
                    a.content.header.c_str(), a.content.message.c_str(), a.content.defaultButton.c_str());
        if (a.content.alternateButton) std::printf("  1: %s\n", a.content.alternateButton->c_str());
        if (a.content.otherButton) std::printf("  2: %s\n", a.content.otherButton->c_str());
        for (size_t i = 0; i < a.content.textFieldTitles.size(); ++i)
            std::printf("  field %zu: %s%s\n", i, a.content.textFieldTitles[i].c_str(),
                        a.content.flags & alert::alertSecureTextFieldFlag(i) ? " (secure)" : "");
    }
    return 0;
}

int respond(const std::string &id, const std::string &answer, const std::vector<std::string> &values) {
    const auto parsed = platform::parseUnsigned(answer, 0, alert::kResponseCancel);
    if (!parsed) {
        std::fprintf(stderr, "corvel-alertd: the answer is 0, 1, 2 or 3\n");
        return 2;
    }
    const uint64_t r = *parsed;
    platform::Error error;
    const bool answered = values.empty() ? alert::respond(id, static_cast<alert::Response>(r), &error)
                                         : alert::respondWithValues(id, static_cast<uint32_t>(r), values, &error);
    if (answered) return 0;
    // Refused without an error: no alert of that identifier waits for an answer.
    if (error.domain().empty()) std::fprintf(stderr, "corvel-alertd: no alert %s waits for an answer\n", id.c_str());
    else std::fprintf(stderr, "corvel-alertd: not answered: %s\n", error.localizedDescription().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-alertd");
    frame.addVerb("list", "", 0, 0, [](const auto &) { return list(); });
    frame.addVerb("respond", "<id> <0|1|2|3> [<field text> ...]", 2, 18, [](const auto &a) {
        return respond(a[0], a[1], std::vector<std::string>(a.begin() + 2, a.end()));
    });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(alert::kServiceName, "com.ovrin.corvel-alertd.alerts", error);
        auto server = listener ? alert::AlertServer::createWithListener(listener->listener()) : nullptr;
        if (!server) return false;
        daemon.atStop([server] { server->cancel(); });
        return true;
    });
}
