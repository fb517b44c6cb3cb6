// "match": the plug-ins a host may use, one version per identifier unless it
// asks otherwise, with annotations, override marks and sandbox tokens.

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "platform/base/format.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/ex_utilities.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/exd_server.h"
#include "software/extensions/exd_trace.h"

namespace software {

using platform::Value;
using Dictionary = Value::Dictionary;

namespace {

// The pointer leads into the form itself, so it holds only until that entry is erased or the form
// goes away; a missing key gives nullptr, not a null Value.
const Value *entry(const Dictionary &form, const char *key) {
    auto found = form.find(key);
    return found == form.end() ? nullptr : &found->second;
}

std::string textOf(const Dictionary &form, const char *key) {
    const Value *v = entry(form, key);
    return v && v->asString() ? *v->asString() : std::string();
}

// Versions may arrive as text or as numbers; both become text because compareVersionString takes
// strings. Whatever else, a null version included, counts as kEXFormNoVersion.
std::string versionText(const Value &version) {
    if (version.asString()) return *version.asString();
    if (version.isNumber()) return version.description();
    return kEXFormNoVersion;
}

// The candidate beats the form of an equal version.
bool winsTie(const EXDPlugIn &candidate, const Dictionary &form) {
    // The system volume decides first: a system copy beats one elsewhere whatever their dates.
    // Between two of the same kind the later lastModified wins, so 200 replaces 100, while 100
    // against 100 is false and the form already held stays. A form without a date counts as 0.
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

// Runs the candidates through one pass of filters, collects the survivors' forms in results with
// their records at the same index in chosen, then compacts both, adds annotations and tokens,
// marks overrides and replies. Each early return has already answered through fail().
void Transaction::matchPlugIns() {
    auto server = client_->server();
    if (!server) return fail(kEXDErrorInvalidRequest, "unrecognized request");
    const Value *rules = request_.get("rules");
    // Refused here because the dictionary is dereferenced below, and because EXDPlugIn::match
    // treats rules that are no dictionary as no rules at all, which would select every candidate.
    if (rules && !rules->isDictionary()) return fail(kEXDErrorInvalidRequest, "invalid request format (bad rules dictionary)");
    const Value *flagsValue = request_.get("flags");
    const uint64_t flags = flagsValue ? flagsValue->uintValue(0) : 0;
    const bool all = (flags & kEXDDiscoverAll) != 0;
    const int pid = client_->pid();
    // The flag lifts the filters on place, dedication, held plug-ins and host entitlements further
    // down, so the client must both hold the manager entitlement and run outside a sandbox.
    if (all && (!client_->hasBooleanEntitlement(kEXDManagerEntitlement) || client_->isSandboxed()))
        return fail(kEXDErrorNotEntitled, "unauthorized discovery flag (EXDiscoverAll)");

    const std::optional<Value::Array> exclusions = server->userPrefs().exclusions();
    auto found = server->findPlugIns(rules ? *rules->asDictionary() : Dictionary{});
    // No answer from the registry is handled like an empty one: the client gets a reply without
    // matches, not an error.
    EXDatabase::PlugIns candidates = found ? std::move(*found) : EXDatabase::PlugIns{};
    EXD_TRACE1(discover__raw, static_cast<unsigned>(candidates.size()));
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
        // Keyed by identifier, a later local copy replaces an earlier one. Candidates with that
        // identifier are then dropped unless they are the very record kept here, even if their
        // version is higher; identifiers with no local copy pass untouched.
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

    const std::set<Value::Uuid> held = all ? std::set<Value::Uuid>{} : server->heldPlugIns();
    std::map<std::string, Value> hostEntitlements;
    // The entries stay at their index until the compaction below, as byIdentifier and overrides
    // refer to them by number; a beaten form is reset, not erased, or those numbers would point at
    // the wrong plug-in.
    std::vector<std::optional<Dictionary>> results;
    std::vector<std::shared_ptr<EXDPlugIn>> chosen;
    std::map<std::string, std::vector<size_t>> byIdentifier;  // identifier → its forms in results
    std::map<std::string, size_t> overrides;  // overridden identifier → index of the overriding form
    for (const auto &c : candidates) {
        const std::string uuid = c->uuid() ? c->uuid()->string() : "";
        if (!all) {
            if (!c->onSystemVolume() && (!c->containingPath() || (flags & kEXDDiscoverSystemOnly))) continue;
            if (c->isDedicated() && (plugInsFolder.empty() || !EXPathIsWithin(c->path(), plugInsFolder))) continue;
            if (c->uuid() && held.count(*c->uuid())) continue;
        }
        if (!c->match(rules)) continue;
        bool excluded = false;
        // Exclusions use the same matching as the client's rules, one hit being enough, and hold
        // under the discover-all flag too.
        if (exclusions)
            for (const Value &exclusion : *exclusions)
                if (exclusion.isDictionary() && c->match(&exclusion)) excluded = true;
        if (excluded) {
            EXLogOps().info("client %d plugin %@ globally excluded", pid, uuid);
            continue;
        }
        if (!all) {
            // Each entitlement of the host is read once per request.
            Dictionary entitlements;
            auto take = [&](const std::string &key) {
                auto known = hostEntitlements.find(key);
                // A null answer is cached as well, so an entitlement the host lacks is not asked
                // for again by the next candidate. It is left out of the dictionary, where
                // allowForClient sees it as absent.
                if (known == hostEntitlements.end())
                    known = hostEntitlements.emplace(key, client_->entitlementValueForKey(key)).first;
                if (!known->second.isNull()) entitlements[key] = known->second;
            };
            take(kEXDAllowedPlugInsEntitlement);
            const Value host = c->pluginKey(kEXDHostEntitlementKey);
            if (host.asString()) take(*host.asString());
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

        // One version per identifier, unless asked to keep several. Forms
        // replaced later are left empty in place and dropped at the end.
        const std::string identifier = textOf(form, kEXFormIdentifier);
        const std::string version = versionText(c->version());
        bool keep = true;
        std::vector<size_t> &same = byIdentifier[identifier];
        // Without kEXDKeepVersions at most one live form per identifier exists, so the first
        // comparison settles it: 2.0 after 1.0 replaces it, 1.0 after 2.0 is dropped. With the
        // flag, forms of other versions are passed over and only an equal version is contested,
        // unless kEXDKeepEqualVersions keeps that too.
        for (auto at = same.begin(); at != same.end(); ++at) {
            const size_t i = *at;
            const Value *other = entry(*results[i], kEXFormVersion);
            const int order = compareVersionString(version, other ? versionText(*other) : kEXFormNoVersion);
            if (flags & kEXDKeepVersions) {
                if (order != 0 || (flags & kEXDKeepEqualVersions)) continue;
            }
            if (order > 0 || (order == 0 && winsTie(*c, *results[i]))) {
                results[i].reset();
                // The erase invalidates the iterator; the break below leaves the loop before it is
                // used again.
                same.erase(at);
                // The beaten form's claims to replace others go with it, or they would refer to an
                // empty slot after the compaction.
                std::erase_if(overrides, [i](const auto &entry) { return entry.second == i; });
            } else {
                keep = false;
            }
            break;
        }
        if (!keep) continue;
        same.push_back(results.size());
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
    // Compacted, the override entries following their forms.
    {
        // Old index to new: with slots A, empty, C the table reads 0, SIZE_MAX, 1, and an override
        // that pointed at 2 now points at 1.
        std::vector<size_t> moved(results.size(), SIZE_MAX);
        size_t kept = 0;
        for (size_t i = 0; i < results.size(); ++i) {
            if (!results[i]) continue;
            moved[i] = kept;
            if (kept != i) {
                results[kept] = std::move(results[i]);
                chosen[kept] = std::move(chosen[i]);
            }
            ++kept;
        }
        results.resize(kept);
        chosen.resize(kept);
        for (auto &entry : overrides) entry.second = moved[entry.second];
    }

    // Each kept form gets the stored annotation and its tokens.
    const auto annotations = server->annotationsForPlugIns(chosen);
    // Done after the compaction, so tokens are issued only for forms that are returned, and
    // annotations, chosen and results share one index.
    for (size_t i = 0; i < results.size(); ++i) {
        (*results[i])[kEXFormAnnotations] = Value(annotations[i].value_or(Dictionary{}));
        chosen[i]->augmentForm(*results[i]);
    }

    // Marks between a plug-in and the one it replaces, only when both came
    // back and both have one signer.
    for (size_t r = 0; r < results.size() && !overrides.empty(); ++r) {
        Dictionary &overridden = *results[r];
        auto w = overrides.find(textOf(overridden, kEXFormIdentifier));
        if (w == overrides.end() || w->second == r || w->second == SIZE_MAX) continue;
        Dictionary &overrider = *results[w->second];
        if (!EXDSameSigner(*chosen[r], *chosen[w->second])) {
            EXLogOps().info("plug-in %@ does not override %@: another signer", textOf(overrider, kEXFormUUID),
                            textOf(overridden, kEXFormUUID));
            continue;
        }
        // The replaced form carries the overrider's UUID, the overrider the replaced identifier.
        // An overrider of several plug-ins keeps the identifier written last, while each replaced
        // form has its own mark.
        overridden[kEXDFormOverrider] = Value(textOf(overrider, kEXFormUUID));
        overrider[kEXDFormOverriding] = Value(textOf(overridden, kEXFormIdentifier));
        EXLogOps().info("plug-in %@ overrides %@", textOf(overridden, kEXFormUUID), textOf(overrider, kEXFormUUID));
    }

    Value::Array matches;
    std::string uuids;
    matches.reserve(results.size());
    for (auto &form : results) {
        uuids += (uuids.empty() ? "" : ", ") + textOf(*form, kEXFormUUID);
        matches.push_back(Value(std::move(*form)));
    }
    if (matches.empty())
        EXLogOps().info("Resulting plugin count: 0");
    else
        EXLogOps().info("Resulting plugin count: %u, UUIDs: (%@)", static_cast<uint32_t>(matches.size()), uuids);
    // The list goes into the reply only when version_ is 3; the request is finished either way.
    if (version_ == 3) reply_.set(kEXDMatchesKey, Value(std::move(matches)));
    EXLogOps().debug("reply marshalled");
    done();
}

}  // namespace software
