// corvel-passesctl: the passes daemon's side of the device's pass store, for
// tests and a person.
//
//   corvel-passesctl add <uniqueID> <description> [payment|peer-payment] [key=value...]
//       keys: type, logoText, manifestHash, style (a number), enroute (0|1),
//       relevantDate (Unix seconds, or +N/-N seconds from now),
//       foreground and background ("r,g,b" with 0-255), barcode (its
//       message), locations ("lat,lon;lat,lon"), beacons ("id;id"), logo
//       (a PNG file, at most 1 MiB)
//   corvel-passesctl import <pass file>   stores the pass a pass file describes
//   corvel-passesctl remove <uniqueID>
//   corvel-passesctl list                  one line per pass: ID, kind, description
//   corvel-passesctl hold                  the store counts as unavailable
//   corvel-passesctl release               available again (announced)
//   corvel-passesctl activate <uniqueID>   posts the payment pass's activation (a stored pass)
//   corvel-passesctl relevant <uniqueID> [text]   the stored pass is relevant now
//   corvel-passesctl irrelevant <uniqueID>        no longer
//   corvel-passesctl changed               announces a change of the pass set
//
// Relevance reaches a process's library only while it asks for relevancy
// information; it takes the current list when it starts asking.
//
// Exits 1 on failure, 2 on bad use.

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/passes/pass_file.h"
#include "platform/passes/passes.h"

namespace passes = platform::passes;

namespace {

int usage() {
    std::fprintf(stderr, "usage: corvel-passesctl add <uniqueID> <description> [payment|peer-payment] [key=value...]\n"
                         "       corvel-passesctl import <pass file>\n"
                         "       corvel-passesctl remove <uniqueID>\n"
                         "       corvel-passesctl list | hold | release | changed\n"
                         "       corvel-passesctl activate <uniqueID>\n"
                         "       corvel-passesctl relevant <uniqueID> [text]\n"
                         "       corvel-passesctl irrelevant <uniqueID>\n");
    return 2;
}

bool number(const std::string &text, double *out) {
    const auto v = platform::parseReal(text);
    if (v) *out = *v;
    return v.has_value();
}

// One key=value of a pass; false for an unknown key or a bad value.
bool setField(passes::PassRecord &pass, const std::string &word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    double n = 0;
    if (key == "type") pass.passTypeIdentifier = value;
    else if (key == "logoText") pass.logoText = value;
    else if (key == "manifestHash") pass.manifestHash = value;
    else if (key == "style" && number(value, &n) && n == std::floor(n) && std::fabs(n) < 1e6) pass.style = static_cast<int64_t>(n);
    else if (key == "enroute" && (value == "0" || value == "1")) pass.enroute = value == "1";
    else if (key == "pending" && (value == "0" || value == "1")) pass.pending = value == "1";
    else if (key == "relevantDate" && number(value, &n))
        pass.relevantDate = value[0] == '+' || value[0] == '-'
                                ? platform::Value::Date{platform::Value::Date::now().secondsSinceReference + n}
                                : platform::Value::Date::fromUnixTime(n);
    else if (key == "barcode") pass.barcodeMessage = value;
    else if (key == "locations" && !passes::parseLocations(value).empty()) pass.locations = passes::parseLocations(value);
    else if (key == "beacons" && !value.empty()) {
        for (size_t at = 0; at <= value.size();) {
            const size_t end = std::min(value.find(';', at), value.size());
            if (end > at) pass.beacons.push_back(value.substr(at, end - at));
            at = end + 1;
        }
    }
    else if (key == "logo") {
        std::FILE *f = std::fopen(value.c_str(), "rb");
        if (!f) return false;
        pass.logoImage.resize(passes::kLogoImageMax + 1);
        pass.logoImage.resize(std::fread(pass.logoImage.data(), 1, pass.logoImage.size(), f));
        std::fclose(f);
        if (pass.logoImage.empty() || pass.logoImage.size() > passes::kLogoImageMax) return false;
    }
    else if (key == "foreground" && passes::TTKColor::parse(value)) pass.foregroundColor = passes::TTKColor::parse(value);
    else if (key == "background" && passes::TTKColor::parse(value)) pass.backgroundColor = passes::TTKColor::parse(value);
    else return false;
    return true;
}

int failed(const platform::Error &error) {
    std::fprintf(stderr, "corvel-passesctl: %s\n", error.localizedDescription().c_str());
    return 1;
}

// The daemon announces only passes it keeps: an unknown ID is told, not posted.
bool stored(const passes::TTKLibrary &library, const std::string &uniqueID, platform::Error *error) {
    auto all = library.passes(error);
    if (!all) return false;
    if (std::any_of(all->begin(), all->end(), [&](const auto &p) { return p.uniqueID == uniqueID; })) return true;
    *error = platform::Error::make("com.ovrin.platform.passes", 1, "No pass with unique ID " + uniqueID);
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string op = argv[1];
    platform::Error error;
    passes::TTKLibrary library;
    if (op == "add" && argc >= 4) {
        // A pass is found by its ID: one without, as a pass file without
        // "uniqueID", is no pass.
        if (!*argv[2]) {
            std::fprintf(stderr, "corvel-passesctl: a pass needs a unique ID\n");
            return usage();
        }
        passes::PassRecord pass{.uniqueID = argv[2], .localizedDescription = argv[3]};
        for (int i = 4; i < argc; ++i) {
            const std::string word = argv[i];
            if (i == 4 && (word == "payment" || word == "peer-payment")) {
                pass.paymentPass = true;
                pass.peerPaymentAccount = word == "peer-payment";
            } else if (!setField(pass, word)) {
                std::fprintf(stderr, "corvel-passesctl: bad field %s\n", word.c_str());
                return usage();
            }
        }
        return library.addPass(pass, &error) ? 0 : failed(error);
    }
    if (op == "import" && argc == 3) {
        std::vector<std::string> warnings;
        auto file = passes::TTKPassFileCreateWithPath(argv[2], &warnings, &error);
        for (const auto &w : warnings) std::fprintf(stderr, "corvel-passesctl: %s\n", w.c_str());
        if (!file) return failed(error);
        if (!library.addPass(file->record, &error)) return failed(error);
        std::printf("%s\n", file->record.uniqueID.c_str());
        return 0;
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
    if (op == "activate" && argc == 3)
        return stored(library, argv[2], &error) && passes::postPaymentPassActivated(argv[2], &error) ? 0 : failed(error);
    if (op == "relevant" && (argc == 3 || argc == 4)) {
        const auto text = argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt;
        return stored(library, argv[2], &error) && library.setPassRelevant(argv[2], text, &error) &&
                       passes::postRelevancyChanged(&error)
                   ? 0
                   : failed(error);
    }
    if (op == "irrelevant" && argc == 3)
        return library.removePassRelevance(argv[2], &error) && passes::postRelevancyChanged(&error) ? 0 : failed(error);
    if (op == "changed" && argc == 2) return passes::postPassesChanged(&error) ? 0 : failed(error);
    return usage();
}
