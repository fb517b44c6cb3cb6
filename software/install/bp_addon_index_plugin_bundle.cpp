// App extensions: the overlay of an extension's Info.plist on its extension
// point's defaults, the checks of one extension, the first-generation wrist
// app inside a zidiz-kit extension, and the rules across an app's extensions.

#include <cstdlib>

#include "platform/ipc/extension_points.h"
#include "software/install/bp_container.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"

namespace software {

namespace {

Value::Dictionary legacy(const char *name) { return {{BPLegacyErrorStringKey, Value(name)}}; }

const Value *find(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

bool nonEmptyString(const Value *v) { return v && v->isString() && !v->asString()->empty(); }
// Absent passes; present must be a non-empty string.
bool absentOrNonEmptyString(const Value *v) { return !v || nonEmptyString(v); }

bool startsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::optional<std::vector<std::string>> stringArray(const Value *v) {
    if (!v || !v->isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto &e : *v->asArray()) {
        if (!e.isString()) return std::nullopt;
        out.push_back(*e.asString());
    }
    return out;
}

// A check's failure: the installer error under its legacy name, logged and
// set; false for the check to return. The caller's function and line are
// what the error records.
template <class... A>
bool refuse(Error *error, const char *function, int line, int64_t code, const char *name, const char *format,
            const A &...args) {
    const auto d = legacy(name);
    platform::setError(error, _CreateAndLogError(function, line, BPInstallerErrorDomain, code, nullptr, &d, format,
                                                 args...));
    return false;
}

}  // namespace

bool BPAddonIndexPluginBundle::_validateWithError(Error *error) {
    if (parentBundle_.expired() && !parentBundleID_) {
        BP_LOG_ERROR("This method is not valid for BPAddonIndexPluginBundle");
        std::abort();
    }
    return BPExecutableBundle::_validateWithError(error);
}

std::optional<Value::Dictionary> BPAddonIndexPluginBundle::extensionAttributes() const {
    const Value *e = infoValue("QFExtension");
    if (!e || !e->isDictionary()) return std::nullopt;
    const Value *a = e->get("QFExtensionAttributes");
    if (!a || !a->isDictionary()) return std::nullopt;
    return *a->asDictionary();
}

std::shared_ptr<BPDataContainer> BPAddonIndexPluginBundle::dataContainerCreatingIfNeededMakeLiveCreatedError(
    bool createIfNeeded, bool makeLive, bool *created, Error *error) {
    bool made = false;
    auto container = BPExecutableBundle::dataContainerCreatingIfNeededMakeLiveCreatedError(createIfNeeded, makeLive,
                                                                                           &made, error);
    if (container && made)
        if (auto plugin = std::dynamic_pointer_cast<BPPluginDataContainer>(container))
            plugin->setParentBundleID(parentBundleID_);
    if (created) *created = made;
    return container;
}

void BPAddonIndexPluginBundle::setBundleParentDirectoryURL(const std::string &url) {
    BPExecutableBundle::setBundleParentDirectoryURL(url);
    if (bdk1App_) bdk1App_->setBundleParentDirectoryURL(bundleURL());
}

Value::Dictionary BPAddonIndexPluginBundle::_overlayDictionaryOnDictionary(const Value::Dictionary &overlay,
                                                                          const Value::Dictionary &base) {
    Value::Dictionary out = base;
    for (const auto &[key, value] : overlay) {
        auto it = out.find(key);
        if (it == out.end()) {
            out.emplace(key, value);
        } else if (it->second.isDictionary() && value.isDictionary()) {
            it->second = Value(_overlayDictionaryOnDictionary(*value.asDictionary(), *it->second.asDictionary()));
        }
    }
    return out;
}

std::optional<Value::Dictionary> BPAddonIndexPluginBundle::overlaidInfoPlistWithError(Error *error) {
    if (overlaidInfoPlist_) return overlaidInfoPlist_;
    const Value::Dictionary subset = infoPlistSubset_.value_or(Value::Dictionary{});
    const std::string path = bundleURL();
    const std::string id = identifier().value_or("(null)");
    const Value *e = find(subset, "QFExtension");
    if (!e || !e->isDictionary()) {
        const auto d = legacy("AppexBundleMissingQFExtensionDict");
        platform::setError(error, BP_LOGGED_ERROR(39, nullptr, &d,
                                                  "Appex bundle at %@ with id %@ does not define an QFExtension dictionary in its Info.plist",
                                                  path, id));
        return std::nullopt;
    }
    const Value *point = e->get("QFExtensionPointIdentifier");
    if (!point || !point->isString()) {
        const auto d = legacy("AppexBundleMissingExtensionPointIdentifierString");
        platform::setError(error, BP_LOGGED_ERROR(45, nullptr, &d,
                                                  "Appex bundle at %@ with id %@ does not define a QFExtensionPointIdentifier key with a string value in the QFExtension dictionary in its Info.plist",
                                                  path, id));
        return std::nullopt;
    }
    auto entry = platform::ipc::extensionPointDefaults(*point->asString());
    if (!entry) {
        const auto d = legacy("AppexBundleUnknownExtensionPointIdentifier");
        platform::setError(error, BP_LOGGED_ERROR(59, nullptr, &d,
                                                  "Appex bundle at %@ with id %@ specifies a value (%@) for the QFExtensionPointIdentifier key in the QFExtension dictionary in its Info.plist that does not correspond to a known extension point.",
                                                  path, id, *point->asString()));
        return std::nullopt;
    }
    if (!entry->isDictionary()) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Failed to convert overlay dictionary to an QFDictionary"));
        return std::nullopt;
    }
    overlaidInfoPlist_ = _overlayDictionaryOnDictionary(*entry->asDictionary(), subset);
    return overlaidInfoPlist_;
}

bool BPAddonIndexPluginBundle::validateBundleMetadataWithError(Error *error) {
    const std::string parentID = validationOverrideParentBundleID_ ? *validationOverrideParentBundleID_
                                                                   : parentBundleID_.value_or("(null)");
    const std::string prefix = parentID + ".";
    auto overlaid = overlaidInfoPlistWithError(error);
    if (!overlaid) return false;
    const std::string path = bundleURL();
    const std::string id = identifier().value_or("");
    if (!startsWith(id, prefix) || id.size() <= prefix.size()) {
        return refuse(error, __func__, __LINE__, 37, "AppexBundleIDNotPrefixed",
                      "Appex bundle at \"%@\" with identifier \"%@\" does not have expected identifier prefix \"%@\"",
                      path, id, prefix);
    }
    const std::string rest = id.substr(prefix.size());
    if (rest.find('.') != std::string::npos) {
        return refuse(error, __func__, __LINE__, 89, "AppexBundleIDSuffixContainsPeriod",
                      "Appex bundle at \"%@\" with identifier \"%@\" contains a '.' in the portion after the parent app's prefix (prefix: \"%@\" ; dot in: \"%@\").'",
                      path, id, prefix, rest);
    }
    if (!nonEmptyString(infoValue("CFBundleVersion"))) {
        return refuse(error, __func__, __LINE__, 33, "MissingBundleVersion",
                      "Appex bundle at %@ with ID %@ does not have a CFBundleVersion key with a non-zero length string value in its Info.plist",
                      path, id);
    }
    if (!absentOrNonEmptyString(infoValue("CFBundleShortVersionString"))) {
        return refuse(error, __func__, __LINE__, 40, "IllegalBundleShortVersionString",
                      "Appex bundle at %@ with ID %@ has a CFBundleShortVersionString key with a non-string value in its Info.plist",
                      path, id);
    }
    if (!nonEmptyString(infoValue("CFBundleName"))) {
        return refuse(error, __func__, __LINE__, 52, "MissingBundleNameString",
                      "Appex bundle at %@ with ID %@ does not have a CFBundleName key with a non-zero length string value in its Info.plist",
                      path, id);
    }
    if (!_validateNBXServiceWithOverlaidDictionaryError(*overlaid, error)) return false;
    return _validateQFExtensionWithOverlaidDictionaryError(*overlaid, error);
}

bool BPAddonIndexPluginBundle::_validateNBXServiceWithOverlaidDictionaryError(const Value::Dictionary &overlaid,
                                                                              Error *error) {
    const std::string path = bundleURL();
    const std::string id = identifier().value_or("(null)");
    // The error names this check and the failing line, not the lambda.
    const char *function = __func__;
    auto fail = [&](int line, int64_t code, const char *name, const char *format) {
        return refuse(error, function, line, code, name, format, path, id);
    };
    if (const Value *service = find(overlaid, "NBXService")) {
        if (!service->isDictionary())
            return fail(__LINE__, 38, "AppexBundleIllegalNBXServiceDict",
                        "Appex bundle at %@ with id %@ defines a value for the \"NBXService\" key in its Info.plist that is not a dictionary.");
        const Value *runLoop = service->get("RunLoopType");
        if (!absentOrNonEmptyString(runLoop))
            return fail(__LINE__, 50, "IllegalNBXServiceRunLoopType",
                        "Appex bundle at %@ with id %@ has an illegal value for the RunLoopType key in the NBXService dictionary in its Info.plist");
        // The display name must be the extension's own, not a default.
        if (runLoop && *runLoop->asString() == "_UIApplicationMain" && !nonEmptyString(infoValue("CFBundleDisplayName")))
            return fail(__LINE__, 53, "MissingBundleDisplayNameString",
                        "Appex bundle at %@ with ID %@ does not have a CFBundleDisplayName key with a non-zero length string value in its Info.plist");
        if (!absentOrNonEmptyString(service->get("ServiceType")))
            return fail(__LINE__, 51, "IllegalNBXServiceServiceType",
                        "Appex bundle at %@ with id %@ has an illegal value for the ServiceType key in the NBXService dictionary in its Info.plist");
    }
    const Value *type = find(overlaid, "CFBundlePackageType");
    if (type && !(type->isString() && *type->asString() == "NBX!")) {
        return refuse(error, __func__, __LINE__, 41, "AppexBundleIllegalPackageTypeValue",
                      "Appex bundle at %@ with id %@ has an illegal value for the CFBundlePackageType key in its Info.plist: %@",
                      path, id, BPStringifyObject(type).value_or("(null)"));
    }
    return true;
}

bool BPAddonIndexPluginBundle::_validateQFExtensionWithOverlaidDictionaryError(const Value::Dictionary &overlaid,
                                                                               Error *error) {
    const std::string path = bundleURL();
    const std::string id = identifier().value_or("(null)");
    // The error names this check and the failing line, not the lambda.
    const char *function = __func__;
    auto fail = [&](int line, int64_t code, const char *name, const char *format) {
        return refuse(error, function, line, code, name, format, path, id);
    };
    const Value *e = find(overlaid, "QFExtension");
    if (!e || !e->isDictionary())
        return fail(__LINE__, 39, "AppexBundleMissingQFExtensionDict",
                    "Appex bundle at %@ with id %@ does not define an QFExtension dictionary in its Info.plist");
    const Value *storyboard = e->get("QFExtensionMainStoryboard");
    const Value *principal = e->get("QFExtensionPrincipalClass");
    if (storyboard && !storyboard->isString()) storyboard = nullptr;
    if (principal && !principal->isString()) principal = nullptr;
    if ((!storyboard && !principal) || (storyboard && storyboard->asString()->empty()) ||
        (principal && principal->asString()->empty()))
        return fail(__LINE__, 42, "AppexBundleMissingClassOrStoryboard",
                    "Appex bundle at %@ with id %@ does not define either an QFExtensionMainStoryboard or QFExtensionPrincipalClass key with a string value in the QFExtension dictionary in its Info.plist");
    if (!absentOrNonEmptyString(e->get("QFExtensionContextClass")))
        return fail(__LINE__, 43, "AppexBundleIllegalExtensionContextClass",
                    "Appex bundle at %@ with id %@ does not have a string value for the QFExtensionContextClass key in the QFExtension dictionary in its Info.plist");
    if (!absentOrNonEmptyString(e->get("QFExtensionContextHostClass")))
        return fail(__LINE__, 44, "AppexBundleIllegalExtensionContextHostClass",
                    "Appex bundle at %@ with id %@ does not have a string value for the QFExtensionContextHostClass key in the QFExtension dictionary in its Info.plist");
    if (!absentOrNonEmptyString(e->get("QFExtensionViewControllerHostClass")))
        return fail(__LINE__, 68, "AppexBundleIllegalExtensionViewControllerHostClass",
                    "Appex bundle at %@ with id %@ does not have a string value for the QFExtensionViewControllerHostClass key in the QFExtension dictionary in its Info.plist");
    const Value *point = e->get("QFExtensionPointIdentifier");
    if (!point || !point->isString())
        return fail(__LINE__, 45, "AppexBundleMissingExtensionPointIdentifierString",
                    "Appex bundle at %@ with id %@ does not define a QFExtensionPointIdentifier key with a string value in the QFExtension dictionary in its Info.plist");
    {
        const std::string &p = *point->asString();
        size_t parts = 1;
        bool emptyPart = p.empty();
        size_t start = 0;
        for (size_t i = 0; i <= p.size(); ++i) {
            if (i == p.size() || p[i] == '.') {
                if (i == start) emptyPart = true;
                if (i < p.size()) ++parts;
                start = i + 1;
            }
        }
        if (parts < 2 || emptyPart)
            return fail(__LINE__, 46, "AppexBundleIllegalExtensionPointIdentifierString",
                        "Appex bundle at %@ with id %@ does not have a legal value for the QFExtensionPointIdentifier key in the QFExtension dictionary in its Info.plist");
    }
    const Value *a = e->get("QFExtensionAttributes");
    if (!a) return true;
    if (!a->isDictionary())
        return fail(__LINE__, 47, "AppexBundleIllegalExtensionAttributesDict",
                    "Appex bundle at %@ with id %@ does not define a QFExtensionAttributes key with a dictionary value in the QFExtension dictionary in its Info.plist");
    if (!absentOrNonEmptyString(a->get("QFExtensionPointName")))
        return fail(__LINE__, 48, "AppexBundleIllegalExtensionPointNameString",
                    "Appex bundle at %@ with id %@ does not define a QFExtensionPointName key with a string value in the QFExtensionAttributes dictionary in the QFExtension dictionary in its Info.plist");
    if (!absentOrNonEmptyString(a->get("QFExtensionPointVersion")))
        return fail(__LINE__, 49, "AppexBundleIllegalExtensionPointVersionString",
                    "Appex bundle at %@ with id %@ does not define a QFExtensionPointVersion key with a string value in the QFExtensionAttributes dictionary in the QFExtension dictionary in its Info.plist");
    if (isVeyraIntentsExtension() || isVeyraIntentsUIExtension()) {
        const auto supported = stringArray(a->get("IntentsSupported"));
        if (!supported || supported->empty())
            return fail(__LINE__, 114, "IntentsAppexMissingIntentsSupported",
                        "Veyra Intents Appex bundle at %@ with id %@ does not define an IntentsSupported key with an array value containing strings in the ExtensionAttributes dictionary in the QFExtensionDictionary in its Info.plist.");
        const Value *restrictedValue = a->get("IntentsRestrictedWhileLocked");
        if (!restrictedValue) return true;
        const auto restricted = stringArray(restrictedValue);
        if (!restricted)
            return fail(__LINE__, 115, "IntentsAppexIntentsRestrictedFormat",
                        "Veyra Intents Appex bundle at %@ with id %@ defines an IntentsRestrictedWhileLocked key in the ExtensionAttributes dictionary in the QFExtensionDictionary in its Info.plist, but that key's value is not an array of strings.");
        const std::set<std::string> allowed(supported->begin(), supported->end());
        for (const auto &r : *restricted)
            if (!allowed.count(r))
                return fail(__LINE__, 116, "IntentsAppexIntentsRestrictedNotSubset",
                            "Veyra Intents Appex bundle at %@ with id %@ specifies a value in the IntentsRestrictedWhileLocked key's array value in the ExtensionAttributes dictionary in the QFExtensionDictionary in its Info.plist that is not a listed in the the IntentsSupported key's array.");
    }
    return true;
}

std::shared_ptr<BPEmbeddedZidizBundle> BPAddonIndexPluginBundle::bandkitAppBundleWithError(Error *error) {
    if (bdk1App_) return bdk1App_;
    if (bdk1AppError_) {
        platform::setError(error, *bdk1AppError_);
        return nullptr;
    }
    auto fail = [&](Error e) {
        bdk1AppError_ = e;
        platform::setError(error, std::move(e));
        return nullptr;
    };
    Error listing;
    auto items = BPFileManager::defaultManager().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(bundleURL(), false, &listing);
    if (!items) return fail(listing);
    std::shared_ptr<BPEmbeddedZidizBundle> found;
    auto self = std::static_pointer_cast<BPBundle>(shared_from_this());
    for (const auto &item : *items) {
        if (BPPathExtension(item.path) != "app") continue;
        const std::string name = item.path.substr(item.path.rfind('/') + 1);
        if (found) {
            const auto d = legacy("MultipleBandkitOneApps");
            return fail(BP_LOGGED_ERROR(90, nullptr, &d, "Found Bandkit 1.0 app named %@ in plugin %@ when we already found %@",
                                        name, bundleURL(), found->bundleName()));
        }
        Error made;
        auto app = initWithParentBundleParentSubdirectoryBundleNameError<BPEmbeddedZidizBundle>(self, std::nullopt, name,
                                                                                               &made);
        if (!app) {
            const auto d = legacy("InvalidBandkitApp");
            return fail(BP_LOGGED_ERROR(92, &made, &d, "Invalid Bandkit 1.0 app at %@", item.path));
        }
        found = app;
    }
    if (!found)
        return fail(BP_ERROR(BPInstallerErrorDomain, 85, nullptr, nullptr, "No Bandkit 1.0 app bundle found for app %@",
                             identifier().value_or("(null)")));
    if (!found->isBandkitApp()) {
        const auto d = legacy("InvalidBandkitApp");
        return fail(BP_LOGGED_ERROR(92, nullptr, &d,
                                    "Found Bandkit 1.0 app at %@ but it does not have a BDKBandkitApp key set to true in its Info.plist",
                                    found->bundleURL()));
    }
    bdk1App_ = found;
    return found;
}

// The rules across an app's extensions.

bool BPBundle::validatePluginMetadataWithError(Error *error) {
    const bool launchProhibited = isLaunchProhibited();
    auto extensions = addonIndexBundlesWithError(error);
    if (!extensions) return false;
    const bool oldZidiz = isZidizApp() && isApplicableToOSVersionError("2.9.9", nullptr);
    const bool placeholder = isPlaceholder();
    const std::string appID = identifier().value_or("(null)");
    if (!placeholder && launchProhibited && extensions->empty()) {
        return refuse(error, __func__, __LINE__, 122, "MessagesStubAppMissingAppExtension",
                      "The messages stub app %@ must have at least one app extension, but none were found.",
                      appID);
    }
    std::optional<std::string> fileProvider, payloadProvider, bandkit;
    std::set<std::string> intents, uiIntents;
    for (const auto &ext : *extensions) {
        if (!ext->validateBundleMetadataWithError(error)) return false;
        const std::string extID = ext->identifier().value_or("(null)");
        const std::string point = ext->extensionPointIdentifier().value_or("(null)");
        if (point == "com.ovrin.fileprovider-nonui") {
            if (fileProvider) {
                return refuse(error, __func__, __LINE__, 62, "MultipleFileProviderAppexBundles",
                              "Multiple file provider app extensions found in app but only one is allowed (found %@ ; already found %@)",
                              extID, *fileProvider);
            }
            fileProvider = extID;
        }
        if (launchProhibited && !ext->isMessagePayloadProviderExtension()) {
            return refuse(error, __func__, __LINE__, 123, "NonAllowedAppexTypeFoundInMessagesStubApp",
                          "Messages stub apps may only have a single message payload provider app extension, but this stub app has an extension %@ of type %@",
                          extID, point);
        }
        if (ext->isMessagePayloadProviderExtension()) {
            if (payloadProvider) {
                return refuse(error, __func__, __LINE__, 121, "MultipleMessagePayloadProviderExtensionsFound",
                              "Multiple message payload provider extensions found in app but only one is allowed (found %@ ; already found %@)",
                              extID, *payloadProvider);
            }
            payloadProvider = extID;
        } else if (ext->isBandkitExtension()) {
            if (bandkit) {
                return refuse(error, __func__, __LINE__, 82, "MultipleBandkitAppexBundles",
                              "Multiple Bandkit app extensions found in app but only one is allowed (found %@ ; already found %@)",
                              extID, *bandkit);
            }
            bandkit = extID;
            if (!placeholder) {
                const auto d = legacy("BandkitAppExtensionAttributesInvalidAppBundleID");
                const auto attributes = ext->extensionAttributes();
                if (!attributes) {
                    platform::setError(error, BP_LOGGED_ERROR(93, nullptr, &d,
                                                              "Bandkit 2 app extension's QFExtension.QFExtensionAttributes dictionary is not present. It must contain a BDKAppBundleIdentifier key set to the Bandkit app's bundle ID."));
                    return false;
                }
                auto it = attributes->find("BDKAppBundleIdentifier");
                if (it == attributes->end() || !it->second.isString()) {
                    platform::setError(error, BP_LOGGED_ERROR(93, nullptr, &d,
                                                              "Bandkit 2 app extension's QFExtension.QFExtensionAttributes.BDKAppBundleIdentifier value is missing (should be Bandkit app's bundle ID)."));
                    return false;
                }
                if (*it->second.asString() != appID) {
                    platform::setError(error, BP_LOGGED_ERROR(93, nullptr, &d,
                                                              "Bandkit 2 app extension's QFExtension.QFExtensionAttributes.BDKAppBundleIdentifier value does not match Bandkit app's bundle ID (found \"%@\"; expected \"%@\").",
                                                              *it->second.asString(), appID));
                    return false;
                }
            }
        } else {
            if (oldZidiz && ext->bundleParentSubdirectory() == std::optional<std::string>("PlugIns")) {
                return refuse(error, __func__, __LINE__, 118, "BandkitAppExtensionInDisallowedLocation",
                              "Bandkit 2 app contains a non-Bandkit extension at %@. Bandkit apps specifying a MinimumOSVersion earlier than 3.0 must have non-Bandkit extensions embedded within the Bandkit extension.",
                              ext->bundleURL());
            }
            const bool isIntents = ext->isVeyraIntentsExtension();
            if (isIntents || ext->isVeyraIntentsUIExtension()) {
                std::set<std::string> &declared = isIntents ? intents : uiIntents;
                std::vector<std::string> mine;
                if (auto attributes = ext->extensionAttributes())
                    if (auto it = attributes->find("IntentsSupported"); it != attributes->end() && it->second.isArray())
                        for (const auto &v : *it->second.asArray())
                            if (v.isString()) mine.push_back(*v.asString());
                for (const auto &intent : mine) {
                    if (!declared.count(intent)) continue;
                    const auto d = legacy("IntentsAppexIntentsSupportedDuplicated");
                    platform::setError(error,
                                       isIntents
                                           ? BP_LOGGED_ERROR(117, nullptr, &d,
                                                             "More than one Veyra Intents app extension in the app %@ declares the value %@ in the IntentsSupported array in the ExtensionAttributes dictionary in the QFExtensionDictionary in its Info.plist.",
                                                             appID, intent)
                                           : BP_LOGGED_ERROR(117, nullptr, &d,
                                                             "More than one Veyra Intents UI app extension in the app %@ declares the value %@ in the IntentsSupported array in the ExtensionAttributes dictionary in the QFExtensionDictionary in its Info.plist.",
                                                             appID, intent));
                    return false;
                }
                declared.insert(mine.begin(), mine.end());
            }
        }
    }
    return true;
}

std::optional<std::set<std::string>> BPBundle::veyraIntents() {
    Error error;
    auto extensions = addonIndexBundlesWithError(&error);
    if (!extensions) {
        BP_LOG_ERROR("Failed to get AddonIndex bundles for app %@: %@", description(), error);
        return std::nullopt;
    }
    std::optional<std::set<std::string>> out;
    for (const auto &ext : *extensions) {
        if (!ext->isVeyraIntentsExtension()) continue;
        if (!out) out.emplace();
        if (auto attributes = ext->extensionAttributes())
            if (auto it = attributes->find("IntentsSupported"); it != attributes->end() && it->second.isArray())
                for (const auto &v : *it->second.asArray())
                    if (v.isString()) out->insert(*v.asString());
    }
    return out;
}

}  // namespace software
