/*
 * Signs executables and bundles, checks such signatures and takes them off again. A signature is a
 * binary property list with a manifest (identifier, entitlements, code hash, resource hashes) and,
 * unless it is ad-hoc, a detached CMS signature over the manifest's bytes. It lives in a Mach-O's
 * signature region, or behind the file's content with a trailer. Signing and validating go through
 * the same steps to find the executable, split off the old signature, hash the code and collect
 * resources, so a change to one of those steps changes what existing signatures match.
 * Provisioning profiles use the same CMS helpers, and an installed one can vouch for a signer the
 * anchors do not accept.
 */
#include "platform/codesign/code_signature.h"
#include "platform/codesign/provisioning_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/sibling_temporary.h"
#include "platform/crypto/digest.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"

namespace platform::codesign {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.codesign", "signature");
    return h;
}

// The last bytes of a signed file that is not a Mach-O: the blob's length in 8 bytes,
// little-endian, then the 8 bytes of kTrailerMagic.
constexpr size_t kTrailerSize = 16;
// 4 MiB, or 4194304 bytes. readEmbedded takes anything larger for no signature at all, so signCode
// must refuse to embed more than this.
constexpr uint64_t kMaxBlobSize = 4u << 20;
constexpr uint64_t kFormat = 1;

// Whether bundle is empty decides two things later: whether the executable may be reached through
// a link, and whether there are resources to seal or check.
struct Target {
    std::string bundle;  // empty for a plain executable
    std::string executable;
};

// Where a thin Mach-O slice keeps its signature: the region its
// code-signature command names, with that command's data size and
// "__LINKEDIT"'s two sizes, which signing rewrites (file offsets).
struct MachORegion {
    uint64_t dataOffset = 0, dataSize = 0;
    uint64_t dataSizeField = 0;
    // The first two are offsets in the file at which a size is stored; linkeditFileOffset is
    // itself a value, the place where the segment's content begins.
    uint64_t vmSizeField = 0, fileSizeField = 0, linkeditFileOffset = 0;
    size_t width = 4;  // of the two "__LINKEDIT" fields
};

// A Mach-O whose region holds something other than our property list has macho set and blob empty:
// it counts as unsigned, yet contentLength still ends at the region.
struct Embedded {
    uint64_t contentLength = 0;  // bytes before the blob (the whole file when unsigned)
    std::optional<Bytes> blob;
    std::optional<MachORegion> macho;
};

// Closes its descriptor at the end of the scope. A negative one is allowed and left alone, so an
// open can be wrapped first and tested after. A copy would close the same descriptor twice, so
// hand on get() instead.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads by offset and leaves the descriptor's position alone. Reaching the end of the file before
// length bytes is a failure, so a file that shrinks while it is read is never taken as complete.
bool readAt(int fd, uint8_t *out, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends the bytes [from, to) of in to out.
bool copyRange(int in, int out, uint64_t from, uint64_t to) {
    // The source is read by offset but the output is written at its current position, so calls
    // made in a row join their ranges together. A short write is a failure; an empty range
    // succeeds and writes nothing.
    Bytes buf(1 << 16);
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - from));
        if (!readAt(in, buf.data(), want, static_cast<off_t>(from)) ||
            ::write(out, buf.data(), want) != static_cast<ssize_t>(want))
            return false;
        from += want;
    }
    return true;
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
void put32(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// width is 4 or 8 here, after the Mach-O's kind. With 4 the upper half of v is dropped.
void putWord(uint8_t *p, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A thin Mach-O of this device's byte order with a code-signature command
// and a "__LINKEDIT" segment before it; none for anything else.
std::optional<MachORegion> machORegion(int fd, uint64_t size) {
    uint8_t header[32];
    if (size < 32 || !readAt(fd, header, 32, 0)) return std::nullopt;
    const uint32_t magic = le32(header);
    // The magic is read as little-endian, so a byte-swapped or a multi-architecture file does not
    // match. Such a file is treated like any plain file and carries its signature behind a
    // trailer.
    if (magic != 0xfeedface && magic != 0xfeedfacf) return std::nullopt;
    const bool is64 = magic == 0xfeedfacf;
    const size_t headerSize = is64 ? 32 : 28;
    const uint32_t ncmds = le32(header + 16), sizeofcmds = le32(header + 20);
    // Bounds the buffer allocated next and keeps the load commands within the file, before
    // anything is read from them.
    if (sizeofcmds > 65536 || headerSize + sizeofcmds > size) return std::nullopt;
    Bytes area(sizeofcmds);
    if (!readAt(fd, area.data(), area.size(), static_cast<off_t>(headerSize))) return std::nullopt;
    std::optional<MachORegion> r;
    bool linkedit = false;
    MachORegion found;
    found.width = is64 ? 8 : 4;
    size_t at = 0;
    for (uint32_t i = 0; i < ncmds; ++i) {
        if (at + 8 > area.size()) return std::nullopt;
        const uint32_t cmd = le32(&area[at]), cmdsize = le32(&area[at + 4]);
        // A size under 8 would not cover the command's own two words, and a size of 0 would keep
        // the loop in place. Comparing with what is left, rather than adding to at, cannot
        // overflow.
        if (cmdsize < 8 || cmdsize > area.size() - at) return std::nullopt;
        if (cmd == (is64 ? 0x19u : 0x1u) && cmdsize >= (is64 ? 72u : 56u) && std::memcmp(&area[at + 8], "__LINKEDIT", 10) == 0) {
            linkedit = true;
            // Positions within the load commands become file offsets by adding the header. For a
            // 64-bit segment command at 72, the memory size lies at 32 + 72 + 32 = 136 and the
            // file size at 32 + 72 + 48 = 152.
            found.vmSizeField = headerSize + at + (is64 ? 32 : 28);
            found.linkeditFileOffset = is64 ? le64(&area[at + 40]) : le32(&area[at + 32]);
            found.fileSizeField = headerSize + at + (is64 ? 48 : 36);
        } else if (cmd == 0x1d && cmdsize == 16 && linkedit) {
            // Reached only after "__LINKEDIT" was seen, so the copy put into r has the segment's
            // offsets filled in. If there are several such commands the last one counts.
            found.dataOffset = le32(&area[at + 8]);
            found.dataSize = le32(&area[at + 12]);
            found.dataSizeField = headerSize + at + 12;
            r = found;
        }
        at += cmdsize;
    }
    // The region must begin after the load commands and end within the file; the size is compared
    // with size - dataOffset only once dataOffset is known not to exceed size. The segment
    // starting no later than the region keeps signCode's new segment size from going below zero.
    if (!r || r->dataOffset < headerSize + sizeofcmds || r->dataOffset > size || r->dataSize > size - r->dataOffset ||
        r->linkeditFileOffset > r->dataOffset)
        return std::nullopt;
    return r;
}

// Empty only when reading fails. A file without a signature of ours is a proper answer with no
// blob, and callers report the two differently: an I/O error or unsigned code.
std::optional<Embedded> readEmbedded(int fd, uint64_t size) {
    Embedded e;
    e.contentLength = size;
    if (auto region = machORegion(fd, size)) {
        // The signature is the region's content when it is one of ours.
        e.macho = region;
        e.contentLength = region->dataOffset;
        // The lower bound gives the comparison below its 8 bytes; the upper one limits the
        // allocation, as the size comes from the file itself.
        if (region->dataSize >= 8 && region->dataSize <= kMaxBlobSize) {
            Bytes blob(region->dataSize);
            if (!readAt(fd, blob.data(), blob.size(), static_cast<off_t>(region->dataOffset))) return std::nullopt;
            if (std::memcmp(blob.data(), "bplist00", 8) == 0) e.blob = std::move(blob);
        }
        return e;
    }
    if (size < kTrailerSize) return e;
    uint8_t trailer[kTrailerSize];
    if (!readAt(fd, trailer, kTrailerSize, static_cast<off_t>(size - kTrailerSize))) return std::nullopt;
    if (std::memcmp(trailer + 8, kTrailerMagic, 8) != 0) return e;
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | trailer[i];
    // The subtraction cannot wrap, since the file is known to hold a whole trailer. In a file of
    // 1000 bytes with a length of 184, the blob starts at 1000 - 16 - 184 = 800, and the content
    // is bytes 0 to 799.
    if (length == 0 || length > kMaxBlobSize || length > size - kTrailerSize) return e;  // not ours
    Bytes blob(length);
    const uint64_t start = size - kTrailerSize - length;
    if (!readAt(fd, blob.data(), blob.size(), static_cast<off_t>(start))) return std::nullopt;
    e.contentLength = start;
    e.blob = std::move(blob);
    return e;
}

// The code a signature covers: a Mach-O slice without what signing rewrites
// (its signature region and the three size fields), else the bytes before
// the blob.
std::optional<Bytes> hashCode(int fd, uint64_t size, const Embedded &e);

// Also hashes whole resource files, with their size as length. The file is read in pieces of 64
// KiB, so its size does not matter for memory.
std::optional<Bytes> hashPrefix(int fd, uint64_t length) {
    crypto::Hasher h(crypto::DigestAlgorithm::kSHA256);
    Bytes buf(1 << 16);
    uint64_t done = 0;
    while (done < length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
        if (!readAt(fd, buf.data(), want, static_cast<off_t>(done))) return std::nullopt;
        h.update(crypto::ByteView(buf.data(), want));
        done += want;
    }
    return h.finish();
}

std::optional<Bytes> hashCode(int fd, uint64_t size, const Embedded &e) {
    if (!e.macho) return hashPrefix(fd, e.contentLength);
    const MachORegion &r = *e.macho;
    struct Skip {
        uint64_t start, length;
    };
    // With 8-byte fields at 136 and 152, the data size at 1000 and a region from 40000 to 41000 in
    // a file of 50000 bytes, the hash takes 0-136, 144-152, 160-1000, 1004-40000 and 41000-50000,
    // each end excluded. Signing again with a blob of another size therefore leaves the hash as it
    // was.
    std::vector<Skip> skips{{r.vmSizeField, r.width}, {r.fileSizeField, r.width}, {r.dataSizeField, 4},
                            {r.dataOffset, r.dataSize}};
    // The walk below moves only forward, while the fields' order in the file follows the order of
    // the load commands.
    std::sort(skips.begin(), skips.end(), [](const Skip &a, const Skip &b) { return a.start < b.start; });
    crypto::Hasher h(crypto::DigestAlgorithm::kSHA256);
    Bytes buf(1 << 16);
    uint64_t position = 0;
    auto digest = [&](uint64_t to) {
        while (position < to) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - position));
            if (!readAt(fd, buf.data(), want, static_cast<off_t>(position))) return false;
            h.update(crypto::ByteView(buf.data(), want));
            position += want;
        }
        return true;
    };
    for (const Skip &k : skips) {
        if (k.start < position) return std::nullopt;  // overlapping: nothing may escape the hash
        if (!digest(k.start)) return std::nullopt;
        position = k.start + k.length;
    }
    // Bytes behind the region belong to the hash too, so nothing can be appended to a signed slice
    // unnoticed.
    if (position > size || !digest(size)) return std::nullopt;
    return h.finish();
}

// The trust cache: the code hashes built-in code is accepted by, in a list
// only the superuser may write.
bool inTrustCache(const Bytes &hash) {
    const std::string path = paths::resolve(kTrustCacheFile);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // 022 is write permission for group and others. A list that anyone but the superuser could
    // have changed is treated as if it were not there, and so vouches for nothing.
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
        logger().error("%s: the trust cache is not the superuser's own; ignoring it", path);
        return false;
    }
    auto list = plist::readFile(path);
    const Value *hashes = list ? list->get("CodeHashes") : nullptr;
    if (!hashes || !hashes->isArray()) return false;
    for (const Value &v : *hashes->asArray())
        if (v.isData() && crypto::constantTimeEqual(*v.asData(), hash)) return true;
    return false;
}

// A file only the superuser may write.
bool superusersOwn(const std::string &path) {
    // lstat looks at the name itself, so a link is refused even when it leads to a file of the
    // superuser's.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// The kind of the first installed provisioning profile that names the
// developer certificate.
std::optional<std::string> profileNaming(const Bytes &certificate) {
    const std::string folder = paths::resolve(kProvisioningProfilesFolder);
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // The length must exceed 6, so a file named just ".plist" is passed over.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0) names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives names in no fixed order. Sorting makes the same profile win each time when
    // several name the certificate, which matters because the kind is passed on to the caller.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = folder + "/" + name;
        // An installed profile is the inner property list without its signature, so ownership of
        // the file is what vouches for it here. A profile that fails this, or is malformed, is
        // skipped and the next one is tried.
        if (!superusersOwn(path)) continue;
        auto profile = plist::readFile(path);
        const Value *kind = profile ? profile->get("Kind") : nullptr;
        const Value *certificates = profile ? profile->get("DeveloperCertificates") : nullptr;
        if (!kind || (kind->stringValue() != "universal" && kind->stringValue() != "local") || !certificates ||
            !certificates->isArray())
            continue;
        for (const Value &c : *certificates->asArray())
            if (c.isData() && *c.asData() == certificate) return kind->stringValue();
    }
    return std::nullopt;
}

// Turns a path into the executable to work on: a plain file stands for itself, a folder is a
// bundle and names its executable in Info.plist. Links in path itself are followed. On failure
// error is set and says whether the path or the bundle was at fault.
std::optional<Target> targetOf(const std::string &path, VordlError *error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = vordlPOSIXError(errno);
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) return Target{{}, path};
    if (!S_ISDIR(st.st_mode)) {
        *error = kVordlErrorInvalidArgument;
        return std::nullopt;
    }
    auto info = plist::readFile(path + "/Info.plist");
    const Value *exe = info ? info->get("CFBundleExecutable") : nullptr;
    const std::string *name = exe ? exe->asString() : nullptr;
    // The name must be a single path component, so that the executable lies directly in the bundle
    // folder and cannot lead out of it.
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
        *error = kVordlErrorNoBundleExecutable;
        return std::nullopt;
    }
    Target t{path, path + "/" + *name};
    struct stat est {};
    if (::lstat(t.executable.c_str(), &est) != 0 || !S_ISREG(est.st_mode)) {
        *error = kVordlErrorNoBundleExecutable;
        return std::nullopt;
    }
    return t;
}

// The file named at dirfd, opened for access without waiting and known
// through its descriptor to be a plain file (st is its status); -1 else.
// What a bundle holds is its maker's to change after the look at it: a pipe
// put there is not waited on, and what is checked is what was opened.
int openPlainAt(int dirfd, const char *name, int access, bool followLink, struct stat *st) {
    // O_NONBLOCK keeps the open from waiting when the name turns out to be a pipe; O_NOFOLLOW
    // makes the open itself fail on a link, whatever an earlier look said.
    const int fd = ::openat(dirfd, name, access | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return -1;
    int e = EINVAL;
    if (::fstat(fd, st) != 0)
        e = errno;
    else if (S_ISREG(st->st_mode))
        return fd;
    ::close(fd);
    // close may change errno, so the reason is kept aside and put back: callers build their error
    // from it.
    errno = e;
    return -1;
}

// The target's executable so: a plain executable named by the caller may be
// reached through a link, a bundle's never (as the look at it required).
int openExecutable(const Target &t, int access, struct stat *st) {
    return openPlainAt(AT_FDCWD, t.executable.c_str(), access, t.bundle.empty(), st);
}

// Every file of the bundle but the executable, by relative path, from the
// folder open at folder (taken over): each entry is looked at and opened
// through the descriptor of the folder it is in, a folder and a file never
// through a link, so nothing swapped in after the look leads elsewhere.
// For a signing, the copies of the code other signers are at work on beside
// it are none of the bundle's: sealed, they would be missing once renamed.
bool collectResources(int folder, const std::string &relative, const std::string &executable,
                      std::map<std::string, Bytes> *out, bool signing, int depth = 0) {
    // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; until then it
    // must be closed here. The depth limit bounds both the recursion and the descriptors held
    // open, one for each level, and a tree deeper than that fails as a whole.
    DIR *dir = folder >= 0 && depth <= 32 ? ::fdopendir(folder) : nullptr;
    if (!dir) {
        if (folder >= 0) ::close(folder);
        return false;
    }
    const int at = ::dirfd(dir);
    const size_t slash = executable.rfind('/');
    // True in the one folder that holds the executable. For an executable "Tool" there is no
    // slash, so that is the top folder, whose relative path is empty.
    const bool besideCode = relative == (slash == std::string::npos ? std::string() : executable.substr(0, slash));
    bool ok = true;
    while (dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (signing && besideCode && isSiblingTemporaryAtWork(at, name, executable)) continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that cannot be read makes the result false but does not stop the walk. What
            // is in out after a failure is incomplete, and both callers discard it.
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A failed open gives -1, which the call itself turns into false. The call stands
            // before "&& ok" so that a subfolder is still visited after an earlier failure.
            ok = collectResources(sub, rel, executable, out, signing, depth + 1) && ok;
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = ::readlinkat(at, name.c_str(), target, sizeof target);
            if (n < 0) {
                ok = false;
                continue;
            }
            // A link is sealed by the text of its target, not by what it leads to: one to "../a"
            // is hashed as "link:../a". Pointing it elsewhere changes the seal; changing the
            // target's content does not.
            std::string text = "link:" + std::string(target, static_cast<size_t>(n));
            (*out)[rel] = crypto::sha256(crypto::ByteView(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
        } else if (S_ISREG(st.st_mode)) {
            // The executable is covered by the manifest's ExecutableHash. Sealed here as well, it
            // would no longer match once the signature is written into it. Info.plist gets no such
            // exception and is sealed like other files.
            if (rel == executable) continue;
            struct stat opened {};
            Fd fd(openPlainAt(at, name.c_str(), O_RDONLY, false, &opened));
            // The size comes from the opened descriptor, not from the look at the name before, so
            // size and content belong to the same file.
            auto hash = fd.get() >= 0 ? hashPrefix(fd.get(), static_cast<uint64_t>(opened.st_size)) : std::nullopt;
            if (!hash) {
                ok = false;
                continue;
            }
            (*out)[rel] = std::move(*hash);
        }
    }
    ::closedir(dir);
    return ok;
}

bool collectResources(const Target &t, std::map<std::string, Bytes> *out, bool signing = false) {
    // targetOf joined the executable's path as bundle, "/" and name, so cutting off the bundle's
    // length and one more leaves the name relative to the bundle.
    return collectResources(::open(t.bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "",
                            t.executable.substr(t.bundle.size() + 1), out, signing);
}

// --- CMS ---

std::optional<Bytes> cmsSign(const SigningIdentity &identity, const Bytes &manifest) {
    // The stack only borrows the intermediates, which is why it is released with sk_X509_free and
    // not together with its certificates.
    STACK_OF(X509) *chain = sk_X509_new_null();
    for (const auto &c : identity.intermediates) sk_X509_push(chain, c->native());
    BIO *in = BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size()));
    // Detached, because the manifest is stored beside the signature in the blob, and binary,
    // because any conversion of line ends would change the signed bytes. cmsVerify has to use
    // matching flags.
    CMS_ContentInfo *cms = in ? CMS_sign(identity.certificate->native(), identity.privateKey->native(), chain, in,
                                         CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP)
                              : nullptr;
    std::optional<Bytes> out;
    unsigned char *der = nullptr;
    int n = cms ? i2d_CMS_ContentInfo(cms, &der) : -1;
    if (n > 0) {
        out = Bytes(der, der + n);
        OPENSSL_free(der);
    }
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    sk_X509_free(chain);
    // OpenSSL keeps errors in a queue for each thread. Clearing it keeps a failure here from
    // showing up as the reason of some later, unrelated call.
    ERR_clear_error();
    return out;
}

// The signer and the other certificates of a signature that verifies over
// the manifest; empty when it does not.
std::optional<std::vector<trust::CertificateRef>> cmsVerify(const Bytes &signature, const Bytes &manifest) {
    const unsigned char *p = signature.data();
    CMS_ContentInfo *cms = signature.size() < LONG_MAX ? d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size())) : nullptr;
    if (!cms) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<std::vector<trust::CertificateRef>> out;
    X509_STORE *store = X509_STORE_new();
    BIO *content = BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size()));
    // This proves only that the one signer's key signed these bytes. The store is empty and the
    // certificate is not checked at all, so callers must evaluate the returned chain before they
    // believe who the signer is. More than one signer is refused, as there would be no single
    // answer.
    if (store && content && sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)) == 1 &&
        CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED) == 1) {
        STACK_OF(X509) *signers = CMS_get0_signers(cms);
        if (signers && sk_X509_num(signers) == 1) {
            // The signer goes first: callers rely on front() being the signer, both for the trust
            // evaluation and for what they report.
            std::vector<trust::CertificateRef> chain{trust::Certificate::fromNative(sk_X509_value(signers, 0))};
            STACK_OF(X509) *certs = CMS_get1_certs(cms);
            for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
                X509 *c = sk_X509_value(certs, i);
                // The certificates in the message usually include the signer's own, which must not
                // come up a second time.
                if (X509_cmp(c, sk_X509_value(signers, 0)) != 0) chain.push_back(trust::Certificate::fromNative(c));
            }
            // CMS_get1_certs hands over references that have to be released with the stack, while
            // CMS_get0_signers hands over only the stack.
            sk_X509_pop_free(certs, X509_free);
            out = std::move(chain);
        }
        sk_X509_free(signers);
    }
    BIO_free(content);
    X509_STORE_free(store);
    CMS_ContentInfo_free(cms);
    ERR_clear_error();
    return out;
}

// A missing key gives the default and succeeds. False means that the key is there with a value
// that is not a boolean, which the validation reports as an invalid argument rather than guessing.
bool boolOption(const Value::Dictionary &options, const char *key, bool *out, bool def = false) {
    auto it = options.find(key);
    if (it == options.end()) {
        *out = def;
        return true;
    }
    if (!it->second.isBool()) return false;
    *out = *it->second.asBool();
    return true;
}

Error failure(const std::string &what) { return Error::make(kErrorDomain, 1, what); }

}  // namespace

std::string VordlCopyErrorString(VordlError error) {
    switch (error) {
        case kVordlErrorVerificationFailed: return "The code signature does not verify";
        case kVordlErrorUnsigned: return "The code is not signed";
        case kVordlErrorMalformedSignature: return "The code signature is malformed";
        case kVordlErrorExecutableModified: return "The executable was modified after signing";
        case kVordlErrorResourcesModified: return "A sealed resource is missing, modified or added";
        case kVordlErrorUntrustedSigner: return "The signer is not trusted";
        case kVordlErrorCertificateExpired: return "The signer's certificate is not valid at this time";
        case kVordlErrorAdHocNotAllowed: return "Ad-hoc signed code is not allowed here";
        case kVordlErrorNotInTrustCache: return "The code is not in the trust cache";
        case kVordlErrorNotCodeSigningCertificate: return "The signer's certificate is not for code signing";
        case kVordlErrorInvalidArgument: return "Invalid argument";
        case kVordlErrorNoBundleExecutable: return "The bundle has no executable";
        // Codes not listed, such as kVordlSuccess, give an empty string.
        default: return {};
    }
}

// Checks go in a fixed order and the first failure is returned: options, finding and reading the
// signature, the signer, the manifest's form, the code hash, the trust cache, the resources. info
// is written only on success, so on failure the caller's dictionary is left as it was.
VordlError VordlValidateSignatureAndCopyInfo(const std::string &path, const Value::Dictionary &options,
                                             Value::Dictionary *info) {
    bool signatureOnly = false, logResources = true, allowAdHoc = false, online = false, trustCacheOnly = false,
         softwareSigning = false;
    if (!boolOption(options, kVordlOptionValidateSignatureOnly, &signatureOnly) ||
        !boolOption(options, kVordlOptionLogResourceErrors, &logResources, true) ||
        !boolOption(options, kVordlOptionAllowAdHocSigning, &allowAdHoc) ||
        !boolOption(options, kVordlOptionOnlineAuthorization, &online) ||
        !boolOption(options, kVordlOptionTrustCacheOnly, &trustCacheOnly) ||
        !boolOption(options, kVordlOptionUseSoftwareSigningCertificate, &softwareSigning))
        return kVordlErrorInvalidArgument;
    const Value *detached = nullptr;
    if (auto it = options.find(kVordlOptionDetachedSignature); it != options.end()) {
        if (!it->second.isData()) return kVordlErrorInvalidArgument;
        detached = &it->second;
    }

    VordlError error = kVordlSuccess;
    auto target = targetOf(path, &error);
    if (!target) return error;
    struct stat st {};
    // The signature and the code hash are both read through this one descriptor, so replacing the
    // file by name meanwhile cannot pair one file's signature with another's code.
    Fd fd(openExecutable(*target, O_RDONLY, &st));
    if (fd.get() < 0) return vordlPOSIXError(errno);
    auto embedded = readEmbedded(fd.get(), static_cast<uint64_t>(st.st_size));
    if (!embedded) return vordlPOSIXError(EIO);
    // A detached signature takes precedence over an embedded one. The embedded one is still
    // located, because hashCode must leave it out. The pointer refers into options or embedded,
    // and both outlive its use.
    const Bytes *blobBytes = detached ? detached->asData() : (embedded->blob ? &*embedded->blob : nullptr);
    if (!blobBytes) return kVordlErrorUnsigned;

    auto blob = plist::parse(*blobBytes);
    const Value *format = blob ? blob->get("Format") : nullptr;
    const Value *manifestBytes = blob ? blob->get("Manifest") : nullptr;
    const Value *signature = blob ? blob->get("Signature") : nullptr;
    if (!format || format->uintValue() != kFormat || !manifestBytes || !manifestBytes->isData() ||
        (signature && !signature->isData()))
        return kVordlErrorMalformedSignature;

    std::vector<trust::CertificateRef> chain;
    std::optional<std::string> profileKind;  // "universal" or "local": accepted through a profile
    // With this option a CMS signature is not looked at even when there is one. The chain stays
    // empty, so info then carries no signer certificate.
    if (trustCacheOnly) {
        // The trust cache alone vouches for the code (checked below).
    } else if (!signature) {
        if (!allowAdHoc) return kVordlErrorAdHocNotAllowed;
    } else {
        // The signature is checked over the manifest's stored bytes, and the manifest is parsed
        // from those same bytes further down. Serializing it anew could give other bytes and break
        // the match.
        auto verified = cmsVerify(*signature->asData(), *manifestBytes->asData());
        if (!verified) return kVordlErrorVerificationFailed;
        chain = std::move(*verified);
        auto t = trust::Trust::create(chain, {trust::Policy::codeSigning()});
        auto anchors = trust::certificatesInFolder(paths::resolve(trust::kCodeSigningAnchorsFolder));
        // The maker's roots are added to the ordinary anchors only when the caller asks for it;
        // they do not replace them.
        if (softwareSigning) {
            auto maker = trust::certificatesInFolder(paths::resolve(trust::kMakerRootsFolder));
            anchors.insert(anchors.end(), maker.begin(), maker.end());
        }
        t->setAnchorCertificates(anchors);
        Error why;
        if (!t->evaluate(&why)) {
            // A developer's certificate counts through an installed profile that names it.
            profileKind = why.code() == trust::kErrorExpired || why.code() == trust::kErrorNotYetValid ||
                                  why.code() == trust::kErrorKeyUsage
                              ? std::nullopt
                              : profileNaming(chain.front()->der());
            // A profile can make up for a signer that the anchors do not accept, but not for a
            // certificate that is expired, not yet valid or meant for another use. For those no
            // profile is looked up, and the reason is returned as an error of its own.
            if (!profileKind) {
                logger().error("%s: the signer \"%s\" is refused: %s", path, chain.front()->subjectSummary(),
                               why.localizedDescription());
                if (why.code() == trust::kErrorExpired || why.code() == trust::kErrorNotYetValid)
                    return kVordlErrorCertificateExpired;
                if (why.code() == trust::kErrorKeyUsage) return kVordlErrorNotCodeSigningCertificate;
                return kVordlErrorUntrustedSigner;
            }
        }
    }

    auto manifest = plist::parse(*manifestBytes->asData());
    const Value *identifier = manifest ? manifest->get("Identifier") : nullptr;
    const Value *entitlements = manifest ? manifest->get("Entitlements") : nullptr;
    const Value *hashType = manifest ? manifest->get("HashType") : nullptr;
    const Value *hash = manifest ? manifest->get("ExecutableHash") : nullptr;
    // Entitlements must be there even when there are none to grant: signCode writes an empty
    // dictionary then. The hash must have the 32 bytes of a SHA-256.
    if (!identifier || !identifier->isString() || identifier->asString()->empty() || !entitlements ||
        !entitlements->isDictionary() || !hashType || hashType->stringValue() != "sha256" || !hash || !hash->isData() ||
        hash->asData()->size() != 32)
        return kVordlErrorMalformedSignature;

    auto actual = hashCode(fd.get(), static_cast<uint64_t>(st.st_size), *embedded);
    if (!actual) return vordlPOSIXError(EIO);
    if (!crypto::constantTimeEqual(*actual, *hash->asData())) {
        logger().error("%s: the executable does not match its signature", path);
        return kVordlErrorExecutableModified;
    }
    // The computed hash is looked up. At this point it equals the manifest's, but it describes the
    // code that was really read.
    if (trustCacheOnly && !inTrustCache(*actual)) return kVordlErrorNotInTrustCache;

    // With signatureOnly a change to a bundle's resources goes unnoticed; only the executable and
    // its manifest are then vouched for.
    if (!target->bundle.empty() && !signatureOnly) {
        const Value *sealed = manifest->get("Resources");
        if (!sealed || !sealed->isDictionary()) return kVordlErrorMalformedSignature;
        std::map<std::string, Bytes> found;
        if (!collectResources(*target, &found)) return kVordlErrorResourcesModified;
        // The count finds additions and the loop finds what is missing or changed. Sealed {a, b}
        // against found {a, b, c} passes the loop but fails as 3 against 2; against {a, c} the
        // counts agree and the loop misses b.
        bool same = found.size() == sealed->asDictionary()->size();
        for (const auto &[rel, h] : *sealed->asDictionary()) {
            auto it = found.find(rel);
            if (it == found.end() || !h.isData() || it->second != *h.asData()) {
                same = false;
                if (logResources) logger().error("%s: resource %s is missing or modified", path, rel);
            }
        }
        // Only names the additions in the log; the result is already settled by the count and the
        // loop above.
        if (logResources) {
            for (const auto &[rel, h] : found)
                if (!sealed->get(rel)) logger().error("%s: resource %s was added", path, rel);
        }
        if (!same) return kVordlErrorResourcesModified;
    }

    if (info) {
        Value::Dictionary out;
        out[kVordlInfoSigningIdentifier] = *identifier;
        out[kVordlInfoEntitlements] = *entitlements;
        out[kVordlInfoExecutablePath] = target->executable;
        out[kVordlInfoExecutableHash] = Value(*actual);
        // True when the anchors refused the signer and a profile was accepted instead. For ad-hoc
        // code, trust cache checks and signers the anchors accept, all three of these are false.
        out[kVordlInfoValidatedByProfile] = profileKind.has_value();
        out[kVordlInfoValidatedByUniversalProfile] = profileKind == std::optional<std::string>("universal");
        out[kVordlInfoValidatedByLocalProfile] = profileKind == std::optional<std::string>("local");
        if (!chain.empty()) {
            out[kVordlInfoSignerCertificate] = Value(chain.front()->der());
            Value::Array certs;
            for (const auto &c : chain) certs.emplace_back(c->der());
            out[kVordlInfoCertificateChain] = Value(std::move(certs));
        }
        *info = std::move(out);
    }
    return kVordlSuccess;
}

// Makes the manifest and its blob, then either hands the blob back in detached or writes it into
// the executable. A request without an identity gives an ad-hoc signature, which validation
// accepts only with the option for it or through the trust cache.
bool signCode(const std::string &path, const SigningRequest &request, Error *error, Bytes *detached) {
    if (request.identifier.empty() ||
        (request.identity && (!request.identity->certificate || !request.identity->privateKey))) {
        setError(error, failure("signing needs an identifier, and a certificate with its key"));
        return false;
    }
    VordlError why = kVordlSuccess;
    auto target = targetOf(path, &why);
    if (!target) {
        setError(error, failure(format("%s: %s", path, why == kVordlErrorNoBundleExecutable ? "the bundle names no executable"
                                                                                       : "cannot be read")));
        return false;
    }
    // A copy of the code a signer killed midway left beside it goes before
    // the bundle's resources are sealed.
    removeAbandonedSiblingTemporaries(target->executable);
    struct stat st {};
    Fd fd(openExecutable(*target, O_RDONLY, &st));
    if (fd.get() < 0) {
        setError(error, failure(format("cannot open %s: %s", target->executable, std::strerror(errno))));
        return false;
    }
    auto embedded = readEmbedded(fd.get(), static_cast<uint64_t>(st.st_size));
    // The hash leaves out a signature already in place, so code can be signed again without
    // removing the old one first.
    auto hash = embedded ? hashCode(fd.get(), static_cast<uint64_t>(st.st_size), *embedded) : std::nullopt;
    if (!hash) {
        setError(error, failure("cannot read " + target->executable));
        return false;
    }
    Value manifest = Value::dictionary();
    manifest.set("Identifier", request.identifier);
    manifest.set("Entitlements", Value(request.entitlements));
    manifest.set("HashType", "sha256");
    manifest.set("ExecutableHash", Value(std::move(*hash)));
    if (!target->bundle.empty()) {
        std::map<std::string, Bytes> found;
        // Passing true leaves out the temporaries of other signers at work on this executable;
        // validation passes nothing and counts every file.
        if (!collectResources(*target, &found, true)) {
            setError(error, failure("cannot read the resources of " + target->bundle));
            return false;
        }
        Value::Dictionary resources;
        for (auto &[rel, h] : found) resources[rel] = Value(std::move(h));
        manifest.set("Resources", Value(std::move(resources)));
    }
    auto manifestBytes = plist::serialize(manifest, plist::Format::Binary, error);
    if (!manifestBytes) return false;
    Value blob = Value::dictionary();
    blob.set("Format", kFormat);
    if (request.identity) {
        // The manifest is serialized once, and these very bytes are signed and stored. Signing has
        // to come before the bytes are moved into the blob below.
        auto signature = cmsSign(*request.identity, *manifestBytes);
        if (!signature) {
            setError(error, failure("the signature could not be made"));
            return false;
        }
        blob.set("Signature", Value(std::move(*signature)));
    }
    blob.set("Manifest", Value(std::move(*manifestBytes)));
    auto blobBytes = plist::serialize(blob, plist::Format::Binary, error);
    if (!blobBytes) return false;
    // Nothing is embedded in this case, so the executable is not rewritten and the size limit
    // below does not apply.
    if (detached) {
        *detached = std::move(*blobBytes);
        return true;
    }
    if (blobBytes->size() > kMaxBlobSize) {
        // A reader would take the code for unsigned.
        setError(error, failure(format("the signature of %s would be too large to embed", target->executable)));
        return false;
    }

    // Rewrite the executable: its own bytes, the blob, the trailer, in a
    // temporary of its own beside it, locked while written.
    std::string tmp;
    Fd out(createSiblingTemporary(target->executable, &tmp));
    bool ok = out.get() >= 0;
    Bytes buf(1 << 16);
    // Stops at contentLength, which drops an old blob with its trailer, or the old content of the
    // region. Afterwards the output's position is exactly where the new blob belongs.
    for (uint64_t done = 0; ok && done < embedded->contentLength;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), embedded->contentLength - done));
        ok = readAt(fd.get(), buf.data(), want, static_cast<off_t>(done)) &&
             ::write(out.get(), buf.data(), want) == static_cast<ssize_t>(want);
        done += want;
    }
    if (embedded->macho) {
        // Into the slice's own region: only the region and the three sizes change.
        const MachORegion &r = *embedded->macho;
        const uint64_t length = blobBytes->size();
        // The segment now ends where the new blob ends. With the region at 40000, a blob of 3000
        // bytes and a segment starting at 32768, the file size is 10232. The memory size is that
        // rounded up to whole 16384-byte pages, here 16384.
        const uint64_t fileSize = r.dataOffset + length - r.linkeditFileOffset;
        uint8_t field[8];
        put32(field, length);
        // pwrite leaves the output's position alone, so the three fields can be patched in the
        // copied header while the plain write of the blob still lands at the region's start.
        ok = ok && ::pwrite(out.get(), field, 4, static_cast<off_t>(r.dataSizeField)) == 4;
        putWord(field, fileSize, r.width);
        ok = ok && ::pwrite(out.get(), field, r.width, static_cast<off_t>(r.fileSizeField)) == static_cast<ssize_t>(r.width);
        putWord(field, (fileSize + 16383) / 16384 * 16384, r.width);
        ok = ok && ::pwrite(out.get(), field, r.width, static_cast<off_t>(r.vmSizeField)) == static_cast<ssize_t>(r.width);
        ok = ok && ::write(out.get(), blobBytes->data(), length) == static_cast<ssize_t>(length);
        // What follows the region is code the hash covers: it stays.
        ok = ok && copyRange(fd.get(), out.get(), r.dataOffset + r.dataSize, static_cast<uint64_t>(st.st_size));
    } else {
        Bytes trailer = std::move(*blobBytes);
        // Taken before anything is appended, as it must count the blob alone. A length of 300 is
        // stored as 2C 01 and six zero bytes.
        const uint64_t length = trailer.size();
        for (int i = 0; i < 8; ++i) trailer.push_back(static_cast<uint8_t>(length >> (8 * i)));
        trailer.insert(trailer.end(), kTrailerMagic, kTrailerMagic + 8);
        ok = ok && ::write(out.get(), trailer.data(), trailer.size()) == static_cast<ssize_t>(trailer.size());
    }
    // The permissions are copied and the content is synced before the rename, so the executable's
    // name refers either to the old file or to a complete new one. A failure up to here leaves the
    // old file untouched.
    ok = ok && ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::fsync(out.get()) == 0;
    ok = ok && ::rename(tmp.c_str(), target->executable.c_str()) == 0;
    if (!ok) {
        setError(error, failure(format("cannot write %s: %s", target->executable, std::strerror(errno))));
        ::unlink(tmp.c_str());
    }
    return ok;
}

// Leaves the code itself as it is and succeeds at once when there is no signature of ours, even if
// a Mach-O's region holds some other content. Resources of a bundle are not touched.
bool removeSignature(const std::string &path, Error *error) {
    VordlError why = kVordlSuccess;
    auto target = targetOf(path, &why);
    struct stat st {};
    // Opened for writing, because without a tail behind the region the file is changed in place. A
    // failure of targetOf is passed on as -1 and ends in the same error.
    Fd fd(target ? openExecutable(*target, O_RDWR, &st) : -1);
    if (fd.get() < 0) {
        setError(error, failure("cannot open " + path));
        return false;
    }
    auto embedded = readEmbedded(fd.get(), static_cast<uint64_t>(st.st_size));
    if (!embedded) {
        setError(error, failure("cannot read " + path));
        return false;
    }
    if (!embedded->blob) return true;
    if (embedded->macho) {
        uint8_t zero[4] = {};
        const MachORegion &r = *embedded->macho;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        // Truncating would cut off the code behind the region as well, so that case needs a new
        // file. It is put in place by rename after a sync, as signCode does.
        if (r.dataOffset + r.dataSize < size) {
            // What follows the region stays: the file is written anew without the region.
            removeAbandonedSiblingTemporaries(target->executable);
            std::string tmp;
            Fd out(createSiblingTemporary(target->executable, &tmp));
            bool ok = out.get() >= 0 && copyRange(fd.get(), out.get(), 0, r.dataOffset) &&
                      copyRange(fd.get(), out.get(), r.dataOffset + r.dataSize, size) &&
                      ::pwrite(out.get(), zero, 4, static_cast<off_t>(r.dataSizeField)) == 4 &&
                      ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::fsync(out.get()) == 0 &&
                      ::rename(tmp.c_str(), target->executable.c_str()) == 0;
            if (!ok) {
                setError(error, failure(format("cannot write %s: %s", path, std::strerror(errno))));
                if (out.get() >= 0) ::unlink(tmp.c_str());
            }
            return ok;
        }
        // The command stays with a size of 0 and the region's offset, which then equals the file's
        // length. machORegion still accepts that, so signCode can fill the region again. Zeroing
        // the size before truncating means that the file never names a region beyond its end.
        if (::pwrite(fd.get(), zero, 4, static_cast<off_t>(embedded->macho->dataSizeField)) != 4) {
            setError(error, failure(format("cannot write %s: %s", path, std::strerror(errno))));
            return false;
        }
    }
    // For a Mach-O this cuts at the region's start, otherwise at the blob's start, which removes
    // the blob and the trailer together.
    if (::ftruncate(fd.get(), static_cast<off_t>(embedded->contentLength)) != 0) {
        setError(error, failure(format("cannot truncate %s: %s", path, std::strerror(errno))));
        return false;
    }
    return true;
}

}  // namespace platform::codesign

// Provisioning profiles (provisioning_profile.h).

namespace platform::codesign {

// Reads a signed profile and returns its inner bytes only once the signature verifies over them
// and the signer leads to the maker's roots. Neither the ordinary code-signing anchors nor
// installed profiles count here, so a profile cannot vouch for another one.
std::shared_ptr<ProvisioningProfile> VordlProvisioningProfileCreateWithFile(const std::string &path, Error *error) {
    auto fail = [&](const std::string &why) {
        setError(error, failure(path + ": " + why));
        return nullptr;
    };
    auto outer = plist::readFile(path);
    const Value *profileBytes = outer ? outer->get("Profile") : nullptr;
    const Value *signature = outer ? outer->get("Signature") : nullptr;
    if (!profileBytes || !profileBytes->isData() || !signature || !signature->isData())
        return fail("not an embedded provisioning profile");
    auto chain = cmsVerify(*signature->asData(), *profileBytes->asData());
    if (!chain) return fail("the profile's signature does not verify");
    auto t = trust::Trust::create(*chain, {trust::Policy::codeSigning()});
    t->setAnchorCertificates(trust::certificatesInFolder(paths::resolve(trust::kMakerRootsFolder)));
    Error why;
    if (!t->evaluate(&why)) return fail("the profile's signer is not the maker's: " + why.localizedDescription());
    auto profile = plist::parse(*profileBytes->asData());
    const Value *uuid = profile ? profile->get("UUID") : nullptr;
    if (!uuid || !uuid->isString() || !Value::Uuid::fromString(*uuid->asString())) return fail("the profile has no UUID");
    auto out = std::make_shared<ProvisioningProfile>();
    // The UUID becomes a file name on installing, so it is kept in the form the parser writes
    // rather than as the profile spells it.
    out->uuid = Value::Uuid::fromString(*uuid->asString())->string();
    out->profile = *profileBytes->asData();
    return out;
}

VordlError VordlInstallProvisioningProfile(const ProvisioningProfile &profile) {
    // Checked again because the structure can be filled in by any caller, and the text goes
    // straight into a path below.
    if (!Value::Uuid::fromString(profile.uuid)) return kVordlErrorInvalidArgument;
    const std::string folder = paths::resolve(kProvisioningProfilesFolder);
    std::error_code ec;
    // The error is not looked at: if the folder could not be made, the write below fails and
    // reports it.
    std::filesystem::create_directories(folder, ec);
    const std::string final = folder + "/" + profile.uuid + ".plist";
    // Whole or not at all, and synced before it replaces an older copy.
    errno = 0;
    // Mode 0644 gives no write permission to group or others, as superusersOwn demands. The file
    // must also belong to the superuser, so a profile installed by another user is written but
    // then passed over by profileNaming.
    if (!paths::writeFileWhole(final,
                               std::string_view(reinterpret_cast<const char *>(profile.profile.data()),
                                                profile.profile.size()),
                               0644))
        return vordlPOSIXError(errno ? errno : EIO);
    return kVordlSuccess;
}

// Makes what VordlProvisioningProfileCreateWithFile reads. The bytes signed are the bytes stored
// under "Profile"; whether the profile has a UUID or the identity leads to the maker's roots is
// found out only on reading.
std::optional<Bytes> makeEmbeddedProvisioningProfile(const Value &profile, const SigningIdentity &identity) {
    auto bytes = plist::serialize(profile, plist::Format::Binary);
    if (!bytes) return std::nullopt;
    auto signature = cmsSign(identity, *bytes);
    if (!signature) return std::nullopt;
    return plist::serialize(Value(Value::Dictionary{{"Profile", Value(*bytes)}, {"Signature", Value(*signature)}}),
                            plist::Format::Binary);
}

}  // namespace platform::codesign
