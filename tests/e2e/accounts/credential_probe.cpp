// Asks corvel-accountsd for an account's credential and writes what came
// back to a file: "token=<token>", "withheld" or "error <domain> <code>".
//
//   credential_probe <output file> <account identifier>

#include <cstdio>
#include <fstream>

#include "platform/accounts/accounts_client.h"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    platform::Error error;
    auto credential = platform::accounts::requestCredentialForAccount(argv[2], &error);
    std::ofstream out(argv[1]);
    if (!error.domain().empty())
        out << "error " << error.domain() << " " << error.code();
    else if (!credential)
        out << "withheld";
    else
        out << "token=" << credential->token.value_or("");
    return out ? 0 : 1;
}
