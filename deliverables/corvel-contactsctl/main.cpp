// corvel-contactsctl: the contacts store's writer, for tests, `./dev run`
// and a person.
//
//   corvel-contactsctl add <given> <family> [<label>=<number>...] [--messaging <destination>]
//                          [--email <address>...]
//       prints the new contact's identifier
//   corvel-contactsctl remove <identifier>
//   corvel-contactsctl list                 one line per contact: identifier, name, numbers
//   corvel-contactsctl favorite <identifier> [<number index>]   appends a favourite (the first number)
//   corvel-contactsctl unfavorite <position>
//   corvel-contactsctl move-favorite <from> <to>
//   corvel-contactsctl favorites            one line per favourite: position, name, label, number
//   corvel-contactsctl seed-sample [--if-empty]   a few contacts and favourites
//
// Positions and number indexes count from 0. Exits 1 on failure, 2 on bad use.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/parse_number.h"
#include "platform/contacts/address_book.h"
#include "platform/contacts/contact_store.h"
#include "platform/paths/paths.h"

namespace contacts = platform::contacts;

namespace {

int usage() {
    std::fprintf(stderr, "usage: corvel-contactsctl add <given> <family> [<label>=<number>...] [--messaging <destination>]\n"
                         "                              [--email <address>...]\n"
                         "       corvel-contactsctl remove <identifier>\n"
                         "       corvel-contactsctl list | favorites\n"
                         "       corvel-contactsctl favorite <identifier> [<number index>]\n"
                         "       corvel-contactsctl unfavorite <position>\n"
                         "       corvel-contactsctl move-favorite <from> <to>\n"
                         "       corvel-contactsctl seed-sample [--if-empty]\n");
    return 2;
}

// Accepts 0 to INT64_MAX, so "-1" and "x" are refused. On refusal *out is left alone. Callers use
// this for positions and indexes, which lets them treat a bad number as bad use before the store
// is asked.
bool count(const std::string &text, int64_t *out) {
    const auto v = platform::parseInteger(text, 0, INT64_MAX);
    if (v) *out = *v;
    return v.has_value();
}

// Prints the store's reason and returns 1, for use as "return failed(error)".
int failed(const platform::Error &error) {
    std::fprintf(stderr, "corvel-contactsctl: %s\n", error.localizedDescription().c_str());
    return 1;
}

// There from just before the sample's first contact until its last
// favourite: a sample cut short (a stop, a full disk) leaves a store that is
// no longer empty, and the next seed finishes it, adding only what it lacks.
std::string unfinishedSampleMark() {
    // The mark lies in the database's own directory, so it goes with the store it speaks of.
    return platform::paths::resolve(std::string(contacts::kDatabaseDirectory) + "/SampleUnfinished");
}

// The order is what makes a cut-short run repairable: look for the mark, read what is there, write
// the mark, add the contacts and favourites, remove the mark. If a run stops after adding Grace
// but before her favourite, the next one finds Ada complete, adds Grace's favourite, then adds the
// other three.
int seed(contacts::CNContactStore &store, bool ifEmpty) {
    const std::string mark = unfinishedSampleMark();
    // Must be read before the mark is written below, or every run would look like a resumed one.
    const bool resuming = ::access(mark.c_str(), F_OK) == 0;
    platform::Error error;
    const auto present = store.unifiedContactsWithKeys(
        {contacts::CNContactGivenNameKey, contacts::CNContactFamilyNameKey}, &error);
    // An empty list is a valid answer, so failure is told by the error's domain and not by the
    // result.
    if (!error.domain().empty()) return failed(error);
    // The mark outranks --if-empty: a store holding two of the five sample contacts is not empty,
    // yet its seeding still has to be finished.
    if (ifEmpty && !resuming && !present.empty()) return 0;
    // A fresh run creates new contacts, which no earlier favourite can refer to, so the list is
    // read only when resuming.
    const auto favorites = resuming ? store.favorites(&error) : std::vector<contacts::CNFavoritesEntry>{};
    if (!error.domain().empty()) return failed(error);
    // The directory may not exist before the first contact, so it is made from the mark's path up
    // to the last slash. Nothing is added unless the mark is in place, as a later stop could not
    // be recognised without it.
    if (!platform::paths::makeDirectories(mark.substr(0, mark.rfind('/'))) ||
        !platform::paths::writeFileWhole(mark, "", 0600)) {
        std::fprintf(stderr, "corvel-contactsctl: cannot mark the sample as under way in %s\n", mark.c_str());
        return 1;
    }
    // The rows are added in this order, so on a fresh run the favourites follow as Ada, Grace,
    // Katherine.
    struct Sample {
        const char *given, *family;
        std::vector<contacts::CNLabeledPhoneNumber> numbers;
        bool favorite;
    } samples[] = {
        {"Ada", "Lovelace", {{"mobile", "+1 415 555 0100"}, {"home", "+1 415 555 0101"}}, true},
        {"Grace", "Hopper", {{"work", "+1 212 555 0102"}}, true},
        {"Alan", "Turing", {{"mobile", "+44 20 7946 0103"}}, false},
        {"Katherine", "Johnson", {{"mobile", "+1 757 555 0104"}}, true},
        {"Edsger", "Dijkstra", {{"home", "+31 20 555 0105"}}, false},
    };
    for (const auto &s : samples) {
        // Resumed, a sample contact already there is taken, not added twice.
        std::optional<std::string> id;
        // Both names must match; numbers are not compared. When not resuming, id stays empty, so a
        // plain "seed-sample" run twice adds the five contacts twice.
        if (resuming)
            for (const auto &c : present)
                if (c->givenName() == s.given && c->familyName() == s.family) id = c->identifier();
        bool favored = false;
        // A contact that is not there yet has no id and so cannot count as favoured.
        for (const auto &f : favorites) favored = favored || (id && f.contactIdentifier == *id);
        // addContact runs only when no id was found, and its result becomes the id used for the
        // favourite. A failure returns with the mark still in place, so the next run resumes.
        if (!id && !(id = store.addContact(s.given, s.family, s.numbers, "", &error))) return failed(error);
        // Index 0 is the contact's first number, for Ada the mobile one and not the home one.
        if (s.favorite && !favored && !store.addFavorite(*id, 0, &error)) return failed(error);
    }
    // Comes last, once everything is stored. A mark that is already gone is as good as removed, so
    // ENOENT passes; any other failure is reported because a mark left behind makes the next run
    // resume.
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "corvel-contactsctl: cannot remove %s: %s\n", mark.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    // Starts after the verb, so args[0] is the verb's first operand and the size checks below
    // count operands only.
    std::vector<std::string> args(argv + 2, argv + argc);
    contacts::CNContactStore store;
    platform::Error error;

    if (verb == "add") {
        if (args.size() < 2) return usage();
        std::vector<contacts::CNLabeledPhoneNumber> numbers;
        std::string messaging;
        std::vector<std::string> emails;
        // Operands 0 and 1 are the names; numbers and options may follow in any order.
        for (size_t i = 2; i < args.size(); ++i) {
            // --email adds an entry each time, while --messaging writes the same string, so its
            // last value stands. Either one as the last word lacks its value and is bad use.
            if (args[i] == "--messaging" || args[i] == "--email") {
                if (i + 1 == args.size()) return usage();
                (args[i] == "--email" ? emails.emplace_back() : messaging) = args[i + 1];
                ++i;
                continue;
            }
            // Splits at the first "=", so a later one stays in the number: "work=12=3" gives the
            // label "work" and the value "12=3".
            const size_t eq = args[i].find('=');
            if (eq == std::string::npos) return usage();
            numbers.push_back({args[i].substr(0, eq), args[i].substr(eq + 1)});
        }
        auto id = store.addContact(args[0], args[1], numbers, messaging, &error);
        if (!id) return failed(error);
        // A contact whose addresses are refused is not left behind.
        if (!emails.empty() && !store.setEmailAddresses(*id, emails, &error)) {
            // Called without &error, so error still holds why the addresses were refused when it
            // is printed. The contact had to be added first because setting addresses needs its
            // identifier.
            store.removeContact(*id);
            return failed(error);
        }
        // The identifier is all that goes to standard output, so a script can capture it and pass
        // it to "remove" or "favorite".
        std::printf("%s\n", id->c_str());
        return 0;
    }
    if (verb == "remove") {
        if (args.size() != 1) return usage();
        return store.removeContact(args[0], &error) ? 0 : failed(error);
    }
    if (verb == "list") {
        if (!args.empty()) return usage();
        const contacts::CNKeyDescriptor keys{contacts::CNContactGivenNameKey, contacts::CNContactFamilyNameKey,
                                             contacts::CNContactPhoneNumbersKey};
        auto all = store.unifiedContactsWithKeys(keys, &error);
        // A store without contacts prints no lines and exits 0; only a set error domain is a
        // failure.
        if (!error.domain().empty()) return failed(error);
        for (const auto &c : all) {
            std::string numbers;
            // Joins the numbers into one tab-separated field, such as "mobile=+1 415 555 0100,
            // home=+1 415 555 0101". A contact without numbers gets an empty last field.
            for (const auto &n : c->phoneNumbers()) numbers += (numbers.empty() ? "" : ", ") + n.label + "=" + n.value;
            std::printf("%s\t%s\t%s\n", c->identifier().c_str(), c->displayName().c_str(), numbers.c_str());
        }
        return 0;
    }
    if (verb == "favorite") {
        // Stays 0, the first number, when no index is given; count() is reached only with a second
        // operand.
        int64_t index = 0;
        if (args.empty() || args.size() > 2 || (args.size() == 2 && !count(args[1], &index))) return usage();
        return store.addFavorite(args[0], size_t(index), &error) ? 0 : failed(error);
    }
    if (verb == "unfavorite") {
        int64_t position = 0;
        if (args.size() != 1 || !count(args[0], &position)) return usage();
        return store.removeFavoriteAtPosition(position, &error) ? 0 : failed(error);
    }
    if (verb == "move-favorite") {
        int64_t from = 0, to = 0;
        if (args.size() != 2 || !count(args[0], &from) || !count(args[1], &to)) return usage();
        return store.moveFavorite(from, to, &error) ? 0 : failed(error);
    }
    if (verb == "favorites") {
        if (!args.empty()) return usage();
        auto all = store.favorites(&error);
        if (!error.domain().empty()) return failed(error);
        for (const auto &f : all)
            std::printf("%lld\t%s\t%s\t%s\n", static_cast<long long>(f.position), f.name.c_str(), f.number.label.c_str(),
                        f.number.value.c_str());
        return 0;
    }
    if (verb == "seed-sample") {
        if (args.size() > 1 || (args.size() == 1 && args[0] != "--if-empty")) return usage();
        // After the check above, a non-empty args can only be "--if-empty".
        return seed(store, !args.empty());
    }
    return usage();
}
