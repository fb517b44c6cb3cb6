#pragma once
// Bundles: a folder with an Info.plist, resources found by name and type,
// localised strings tables per language, and, for code bundles, a shared
// object whose classes join the object runtime when it is loaded.
//
//   Sample.bundle/
//     Info.plist            {"CFBundleIdentifier", "CFBundleExecutable",
//                            "PrincipalClass", "CFBundleDevelopmentRegion"}
//     Sample                the shared object named by "CFBundleExecutable"
//     Icon.png              resources
//     de.lproj/Localizable.strings   a strings table: a property list
//                                    dictionary of key to text
//
// Paths here are file-system paths; a host maps device paths with
// platform::paths::resolve first. Code is loaded only from the folders the
// host allows (plugin_directory.h), judged on resolved paths. Bundles are
// never unloaded.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::bundle {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.bundle";
enum ErrorCode : int64_t {
    kErrorNotABundle = 1,    // no folder, or no readable Info.plist dictionary
    kErrorNotAllowed = 2,    // outside the folders this process loads code from
    kErrorNoExecutable = 3,  // Info.plist names no shared object
    kErrorLoadFailed = 4,    // the shared object did not load (the loader's reason in the description)
    kErrorNoDirectory = 5,   // a plug-in directory that cannot be listed
};

inline constexpr const char *kIdentifierKey = "CFBundleIdentifier";
inline constexpr const char *kExecutableKey = "CFBundleExecutable";
inline constexpr const char *kPrincipalClassKey = "PrincipalClass";
inline constexpr const char *kDevelopmentRegionKey = "CFBundleDevelopmentRegion";
inline constexpr const char *kDefaultStringsTable = "Localizable";
inline constexpr const char *kInfoPlistStringsTable = "InfoPlist";

class Bundle {
  public:
    // The bundle at path: the same object for every spelling of a path that
    // resolves to the same folder. Null, with the error, when path is not a
    // folder with a readable Info.plist holding a dictionary.
    static std::shared_ptr<Bundle> bundleWithPath(const std::string &path, Error *error = nullptr);
    // A fresh object for the bundle at path, read now and kept nowhere, so a
    // bundle that changed on disk is seen as it is (an app registry reading
    // installed apps). Its code cannot be loaded through it.
    static std::shared_ptr<Bundle> bundleWithPathUncached(const std::string &path, Error *error = nullptr);
    // The same for a folder the caller has just resolved (realpath(3)), so
    // that it is not resolved a second time.
    static std::shared_ptr<Bundle> bundleWithCanonicalPathUncached(const std::string &canonicalFolder,
                                                                   Error *error = nullptr);
    // The bundle as it is on disk now, read as the uncached open reads it,
    // but the object made last for the same folder is given again while
    // none of the files and folders read through it has changed (a few stat
    // calls instead of reading and parsing them again, for a caller that
    // lists every installed app). Its code cannot be loaded through it.
    static std::shared_ptr<Bundle> bundleWithPathCurrent(const std::string &path, Error *error = nullptr);
    static std::shared_ptr<Bundle> bundleWithCanonicalPathCurrent(const std::string &canonicalFolder,
                                                                  Error *error = nullptr);
    // Among the bundles this process has opened; null when none has it.
    static std::shared_ptr<Bundle> bundleWithIdentifier(std::string_view identifier);
    // The bundle whose code registered cls; null for the program's own classes.
    static std::shared_ptr<Bundle> bundleForClass(const runtime::Class *cls);

    // Resolved.
    const std::string &bundlePath() const { return path_; }
    std::string bundleIdentifier() const;
    const Value &infoDictionary() const { return info_; }
    const Value *objectForInfoDictionaryKey(std::string_view key) const { return info_.get(key); }
    // The shared object Info.plist names, in the bundle; empty when it names none.
    std::string executablePath() const;

    bool isLoaded() const;
    // Opens the shared object, whose static initialisers register its
    // classes and protocols with the runtime. Loading a loaded bundle does
    // nothing. Refused when the bundle, or its shared object once symbolic
    // links are followed, lies outside the folders this process allows.
    bool loadAndReturnError(Error *error = nullptr);
    bool load() { return loadAndReturnError(nullptr); }
    // Load first; null when loading fails or no such class is registered.
    runtime::Class *principalClass();
    runtime::Class *classNamed(std::string_view name);
    // A C entry point of the shared object by its plain symbol name.
    void *symbolNamed(std::string_view name);
    template <class F>
    F *functionNamed(std::string_view name) {
        return reinterpret_cast<F *>(symbolNamed(name));
    }

    // A resource "name.type" (or "name" when type is empty), in the given
    // subfolder: unlocalised first, then in the preferred localisations.
    // Empty when there is none inside the bundle.
    std::string pathForResourceOfType(std::string_view name, std::string_view type) const {
        return pathForResourceOfTypeInDirectory(name, type, {});
    }
    std::string pathForResourceOfTypeInDirectory(std::string_view name, std::string_view type,
                                                 std::string_view subdirectory) const;
    // The languages with a "<language>.lproj" folder, sorted.
    const std::vector<std::string> &localizations() const { return localizations_; }
    // The localised Info.plist values of one localization: its
    // "<localization>.lproj/InfoPlist.strings" table; empty when it has none,
    // or the table is not a dictionary or lies outside the bundle.
    Value::Dictionary infoPlistStringsForLocalization(std::string_view localization) const;

    // The text of key in the table (default "Localizable") for the process's
    // preferred languages, each falling back to its base language, then the
    // development region ("en" unless Info.plist says), then "Base", then the
    // unlocalised table. A key no table has gives value, or key itself when
    // value is empty.
    std::string localizedStringForKeyValueTable(std::string_view key, std::string_view value,
                                                std::string_view table) const;
    // The same for one language instead of the process's.
    std::string localizedStringForKeyValueTableLocalization(std::string_view key, std::string_view value,
                                                            std::string_view table,
                                                            std::string_view localization) const;

    std::string description() const;

    Bundle(std::string path, Value info, std::vector<std::string> localizations, bool cached = true);
    ~Bundle();

  private:
    // What a current open read, to tell whether it still holds.
    struct Sources;
    static std::shared_ptr<Bundle> readCurrent(const std::string &folder, Error *error);
    bool stillCurrent() const;

    std::vector<std::string> lookupOrder(const std::vector<std::string> &languages) const;
    std::string lookup(std::string_view key, std::string_view value, std::string_view table,
                       const std::vector<std::string> &languages) const;
    const Value::Dictionary *stringsTable(const std::string &path) const;
    // The InfoPlist table found by resolving its path below the bundle.
    Value::Dictionary infoPlistStringsResolved(std::string_view localization) const;

    const std::string path_;
    const Value info_;
    const std::vector<std::string> localizations_;
    const bool cached_;
    void *handle_ = nullptr;  // guarded by the process-wide load lock
    mutable std::mutex tablesMutex_;
    mutable std::unordered_map<std::string, std::unique_ptr<Value::Dictionary>> tables_;
    std::unique_ptr<Sources> sources_;  // a current open's only
};

// The process's languages, most preferred first: what setPreferredLanguages
// set, else the locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::vector<std::string> preferredLanguages();
void setPreferredLanguages(std::vector<std::string> languages);

}  // namespace platform::bundle
