/*
 * Turns downloads, their assets and policy rules into dictionaries for IPC and reads them back.
 * Writing starts at the download, which nests its assets and its rule; reading goes down the same
 * way, and one malformed part makes the whole download unreadable. Optional parts are left out
 * when unset, and an absent optional key leaves the struct's default in place. The readers check
 * types and the identifier's sign, not meaning: a hash type of 9 is read here and refused by the
 * service. Nothing is shared between calls.
 */
#include "platform/storedownload/store_download.h"

#include <cstring>

#include "platform/base/format.h"
#include "platform/crypto/random.h"

namespace platform::storedownload {

namespace {

// A 64-bit integer of the dictionary, or `def` when absent; false when the
// key holds anything else.
bool readInt(const Value &v, const char *key, int64_t *out) {
    // An absent key is no error and leaves *out untouched, so the caller's field keeps its
    // default. A present key of another type fails, and *out is untouched then too.
    const Value *x = v.get(key);
    if (!x) return true;
    if (!x->asInt()) return false;
    *out = *x->asInt();
    return true;
}

bool readBool(const Value &v, const char *key, bool *out) {
    const Value *x = v.get(key);
    if (!x) return true;
    if (!x->asBool()) return false;
    *out = *x->asBool();
    return true;
}

int64_t freshIdentifier() {
    // The shift clears the top bit, so the cast cannot give a negative number. Zero is not a valid
    // identifier and is drawn again: raw 1 becomes 0 and repeats, raw 6 becomes 3. A short answer
    // from the generator leaves raw at 0, which also repeats.
    int64_t id = 0;
    while (id <= 0) {
        uint64_t raw = 0;
        Bytes bytes = crypto::randomBytes(sizeof raw);
        if (bytes.size() == sizeof raw) std::memcpy(&raw, bytes.data(), sizeof raw);
        id = int64_t(raw >> 1);
    }
    return id;
}

}  // namespace

// Compares the text, so a phase unknown here counts as not final. Paused is not final either, as
// it can be resumed.
bool SSDownloadPhaseIsFinal(const std::string &phase) {
    return phase == kSSDownloadPhaseFinished || phase == kSSDownloadPhaseFailed || phase == kSSDownloadPhaseCanceled;
}

Value SSDownloadPolicyRule::toValue() const {
    Value::Array types;
    for (int64_t t : networkTypes) types.emplace_back(t);
    Value v(Value::Dictionary{{"networkTypes", Value(std::move(types))},
                              {"powerStates", Value(powerStates)},
                              {"registrationStates", Value(registrationStates)}});
    if (downloadSizeLimit) v.set("downloadSizeLimit", *downloadSizeLimit);
    return v;
}

std::optional<SSDownloadPolicyRule> SSDownloadPolicyRule::fromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    SSDownloadPolicyRule rule;
    if (const Value *types = v.get("networkTypes")) {
        if (!types->asArray()) return std::nullopt;
        // The default Wi-Fi entry goes first, or a rule of {3} would read back as {3, 1000}. An
        // empty array therefore gives a rule with no network at all, while an absent key keeps
        // Wi-Fi.
        rule.networkTypes.clear();
        for (const Value &t : *types->asArray()) {
            if (!t.asInt()) return std::nullopt;
            rule.networkTypes.insert(*t.asInt());
        }
    }
    if (!readInt(v, "powerStates", &rule.powerStates) || !readInt(v, "registrationStates", &rule.registrationStates))
        return std::nullopt;
    if (const Value *limit = v.get("downloadSizeLimit")) {
        if (!limit->asInt()) return std::nullopt;
        rule.downloadSizeLimit = *limit->asInt();
    }
    return rule;
}

Value SSDownloadAsset::toValue() const {
    Value v(Value::Dictionary{{"request", request.toValue()},
                              {"destinationURL", Value(destinationURL)},
                              {"isLocalCacheServer", Value(isLocalCacheServer)},
                              {"zipStreamable", Value(zipStreamable)},
                              {"numberOfBytesToHash", Value(numberOfBytesToHash)},
                              {"hashType", Value(hashType)},
                              {"discretionary", Value(discretionary)}});
    // An empty list is left out; reading the asset back then leaves hashes empty, so nothing is
    // lost.
    if (!hashes.empty()) v.set("hashes", Value(hashes));
    if (totalBytes) v.set("totalBytes", *totalBytes);
    return v;
}

std::optional<SSDownloadAsset> SSDownloadAsset::fromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    SSDownloadAsset a;
    const Value *request = v.get("request");
    // A missing request and one that does not parse end alike: no asset.
    auto parsed = request ? urlload::URLRequest::fromValue(*request) : std::nullopt;
    if (!parsed) return std::nullopt;
    a.request = std::move(*parsed);
    const Value *destination = v.get("destinationURL");
    if (!destination || !destination->asString()) return std::nullopt;
    a.destinationURL = *destination->asString();
    if (!readBool(v, "isLocalCacheServer", &a.isLocalCacheServer) || !readBool(v, "zipStreamable", &a.zipStreamable) ||
        !readInt(v, "numberOfBytesToHash", &a.numberOfBytesToHash) || !readInt(v, "hashType", &a.hashType) ||
        !readBool(v, "discretionary", &a.discretionary))
        return std::nullopt;
    if (const Value *hashes = v.get("hashes")) {
        if (!hashes->asData()) return std::nullopt;
        a.hashes = *hashes->asData();
    }
    if (const Value *total = v.get("totalBytes")) {
        if (!total->asInt()) return std::nullopt;
        a.totalBytes = *total->asInt();
    }
    return a;
}

// Draws an identifier for every default-made object, also for the one fromValue fills, which then
// overwrites it. A copy keeps the identifier and so names the same download.
SSDownload::SSDownload() : persistentIdentifier(freshIdentifier()) {}

Value SSDownload::toValue() const {
    Value::Array list;
    for (const auto &a : assets) list.push_back(a.toValue());
    Value v(Value::Dictionary{{"persistentIdentifier", Value(persistentIdentifier)},
                              {"kind", Value(kind)},
                              {"priority", Value(priority)},
                              {"suppressErrorDialogs", Value(suppressErrorDialogs)},
                              {"assets", Value(std::move(list))},
                              {"phase", Value(phase)},
                              {"percentComplete", Value(percentComplete)},
                              {"bytesDownloaded", Value(bytesDownloaded)},
                              {"estimatedTimeRemaining", Value(estimatedTimeRemaining)},
                              {"currentSizeLimit", Value(currentSizeLimit)}});
    if (policyRule) v.set("policyRule", policyRule->toValue());
    if (failureError) v.set("failureError", failureError->toValue());
    return v;
}

std::optional<SSDownload> SSDownload::fromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    SSDownload d;
    const Value *id = v.get("persistentIdentifier");
    const Value *kind = v.get("kind");
    const Value *assets = v.get("assets");
    // Only these three keys are required. An empty asset array passes here.
    if (!id || !id->asInt() || *id->asInt() <= 0 || !kind || !kind->asString() || !assets || !assets->asArray())
        return std::nullopt;
    d.persistentIdentifier = *id->asInt();
    d.kind = *kind->asString();
    for (const Value &a : *assets->asArray()) {
        auto asset = SSDownloadAsset::fromValue(a);
        if (!asset) return std::nullopt;
        d.assets.push_back(std::move(*asset));
    }
    if (!readInt(v, "priority", &d.priority) || !readBool(v, "suppressErrorDialogs", &d.suppressErrorDialogs) ||
        !readInt(v, "bytesDownloaded", &d.bytesDownloaded) || !readInt(v, "currentSizeLimit", &d.currentSizeLimit))
        return std::nullopt;
    if (const Value *rule = v.get("policyRule")) {
        // The result is empty for a malformed rule, which must not pass for a download without
        // one: that would drop the limits the client asked for.
        d.policyRule = SSDownloadPolicyRule::fromValue(*rule);
        if (!d.policyRule) return std::nullopt;
    }
    if (const Value *phase = v.get("phase")) {
        if (!phase->asString()) return std::nullopt;
        d.phase = *phase->asString();
    }
    if (const Value *p = v.get("percentComplete")) {
        if (!p->asReal()) return std::nullopt;
        d.percentComplete = *p->asReal();
    }
    if (const Value *t = v.get("estimatedTimeRemaining")) {
        if (!t->asReal()) return std::nullopt;
        d.estimatedTimeRemaining = *t->asReal();
    }
    if (const Value *e = v.get("failureError")) {
        d.failureError = Error::fromValue(*e);
        if (!d.failureError) return std::nullopt;
    }
    return d;
}

std::string SSDownload::description() const {
    // The cast matches %lld where int64_t is a long. percentComplete is a fraction, so a half-done
    // download prints 0.500.
    return format("<SSDownload pid %lld kind %s phase %s %.3f>", (long long)persistentIdentifier, kind.c_str(),
                  phase.c_str(), percentComplete);
}

}  // namespace platform::storedownload
