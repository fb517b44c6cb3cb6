/*
 * Builds a plug-in record from the registry's data and answers the daemon's questions about it:
 * whether it meets a rules dictionary, whether a host may use it, and which sandbox tokens go into
 * its exported form. createWithLSData fills a record and returns it only if diagnose() finds no
 * fault. Rules then pass from match() to matchKeyPattern(), which picks the value a key stands
 * for, and on to the value patterns; allowForClient() uses the same path for a host's restriction.
 * The Info dictionary, data container and annotation lookup are shared under lock_, which the
 * readers here take for a short copy.
 */
#include "software/extensions/exd_plugin.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/base/numeric.h"
#include "platform/extensions/uniform_types.h"
#include "platform/paths/paths.h"
#include "software/extensions/ex_error.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/ex_sandbox.h"
#include "software/extensions/ex_utilities.h"

namespace software {

using platform::Value;
using Dictionary = Value::Dictionary;

namespace {

const platform::log::Handle &extensionLog() {
    static const platform::log::Handle handle("com.ovrin.AddonIndex", "extension");
    return handle;
}

// Anything but null and the boolean false counts, so the integer 0 or an empty string is present
// here.
bool presentAndNotFalse(const Value &value) { return !value.isNull() && !(value.isBool() && !*value.asBool()); }

// Only the boolean true and the integer 1 ask for presence; 2 or the string "1" is no such
// pattern, and matchKeyPattern goes on to compare values.
bool isTruePattern(const Value &pattern) {
    if (pattern.isBool()) return *pattern.asBool();
    return (pattern.isInt() || pattern.isUInt()) && pattern.intValue(-1) == 1;
}

bool isFalsePattern(const Value &pattern) {
    if (pattern.isBool()) return !*pattern.asBool();
    return (pattern.isInt() || pattern.isUInt()) && pattern.intValue(-1) == 0;
}

Value lookup(const std::optional<Dictionary> &dictionary, const std::string &key) {
    if (!dictionary) return Value();
    auto found = dictionary->find(key);
    return found == dictionary->end() ? Value() : found->second;
}

// The path, links followed, lies outside the folder; a path that does not
// resolve gets no token anyway.
bool resolvesOutside(const std::string &path, const std::string &folder) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return false;
    std::unique_ptr<char, decltype(&std::free)> root(realpath(folder.c_str(), nullptr), &std::free);
    // When the folder itself does not resolve, a resource that does counts as outside, so the
    // caller issues no token for it.
    return !root || !EXPathIsWithin(resolved.get(), root.get());
}

// The registry's date in the field's signed 32 bits: a date past what they
// hold (from 2038 on, or a figure of ages) is the nearest they do.
int32_t wholeSeconds(double date) {
    // NaN and infinities become 0. The lower bound is one below INT32_MIN because truncation goes
    // toward zero: -2147483648.5 still becomes -2147483648, which fits, while a cast of anything
    // beyond the range would be undefined.
    if (!std::isfinite(date)) return 0;
    if (date >= 2147483648.0) return INT32_MAX;
    if (date <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(std::trunc(date));
}

}  // namespace

// Only the low eight bits are kept: 0x101 gives 1 and -1 gives 255.
int64_t EXDReducedElection(int64_t election) { return election & 0xFF; }

int64_t EXDElectionValue(const Value &election) {
    if (auto i = election.asInt()) return *i;
    if (auto u = election.asUInt()) return static_cast<int64_t>(*u);
    if (auto r = election.asReal()) return platform::truncatedInt64(*r);
    return 0;
}

bool EXDSameSigner(const EXDPlugIn &a, const EXDPlugIn &b) { return a.signer() == b.signer(); }

std::shared_ptr<EXDPlugIn> EXDPlugIn::createWithLSData(const EXDLSData &data) {
    if (!data.bundleURL || data.bundleURL->empty()) return nullptr;
    auto record = std::make_shared<EXDPlugIn>();
    {
        std::lock_guard lock(record->lock_);
        record->infoPlist_ = data.infoDictionary;
        record->dataContainerURL_ = data.dataContainerURL;
        record->signer_ = data.signer;
    }
    if (!record->setupWithNameUrlBundleInfoInfoUuid(data.plugInIdentifier, data.bundleURL, std::nullopt,
                                                    data.plugInDictionary, data.uuid))
        return nullptr;
    if (!record->plugInDictionary()) record->setPlugInDictionary(data.plugInDictionary);
    record->setLastModified(wholeSeconds(data.registrationDate));
    record->setOnSystemVolume(data.onSystemPartition);
    record->setLocalizedName(data.localizedName);
    record->setLocalizedShortName(data.localizedShortName);
    record->setLocalizedContainingName(data.containingLocalizedName);
    record->setOriginalIdentifier(data.originalIdentifier);
    record->setEntitlements(data.entitlements);
    Value hub = data.plugInDictionary ? lookup(data.plugInDictionary, kEXDHubProtocolVersionKey) : Value();
    // The plug-in dictionary's own figure comes first, with 2 as the fallback if it cannot be read
    // as a number; without one, the old-style key in the Info dictionary means 1, else 2.
    if (!hub.isNull())
        record->setHubProtocolVersion(static_cast<uint32_t>(hub.uintValue(2)));
    else if (data.infoDictionary && data.infoDictionary->count(kEXOldStyleKey))
        record->setHubProtocolVersion(1);
    else
        record->setHubProtocolVersion(2);
    record->setContainingUrl(data.containingBundleURL);
    // Checked last, since diagnose() reads the containing URL and the data container set above.
    if (auto error = record->diagnose()) {
        EXLogOps().info("ignoring mis-configured plug-in at %@: %@", record->path(), error->localizedDescription());
        return nullptr;
    }
    return record;
}

std::optional<Dictionary> EXDPlugIn::bundleInfoDictionary() const { return infoPlist(); }

std::optional<Dictionary> EXDPlugIn::infoPlist() const {
    std::lock_guard lock(lock_);
    return infoPlist_;
}

std::optional<std::string> EXDPlugIn::dataContainerURL() const {
    std::lock_guard lock(lock_);
    return dataContainerURL_;
}

// The readers look into the kept Info dictionary in place: a value is
// copied, never the whole dictionary.
Value EXDPlugIn::infoKey(const std::string &key) const {
    std::lock_guard lock(lock_);
    return lookup(infoPlist_, key);
}

// Looks under the extension dictionary of the Info dictionary, not at its top level as infoKey
// does. The value is copied before lock_ is released, since the pointer leads into infoPlist_.
Value EXDPlugIn::pluginKey(const std::string &key) const {
    std::lock_guard lock(lock_);
    if (!infoPlist_) return Value();
    auto extension = infoPlist_->find(kEXExtensionKey);
    const Value *value = extension == infoPlist_->end() ? nullptr : extension->second.get(key);
    return value ? *value : Value();
}

// One level deeper than pluginKey: the attributes dictionary inside the extension dictionary. Each
// missing level gives a null Value.
Value EXDPlugIn::attribute(const std::string &key) const {
    std::lock_guard lock(lock_);
    if (!infoPlist_) return Value();
    auto extension = infoPlist_->find(kEXExtensionKey);
    const Value *attrs = extension == infoPlist_->end() ? nullptr : extension->second.get(kEXAttributesKey);
    const Value *value = attrs ? attrs->get(key) : nullptr;
    return value ? *value : Value();
}

Value EXDPlugIn::valueForEntitlement(const std::string &key) const { return lookup(entitlements(), key); }

bool EXDPlugIn::hasEntitlement(const std::string &key) const { return presentAndNotFalse(valueForEntitlement(key)); }

std::string EXDPlugIn::annotationKey() const {
    Value replaced = valueForEntitlement(kEXDReplacePlugInEntitlement);
    if (replaced.asString() && !replaced.asString()->empty()) return *replaced.asString();
    return identifier().value_or("");
}

std::optional<platform::Error> EXDPlugIn::diagnose() const {
    if (auto error = EXPlugInCore::diagnose()) return error;
    if (!isData() && !dataContainerURL())
        return EXMakeError(kEXErrorConfiguration, "this plug-in has no sandbox data container");
    // The system folder by its device path or as it lies under the data root.
    if (!containingUrl() && !EXPathIsWithin(path(), "/System") &&
        !EXPathIsWithin(path(), platform::paths::resolve("/System")))
        return EXMakeError(kEXErrorConfiguration, "plug-ins outside containing apps must be in /System");
    return std::nullopt;
}

Dictionary EXDPlugIn::prunedInfoDictionaryFor(const Dictionary &info) const {
    Dictionary pruned;
    for (const auto &entry : info)
        if (entry.first.rfind("DT", 0) != 0) pruned.insert(entry);
    return pruned;
}

void EXDPlugIn::augmentForm(Dictionary &form) const {
    // An app extension gets one token for its whole bundle, under the name "."; others get one per
    // resource they list.
    Value resources = isAppExtension() ? Value(Value::Array{Value(".")}) : pluginKey(kEXSharedKey);
    if (!resources.isNull()) form[kEXDFormExtensions] = Value(issueResourceExtensions(resources));
    // Data plug-ins stop here: they get file tokens but no service token.
    if (isData()) return;
    Value bundleIdentifier = infoKey("CFBundleIdentifier");
    std::optional<std::string> token;
    if (bundleIdentifier.asString()) token = EXIssueMachLookupToken(*bundleIdentifier.asString());
    if (token)
        form[kEXDFormServiceExtension] = Value(*token);
    else
        EXLogOps().info("failed to make mach extension for %@ in plug-in at %@: %s", bundleIdentifier, path(),
                        std::string("Invalid argument"));
}

// Takes one name or an array of them and maps each name, as written in the plug-in, to its token;
// elements that are not strings and resources without a token are left out, so the result may be
// empty.
Dictionary EXDPlugIn::issueResourceExtensions(const Value &resources) const {
    Value::Array list;
    if (resources.asString()) list.push_back(resources);
    else if (resources.asArray()) list = *resources.asArray();
    Dictionary tokens;
    const std::string bundle = path();
    for (const Value &element : list) {
        const std::string *name = element.asString();
        if (!name) continue;
        std::string resource = *name == "." ? bundle : bundle + "/" + *name;
        // The Info dictionary is the plug-in's word: a name that leads out of
        // the bundle ("..", a link) gets no token for what lies outside.
        if (*name != "." && resolvesOutside(resource, bundle)) {
            EXLogOps().error("refused extension for %@ in plug-in at %@: outside the bundle", resource, bundle);
            continue;
        }
        if (auto token = EXIssueFileReadToken(resource))
            tokens[*name] = Value(*token);
        else
            EXLogOps().info("failed to make extension for %@ in plug-in at %@: %s", resource, bundle,
                            std::string("No such file or directory"));
    }
    return tokens;
}

void EXDPlugIn::setAnnotationLookup(AnnotationLookup lookup) {
    std::lock_guard lock(lock_);
    annotationLookup_ = std::move(lookup);
}

bool EXDPlugIn::match(const Value *rules) const {
    // No rules, or rules of another type, match everything, as does an empty dictionary; callers
    // that must refuse a malformed one check its type first.
    if (!rules || !rules->asDictionary()) return true;
    for (const auto &[key, pattern] : *rules->asDictionary())
        if (!matchKeyPattern(key, pattern)) return false;
    return true;
}

// Finds the value the key stands for, then tests it. A key without a rule of its own is looked up
// in the extension attributes and then in the Info dictionary.
bool EXDPlugIn::matchKeyPattern(const std::string &key, const Value &pattern) const {
    Value value;
    const std::string_view prefix = kEXDMatchEntitlementPrefix;
    if (key.compare(0, prefix.size(), prefix) == 0) {
        value = valueForEntitlement(key.substr(prefix.size()));
    } else if (key == kEXDMatchIdentifier && identifier()) {
        value = Value(*identifier());
    } else if (key == kEXDMatchUUID) {
        if (auto id = uuid()) value = Value(id->string());
    } else if (key == kEXDMatchUserElection) {
        // The callback is copied out and called after lock_ is released, because it receives this
        // record and may use readers that take the lock.
        AnnotationLookup annotationOf;
        {
            std::lock_guard lock(lock_);
            annotationOf = annotationLookup_;
        }
        int64_t election = 0;
        if (annotationOf)
            if (auto annotation = annotationOf(*this))
                election = EXDElectionValue(lookup(annotation, kEXDElectionKey));
        // The election becomes text, so a string pattern "1" compares with it; a plug-in without
        // an annotation has "0".
        value = Value(std::to_string(EXDReducedElection(election)));
    } else if (key == kEXDMatchContainingApp) {
        auto containing = containingPath();
        // Ends the match whatever the pattern, so even a false pattern does not select a plug-in
        // without a containing app.
        if (!containing) return false;
        value = Value(*containing);
    } else {
        value = attribute(key);
        if (value.isNull()) value = infoKey(key);
    }

    // Presence tests go first: after the null check below, a false pattern could no longer match
    // an absent value.
    if (isTruePattern(pattern)) return presentAndNotFalse(value);
    if (isFalsePattern(pattern)) return !presentAndNotFalse(value);
    if (value.isNull()) return false;
    if (pattern.asDictionary()) return matchDictionaryPattern(value, *pattern.asDictionary());
    if (value.asString()) return matchValuePatterns(*value.asString(), pattern);
    // One matching string is enough, so for the value [a, b] the pattern "<>a" is met by b.
    if (value.asArray()) {
        for (const Value &element : *value.asArray())
            if (element.asString() && matchValuePatterns(*element.asString(), pattern)) return true;
        return false;
    }
    return false;
}

bool EXDPlugIn::matchValuePatterns(const std::string &value, const Value &patterns) const {
    if (patterns.asString()) return matchValuePattern(value, *patterns.asString());
    if (patterns.asArray()) {
        for (const Value &pattern : *patterns.asArray())
            if (pattern.asString() && matchValuePattern(value, *pattern.asString())) return true;
    }
    return false;
}

bool EXDPlugIn::matchValuePattern(const std::string &value, const std::string &pattern) const {
    auto startsWith = [&pattern](std::string_view prefix) { return pattern.compare(0, prefix.size(), prefix) == 0; };
    auto operand = [&pattern](size_t length) { return std::string_view(pattern).substr(length); };
    // The two type tests mirror each other: the first asks whether the value conforms to the
    // operand, the second whether the operand conforms to the value.
    if (startsWith("?UT-CONFORMS:")) return platform::extensions::typeConformsTo(value, operand(13));
    if (startsWith("?UT-IS:")) return platform::extensions::typeConformsTo(operand(7), value);
    if (startsWith("?")) {
        EXLogOps().info("unrecognized match operator:%@", pattern);
        return false;
    }
    // Longer operators are tried first; were "<" ahead of "<=", the pattern "<=2.0" would compare
    // with "=2.0". The inequality and "=" compare plain text, so "=1.0" does not fit 1.0.0, while
    // the ordering operators compare versions.
    if (startsWith("<>")) return value != operand(2);
    if (startsWith("<=")) return compareVersionString(value, operand(2)) <= 0;
    if (startsWith(">=")) return compareVersionString(value, operand(2)) >= 0;
    if (startsWith("=")) return value == operand(1);
    if (startsWith("<")) return compareVersionString(value, operand(1)) < 0;
    if (startsWith(">")) return compareVersionString(value, operand(1)) > 0;
    return value == pattern;
}

bool EXDPlugIn::matchDictionaryPattern(const Value &value, const Dictionary &pattern) const {
    extensionLog().debug("evaluating QFExtension filter: %@ value: %@", Value(pattern), value);
    // Activation rules are not evaluated on this system yet: such a pattern
    // selects nothing rather than everything.
    return false;
}

std::optional<std::string> EXDPlugIn::allowForClient(const Dictionary *clientEntitlements) const {
    Value restriction = clientEntitlements ? lookup(*clientEntitlements, kEXDAllowedPlugInsEntitlement) : Value();
    if (!restriction.isNull()) {
        // Needed before match(), which would accept a restriction that is not a dictionary.
        if (!restriction.isDictionary()) return std::string("invalid host restriction entitlement");
        if (!match(&restriction)) return std::string("the host's plug-in entitlement does not allow this plug-in");
    }
    Value hostEntitlement = pluginKey(kEXDHostEntitlementKey);
    if (hostEntitlement.asString()) {
        // A call without entitlements fails here when the plug-in names a host entitlement, just
        // as a value of false does.
        Value held = clientEntitlements ? lookup(*clientEntitlements, *hostEntitlement.asString()) : Value();
        if (!presentAndNotFalse(held))
            return platform::format("the host does not have the \"%@\" entitlement", *hostEntitlement.asString());
    }
    return std::nullopt;
}

}  // namespace software
