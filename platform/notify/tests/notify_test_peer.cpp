// A second process for the cross-process notification tests.
//   set-state NAME VALUE           sets the name's state
//   get-state NAME                 prints the name's state
//   post NAME                      posts the name
//   post-distributed NAME KEY VAL  posts a distributed notification {KEY: VAL}
//   hold NAME                      connects (reading the name's state), prints
//                                  "ready" and stays until standard input closes
// Exits 0 on success, 1 with the status on standard error otherwise.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/notify/distributed.h"
#include "platform/notify/named.h"

namespace notify = platform::notify;

namespace {

int fail(const char *what, uint32_t status) {
    std::fprintf(stderr, "%s failed: status %u\n", what, status);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    std::string command = argv[1];
    std::string name = argv[2];
    if (command == "set-state" && argc == 4) {
        int token;
        uint32_t s = notify::registerCheck(name, &token);
        if (s != notify::kStatusOK) return fail("register", s);
        s = notify::setState(token, std::strtoull(argv[3], nullptr, 0));
        return s == notify::kStatusOK ? 0 : fail("setState", s);
    }
    if (command == "get-state" && argc == 3) {
        int token;
        uint64_t state = 0;
        uint32_t s = notify::registerCheck(name, &token);
        if (s == notify::kStatusOK) s = notify::getState(token, &state);
        if (s != notify::kStatusOK) return fail("getState", s);
        std::printf("%llu\n", static_cast<unsigned long long>(state));
        return 0;
    }
    if (command == "hold" && argc == 3) {
        int token;
        uint32_t s = notify::registerCheck(name, &token);
        if (s != notify::kStatusOK) return fail("register", s);
        std::printf("ready\n");
        std::fflush(stdout);
        char c;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
        return 0;
    }
    if (command == "post" && argc == 3) {
        uint32_t s = notify::post(name);
        return s == notify::kStatusOK ? 0 : fail("post", s);
    }
    // post-distributed <name> <key> <value> [<centre>]
    if (command == "post-distributed" && (argc == 5 || argc == 6)) {
        platform::Value info = platform::Value::dictionary();
        info.set(argv[3], argv[4]);
        platform::Error error;
        if (notify::DistributedCenter::centerNamed(argc == 6 ? argv[5] : "").post(name, info, &error)) return 0;
        std::fprintf(stderr, "post failed: %s\n", error.description().c_str());
        return 1;
    }
    // post-object <name> <object>
    if (command == "post-object" && argc == 4) {
        platform::Error error;
        if (notify::DistributedCenter::defaultCenter().postWithObject(name, std::string(argv[3]), {}, &error)) return 0;
        std::fprintf(stderr, "post failed: %s\n", error.description().c_str());
        return 1;
    }
    return 2;
}
