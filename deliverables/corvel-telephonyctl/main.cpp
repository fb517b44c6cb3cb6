// corvel-telephonyctl: plays the telephony daemon towards the cellular
// helpers. It connects to a helper's bootstrap service and sends routines
// on the session port it gets.
//
//   corvel-telephonyctl <root|mobile|SERVICE> [--hold] CALL…
//
// SERVICE is a bootstrap service's dotted name.
// CALL is NUMBER/SIZE followed by fields: NUMBER is a message number, or a
// table's first number and "+K"; each ",OFFSET=VALUE" sets a 32-bit word,
// ",OFFSET=s:TEXT" a 1024-byte string array, ",OFFSET=x:HEX" raw bytes;
// ",ool=TEXT" makes the request complex with one memory descriptor at 28
// carrying TEXT (set it first: the other fields come after the descriptor).
// A reply's out-of-line regions are printed as "value TEXT" lines.
// Prints "connected", then "reply NUMBER CODE [WORD…]" per call (the 32-bit
// words after the code), or "connect failed CODE" (exit status 1). With
// --hold it prints "holding" and keeps its session until it is killed.
//
// It also plays the network and the paired phone for the telephony
// service: `ring`, `place`, `connect`, `hold`, `end`, `set`, `calls` and
// `log` (call_verbs.cpp), and sets the cellular registration status:
//
//   corvel-telephonyctl registration <unknown|none|searching|denied|home|roaming>
//   corvel-telephonyctl registration            prints it
//   corvel-telephonyctl sim <ready|absent|pin-locked|puk-locked>   sets the SIM status (alone: prints it)
//   corvel-telephonyctl new-carrier             tells of a new carrier

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deliverables/corvel-telephonyctl/call_verbs.h"
#include "platform/base/parse_number.h"
#include "platform/telephony/registration.h"
#include "platform/telephony/sim_status.h"
#include "platform/telephony/helper_client.h"

namespace mig = platform::mig;

namespace {

// A number of the message's 32-bit words (a routine's base plus its
// index): one past them is refused, never cut to another number.
std::optional<uint32_t> number(const std::string &text) {
    if (text.empty()) return std::nullopt;
    size_t plus = text.find('+');
    const std::string head = text.substr(0, plus);
    if (head.empty()) return std::nullopt;
    const auto parsed = platform::parseUnsignedPrefixed(head, 0, UINT32_MAX);
    if (!parsed) return std::nullopt;
    uint64_t v = *parsed;
    if (plus != std::string::npos) {
        auto k = number(text.substr(plus + 1));
        if (!k || v + *k > UINT32_MAX) return std::nullopt;
        v += *k;
    }
    return static_cast<uint32_t>(v);
}

std::optional<mig::Message> parseCall(const std::string &call) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = call.find(',', start);
        parts.push_back(call.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    size_t slash = parts[0].find('/');
    if (slash == std::string::npos) return std::nullopt;
    auto id = number(parts[0].substr(0, slash));
    auto size = number(parts[0].substr(slash + 1));
    if (!id || !size || *size < mig::kHeaderSize || *size > mig::kMaxInlineSize) return std::nullopt;
    const bool complex = parts.size() > 1 && parts[1].rfind("ool=", 0) == 0;
    mig::Message m = mig::makeRequest(*id, *size, complex);
    for (size_t i = 1; i < parts.size(); ++i) {
        if (i == 1 && complex) {
            const std::string text = parts[1].substr(4);
            m.ool.emplace_back(text.begin(), text.end());
            m.setU32(24, 1);
            m.setU8(28 + 11, mig::kMsgOOLDescriptor);
            m.setU32(28 + 12, static_cast<uint32_t>(text.size()));
            if (*size >= 52) std::memcpy(m.bytes.data() + 44, mig::kNDRRecord, mig::kNDRSize);
            continue;
        }
        size_t eq = parts[i].find('=');
        if (eq == std::string::npos) return std::nullopt;
        auto offset = number(parts[i].substr(0, eq));
        std::string value = parts[i].substr(eq + 1);
        if (!offset || *offset >= *size) return std::nullopt;
        if (value.rfind("s:", 0) == 0) {
            m.setString(*offset, 1024, value.substr(2));
        } else if (value.rfind("x:", 0) == 0) {
            std::string hex = value.substr(2);
            // Bytes are two hex digits each; anything else is no byte.
            if (hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return std::nullopt;
            for (size_t k = 0; k + 1 < hex.size(); k += 2)
                m.setU8(*offset + k / 2, static_cast<uint8_t>(std::strtoul(hex.substr(k, 2).c_str(), nullptr, 16)));
        } else {
            auto v = number(value);
            if (!v) return std::nullopt;
            m.setU32(*offset, *v);
        }
    }
    // What was set past the size stays out.
    m.bytes.resize(*size);
    m.setU32(4, static_cast<uint32_t>(*size));
    return m;
}

int usage() {
    std::fprintf(stderr, "usage: corvel-telephonyctl <root|mobile|SERVICE> [--hold] NUMBER/SIZE[,OFFSET=VALUE]...\n"
                         "       corvel-telephonyctl ring|place|connect|hold|end|set|calls|log|country ...\n"
                         "       corvel-telephonyctl registration [unknown|none|searching|denied|home|roaming]\n"
                         "       corvel-telephonyctl sim [ready|absent|pin-locked|puk-locked]\n"
                         "       corvel-telephonyctl new-carrier\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    if (isCallVerb(argv[1])) return callVerbsMain(std::vector<std::string>(argv + 1, argv + argc));
    if (std::strcmp(argv[1], "registration") == 0) {
        namespace telephony = platform::telephony;
        if (argc == 2) {
            std::printf("%s\n", std::string(telephony::registrationStatusName(telephony::CTRegistrationGetStatus())).c_str());
            return 0;
        }
        int64_t status = 0;
        if (argc != 3 || !telephony::registrationStatusFromName(argv[2], &status)) return usage();
        return telephony::CTRegistrationSetStatus(status) ? 0 : 1;
    }
    if (std::strcmp(argv[1], "sim") == 0) {
        namespace telephony = platform::telephony;
        if (argc == 2) {
            std::printf("%s\n", telephony::CTSIMSupportGetSIMStatus().c_str());
            return 0;
        }
        const std::string_view status = argc == 3 ? telephony::simStatusFromName(argv[2]) : std::string_view();
        if (status.empty()) return usage();
        return telephony::CTSIMSupportSetSIMStatus(status) ? 0 : 1;
    }
    if (std::strcmp(argv[1], "new-carrier") == 0) {
        if (argc != 2) return usage();
        return platform::telephony::CTPostNewCarrier() ? 0 : 1;
    }
    std::string service = argv[1];
    if (service == "root") service = "com.ovrin.telvane.root-helper";
    else if (service == "mobile") service = "com.ovrin.telvane.mobile-helper";
    // Service names are dotted; any other word is a mistyped verb.
    else if (service.find('.') == std::string::npos) return usage();
    bool hold = false;
    std::vector<mig::Message> calls;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--hold") {
            hold = true;
            continue;
        }
        auto m = parseCall(a);
        if (!m) return usage();
        calls.push_back(std::move(*m));
    }
    mig::KernReturn code = 0;
    auto session = platform::telephony::HelperSession::connect(service, &code);
    if (!session) {
        std::printf("connect failed %d\n", code);
        std::fflush(stdout);
        return 1;
    }
    std::printf("connected\n");
    for (const mig::Message &call : calls) {
        mig::KernReturn sent = 0;
        auto reply = session->call(call, &sent);
        if (!reply) {
            std::printf("reply %u send %d\n", call.id(), sent);
            continue;
        }
        std::printf("reply %u %d", call.id(), mig::replyCode(*reply, call.id()));
        for (size_t offset = 36; offset + 4 <= reply->bytes.size(); offset += 4) std::printf(" %u", reply->u32(offset));
        std::printf("\n");
        for (const platform::Bytes &region : reply->ool)
            std::printf("value %s\n", std::string(region.begin(), region.end()).c_str());
    }
    std::fflush(stdout);
    if (hold) {
        std::printf("holding\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    return 0;
}
