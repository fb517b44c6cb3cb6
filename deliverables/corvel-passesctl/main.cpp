// corvel-passesctl: the passes daemon's side of the device's pass store, for
// tests and a person.
//
//   corvel-passesctl add <uniqueID> <description> [payment|peer-payment]
//   corvel-passesctl remove <uniqueID>
//   corvel-passesctl list                  one line per pass: ID, kind, description
//   corvel-passesctl hold                  the store counts as unavailable
//   corvel-passesctl release               available again (announced)
//   corvel-passesctl activate <uniqueID>   posts the payment pass's activation
//
// Exits 1 on failure, 2 on bad use.

#include <cstdio>
#include <string>

#include "platform/passes/passes.h"

namespace passes = platform::passes;

namespace {

int usage() {
    std::fprintf(stderr, "usage: corvel-passesctl add <uniqueID> <description> [payment|peer-payment]\n"
                         "       corvel-passesctl remove <uniqueID>\n"
                         "       corvel-passesctl list | hold | release\n"
                         "       corvel-passesctl activate <uniqueID>\n");
    return 2;
}

int failed(const platform::Error &error) {
    std::fprintf(stderr, "corvel-passesctl: %s\n", error.localizedDescription().c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string op = argv[1];
    platform::Error error;
    passes::TTKLibrary library;
    if (op == "add" && (argc == 4 || argc == 5)) {
        passes::PassRecord pass{argv[2], argv[3]};
        if (argc == 5) {
            const std::string kind = argv[4];
            if (kind != "payment" && kind != "peer-payment") return usage();
            pass.paymentPass = true;
            pass.peerPaymentAccount = kind == "peer-payment";
        }
        return library.addPass(pass, &error) ? 0 : failed(error);
    }
    if (op == "remove" && argc == 3) return library.removePass(argv[2], &error) ? 0 : failed(error);
    if (op == "list" && argc == 2) {
        auto all = library.passes(&error);
        if (!all) return failed(error);
        for (const auto &p : *all)
            std::printf("%s\t%s\t%s\n", p.uniqueID.c_str(),
                        p.peerPaymentAccount ? "peer-payment" : p.paymentPass ? "payment" : "pass",
                        p.localizedDescription.c_str());
        return 0;
    }
    if ((op == "hold" || op == "release") && argc == 2)
        return passes::setPassDBAvailable(op == "release", &error) ? 0 : failed(error);
    if (op == "activate" && argc == 3) return passes::postPaymentPassActivated(argv[2], &error) ? 0 : failed(error);
    return usage();
}
