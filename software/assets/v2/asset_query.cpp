/*
 * Answers a query for the assets of one type from a catalog plist and the Info.plist files of
 * installed and system-required bundles. returnXml calls answerAssetQuery, which looks for a kept
 * answer whose file stamps still match and otherwise has makeAnswer build one. Assets travel as
 * maps keyed by id: read, filtered by the queries, wrapped into records with a state, then merged
 * so that the earlier source wins. AnswerCache is the state shared between requests, guarded by
 * its mutex. File stamps must be taken before the files are read.
 */
#include "software/assets/v2/asset_query.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/archive/value_objects.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/v2/control_manager.h"

namespace software {
namespace {

// Gives null both for a missing key and for a value that is not a string. The pointer leads into
// m, so it is good only while m lives unchanged.
const std::string *stringAt(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}

// The string form a number compares by: its decimal digits.
std::optional<std::string> stringForm(const Value &v) {
    // Strings pass through as they are, so a string attribute "05" matches only "05", while the
    // integer 5 matches "5".
    if (const std::string *s = v.asString()) return *s;
    if (v.isBool()) return std::string(v.boolValue() ? "1" : "0");
    if (v.isInt()) return std::to_string(v.intValue());
    if (v.isUInt()) return std::to_string(v.uintValue());
    if (v.isReal()) {
        const double d = v.realValue();
        // Whole reals print like integers, so 3.0 gives "3" and matches the same query as an
        // integer 3. The bound keeps the cast well inside int64_t and in the range where a double
        // holds whole numbers exactly.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(int64_t(d));
        char buffer[64];
        // Seventeen significant digits tell any two doubles apart, but they show the binary value:
        // 2.5 gives "2.5", while 0.1 gives "0.10000000000000001", and a query has to spell it that
        // way to match.
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        return std::string(buffer);
    }
    // Dictionaries, arrays and other kinds have no string form, so filterAssetsByQuery never
    // matches them.
    return std::nullopt;
}

// Takes a device path and resolves it here, so callers pass paths that are not yet resolved.
std::optional<Value> readPlist(const std::string &devicePath) {
    return _ASReadPropertyListAtURL(URL::fileURLWithPath(platform::paths::resolve(devicePath)));
}

}  // namespace

// A folder that cannot be opened gives nullopt, while one without bundles gives an empty set.
// dataFillInstalled and QueryInputs rely on that difference.
std::optional<IdentifierSet> ASInstalledAssetIdentifiers(const std::string &directory) {
    DIR *dir = ::opendir(platform::paths::resolve(directory).c_str());
    if (!dir) return std::nullopt;
    IdentifierSet names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        // The suffix has six characters: "abc.asset" yields "abc". The size must exceed six so
        // that an entry named just ".asset" does not yield an empty id.
        if (name.size() > 6 && name.substr(name.size() - 6) == ".asset")
            names.emplace(name.substr(0, name.size() - 6));
    }
    ::closedir(dir);
    return names;
}

// A malformed catalog gives nullopt, but an empty Assets array gives an empty map, which
// makeAnswer treats as a valid catalog with nothing in it.
std::optional<AssetMap> catalogAssetsById(const std::string &assetType, const Value *catalog) {
    if (!catalog || !catalog->isDictionary()) {
        FALOG(kASLogError, "Could not get assets from xml");
        return std::nullopt;
    }
    const Value *assets = catalog->get("Assets");
    if (!assets || !assets->isArray()) {
        FALOG(kASLogError, "Assets array nil in xml");
        return std::nullopt;
    }
    AssetMap byId;
    for (const Value &entry : *assets->asArray()) {
        // One bad entry is skipped, so it does not cost the caller the rest of the catalog.
        if (!entry.isDictionary()) continue;
        std::optional<std::string> id = _FetchAssetCreateIdentifier(assetType, entry);
        if (!id) continue;
        // If two entries produce the same id, the later one in the array replaces the earlier.
        byId.insert_or_assign(*id, entry);
    }
    return byId;
}

// Fails as a whole only when an input is absent. A bundle whose Info.plist is unreadable or lacks
// its properties is logged and left out, so the result can be smaller than identifiers, or empty.
std::optional<AssetMap> dataFillInstalled(const std::string &assetType, const IdentifierSet *identifiers,
                                          const std::string &root) {
    if (!identifiers || assetType.empty() || root.empty()) {
        FALOG(kASLogDebug, "preqs are nil for dataFilling");
        return std::nullopt;
    }
    AssetMap installed;
    for (const std::string &id : *identifiers) {
        if (id.empty()) {
            FALOG(kASLogError, "Got a nil assetId when forming installed asset list, skipping");
            continue;
        }
        const std::string path = assetBundleURLInDirectory(root, assetType, id) + "/Info.plist";
        std::optional<Value> info = readPlist(path);
        if (!info || !info->isDictionary()) {
            FALOG(kASLogError, "Got a nil plist when reading %@, skipping", path);
            continue;
        }
        const Value *attributes = info->get("FetchAssetProperties");
        if (!attributes || !attributes->isDictionary()) {
            FALOG(kASLogError, "Got a nil attributes when reading Info.plist, skipping");
            continue;
        }
        installed.emplace(id, *attributes);
    }
    return installed;
}

AssetMap requiredByOsAssets(const std::string &assetType, const Value *queries) {
    const std::string directory = std::string(kRequiredByOsPath) + "/" + normalizeAssetType(assetType);
    std::optional<IdentifierSet> ids = ASInstalledAssetIdentifiers(directory);
    std::optional<AssetMap> attributes = dataFillInstalled(assetType, ids ? &*ids : nullptr, kRequiredByOsPath);
    // A folder that cannot be listed leaves ids empty, dataFillInstalled then returns nullopt, and
    // the result is an empty map: having no required assets is no error.
    return attributes ? filterAssetsByQueries(queries, *attributes) : AssetMap{};
}

AssetMap filterAssetsByQuery(const Value &query, const AssetMap &assets) {
    AssetMap kept;
    const std::string *key = stringAt(query, "queryKey");
    const std::string *wanted = stringAt(query, "queryValue");
    // A query without a string key and a string value matches nothing, so it empties the result
    // and is not ignored.
    if (!key || !wanted) return kept;
    for (const auto &[id, attributes] : assets) {
        const Value *attribute = attributes.get(*key);
        if (!attribute) continue;
        std::optional<std::string> form = stringForm(*attribute);
        if (form && *form == *wanted) kept.emplace(id, attributes);
    }
    return kept;
}

// The queries are joined by "and": each pass narrows what the previous one kept, so two different
// values for the same key leave nothing. A missing list or an empty array keeps all assets.
AssetMap filterAssetsByQueries(const Value *queries, const AssetMap &assets) {
    if (!queries || !queries->isArray()) return assets;
    AssetMap kept = assets;
    for (const Value &query : *queries->asArray()) kept = filterAssetsByQuery(query, kept);
    return kept;
}

// Wraps each asset's attributes in a record with its id, type and state. A nonzero fixedState is
// used as given, whatever augment says; with fixedState 0 and no augment the state stays 0.
AssetMap queryResultRecords(const std::string &assetType, const AssetMap &assets, const IdentifierSet *installed,
                            const IdentifierSet *catalog, bool augment, int64_t fixedState) {
    AssetMap records;
    for (const auto &[id, attributes] : assets) {
        int64_t state = fixedState;
        if (augment && fixedState == 0) {
            const bool isInstalled = installed && installed->contains(id);
            const bool isOffered = catalog && catalog->contains(id);
            // An installed asset gets 2 if its id is also in the catalog and 3 if not; one that is
            // not installed gets 1. A null set counts as empty, so without a catalog set an
            // installed asset gets 3.
            state = isInstalled ? (isOffered ? 2 : 3) : 1;
        }
        Value added = Value::dictionary();
        added.set("AssetId", id);
        added.set("AssetType", assetType);
        added.set("AssetState", state);
        Value record = Value::dictionary();
        record.set("AssetProperties", attributes);
        record.set("AssetAddedProperties", std::move(added));
        records.emplace(id, std::move(record));
    }
    return records;
}

void mergeMissingAssets(AssetMap &target, const AssetMap &source) {
    // emplace leaves an existing id untouched, so target's record wins and the order of merge
    // calls decides which source describes an asset.
    for (const auto &[id, record] : source) target.emplace(id, record);
}

// Absent params, bytes that do not unarchive and a value that is not an array all give nullopt,
// which makeAnswer passes on as a null query list.
std::optional<Value> decodeQueryParams(const Value &message) {
    const Value *params = message.get("QueryParams");
    if (!params || !params->asData()) return std::nullopt;
    std::optional<Value> list = platform::archive::unarchiveValue(*params->asData());
    if (!list || !list->isArray()) return std::nullopt;
    return list;
}

namespace {

using platform::paths::FileStamp;

FileStamp stampOf(const std::string &devicePath) { return FileStamp::ofPath(platform::paths::resolve(devicePath)); }

// Every file an answer for one asset type is made from: the catalog, and
// the installed and system-required folders' listings with each Info.plist.
struct QueryInputs {
    // Whatever makeAnswer reads from disk has to be represented here; otherwise a change to that
    // file would go unnoticed and a kept answer would outlive it.
    FileStamp catalog;
    // These flags tell a folder that could not be listed from an empty one, since both leave the
    // vector empty yet can lead to different answers.
    bool installedListed = false, requiredListed = false;
    std::vector<std::pair<std::string, FileStamp>> installed, required;
    bool operator==(const QueryInputs &) const = default;

    static QueryInputs of(const std::string &type, const std::string &installedDirectory) {
        QueryInputs in;
        in.catalog = stampOf(catalogPathForAssetType(type));
        auto list = [&](const std::string &directory, const char *root, bool &listed,
                        std::vector<std::pair<std::string, FileStamp>> &files) {
            std::optional<IdentifierSet> ids = ASInstalledAssetIdentifiers(directory);
            listed = ids.has_value();
            if (!ids) return;
            files.reserve(ids->size());
            // The id is stored beside the stamp, so adding, removing or renaming a bundle changes
            // the comparison even if the Info.plist stamps are alike.
            for (const std::string &id : *ids)
                files.emplace_back(id, stampOf(assetBundleURLInDirectory(root, type, id) + "/Info.plist"));
        };
        list(installedDirectory, kFetchAssetV2Path, in.installedListed, in.installed);
        list(std::string(kRequiredByOsPath) + "/" + normalizeAssetType(type), kRequiredByOsPath, in.requiredListed,
             in.required);
        return in;
    }
    // Whether every file was changed long enough before readStart that a
    // later change must show in its stamp.
    bool settledBefore(const timespec &readStart) const {
        // A single unsettled file is enough to refuse, because the answer depends on all of them
        // together.
        if (!catalog.settledBefore(readStart)) return false;
        for (const auto *files : {&installed, &required})
            for (const auto &[id, stamp] : *files)
                if (!stamp.settledBefore(readStart)) return false;
        return true;
    }
};

// Answers kept for queries asked again while their files stay as they were;
// archiving a large answer costs far more than looking at its files.
class AnswerCache {
  public:
    static AnswerCache &shared() {
        static auto *cache = new AnswerCache;  // lives through exit: queues may answer until then
        return *cache;
    }
    // Returns a copy made under the lock, so the caller can use or move it while other threads
    // change the cache.
    std::optional<AssetQueryAnswer> find(const std::string &key, const QueryInputs &inputs) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            if (!(it->inputs == inputs)) {
                // Files change but the key stays, so a stale entry would never match its old
                // inputs usefully again. The erase invalidates the iterator, hence the immediate
                // return.
                entries_.erase(it);
                return std::nullopt;
            }
            // Moves the hit to the front and shifts those before it back by one: A B C with a hit
            // on C becomes C A B. Afterwards the iterator points at another entry, so the answer
            // is read from front().
            std::rotate(entries_.begin(), it, it + 1);  // most recent first
            return entries_.front().answer;
        }
        return std::nullopt;
    }
    // Keeps the answer unless one of its files changed so shortly before it
    // was looked at that a later change could carry the same stamp.
    void keep(std::string key, QueryInputs inputs, const AssetQueryAnswer &answer, const timespec &lookedAt) {
        if (!inputs.settledBefore(lookedAt)) return;
        std::lock_guard lock(mutex_);
        // Two threads may miss on the same key and both build an answer. Removing the old entry
        // first keeps keys unique, which find depends on when it stops at the first match.
        std::erase_if(entries_, [&](const Entry &e) { return e.key == key; });
        entries_.insert(entries_.begin(), Entry{std::move(key), std::move(inputs), answer});
        // New and recently used entries sit in front, so when a ninth arrives the last one, unused
        // for longest, is dropped.
        if (entries_.size() > kEntries) entries_.pop_back();
    }

  private:
    static constexpr size_t kEntries = 8;
    struct Entry {
        std::string key;
        QueryInputs inputs;
        AssetQueryAnswer answer;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Declared here because answerAssetQuery calls it before its definition in the later unnamed
// namespace.
AssetQueryAnswer makeAnswer(const Value &message);

}  // namespace

AssetQueryAnswer answerAssetQuery(const Value &message) {
    const std::string *type = stringAt(message, "AssetType");
    const std::string directory = type ? ControlManager::typeDirectory(*type) : std::string();
    // Without a usable type there are no files to stamp, so the request bypasses the cache and
    // makeAnswer returns its early answer.
    if (directory.empty()) return makeAnswer(message);
    const Value *kindValue = message.get("returnAssetTypes");
    const Value *augmentValue = message.get("AugmentQueryResultsState");
    const Value *params = message.get("QueryParams");
    std::string key = platform::paths::resolve(directory);
    // The zero bytes keep directory and type from running together, so "ab" with "c" and "a" with
    // "bc" give different keys.
    key += '\0';
    key += *type;
    key += '\0';
    key += std::to_string(kindValue ? kindValue->uintValue(0) : 0);
    key += augmentValue && augmentValue->boolValue() ? "+" : "-";
    // The raw query bytes go last because they may contain anything, zero bytes included. Any new
    // message field that affects the answer must join the key as well.
    if (const Bytes *data = params ? params->asData() : nullptr) key.append(data->begin(), data->end());

    // The order matters: clock, stamps, then contents. If a file changes between stamping and
    // reading, the new content is kept under the old stamp and the next lookup rebuilds it.
    // Stamping after reading could tie old content to a new stamp and keep serving it. The wall
    // clock is used because file times are compared with it.
    timespec lookedAt{};
    ::clock_gettime(CLOCK_REALTIME, &lookedAt);
    QueryInputs inputs = QueryInputs::of(*type, directory);
    AnswerCache &cache = AnswerCache::shared();
    if (std::optional<AssetQueryAnswer> kept = cache.find(key, inputs)) return std::move(*kept);
    AssetQueryAnswer answer = makeAnswer(message);
    // Only successful answers are kept; a failure is worked out again on the next request.
    if (answer.result == 0) cache.keep(std::move(key), std::move(inputs), answer, lookedAt);
    return answer;
}

namespace {

// Kind 0 answers from the catalog, kind 1 from installed and required bundles, and kind 2 from all
// three sources. The early returns hand back the answer as it stands, so result becomes 0 only
// once the archive exists.
AssetQueryAnswer makeAnswer(const Value &message) {
    FALOG(kASLogDebug, "In returnXml");
    AssetQueryAnswer answer;
    const std::string *typeText = stringAt(message, "AssetType");
    const std::string directory = typeText ? ControlManager::typeDirectory(*typeText) : std::string();
    if (directory.empty()) return answer;
    const std::string &type = *typeText;
    const Value *kindValue = message.get("returnAssetTypes");
    const uint64_t kind = kindValue ? kindValue->uintValue(0) : 0;
    const Value *augmentValue = message.get("AugmentQueryResultsState");
    const bool augment = augmentValue && augmentValue->boolValue();
    const std::optional<Value> queries = decodeQueryParams(message);
    const Value *q = queries ? &*queries : nullptr;
    const std::string catalogPath = catalogPathForAssetType(type);
    const bool haveCatalog = ::access(platform::paths::resolve(catalogPath).c_str(), F_OK) == 0;

    // Kind 1 can be answered from bundles alone; the other kinds stop here with result 2 when the
    // catalog file does not exist.
    if (kind != 1 && !haveCatalog) {
        FALOG(kASLogNotice, "Metadata not present when query requested for: %@", type);
        answer.result = 2;
        return answer;
    }
    std::optional<Value::Date> checked;
    auto readCatalog = [&](std::optional<Value> &catalog) {
        catalog = readPlist(catalogPath);
        // Sets checked as a side effect, so the reply carries lastTimeChecked only if the chosen
        // branch read the catalog. Kind 1 without augment does not.
        if (const Value *date = catalog ? catalog->get("lastTimeChecked") : nullptr) checked = date->asDate();
    };
    auto keys = [](const AssetMap &m) {
        IdentifierSet ids;
        for (const auto &entry : m) ids.insert(entry.first);
        return ids;
    };

    std::optional<AssetMap> result;
    if (kind == 0) {
        std::optional<Value> catalog;
        readCatalog(catalog);
        std::optional<AssetMap> offered = catalogAssetsById(type, catalog ? &*catalog : nullptr);
        if (!offered) return answer;
        std::optional<IdentifierSet> installed, catalogIds;
        // The id sets matter only to an augmented state, so the folder is not listed otherwise.
        // Records here come from the catalog, so their augmented state is 1 or 2.
        if (augment) {
            catalogIds = keys(*offered);
            installed = ASInstalledAssetIdentifiers(directory);
        }
        result = queryResultRecords(type, filterAssetsByQueries(q, *offered), installed ? &*installed : nullptr,
                                    catalogIds ? &*catalogIds : nullptr, augment, 0);
    } else if (kind == 2) {
        std::optional<IdentifierSet> installed = ASInstalledAssetIdentifiers(directory);
        std::optional<Value> catalog;
        readCatalog(catalog);
        const AssetMap offered = catalogAssetsById(type, catalog ? &*catalog : nullptr).value_or(AssetMap{});
        // Taken before filtering: an installed asset whose catalog entry fails the query but whose
        // own attributes pass still gets state 2, not 3.
        const IdentifierSet catalogIds = keys(offered);
        const IdentifierSet *installedIds = installed ? &*installed : nullptr;
        std::optional<AssetMap> attributes = dataFillInstalled(type, installedIds, kFetchAssetV2Path);
        result = queryResultRecords(type, filterAssetsByQueries(q, offered), installedIds, &catalogIds, augment, 0);
        // Catalog records are already in the result, so an asset found in both places keeps its
        // catalog attributes and only the others are added.
        if (attributes)
            mergeMissingAssets(*result, queryResultRecords(type, filterAssetsByQueries(q, *attributes), installedIds,
                                                           &catalogIds, augment, 0));
        const AssetMap required = requiredByOsAssets(type, q);
        FALOG(kASLogDebug, "The requiredByOsAssets are : %@", Value(int64_t(required.size())));
        // Merged last, so state 5 appears only on required assets that neither earlier source
        // supplied.
        mergeMissingAssets(*result, queryResultRecords(type, required, installedIds, &catalogIds, augment, 5));
        FALOG(kASLogDebug, "The requiredByOsAssetsFinal are : %@", Value(int64_t(result->size())));
    } else if (kind == 1) {
        std::optional<IdentifierSet> installed = ASInstalledAssetIdentifiers(directory);
        const IdentifierSet *installedIds = installed ? &*installed : nullptr;
        std::optional<AssetMap> attributes = dataFillInstalled(type, installedIds, kFetchAssetV2Path);
        std::optional<IdentifierSet> catalogIds;
        // The catalog serves only to choose between states 2 and 3 here; if it is missing or
        // unreadable, installed assets get 3.
        if (augment && haveCatalog) {
            std::optional<Value> catalog;
            readCatalog(catalog);
            if (std::optional<AssetMap> offered = catalogAssetsById(type, catalog ? &*catalog : nullptr))
                catalogIds = keys(*offered);
        }
        const IdentifierSet *catalogSet = catalogIds ? &*catalogIds : nullptr;
        const AssetMap required =
            queryResultRecords(type, requiredByOsAssets(type, q), installedIds, catalogSet, augment, 5);
        // attributes is empty when the installed folder could not be listed. The required assets,
        // already filtered by requiredByOsAssets, then make up the whole answer.
        if (attributes) {
            result = queryResultRecords(type, filterAssetsByQueries(q, *attributes), installedIds, catalogSet, augment, 0);
            mergeMissingAssets(*result, required);
        } else {
            result = required;
        }
    }
    // Reached without a result only for a kind other than 0, 1 or 2.
    if (!result) {
        FALOG(kASLogError, "Could not get assets");
        return answer;
    }
    Value::Array records;
    records.reserve(result->size());
    // The map's keys are dropped, but each record still carries its id under AssetAddedProperties.
    // Moving avoids copying the attributes, and result is not used again.
    for (auto &entry : *result) records.push_back(std::move(entry.second));
    Value object = Value::dictionary();
    object.set("assetsToFrameWork", Value(std::move(records)));
    if (checked) object.set("metaToFrameWork", Value(Value::Dictionary{{"lastTimeChecked", Value(*checked)}}));
    answer.xmlData = platform::archive::archiveValue(object);
    if (!answer.xmlData) {
        FALOG(kASLogError, "Could not get assets");
        return answer;
    }
    answer.result = 0;
    return answer;
}

}  // namespace

// Sends Result even when the query failed, and xmlData only when an archive was made. If no reply
// can be created or there is no connection, nothing is sent.
void returnXml(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message) {
    AssetQueryAnswer answer = answerAssetQuery(message);
    Value reply = platform::ipc::createReply(message);
    if (reply.isNull() || !connection) return;
    reply.set("Result", answer.result);
    if (answer.xmlData) reply.set("xmlData", Value(std::move(*answer.xmlData)));
    connection->send(reply);
}

}  // namespace software
