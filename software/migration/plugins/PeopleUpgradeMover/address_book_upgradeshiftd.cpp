#include "software/migration/plugins/PeopleUpgradeMover/address_book_upgradeshiftd.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/contacts/address_book.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/runtime.h"

namespace software {

namespace {

using platform::Value;
namespace contacts = platform::contacts;
namespace prefs = platform::prefs;
constexpr int kPriorityError = 3;

// A database's version or one integer it answers, opened read-only.
std::optional<int64_t> integerAtPath(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    std::optional<int64_t> out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            out = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return out;
}

int schemaVersionAtPath(const std::string &path) {
    return static_cast<int>(integerAtPath(path, "PRAGMA user_version").value_or(0));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<int64_t> integerOf(const Value &v) {
    if (v.isBool()) return v.boolValue() ? 1 : 0;
    if (v.isReal()) {
        const double d = v.realValue();
        if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    if (v.isInt() || v.isUInt()) return v.asInt().value_or(INT64_MAX);
    return std::nullopt;
}

}  // namespace

uint64_t sizeOfFileAtPath(const std::string &path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<int64_t> displayNameOrderFor(const Value &ordering) {
    const auto n = integerOf(ordering);
    if (!n) return std::nullopt;
    return *n != 0 ? 2 : 1;
}

std::optional<int64_t> shortNameFormatFor(const Value &format) {
    const auto n = integerOf(format);
    if (!n || *n < 0 || *n > 3) return std::nullopt;
    return *n + 1;
}

float AddressBookUpgradeshiftd::estimatedDuration() const {
    float total = 0;
    const std::string main = contacts::mainDatabasePath();
    if (!main.empty()) {
        const int version = schemaVersionAtPath(main);
        float estimate = 0, second = 0;
        uint64_t size = 0;
        if (version == contacts::kMainSchemaVersion) {
            const auto people = integerAtPath(main, "SELECT count() FROM ABPerson").value_or(0);
            second = static_cast<float>(people) * 0.0022f;
        } else {
            size = sizeOfFileAtPath(main);
            second = (static_cast<float>(size) / 1536.0f) * 0.0022f;
            estimate = static_cast<float>(static_cast<double>(size) * 0.0000458984375) + second;
        }
        total += estimate;
        platform::log::syslog(kPriorityError,
                              "\n\nAB Migration estimate - Regular DB (v%i) Size: %i - estimated duration: %f (%f) (total: %f)\n",
                              version, static_cast<int>(size), static_cast<double>(estimate), static_cast<double>(second),
                              static_cast<double>(total));
    }
    const std::string images = contacts::imageDatabasePath();
    if (!images.empty()) {
        const int version = schemaVersionAtPath(images);
        uint64_t size = 0;
        float share = 0;
        if (version != contacts::kImageSchemaVersion) {
            size = sizeOfFileAtPath(images);
            share = static_cast<float>(static_cast<double>(size) * 0.000030344182794744317);
        }
        total += share;
        platform::log::syslog(kPriorityError, "\n\nAB Migration estimate - Images DB (v%i) Size: %i - duration: %f (total: %f)\n",
                              version, static_cast<int>(size), static_cast<double>(share), static_cast<double>(total));
    }
    return total;
}

bool AddressBookUpgradeshiftd::performMigration() {
    auto start = std::chrono::steady_clock::now();
    if (auto images = contacts::ImageStore::createWithForcedInProcessMigration()) {
        images->countOfImagesOfFormat(2);
        images.reset();
    }
    platform::log::syslog(kPriorityError, "\n\nAB Migration - image db migration took %fs\n", secondsSince(start));
    start = std::chrono::steady_clock::now();
    bool result = false;
    const std::string directory = contacts::databaseDirectory();
    if (!directory.empty()) {
        if (auto book = contacts::AddressBook::createFromDirectory(directory, true, true, false)) {
            book->groupCount();
            if (!book->sortDataValid()) book->resetSortData(2147483647);
            book.reset();
            migrateUserDefaultsToQFPersonNameComponentsFormatter();
            result = true;
        }
    }
    platform::log::syslog(kPriorityError, "\n\nAB Migration - main db migration took %fs\n", secondsSince(start));
    return result;
}

bool AddressBookUpgradeshiftd::migrateUserDefaultsToQFPersonNameComponentsFormatter() {
    static const bool loaded = contacts::loadInternationalPreferences();
    std::shared_ptr<contacts::QFPersonNameComponentsFormatterPreferences> formatter;
    if (loaded)
        if (auto *cls = platform::runtime::classFromString(contacts::kPersonNameFormatterPreferencesClass))
            formatter = platform::runtime::cast<contacts::QFPersonNameComponentsFormatterPreferences>(cls->createInstance());
    const char *domain = contacts::kPickerDomain;
    bool moved = false;
    const Value ordering = prefs::copyValue(domain, "personNameOrdering");
    if (!ordering.isNull()) {
        if (auto order = displayNameOrderFor(ordering); order && formatter) formatter->setDefaultDisplayNameOrder(*order);
        prefs::removeValue(domain, "personNameOrdering");
        moved = true;
    }
    const Value format = prefs::copyValue(domain, "personShortNameFormat");
    if (!format.isNull()) {
        if (auto f = shortNameFormatFor(format); f && formatter) formatter->setShortNameFormat(*f);
        prefs::removeValue(domain, "personShortNameFormat");
        moved = true;
    }
    const Value enabled = prefs::copyValue(domain, "personShortNameFormatEnabled");
    if (!enabled.isNull()) {
        if (formatter) formatter->setShortNameEnabled(enabled.boolValue(integerOf(enabled).value_or(0) != 0));
        prefs::removeValue(domain, "personShortNameFormatEnabled");
        moved = true;
    }
    const Value nicknames = prefs::copyValue(domain, "personShortNamePreferNicknames");
    if (!nicknames.isNull()) {
        if (formatter) formatter->setPreferNicknames(nicknames.boolValue(integerOf(nicknames).value_or(0) != 0));
        prefs::removeValue(domain, "personShortNamePreferNicknames");
        moved = true;
    }
    prefs::synchronize(domain);
    return moved;
}

PLATFORM_RUNTIME_REGISTER(AddressBookUpgradeshiftd) {}

}  // namespace software
