// "match": the plug-ins a host may use, one version per identifier unless it
// asks otherwise, with annotations, override marks and sandbox tokens.

#include <map>

#include "platform/base/format.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/ex_utilities.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/exd_server.h"

namespace software {

using platform::Value;
using Dictionary = Value::Dictionary;

namespace {

const Value *entry(const Dictionary &form, const char *key) {
    auto found = form.find(key);
    return found == form.end() ? nullptr : &found->second;
}

std::string textOf(const Dictionary &form, const char *key) {
    const Value *v = entry(form, key);
    return v && v->asString() ? *v->asString() : std::string();
}

std::string versionText(const Value &version) {
    if (version.asString()) return *version.asString();
    if (version.isNumber()) return version.description();
    return kEXFormNoVersion;
}

// The candidate beats the form of an equal version.
bool winsTie(const EXDPlugIn &candidate, const Dictionary &form) {
    const Value *resident = entry(form, kEXFormSystemResident);
    const bool formSystem = resident && resident->boolValue();
    if (candidate.onSystemVolume() != formSystem) return candidate.onSystemVolume();
    const Value *modified = entry(form, kEXFormLastModified);
    return (modified ? modified->intValue() : 0) < candidate.lastModified();
}

}  // namespace

void Transaction::addAnnotationForPlugInIn(const EXDPlugIn &plugIn, Dictionary &form) {
    auto server = client_->server();
    std::optional<Dictionary> annotation = server ? server->annotationForPlugIn(plugIn) : std::nullopt;
    form[kEXFormAnnotations] = Value(annotation.value_or(Dictionary{}));
}

void Transaction::matchPlugIns() {
    auto server = client_->server();
    if (!server) return fail(kEXDErrorInvalidRequest, "unrecognized request");
    const Value *rules = request_.get("rules");
    if (rules && !rules->isDictionary()) return fail(kEXDErrorInvalidRequest, "invalid request format (bad rules dictionary)");
    const Value *flagsValue = request_.get("flags");
    const uint64_t flags = flagsValue ? flagsValue->uintValue(0) : 0;
    const bool all = (flags & kEXDDiscoverAll) != 0;
    const int pid = client_->pid();
    if (all && (!client_->hasBooleanEntitlement(kEXDManagerEntitlement) || client_->isSandboxed()))
        return fail(kEXDErrorNotEntitled, "unauthorized discovery flag (EXDiscoverAll)");

    const std::optional<Value::Array> exclusions = server->userPrefs().exclusions();
    auto found = server->findPlugIns(rules ? *rules->asDictionary() : Dictionary{});
    EXDatabase::PlugIns candidates = found ? std::move(*found) : EXDatabase::PlugIns{};
    if (candidates.empty()) {
        EXLogOps().info("Candidate plugin count: 0");
    } else {
        std::string list;
        for (const auto &c : candidates)
            list += platform::format("%@%@(%@) %@", list.empty() ? "" : ", ", c->identifier().value_or(""),
                                     versionText(c->version()), c->uuid() ? c->uuid()->string() : "");
        EXLogOps().info("Candidate plugin count: %u, info: (%@)", static_cast<uint32_t>(candidates.size()), list);
    }

    // Prefer the host's own copies: those inside the app its executable is in.
    const std::string &clientPath = client_->path();
    if (clientPath.empty()) {
        EXLogOps().error("Failed to determine path for pid %d, %d", pid, 3);
    } else {
        std::map<std::string, std::shared_ptr<EXDPlugIn>> local;
        for (const auto &c : candidates) {
            auto containing = c->containingPath();
            if (containing && EXPathIsWithin(clientPath, *containing)) local[c->identifier().value_or("")] = c;
        }
        if (!local.empty()) {
            EXDatabase::PlugIns kept;
            for (const auto &c : candidates) {
                auto preferred = local.find(c->identifier().value_or(""));
                if (preferred == local.end() || preferred->second == c) {
                    kept.push_back(c);
                    continue;
                }
                EXLogOps().info("Ignoring %@ @ '%@' in favor of bundle-relative '%@'",
                                preferred->second->uuid() ? preferred->second->uuid()->string() : "", c->path(),
                                preferred->second->path());
            }
            candidates = std::move(kept);
        }
    }
    // A dedicated plug-in serves only the app whose PlugIns folder holds it.
    const std::string plugInsFolder = clientPath.empty() ? std::string() : EXParentPath(clientPath) + "/PlugIns";

    std::vector<Dictionary> results;
    std::vector<std::shared_ptr<EXDPlugIn>> chosen;
    std::map<std::string, size_t> overrides;  // overridden identifier → index of the overriding form
    for (const auto &c : candidates) {
        const std::string uuid = c->uuid() ? c->uuid()->string() : "";
        if (!all) {
            if (!c->onSystemVolume() && (!c->containingPath() || (flags & kEXDDiscoverSystemOnly))) continue;
            if (c->isDedicated() && (plugInsFolder.empty() || !EXPathIsWithin(c->path(), plugInsFolder))) continue;
            if (server->holdOnPlugIn(*c)) continue;
        }
        if (!c->match(rules)) continue;
        bool excluded = false;
        if (exclusions)
            for (const Value &exclusion : *exclusions)
                if (exclusion.isDictionary() && c->match(&exclusion)) excluded = true;
        if (excluded) {
            EXLogOps().info("client %d plugin %@ globally excluded", pid, uuid);
            continue;
        }
        if (!all) {
            std::vector<std::string> keys{kEXDAllowedPlugInsEntitlement};
            const Value host = c->pluginKey(kEXDHostEntitlementKey);
            if (host.asString()) keys.push_back(*host.asString());
            const Dictionary entitlements = client_->entitlementsForKeys(keys);
            if (auto reason = c->allowForClient(&entitlements)) {
                EXLogOps().info("client %d cannot use plugin %@: %@", pid, uuid, *reason);
                continue;
            }
        }
        platform::Error error;
        Dictionary form = c->exportForm(&error);
        if (!error.domain().empty())
            EXLogOps().error("failed to export matching plug-in %@: %@", uuid, error.localizedDescription());
        if (form.empty()) continue;

        // One version per identifier, unless asked to keep several.
        const std::string identifier = textOf(form, kEXFormIdentifier);
        const std::string version = versionText(c->version());
        bool keep = true;
        for (size_t i = 0; i < results.size(); ++i) {
            if (textOf(results[i], kEXFormIdentifier) != identifier) continue;
            const Value *other = entry(results[i], kEXFormVersion);
            const int order = compareVersionString(version, other ? versionText(*other) : kEXFormNoVersion);
            if (flags & kEXDKeepVersions) {
                if (order != 0 || (flags & kEXDKeepEqualVersions)) continue;
            }
            if (order > 0 || (order == 0 && winsTie(*c, results[i]))) {
                results.erase(results.begin() + static_cast<std::ptrdiff_t>(i));
                chosen.erase(chosen.begin() + static_cast<std::ptrdiff_t>(i));
                for (auto it = overrides.begin(); it != overrides.end();) {
                    if (it->second == i) {
                        it = overrides.erase(it);
                        continue;
                    }
                    if (it->second > i) --it->second;
                    ++it;
                }
            } else {
                keep = false;
            }
            break;
        }
        if (!keep) continue;
        addAnnotationForPlugInIn(*c, form);
        c->augmentForm(form);
        results.push_back(std::move(form));
        chosen.push_back(c);
        const Value replaced = c->valueForEntitlement(kEXDReplacePlugInEntitlement);
        if (replaced.asString()) {
            overrides[*replaced.asString()] = results.size() - 1;
        } else if (replaced.asArray()) {
            for (const Value &element : *replaced.asArray())
                if (element.asString()) overrides[*element.asString()] = results.size() - 1;
        }
    }

    // Marks between a plug-in and the one it replaces, only when both came
    // back and both have one signer.
    for (size_t r = 0; r < results.size() && !overrides.empty(); ++r) {
        auto w = overrides.find(textOf(results[r], kEXFormIdentifier));
        if (w == overrides.end() || w->second == r) continue;
        if (!EXDSameSigner(*chosen[r], *chosen[w->second])) {
            EXLogOps().info("plug-in %@ does not override %@: another signer", textOf(results[w->second], kEXFormUUID),
                            textOf(results[r], kEXFormUUID));
            continue;
        }
        results[r][kEXDFormOverrider] = Value(textOf(results[w->second], kEXFormUUID));
        results[w->second][kEXDFormOverriding] = Value(textOf(results[r], kEXFormIdentifier));
        EXLogOps().info("plug-in %@ overrides %@", textOf(results[r], kEXFormUUID), textOf(results[w->second], kEXFormUUID));
    }

    Value::Array matches;
    std::string uuids;
    for (auto &form : results) {
        uuids += (uuids.empty() ? "" : ", ") + textOf(form, kEXFormUUID);
        matches.push_back(Value(std::move(form)));
    }
    if (matches.empty())
        EXLogOps().info("Resulting plugin count: 0");
    else
        EXLogOps().info("Resulting plugin count: %u, UUIDs: (%@)", static_cast<uint32_t>(matches.size()), uuids);
    if (version_ == 3) reply_.set(kEXDMatchesKey, Value(std::move(matches)));
    EXLogOps().debug("reply marshalled");
    done();
}

}  // namespace software
