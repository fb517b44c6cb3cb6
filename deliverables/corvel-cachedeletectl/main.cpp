// corvel-cachedeletectl: asks a daemon registered with the cache-delete
// service how much space it could give back, or to give it back.
//
//   corvel-cachedeletectl purgeable <name> [urgency]
//   corvel-cachedeletectl purge <name> <bytes> [urgency]
//
// Prints the byte count the daemon answers; exits 1 on failure, 2 on bad use.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/cachedelete/cache_delete.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: corvel-cachedeletectl purgeable <name> [urgency]\n"
                         "       corvel-cachedeletectl purge <name> <bytes> [urgency]\n");
    return 2;
}

bool number(const char *text, long long &out, int64_t min = INT64_MIN, int64_t max = INT64_MAX) {
    const auto v = platform::parseInteger(text, min, max);
    if (v) out = *v;
    return v.has_value();
}

// An urgency is an int on the wire; neither it nor an amount is below 0.
bool urgencyNumber(const char *text, long long &out) { return number(text, out, 0, INT_MAX); }

}  // namespace

int main(int argc, char **argv) {
    using namespace std::chrono_literals;
    if (argc < 3) return usage();
    const std::string op = argv[1], name = argv[2];
    long long bytes = 0, urgency = 1;
    platform::Error error;
    std::optional<int64_t> answer;
    if (op == "purgeable" && argc <= 4) {
        if (argc == 4 && !urgencyNumber(argv[3], urgency)) return usage();
        answer = platform::cachedelete::copyPurgeableSpace(name, int(urgency), 60s, &error);
    } else if (op == "purge" && (argc == 4 || argc == 5)) {
        if (!number(argv[3], bytes, 0) || (argc == 5 && !urgencyNumber(argv[4], urgency))) return usage();
        answer = platform::cachedelete::purge(name, bytes, int(urgency), 60s, &error);
    } else {
        return usage();
    }
    if (!answer) {
        std::fprintf(stderr, "corvel-cachedeletectl: %s\n", error.localizedDescription().c_str());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(*answer));
    return 0;
}
