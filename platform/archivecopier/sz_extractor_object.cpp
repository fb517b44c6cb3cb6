/*
 * Writes an extractor's destination and options into a keyed archive and rebuilds them from one,
 * checking the hash settings on the way in. The two directions meet only in the key strings and in
 * the number for the hash type, so a change to one needs the same change in the other.
 */
#include "platform/archivecopier/sz_extractor_object.h"

#include <algorithm>

#include "platform/archive/value_objects.h"

namespace platform::archivecopier {

PLATFORM_RUNTIME_REGISTER(QFSZExtractor) { c.conformsTo(archive::kSecureCodingProtocol); }

namespace {

// A SHA-1 digest is 20 bytes, hence 40 digits; a value that is not a string fails too.
bool isDigest(const Value &v) {
    const std::string *s = v.asString();
    return s && s->size() == 40 &&
           std::all_of(s->begin(), s->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void QFSZExtractor::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(path_, "path");
    // Spelled out as 0 or 1, so the archived number does not depend on the enum's values.
    coder.encodeInt64ForKey(options_.hashType == SZExtractor::HashType::kSHA1 ? 1 : 0, "hashType");
    Value::Array hashes;
    for (const auto &h : options_.expectedHashes) hashes.emplace_back(h);
    coder.encodeObjectForKey(archive::objectFromValue(Value(std::move(hashes))), "hashes");
    coder.encodeInt64ForKey(options_.hashedChunkSize, "hashedChunkSize");
    coder.encodeBoolForKey(options_.denyInvalidSymlinks, "denyInvalidSymlinks");
}

// Fields are filled as they are read, so after false the object may hold part of the archive.
bool QFSZExtractor::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    path_ = coder.decodeStringForKey("path").value_or("");
    const int64_t type = coder.decodeInt64ForKey("hashType");
    if (type != 0 && type != 1) return false;
    options_.hashType = type == 1 ? SZExtractor::HashType::kSHA1 : SZExtractor::HashType::kNone;
    options_.expectedHashes.clear();
    if (coder.containsValueForKey("hashes")) {
        auto hashes = archive::valueFromObject(coder.decodeObjectOfClassesForKey(archive::propertyListClasses(), "hashes"));
        // Tested before the loop, so an oversized list is refused before a digest is copied: 65536
        // pass, 65537 do not.
        if (!hashes || !hashes->isArray() || hashes->size() > kMaxHashes) return false;
        for (const auto &h : *hashes->asArray()) {
            if (!isDigest(h)) return false;
            options_.expectedHashes.push_back(*h.asString());
        }
    }
    options_.hashedChunkSize = coder.decodeInt64ForKey("hashedChunkSize");
    options_.denyInvalidSymlinks = coder.decodeBoolForKey("denyInvalidSymlinks");
    // Without hashing, an empty list and a chunk size of 0 pass.
    if (options_.hashType == SZExtractor::HashType::kSHA1 &&
        (options_.expectedHashes.empty() || options_.hashedChunkSize < 1))
        return false;
    return !coder.error();
}

std::string QFSZExtractor::description() const {
    return "<SZExtractor path=" + path_ + " hashes=" + std::to_string(options_.expectedHashes.size()) +
           " chunk=" + std::to_string(options_.hashedChunkSize) + ">";
}

bool QFSZExtractor::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const QFSZExtractor *>(&other);
    return o && o->path_ == path_ && o->options_ == options_;
}

}  // namespace platform::archivecopier
