// A keychain client in an access group of its own:
//   keychain_client_tool RESULT-FILE get LABEL         find a password's value
//   keychain_client_tool RESULT-FILE add LABEL GROUP   add one into GROUP
// The status goes into RESULT-FILE.

#include <fstream>
#include <string>

#include "platform/keychain/keychain.h"

namespace kc = platform::keychain;
using platform::Value;

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    const std::string op = argv[2], label = argv[3];
    kc::Status status = kc::kStatusParam;
    if (op == "get") {
        Value result;
        status = kc::copyMatching({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, label}, {kc::kReturnData, true}},
                                  &result);
    } else if (op == "add" && argc == 5) {
        status = kc::add({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, label}, {kc::kAccessGroup, argv[4]},
                          {kc::kValueData, platform::Bytes{1, 2, 3}}});
    }
    std::ofstream(argv[1]) << status;
    return 0;
}
