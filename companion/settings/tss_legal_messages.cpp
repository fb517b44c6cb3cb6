/*
 * Reads, writes, compares, hashes and merges the request and response messages for legal documents
 * in protobuf form. The field numbers in each readFrom must match those in its writeTo, and a new
 * field has to be added to every one of these methods. Presence is kept apart from value
 * throughout: optional data and strings use std::optional, while booleans carry a separate has
 * flag, so a field set to false or to empty data differs from one never set.
 */
#include "companion/settings/tss_legal_messages.h"

#include <functional>

namespace companion {

using platform::Bytes;
using platform::Value;
using namespace platform::protobuf;

namespace {

// Order counts: for "a", "b" the result is hash(a) * 31 + hash(b), which swapping the two normally
// changes. Overflow simply wraps, as the arithmetic is unsigned, and an empty list gives 0.
uint64_t stringsHash(const std::vector<std::string> &list) {
    uint64_t h = 0;
    for (const auto &s : list) h = h * 31 + std::hash<std::string>{}(s);
    return h;
}

// An unset flag gives 0 whatever its stored value, matching isEqual, which ignores the value of a
// flag that is not set.
uint64_t flagHash(bool has, bool value) { return has ? hashScalar(value ? 1 : 0) : 0; }

uint64_t bytesHash(const std::optional<Bytes> &b) {
    return b ? std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(b->data()), b->size()))
             : 0;
}

Value stringsValue(const std::vector<std::string> &list) {
    Value::Array a;
    for (const auto &s : list) a.push_back(Value(s));
    return Value(std::move(a));
}

template <class T>
void take(std::optional<T> &into, const std::optional<T> &from) {
    if (from) into = from;
}

}  // namespace

bool TSSLegalDocumentsReqMsg::readFrom(Reader &r) {
    // The callback returns true once it has consumed a field's value and false for a number this
    // message does not know. Both lists grow with each occurrence, so reading into a message that
    // already holds languages adds to them.
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: legacyPreferredLanguages_.push_back(r.readString()); return true;
            case 2: preferredLanguages_.push_back(r.readString()); return true;
            case 3: setAddUrlToSAR(r.readBool()); return true;
            case 4: setFetchBuiltinApps(r.readBool()); return true;
            default: return false;
        }
    });
}

void TSSLegalDocumentsReqMsg::writeTo(Writer &w) const {
    for (const auto &s : legacyPreferredLanguages_) w.writeString(1, s);
    for (const auto &s : preferredLanguages_) w.writeString(2, s);
    // The test is on presence, not value: a flag explicitly set to false is still written, and the
    // reader sees it as set.
    if (hasAddUrlToSAR_) w.writeBool(3, addUrlToSAR_);
    if (hasFetchBuiltinApps_) w.writeBool(4, fetchBuiltinApps_);
}

// Unset flags and empty lists get no key, while a flag set to false appears with the value false.
Value TSSLegalDocumentsReqMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (!legacyPreferredLanguages_.empty()) d["legacyPreferredLanguages"] = stringsValue(legacyPreferredLanguages_);
    if (!preferredLanguages_.empty()) d["preferredLanguages"] = stringsValue(preferredLanguages_);
    if (hasAddUrlToSAR_) d["addUrlToSAR"] = Value(addUrlToSAR_);
    if (hasFetchBuiltinApps_) d["fetchBuiltinApps"] = Value(fetchBuiltinApps_);
    return Value(std::move(d));
}

// Flag values are compared only when both sides have them set, so a leftover value behind an unset
// flag cannot make two messages differ.
bool TSSLegalDocumentsReqMsg::isEqual(const TSSLegalDocumentsReqMsg &o) const {
    return legacyPreferredLanguages_ == o.legacyPreferredLanguages_ && preferredLanguages_ == o.preferredLanguages_ &&
           hasAddUrlToSAR_ == o.hasAddUrlToSAR_ && (!hasAddUrlToSAR_ || addUrlToSAR_ == o.addUrlToSAR_) &&
           hasFetchBuiltinApps_ == o.hasFetchBuiltinApps_ &&
           (!hasFetchBuiltinApps_ || fetchBuiltinApps_ == o.fetchBuiltinApps_);
}

// Equal messages hash alike, but the reverse does not hold. XOR cancels equal parts, so two
// identical language lists contribute 0 together, just as two empty ones do.
uint64_t TSSLegalDocumentsReqMsg::hash() const {
    return stringsHash(legacyPreferredLanguages_) ^ stringsHash(preferredLanguages_) ^
           flagHash(hasAddUrlToSAR_, addUrlToSAR_) ^ flagHash(hasFetchBuiltinApps_, fetchBuiltinApps_);
}

// Lists are appended without removing duplicates: "en" merged with "en", "fr" gives "en", "en",
// "fr". Flags are overwritten only if the other message has them set.
void TSSLegalDocumentsReqMsg::mergeFrom(const TSSLegalDocumentsReqMsg &o) {
    legacyPreferredLanguages_.insert(legacyPreferredLanguages_.end(), o.legacyPreferredLanguages_.begin(),
                                     o.legacyPreferredLanguages_.end());
    preferredLanguages_.insert(preferredLanguages_.end(), o.preferredLanguages_.begin(), o.preferredLanguages_.end());
    if (o.hasAddUrlToSAR_) setAddUrlToSAR(o.addUrlToSAR_);
    if (o.hasFetchBuiltinApps_) setFetchBuiltinApps(o.fetchBuiltinApps_);
}

bool TSSLegalDocumentsRespMsg::readFrom(Reader &r) {
    // These fields hold a single value, so if one occurs twice in the input the later occurrence
    // wins.
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: license_ = r.readData(); return true;
            case 2: sarStatement_ = r.readData(); return true;
            case 3: legalNotices_ = r.readData(); return true;
            case 4: buildVersion_ = r.readString(); return true;
            case 5: setSarUrlAdded(r.readBool()); return true;
            case 6: builtinApps_ = r.readData(); return true;
            default: return false;
        }
    });
}

void TSSLegalDocumentsRespMsg::writeTo(Writer &w) const {
    if (license_) w.writeData(1, *license_);
    if (sarStatement_) w.writeData(2, *sarStatement_);
    if (legalNotices_) w.writeData(3, *legalNotices_);
    if (buildVersion_) w.writeString(4, *buildVersion_);
    if (hasSarUrlAdded_) w.writeBool(5, sarUrlAdded_);
    if (builtinApps_) w.writeData(6, *builtinApps_);
}

Value TSSLegalDocumentsRespMsg::dictionaryRepresentation() const {
    Value::Dictionary d;
    if (license_) d["license"] = Value(*license_);
    if (sarStatement_) d["sarStatement"] = Value(*sarStatement_);
    if (legalNotices_) d["legalNotices"] = Value(*legalNotices_);
    if (buildVersion_) d["buildVersion"] = Value(*buildVersion_);
    if (hasSarUrlAdded_) d["sarUrlAdded"] = Value(sarUrlAdded_);
    if (builtinApps_) d["builtinApps"] = Value(*builtinApps_);
    return Value(std::move(d));
}

bool TSSLegalDocumentsRespMsg::isEqual(const TSSLegalDocumentsRespMsg &o) const {
    // Comparing optionals keeps absent and empty apart: a response without a license is not equal
    // to one whose license has zero bytes.
    return license_ == o.license_ && sarStatement_ == o.sarStatement_ && legalNotices_ == o.legalNotices_ &&
           buildVersion_ == o.buildVersion_ && hasSarUrlAdded_ == o.hasSarUrlAdded_ &&
           (!hasSarUrlAdded_ || sarUrlAdded_ == o.sarUrlAdded_) && builtinApps_ == o.builtinApps_;
}

uint64_t TSSLegalDocumentsRespMsg::hash() const {
    return bytesHash(license_) ^ bytesHash(sarStatement_) ^ bytesHash(legalNotices_) ^
           (buildVersion_ ? std::hash<std::string>{}(*buildVersion_) : 0) ^ flagHash(hasSarUrlAdded_, sarUrlAdded_) ^
           bytesHash(builtinApps_);
}

// Values set in the other message win, and everything it leaves unset stays as it is here.
void TSSLegalDocumentsRespMsg::mergeFrom(const TSSLegalDocumentsRespMsg &o) {
    take(license_, o.license_);
    take(sarStatement_, o.sarStatement_);
    take(legalNotices_, o.legalNotices_);
    take(buildVersion_, o.buildVersion_);
    if (o.hasSarUrlAdded_) setSarUrlAdded(o.sarUrlAdded_);
    take(builtinApps_, o.builtinApps_);
}

}  // namespace companion
