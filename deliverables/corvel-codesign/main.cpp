// corvel-codesign: signs code and checks signatures.
//
//   corvel-codesign sign --identifier ID [--entitlements FILE] (--certificate PEM --key PEM
//                        [--chain PEM] | --adhoc) [--detached OUT] PATH
//   corvel-codesign verify [--resources] [--allow-adhoc] [--detached FILE] PATH
//   corvel-codesign remove PATH
//
// PATH is an executable or a bundle folder. "verify" prints the signature's
// information as an XML property list and exits 0, or prints the failure
// and exits 1. Anchors are those under the data root (CORVEL_ROOT).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "platform/crypto/secret_file.h"
#include "platform/value/plist.h"

namespace codesign = platform::codesign;
using platform::Value;

namespace {

// Returns 2, so a caller ends with "return usage()" and a script can tell bad use from a failed
// operation, which exits 1.
int usage() {
    std::fprintf(stderr,
                 "usage: corvel-codesign sign --identifier ID [--entitlements FILE] (--certificate PEM --key PEM "
                 "[--chain PEM] | --adhoc) [--detached OUT] PATH\n"
                 "       corvel-codesign verify [--resources] [--allow-adhoc] [--detached FILE] PATH\n"
                 "       corvel-codesign remove PATH\n");
    return 2;
}

// Copies the whole stream byte for byte, in binary mode so nothing is translated. *ok is taken
// right after the open: an empty file gives "" with ok true, while one that cannot be opened gives
// "" with ok false. Callers must therefore test ok, not the text.
std::string readText(const std::string &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// For bad use with a nameable cause: the cause goes first, then the usage text, and the status is
// 2.
int bad(const std::string &what) {
    std::fprintf(stderr, "corvel-codesign: %s\n", what.c_str());
    return usage();
}

// For a well-formed command that could not be carried out; it exits 1 and leaves the usage text
// out.
int fail(const std::string &what) {
    std::fprintf(stderr, "corvel-codesign: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // The shortest valid call, "remove PATH", already makes argc 3.
    if (argc < 3) return usage();
    const std::string command = argv[1];
    std::map<std::string, std::string> options;
    std::vector<std::string> flags;
    std::string path;
    const std::set<std::string> valued{"--identifier", "--entitlements", "--certificate", "--key", "--chain",
                                       "--detached"};
    // One parse serves all three commands, so options may stand before or after PATH. "sign
    // --identifier a.b --adhoc P" gives options["--identifier"] = "a.b", flags = {"--adhoc"} and
    // path = "P". A second bare word is bad use.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--adhoc" || a == "--resources" || a == "--allow-adhoc") {
            flags.push_back(a);
        } else if (a.rfind("--", 0) == 0) {
            // A misspelt option must not sign without what it meant to give.
            if (!valued.count(a)) return bad("unknown option " + a);
            if (i + 1 >= argc) return bad(a + " lacks its value");
            // The next word is taken as the value whatever it looks like, and ++i keeps the loop
            // from reading it again as an option or path. An option given twice keeps its last
            // value.
            options[a] = argv[++i];
        } else if (path.empty()) {
            path = a;
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();
    auto has = [&](const char *flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };

    if (command == "remove") {
        platform::Error error;
        return codesign::removeSignature(path, &error) ? 0 : fail(error.localizedDescription());
    }

    if (command == "verify") {
        // The option is the negation of the flag: without --resources only the signature is
        // validated, with it the option is false and the resources are checked too.
        Value::Dictionary opts{{codesign::kVordlOptionValidateSignatureOnly, !has("--resources")},
                               {codesign::kVordlOptionAllowAdHocSigning, has("--allow-adhoc")}};
        if (options.count("--detached")) {
            bool ok = false;
            std::string blob = readText(options["--detached"], &ok);
            if (!ok) return fail("cannot read " + options["--detached"]);
            opts[codesign::kVordlOptionDetachedSignature] = Value(platform::Bytes(blob.begin(), blob.end()));
        }
        Value::Dictionary info;
        const codesign::VordlError r = codesign::VordlValidateSignatureAndCopyInfo(path, opts, &info);
        if (r != codesign::kVordlSuccess) {
            std::string text = codesign::VordlCopyErrorString(r);
            // A missing or unreadable path comes back as its errno.
            if (text.empty() && (r & ~0x3FFFu) == codesign::vordlPOSIXError(0)) text = std::strerror(int(r & 0x3FFF));
            // Eleven characters are needed, "0x", eight hex digits and the terminator, so 16 is
            // enough. The number is printed even when no text is known for it.
            char number[16];
            std::snprintf(number, sizeof number, "0x%08x", r);
            return fail(path + ": " + number + (text.empty() ? "" : " (" + text + ")"));
        }
        auto xml = platform::plist::serialize(Value(info), platform::plist::Format::Xml);
        if (xml) std::fwrite(xml->data(), 1, xml->size(), stdout);
        return 0;
    }

    // The other two commands have returned by now, so what is left must be "sign". The identifier
    // is demanded before a file is read.
    if (command != "sign" || !options.count("--identifier")) return usage();
    codesign::SigningRequest request;
    request.identifier = options["--identifier"];
    if (options.count("--entitlements")) {
        platform::Error error;
        auto ents = platform::plist::readFile(options["--entitlements"], &error);
        if (!ents) return fail("cannot read the entitlements " + options["--entitlements"] + ": " + error.localizedDescription());
        // A plist may hold an array or a string at its root. This test also guards the dereference
        // of asDictionary() just below.
        if (!ents->isDictionary()) return fail("the entitlements are not a dictionary: " + options["--entitlements"]);
        request.entitlements = *ents->asDictionary();
    }
    // With --adhoc the request keeps no identity, and --certificate, --key and --chain are not
    // looked at.
    if (!has("--adhoc")) {
        if (!options.count("--certificate") || !options.count("--key"))
            return bad("sign takes --certificate and --key, or --adhoc");
        bool ok = false;
        codesign::SigningIdentity identity;
        identity.certificate = platform::trust::Certificate::fromPEM(readText(options["--certificate"], &ok));
        // readText has already set ok while its result was passed to fromPEM. An unreadable file
        // and a file without a certificate end in the same message.
        if (!ok || !identity.certificate) return fail("no certificate in " + options["--certificate"]);
        platform::Error error;
        auto key = platform::crypto::readSecretFile(options["--key"], &error);
        if (!key) return fail(error.localizedDescription());
        // The view points into key's own bytes, so key has to stay alive until fromPEM returns.
        identity.privateKey = platform::crypto::Key::fromPEM(
            std::string_view(reinterpret_cast<const char *>(key->data()), key->size()), &error);
        if (!identity.privateKey) return fail("no key in " + options["--key"]);
        if (options.count("--chain")) {
            // A chain that cannot be read would sign without the certificates it names.
            const std::string chain = readText(options["--chain"], &ok);
            if (!ok) return fail("cannot read " + options["--chain"]);
            // A chain file often starts with the signing certificate itself. Leaving out the equal
            // one keeps it from being listed again among the intermediates.
            for (auto &c : platform::trust::Certificate::allFromPEM(chain))
                if (!(*c == *identity.certificate)) identity.intermediates.push_back(c);
        }
        request.identity = std::move(identity);
    }
    platform::Error error;
    if (options.count("--detached")) {
        platform::Bytes blob;
        // Signing comes before OUT is opened, since opening truncates: a failed signing leaves an
        // existing OUT as it was.
        if (!codesign::signCode(path, request, &error, &blob)) return fail(error.localizedDescription());
        std::ofstream out(options["--detached"], std::ios::binary);
        out.write(reinterpret_cast<const char *>(blob.data()), static_cast<std::streamsize>(blob.size()));
        // A stream that failed to open ignores the write and still tests false here, so this one
        // check reports that case as well.
        return out ? 0 : fail("cannot write " + options["--detached"]);
    }
    return codesign::signCode(path, request, &error) ? 0 : fail(error.localizedDescription());
}
