// A client of corvel-accountsd: asks for an account's credential, or has it
// verified or renewed, and writes what came back to a file.
//
//   credential_probe <output file> <account identifier>          "token=<token>",
//                                                                 "withheld" or
//                                                                 "error <domain> <code>"
//   credential_probe <output file> <account identifier> verify    "verified" or the error;
//                                                                 with the paired phone named
//   credential_probe <output file> <account identifier> renew     "renewed <result>" or
//                                                                 "error <domain> <code> <result>"
//   credential_probe <output file> <user name> signin <password file>
//                                                                 "signed in" or the error

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/accounts/accounts_client.h"
#include "platform/accounts/cloud_setup.h"

int main(int argc, char **argv) {
    namespace pa = platform::accounts;
    using platform::Value;
    if (argc < 3 || argc > 5) return 2;
    const std::string mode = argc >= 4 ? argv[3] : "credential";
    platform::Error error;
    std::ofstream out(argv[1]);
    auto fail = [&] { out << "error " << error.domain() << " " << error.code(); };
    if (mode == "signin") {
        if (argc != 5) return 2;
        std::ifstream in(argv[4]);
        std::string password;
        std::getline(in, password);
        if (pa::signInThroughService("com.ovrin.cumbrel", argv[2], password, &error))
            out << "signed in";
        else
            fail();
    } else if (mode == "verify") {
        const Value::Dictionary options{{pa::kAccountsOptionCompanionClientInfo, Value("<Phone> <PhoneOS;1.0;A1>")},
                                        {pa::kAccountsOptionCompanionDeviceID, Value("PHONE-UDID")}};
        auto account = pa::verifyCredentialsThroughService(argv[2], options, &error);
        if (account)
            out << "verified";
        else
            fail();
    } else if (mode == "renew") {
        const int result = pa::renewCredentialsThroughService(argv[2], {}, &error);
        if (error.domain().empty())
            out << "renewed " << result;
        else
            fail(), out << " " << result;
    } else {
        auto credential = pa::requestCredentialForAccount(argv[2], &error);
        if (!error.domain().empty())
            fail();
        else if (!credential)
            out << "withheld";
        else
            out << "token=" << credential->token.value_or("");
    }
    return out ? 0 : 1;
}
