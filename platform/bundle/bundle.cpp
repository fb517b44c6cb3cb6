/*
 * Opens bundle folders, reads their Info.plist and localizations, loads their code and finds their
 * resources and translated strings. A folder can be opened three ways: shared for the life of the
 * process, read afresh for the caller, or kept and reused while the stamps of what was read still
 * match. Only the shared kind may load code, since classes are traced back to a bundle by that
 * object's address. One process-wide set of tables holds the shared and current opens and the
 * preferred languages. String and resource lookups both take their folder order from lookupOrder.
 */
#include "platform/bundle/bundle.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "platform/bundle/plugin_directory.h"
#include "platform/log/log.h"
#include "platform/paths/canonical.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::bundle {
namespace {

namespace fs = std::filesystem;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "bundle");
    return h;
}

// The current opens kept for reuse, at most this many folders.
constexpr size_t kMaxCurrentBundles = 4096;

// The loading lock is separate from the table mutex because it is held across dlopen: an
// initialiser that opens a bundle there must still be able to take the table mutex.
struct Bundles {
    std::mutex mutex;  // the tables below
    // Keyed by resolved folder, so paths that reach one folder through different links share an
    // entry.
    std::unordered_map<std::string, std::shared_ptr<Bundle>> byPath;
    // Also keyed by resolved folder, but an entry is replaced when it has gone stale and dropped
    // when the folder no longer reads.
    std::unordered_map<std::string, std::shared_ptr<Bundle>> current;
    // The key is the address of the Bundle itself, the same pointer loadAndReturnError gives to
    // ImageLoadScope.
    std::unordered_map<const void *, std::shared_ptr<Bundle>> byImage;
    // Unset until first asked for; an empty list counts as set.
    std::optional<std::vector<std::string>> languages;
    // Loading, one bundle at a time; recursive because a shared object's
    // static initialisers may open further bundles.
    std::recursive_mutex loading;
};

Bundles &bundles() {
    // Allocated and not deleted, so the tables outlast static destructors at exit.
    static Bundles *b = new Bundles;  // bundles are never unloaded
    return *b;
}

// realpath(3): the same answer as std::filesystem::canonical with about
// half the system calls, which counts for a registry reading every app.
std::optional<std::string> resolved(const std::string &path) {
    // With a null buffer realpath allocates the result, which is why it is copied and freed below.
    char *r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
}

bool contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// "de_DE.UTF-8@euro" -> "de_DE"; "C" and "POSIX" name no language.
std::string languageOfLocale(std::string locale) {
    // Without a '.' or '@' the search gives npos, and substr then keeps the whole name.
    locale = locale.substr(0, locale.find_first_of(".@"));
    return locale == "C" || locale == "POSIX" ? std::string() : locale;
}

// A LANGUAGE list wins over the locale variables. LANGUAGE="de:en_GB.UTF-8" gives de, then en_GB;
// with LANGUAGE unset, LANG="fr_FR.UTF-8" gives just fr_FR.
std::vector<std::string> languagesFromEnvironment() {
    std::vector<std::string> languages;
    if (const char *list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest(list);
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string language = languageOfLocale(std::string(rest.substr(0, colon)));
            if (!language.empty()) languages.push_back(language);
            // Without a further colon the rest becomes empty, which ends the loop. Empty pieces,
            // as in "de::fr", were dropped above.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        // A list that names no language, such as "C", falls through to the locale variables.
        if (!languages.empty()) return languages;
    }
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        if (value && *value) {
            std::string language = languageOfLocale(value);
            if (!language.empty()) languages.push_back(language);
            // The first variable that is set decides, even when it names no language: LC_ALL=C
            // hides LANG=de_DE and the list stays empty.
            break;
        }
    }
    return languages;
}

}  // namespace

// ---- opening ----

// What a current open read: each file and folder by its name in the bundle
// folder ("" the folder itself) with its stamp then, and the InfoPlist
// tables read through it.
struct Bundle::Sources {
    struct Source {
        std::string name;
        // How the stamp was taken. The later comparison must look the same way, or it would set a
        // link's stamp against its target's.
        bool followLinks;
        paths::FileStamp stamp;
    };
    std::mutex mutex;  // everything below
    std::vector<Source> read;
    // False once something was read that no stamp vouches for: changed too
    // recently, or reached through a link.
    bool trusted = true;
    // By localization. An empty dictionary is kept as well, so a missing table is looked for once
    // per open.
    std::unordered_map<std::string, Value::Dictionary> infoPlistStrings;

    // readStart must be taken before the reading begins. A file that changed around or after that
    // moment might change again without its stamp showing it, so the whole open then counts as not
    // reusable.
    void add(std::string name, bool followLinks, const paths::FileStamp &stamp, const timespec &readStart) {
        if (!stamp.settledBefore(readStart)) trusted = false;
        read.push_back({std::move(name), followLinks, stamp});
    }
};

// Leaves sources_ unset, so stillCurrent answers false unless readCurrent attaches a record
// afterwards.
Bundle::Bundle(std::string path, Value info, std::vector<std::string> localizations, bool cached)
    : path_(std::move(path)), info_(std::move(info)), localizations_(std::move(localizations)), cached_(cached) {}

// Defined here, where Sources is a complete type, because destroying the owned record needs its
// definition.
Bundle::~Bundle() = default;

namespace {

// The bundle read from disk; null with the error when it is none.
std::shared_ptr<Bundle> readBundle(const std::string &folder, bool cached, Error *error) {
    std::error_code ec;
    Error readError;
    std::optional<Value> info = plist::readFile(folder + "/Info.plist", &readError);
    if (!info || !info->isDictionary()) {
        Error e = info ? Error::make(kErrorDomain, kErrorNotABundle, platform::format("the Info.plist of %s is not a dictionary", folder))
                       : Error::make(kErrorDomain, kErrorNotABundle, platform::format("no readable Info.plist in %s", folder), readError);
        setError(error, std::move(e));
        return nullptr;
    }
    std::vector<std::string> localizations;
    // A folder that cannot be listed, or fails midway, is no error: the bundle opens with the
    // localizations found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code typeError;
        // The size test leaves out a bare ".lproj", which would give an empty language. "de.lproj"
        // has 8 characters, and cutting 6 leaves "de".
        if (name.size() > 6 && name.ends_with(".lproj") && it->is_directory(typeError))
            localizations.push_back(name.substr(0, name.size() - 6));
    }
    // Directory order is unspecified; sorting makes the list the same from one read to the next.
    std::sort(localizations.begin(), localizations.end());
    return std::make_shared<Bundle>(folder, std::move(*info), std::move(localizations), cached);
}

// Wall-clock time, because it is compared with file times.
timespec realNow() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// The stamp of name beneath dir ("": dir itself); one that does not exist
// when nothing is there; none when that cannot be told.
std::optional<paths::FileStamp> stampBeneath(int dir, const std::string &name, bool followLinks) {
    struct stat st {};
    const int r = name.empty() ? ::fstat(dir, &st)
                               : ::fstatat(dir, name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    if (r == 0) return paths::FileStamp::of(st);
    // Absence is an answer, not a failure: an empty stamp recorded for a missing file matches
    // again as long as the file stays missing. ENOTDIR covers a path whose parent is a plain file.
    if (errno == ENOENT || errno == ENOTDIR) return paths::FileStamp{};
    return std::nullopt;
}

// All of an open file, at most limit bytes; none on a read error or past
// the limit.
std::optional<Bytes> readWhole(int fd, size_t limit) {
    Bytes bytes;
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal arrived before any data was read, so the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        // Tested before appending, so the buffer does not grow past the limit; a file of exactly
        // limit bytes is accepted.
        if (bytes.size() + static_cast<size_t>(n) > limit) return std::nullopt;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

std::optional<std::string> bundleFolder(const std::string &path, Error *error) {
    // Resolving comes first so that the result can serve as a table key and as the prefix for
    // containment checks.
    std::optional<std::string> folder = resolved(path);
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec)) {
        setError(error, Error::make(kErrorDomain, kErrorNotABundle, platform::format("no bundle folder at %s", path)));
        return std::nullopt;
    }
    return folder;
}

}  // namespace

// Gives a new object with a new read on each call, kept in no table. Such a bundle serves
// resources and strings but refuses to load code.
std::shared_ptr<Bundle> Bundle::bundleWithPathUncached(const std::string &path, Error *error) {
    std::optional<std::string> folder = bundleFolder(path, error);
    return folder ? readBundle(*folder, false, error) : nullptr;
}

// Skips the resolving and the folder check, so the caller must pass a path that is already
// resolved.
std::shared_ptr<Bundle> Bundle::bundleWithCanonicalPathUncached(const std::string &canonicalFolder, Error *error) {
    return readBundle(canonicalFolder, false, error);
}

// Read as readBundle reads, through the folder's descriptor, with the
// stamp of what was read taken from the descriptor it was read from.
std::shared_ptr<Bundle> Bundle::readCurrent(const std::string &folder, Error *error) {
    // Taken before the first open, so that a change made while reading is newer than this and
    // marks the open as not reusable.
    const timespec start = realNow();
    auto sources = std::make_unique<Sources>();
    auto unreadable = [&](const char *why) {
        setError(error, Error::make(kErrorDomain, kErrorNotABundle,
                                    platform::format("no readable Info.plist in %s: %s", folder, why)));
        return nullptr;
    };
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return unreadable(std::strerror(errno));
    std::optional<Value> info;
    {
        // Without waiting, and only a plain file: a pipe would hold the open
        // for ever, a device the read.
        FileDescriptor file(::openat(dir.get(), "Info.plist", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!file) return unreadable(std::strerror(errno));
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable("not a plain file");
        std::optional<Bytes> bytes = readWhole(file.get(), std::numeric_limits<uint32_t>::max());
        // The second fstat takes the stamp after the last byte was read, so a write during the
        // read shows in it.
        if (!bytes || ::fstat(file.get(), &st) != 0) return unreadable("the file cannot be read");
        // The open above followed links, so the stamp belongs to the target and must be compared
        // with links followed.
        sources->add("Info.plist", true, paths::FileStamp::of(st), start);
        Error parseError;
        info = plist::parse(*bytes, &parseError);
        if (!info) {
            setError(error, Error::make(kErrorDomain, kErrorNotABundle,
                                        platform::format("no readable Info.plist in %s", folder), parseError));
            return nullptr;
        }
    }
    if (!info->isDictionary()) {
        setError(error, Error::make(kErrorDomain, kErrorNotABundle,
                                    platform::format("the Info.plist of %s is not a dictionary", folder)));
        return nullptr;
    }
    // "<language>.lproj" entries that are folders, or links to folders
    // (whose targets are stamped: renaming the link changes the folder).
    std::vector<std::string> localizations;
    // A second descriptor for the same folder: fdopendir takes over the one it is given and
    // closedir closes it, while dir is still needed below.
    const int listed = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        // When fdopendir fails, the descriptor is still ours to close.
        if (listed >= 0) ::close(listed);
        // The bundle is still returned, without localizations, but the next current open reads it
        // again.
        sources->trusted = false;
    } else {
        while (const dirent *entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.size() <= 6 || !name.ends_with(".lproj")) continue;
            struct stat st {};
            // An entry that vanished since it was listed is passed over.
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) {
                struct stat target {};
                const bool reached = ::fstatat(dir.get(), name.c_str(), &target, 0) == 0;
                // Recorded even when the target is missing or no folder. A target that appears or
                // changes later leaves the bundle folder's own stamp as it was, so only this
                // record can reveal it.
                sources->add(name, true, reached ? paths::FileStamp::of(target) : paths::FileStamp{}, start);
                if (!reached || !S_ISDIR(target.st_mode)) continue;
            } else if (!S_ISDIR(st.st_mode)) {
                continue;
            }
            localizations.push_back(name.substr(0, name.size() - 6));
        }
        ::closedir(listing);
    }
    std::sort(localizations.begin(), localizations.end());
    struct stat st {};
    // Stamped after the listing. Adding, removing or renaming an entry changes the folder's times,
    // so this one stamp covers the set of names.
    if (::fstat(dir.get(), &st) == 0)
        sources->add("", false, paths::FileStamp::of(st), start);
    else
        sources->trusted = false;
    // Passed as not cached, so this object loads no code: it may be replaced by a newer one for
    // the same folder.
    auto bundle = std::make_shared<Bundle>(folder, std::move(*info), std::move(localizations), false);
    bundle->sources_ = std::move(sources);
    return bundle;
}

// True only when the stamps recorded so far all match what is on disk now. The lock is held
// throughout, as infoPlistStringsForLocalization adds stamps to the same list.
bool Bundle::stillCurrent() const {
    if (!sources_) return false;
    std::lock_guard lock(sources_->mutex);
    if (!sources_->trusted) return false;
    // Opened by path again, not kept from the first read, so that a different folder put in its
    // place is compared through the "" entry. O_PATH is enough, as the descriptor serves only for
    // looking up and stamping.
    FileDescriptor dir(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    for (const Sources::Source &source : sources_->read) {
        const std::optional<paths::FileStamp> now = stampBeneath(dir.get(), source.name, source.followLinks);
        // A stamp that cannot be taken counts as a change.
        if (!now || !(*now == source.stamp)) return false;
    }
    return true;
}

std::shared_ptr<Bundle> Bundle::bundleWithPathCurrent(const std::string &path, Error *error) {
    std::optional<std::string> folder = bundleFolder(path, error);
    return folder ? bundleWithCanonicalPathCurrent(*folder, error) : nullptr;
}

// The table mutex is held only to fetch and to store; comparing stamps and reading happen without
// it, so slow disk work does not hold up other opens. Two threads may therefore both read a stale
// folder, and the later one's object stays in the table.
std::shared_ptr<Bundle> Bundle::bundleWithCanonicalPathCurrent(const std::string &canonicalFolder, Error *error) {
    Bundles &b = bundles();
    std::shared_ptr<Bundle> last;
    {
        std::lock_guard lock(b.mutex);
        if (auto it = b.current.find(canonicalFolder); it != b.current.end()) last = it->second;
    }
    if (last && last->stillCurrent()) return last;
    std::shared_ptr<Bundle> bundle = readCurrent(canonicalFolder, error);
    std::lock_guard lock(b.mutex);
    if (!bundle) {
        // The old entry is stale by now, so it goes too.
        b.current.erase(canonicalFolder);
        return nullptr;
    }
    // At the limit the table is emptied rather than trimmed. Bundles handed out live on through
    // their callers' pointers, and replacing a folder already listed does not count as growth.
    if (b.current.size() >= kMaxCurrentBundles && !b.current.count(canonicalFolder)) b.current.clear();
    b.current[canonicalFolder] = bundle;
    return bundle;
}

// The first successful open fixes the contents: later calls return the same object without looking
// whether the files have changed. Failures are not remembered, so the next call tries again.
std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string &path, Error *error) {
    std::optional<std::string> folder = bundleFolder(path, error);
    if (!folder) return nullptr;
    Bundles &b = bundles();
    {
        std::lock_guard lock(b.mutex);
        if (auto it = b.byPath.find(*folder); it != b.byPath.end()) return it->second;
    }
    auto bundle = readBundle(*folder, true, error);
    if (!bundle) return nullptr;
    std::lock_guard lock(b.mutex);
    // Another thread may have stored the folder while this one was reading. try_emplace then keeps
    // the earlier object and this read is discarded, which keeps one object per folder for loading
    // code.
    auto [it, inserted] = b.byPath.try_emplace(*folder, bundle);
    if (inserted) b.byImage.emplace(bundle.get(), bundle);
    return it->second;
}

std::shared_ptr<Bundle> Bundle::bundleWithIdentifier(std::string_view identifier) {
    Bundles &b = bundles();
    std::lock_guard lock(b.mutex);
    // Searches only the shared opens; bundles opened uncached or as current are not found. When
    // several share an identifier, the map's unspecified order decides.
    for (const auto &[path, bundle] : b.byPath)
        if (bundle->bundleIdentifier() == identifier) return bundle;
    return nullptr;
}

std::shared_ptr<Bundle> Bundle::bundleForClass(const runtime::Class *cls) {
    if (cls == nullptr || cls->image() == nullptr) return nullptr;
    Bundles &b = bundles();
    std::lock_guard lock(b.mutex);
    // The image is used only as a key and is not dereferenced. A class that was registered outside
    // a bundle's load finds no entry here.
    auto it = b.byImage.find(cls->image());
    return it == b.byImage.end() ? nullptr : it->second;
}

std::string Bundle::bundleIdentifier() const {
    const Value *identifier = info_.get(kIdentifierKey);
    return identifier ? identifier->stringValue() : std::string();
}

// Empty when the name is missing, empty or not a string. The path is only put together here;
// loadAndReturnError checks that it exists and lies inside the bundle.
std::string Bundle::executablePath() const {
    const Value *name = info_.get(kExecutableKey);
    if (!name || !name->asString() || name->asString()->empty()) return {};
    return path_ + "/" + *name->asString();
}

std::string Bundle::description() const {
    return platform::format("<Bundle %s (%s)>", path_, bundleIdentifier());
}

// ---- code ----

bool Bundle::isLoaded() const {
    // Waits for a load in progress on another thread, so the answer is not taken halfway through
    // one.
    std::lock_guard lock(bundles().loading);
    return handle_ != nullptr;
}

// Loads at most once: after a success, further calls return true at once. A refusal is logged,
// reported through error and leaves handle_ null, so a later call goes through the checks again.
bool Bundle::loadAndReturnError(Error *error) {
    std::lock_guard lock(bundles().loading);
    if (handle_) return true;
    auto refuse = [&](int64_t code, std::string description) {
        logger().error("%s", description);
        setError(error, Error::make(kErrorDomain, code, std::move(description)));
        return false;
    };
    // Classes are found by the bundle that registered them: only the one
    // object per folder may load code.
    if (!cached_)
        return refuse(kErrorLoadFailed, platform::format("bundle %s was opened uncached and loads no code", path_));
    if (!isPathAllowed(path_))
        return refuse(kErrorNotAllowed,
                      platform::format("bundle %s lies outside the folders this process loads code from", path_));
    std::string executable = executablePath();
    if (executable.empty()) return refuse(kErrorNoExecutable, platform::format("bundle %s names no executable", path_));
    // Resolved before the containment check, so that a link inside the bundle is judged by where
    // it leads: an executable that links to /usr/lib/x.so is refused below.
    std::optional<std::string> file = resolved(executable);
    if (!file) return refuse(kErrorLoadFailed, platform::format("bundle %s has no executable at %s", path_, executable));
    if (!isPathInside(*file, path_))
        return refuse(kErrorNotAllowed, platform::format("the executable of bundle %s lies outside it", path_));
    void *handle = nullptr;
    {
        // The classes the shared object registers while it opens are ours.
        runtime::ImageLoadScope scope(this);
        // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not at a
        // first call. RTLD_LOCAL keeps the symbols from serving objects loaded later. The resolved
        // path is opened, the one that was checked.
        handle = dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        // dlerror clears its message when read and may return null, so it is called once and its
        // result tested.
        const char *why = dlerror();
        return refuse(kErrorLoadFailed, platform::format("bundle %s did not load: %s", path_, why ? why : "unknown reason"));
    }
    handle_ = handle;
    logger().info("loaded bundle %s", path_);
    return true;
}

// Loads the bundle first, because its classes are registered only while the shared object opens.
// Null can mean a failed load, no name in the Info.plist or a name that is not registered; the
// last two are logged here.
runtime::Class *Bundle::principalClass() {
    if (!load()) return nullptr;
    const Value *name = info_.get(kPrincipalClassKey);
    const std::string *className = name ? name->asString() : nullptr;
    if (className == nullptr || className->empty()) {
        logger().error("bundle %s names no principal class", path_);
        return nullptr;
    }
    runtime::Class *cls = runtime::classFromString(*className);
    if (cls == nullptr) logger().error("bundle %s: no class %s is registered", path_, *className);
    return cls;
}

runtime::Class *Bundle::classNamed(std::string_view name) {
    if (!load()) return nullptr;
    // The lookup gets the name alone, not this bundle.
    return runtime::classFromString(name);
}

void *Bundle::symbolNamed(std::string_view name) {
    if (!load()) return nullptr;
    std::lock_guard lock(bundles().loading);
    // Clears an older message, so that a dlerror call after a null result speaks of this lookup.
    dlerror();
    // A string_view need not end in a null character, which dlsym requires, hence the copy.
    return dlsym(handle_, std::string(name).c_str());
}

// ---- resources ----

std::vector<std::string> Bundle::lookupOrder(const std::vector<std::string> &languages) const {
    // With localizations Base, en, pt and pt_BR, development region en and the language "pt-BR",
    // the order is pt_BR (the other spelling), pt (the part before the separator), en, Base.
    std::vector<std::string> order;
    // Keeps only localizations the bundle has, and the first place of one that comes up twice, so
    // callers build no paths for absent folders.
    auto add = [&](const std::string &language) {
        if (!language.empty() && contains(localizations_, language) && !contains(order, language))
            order.push_back(language);
    };
    auto addWithBase = [&](const std::string &language) {
        add(language);
        std::string other = language;
        for (char &ch : other) {
            if (ch == '-') ch = '_';
            else if (ch == '_') ch = '-';
        }
        add(other);
        // Cuts at the first separator: "zh-Hans-CN" falls back to "zh" without trying "zh-Hans".
        size_t cut = language.find_first_of("-_");
        if (cut != std::string::npos) add(language.substr(0, cut));
    };
    for (const std::string &language : languages) addWithBase(language);
    const Value *region = info_.get(kDevelopmentRegionKey);
    // The development region comes after the user's languages, with "en" standing in when the
    // Info.plist gives no string for it.
    addWithBase(region && region->asString() ? *region->asString() : std::string("en"));
    add("Base");
    return order;
}

// Returns the first existing match, or an empty string. For "Icon", "png" and "images" it tries
// images/Icon.png and then, with de available, images/de.lproj/Icon.png.
std::string Bundle::pathForResourceOfTypeInDirectory(std::string_view name, std::string_view type,
                                                     std::string_view subdirectory) const {
    if (name.empty()) return {};
    std::string file(name);
    if (!type.empty()) file += "." + std::string(type);
    std::string base = path_;
    if (!subdirectory.empty()) base += "/" + std::string(subdirectory);
    // The unlocalized folder comes first here, whereas lookup tries its unlocalized table last.
    std::vector<std::string> folders = {base};
    for (const std::string &language : lookupOrder(preferredLanguages())) folders.push_back(base + "/" + language + ".lproj");
    std::error_code ec;
    for (const std::string &folder : folders) {
        std::string candidate = folder + "/" + file;
        // The containment test turns down a candidate that leaves the bundle, be it through ".."
        // in a name or through a link; the search then goes on.
        if (fs::exists(candidate, ec) && isPathInside(candidate, path_)) return candidate;
    }
    return {};
}

// Reads a file at most once per bundle. A missing or unusable one is remembered as null, so its
// error is logged once and later changes on disk are not seen. The dictionary sits behind a
// unique_ptr, so the pointer returned stays good while other tables are added.
const Value::Dictionary *Bundle::stringsTable(const std::string &path) const {
    std::lock_guard lock(tablesMutex_);
    auto [it, fresh] = tables_.try_emplace(path, nullptr);
    if (fresh) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            Error error;
            std::optional<Value> table = plist::readFile(path, &error);
            if (table && table->isDictionary()) {
                it->second = std::make_unique<Value::Dictionary>(std::move(*table->asDictionary()));
            } else {
                logger().error("strings table %s is not a dictionary: %@", path, error);
            }
        }
    }
    return it->second.get();
}

namespace {

// The strings table of a localization read through the bundle folder's
// descriptor when no link lies on the way (a store reads this for every
// app, and each lookup of a long path costs a walk of every component);
// none when the way holds a link, for the caller to resolve it.
// The stamps of what it read go to stamps when given (names relative to the
// folder, links not followed).
using NamedStamps = std::vector<std::pair<std::string, paths::FileStamp>>;
// The two optionals answer different questions. An empty outer one means this way could not settle
// the matter and the caller must resolve the path; an empty inner one means it is settled that
// there is no usable table.
std::optional<std::optional<Value::Dictionary>> stringsBeneath(const std::string &folder, const std::string &lproj,
                                                               const std::string &file, NamedStamps *stamps = nullptr) {
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    FileDescriptor dirOwner(dir);
    struct stat st {};
    if (::fstatat(dir, lproj.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::nullopt;
        // The absence is stamped too, so that a localization folder added later is noticed.
        if (stamps) stamps->emplace_back(lproj, paths::FileStamp{});
        return std::optional<Value::Dictionary>();
    }
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (stamps) stamps->emplace_back(lproj, paths::FileStamp::of(st));
    if (!S_ISDIR(st.st_mode)) return std::optional<Value::Dictionary>();
    const std::string relative = lproj + "/" + file;
    // O_NOFOLLOW guards only the last part of the path; the folder part was tested for a link
    // above.
    const int fd = ::openat(dir, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) return std::nullopt;  // a link, or what the slow way reports
        if (stamps) stamps->emplace_back(relative, paths::FileStamp{});
        return std::optional<Value::Dictionary>();
    }
    FileDescriptor owner(fd);
    // Only a plain file is read (the open did not wait for a pipe's writer).
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) {
        if (stamps) stamps->emplace_back(relative, paths::FileStamp::of(st));
        logger().error("strings table %s is not a plain file", folder + "/" + relative);
        return std::optional<Value::Dictionary>();
    }
    // At most 16 MiB (16 << 20 = 16777216 bytes). A larger file gives none and is left to the
    // caller's other way.
    std::optional<Bytes> bytes = readWhole(fd, 16u << 20);
    if (!bytes) return std::nullopt;
    if (stamps) {
        // Taken again after reading, so the stamp describes the file as it was once the last byte
        // was in.
        if (::fstat(fd, &st) != 0) return std::nullopt;
        stamps->emplace_back(relative, paths::FileStamp::of(st));
    }
    Error error;
    std::optional<Value> table = plist::parse(*bytes, &error);
    // A table that does not parse counts as settled and empty; its stamp is already recorded, so a
    // corrected file is noticed.
    if (!table || !table->isDictionary()) {
        logger().error("strings table %s is not a dictionary: %@", folder + "/" + relative, error);
        return std::optional<Value::Dictionary>();
    }
    return std::optional<Value::Dictionary>(std::move(*table->asDictionary()));
}

}  // namespace

// The localization must be a single path component, hence the refusal of slashes and dots. A
// current open then reads through the descriptor and records stamps, an uncached one reads the
// same way without them, and a shared one goes straight to the resolved path and its kept tables.
Value::Dictionary Bundle::infoPlistStringsForLocalization(std::string_view localization) const {
    if (localization.empty() || localization.find('/') != std::string_view::npos || localization == "." ||
        localization == "..")
        return {};
    const std::string lproj = std::string(localization) + ".lproj";
    const std::string file = std::string(kInfoPlistStringsTable) + ".strings";
    if (sources_) {
        // Held through the read, so a second caller waits for the result and stillCurrent does not
        // see half-recorded stamps. stringsTable takes tablesMutex_ while this is held, so the two
        // must not be taken in the opposite order.
        std::lock_guard lock(sources_->mutex);
        auto known = sources_->infoPlistStrings.find(std::string(localization));
        if (known != sources_->infoPlistStrings.end()) return known->second;
        // A start of its own, since this read may come long after the bundle was opened.
        const timespec start = realNow();
        NamedStamps stamps;
        std::optional<std::optional<Value::Dictionary>> read = stringsBeneath(path_, lproj, file, &stamps);
        Value::Dictionary strings;
        if (read) {
            // Recorded only when the quick way settled the matter; partial stamps from an
            // abandoned try are dropped.
            for (auto &[name, stamp] : stamps) sources_->add(std::move(name), false, stamp, start);
            strings = read->value_or(Value::Dictionary{});
        } else {
            sources_->trusted = false;  // links on the way: read the slow way
            strings = infoPlistStringsResolved(localization);
        }
        return sources_->infoPlistStrings.emplace(std::string(localization), std::move(strings)).first->second;
    }
    if (!cached_) {
        if (auto read = stringsBeneath(path_, lproj, file)) return read->value_or(Value::Dictionary{});
    }
    return infoPlistStringsResolved(localization);
}

Value::Dictionary Bundle::infoPlistStringsResolved(std::string_view localization) const {
    // Resolved below the bundle's own folder (resolved when it was opened):
    // a store reads this for every app.
    std::optional<std::string> path = paths::canonical(
        path_ + "/" + std::string(localization) + ".lproj/" + kInfoPlistStringsTable + ".strings", path_);
    // The character after the prefix must be a slash: with path_ "/apps/Foo", the path
    // "/apps/FooBar/x" starts with it too, but has 'B' at index 9 and is refused.
    if (!path || path->size() <= path_.size() || !path->starts_with(path_) || (*path)[path_.size()] != '/') return {};
    const Value::Dictionary *strings = stringsTable(*path);
    return strings ? *strings : Value::Dictionary{};
}

// The first table holding the key as a string wins; an entry of another kind is passed over and
// the search goes on. Without a match the result is value, or the key itself when value is empty,
// so a missing translation still shows something.
std::string Bundle::lookup(std::string_view key, std::string_view value, std::string_view table,
                           const std::vector<std::string> &languages) const {
    std::string file = (table.empty() ? std::string(kDefaultStringsTable) : std::string(table)) + ".strings";
    std::vector<std::string> paths;
    for (const std::string &language : lookupOrder(languages)) paths.push_back(path_ + "/" + language + ".lproj/" + file);
    // The unlocalized table comes last, so a translation is preferred to it.
    paths.push_back(path_ + "/" + file);
    for (const std::string &path : paths) {
        const Value::Dictionary *strings = stringsTable(path);
        if (strings == nullptr) continue;
        auto it = strings->find(key);
        if (it != strings->end() && it->second.isString()) return *it->second.asString();
    }
    return std::string(value.empty() ? key : value);
}

std::string Bundle::localizedStringForKeyValueTable(std::string_view key, std::string_view value,
                                                    std::string_view table) const {
    return lookup(key, value, table, preferredLanguages());
}

std::string Bundle::localizedStringForKeyValueTableLocalization(std::string_view key, std::string_view value,
                                                                std::string_view table,
                                                                std::string_view localization) const {
    // The one localization replaces the preferred languages only; the development region and Base
    // still follow it in lookupOrder.
    return lookup(key, value, table, {std::string(localization)});
}

std::vector<std::string> preferredLanguages() {
    Bundles &b = bundles();
    std::lock_guard lock(b.mutex);
    // The environment is read on first use and then kept, so later changes to its variables have
    // no effect. The list is returned as a copy because another thread may replace it once the
    // lock is gone.
    if (!b.languages) b.languages = languagesFromEnvironment();
    return *b.languages;
}

// Takes effect from the next lookup, as lookups ask for the list each time. An empty list is kept
// as given and does not bring back the environment's languages.
void setPreferredLanguages(std::vector<std::string> languages) {
    Bundles &b = bundles();
    std::lock_guard lock(b.mutex);
    b.languages = std::move(languages);
}

}  // namespace platform::bundle
