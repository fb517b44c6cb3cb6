#include "accessory/transport/signing/key_store.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace accessory {

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.accysignd", "KeyStore");
    return h;
}

struct Slot {
    uint32_t identifier;
    int bits;
};
constexpr Slot kSlots[] = {{kACPSignPrivateKeyID, 2048}, {kACPSignIdentityID, 2048}, {kACPSignSportsKeyID, 1024}};

constexpr long kCertificateLifetimeSeconds = 20L * 365 * 24 * 3600;

platform::Error failure(const std::string &what) { return platform::Error::make(kACPSignErrorDomain, 1, what); }

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY *k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }
std::shared_ptr<X509> ownCert(X509 *c) { return std::shared_ptr<X509>(c, X509_free); }

std::optional<ACPSignIdentity> makeIdentity(uint32_t identifier, int bits, std::string_view subjectName) {
    auto key = ownKey(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) return std::nullopt;
    auto cert = ownCert(X509_new());
    if (!cert) return std::nullopt;
    uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&serial), sizeof serial) != 1) return std::nullopt;
    serial >>= 1;  // a positive serial number
    const std::string commonName = platform::format("%s %08X", subjectName, identifier);
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertificateLifetimeSeconds) ||
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Ovrin"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return std::nullopt;
    }
    return ACPSignIdentity{cert, key};
}

std::optional<std::string> toPEM(const ACPSignIdentity &identity) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), identity.privateKey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(bio.get(), identity.certificate.get()) != 1)
        return std::nullopt;
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

bool writeAll(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return fsync(fd) == 0;
}

// Creates the file only when it does not exist yet: written to a private
// temporary file first, then linked into place.
bool createFile(const std::string &path, const std::string &text, bool *existed) {
    const std::string tmp = path + platform::format(".tmp-%d", getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, text);
    close(fd);
    if (ok && link(tmp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST)
            *existed = true;
        else
            ok = false;
    }
    unlink(tmp.c_str());
    return ok;
}

std::optional<ACPSignIdentity> readFile(const std::string &path, platform::Error *error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        platform::setError(error, failure(platform::format("cannot open %s: %s", path, std::strerror(errno))));
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        platform::setError(error, failure("not a key file of this user: " + path));
        return std::nullopt;
    }
    if ((st.st_mode & 077) != 0) {
        logger().error("%s was readable by others; now only by its owner", path);
        fchmod(fd, 0600);
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        if (text.size() > 1 << 20) break;
    }
    close(fd);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    ACPSignIdentity identity;
    if (bio) identity.privateKey = ownKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (identity.privateKey) identity.certificate = ownCert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!identity.privateKey || !identity.certificate ||
        X509_check_private_key(identity.certificate.get(), identity.privateKey.get()) != 1) {
        platform::setError(error, failure("unreadable key file " + path));
        return std::nullopt;
    }
    return identity;
}

}  // namespace

std::string ACPSignKeyStore::fileName(uint32_t identifier) { return platform::format("%08x.pem", identifier); }

std::shared_ptr<ACPSignKeyStore> ACPSignKeyStore::openOrCreate(const std::string &folder, std::string_view subjectName,
                                                               platform::Error *error) {
    const std::string parent = folder.substr(0, folder.find_last_of('/'));
    if (!parent.empty()) platform::paths::makeDirectories(parent);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        platform::setError(error, failure(platform::format("cannot make %s: %s", folder, std::strerror(errno))));
        return nullptr;
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        platform::setError(error, failure("not a key folder of this user: " + folder));
        return nullptr;
    }
    if ((st.st_mode & 077) != 0) chmod(folder.c_str(), 0700);

    auto store = std::make_shared<ACPSignKeyStore>();
    for (const Slot &slot : kSlots) {
        const std::string path = folder + "/" + fileName(slot.identifier);
        if (access(path.c_str(), F_OK) != 0) {
            auto made = makeIdentity(slot.identifier, slot.bits, subjectName);
            auto pem = made ? toPEM(*made) : std::nullopt;
            bool existed = false;
            if (!pem || !createFile(path, *pem, &existed)) {
                platform::setError(error, failure("cannot make the key file " + path));
                return nullptr;
            }
            if (!existed) logger().notice("Made the device key %08X", slot.identifier);
        }
        auto identity = readFile(path, error);
        if (!identity) return nullptr;
        store->entries_[slot.identifier] = *identity;
    }
    return store;
}

std::shared_ptr<X509> ACPSignKeyStore::copyCertificate(uint32_t identifier) const {
    auto it = entries_.find(identifier);
    return it == entries_.end() ? nullptr : it->second.certificate;
}

std::shared_ptr<EVP_PKEY> ACPSignKeyStore::copyPrivateKey(uint32_t identifier) const {
    auto it = entries_.find(identifier);
    return it == entries_.end() ? nullptr : it->second.privateKey;
}

std::optional<ACPSignIdentity> ACPSignKeyStore::copyIdentity(uint32_t identifier) const {
    auto it = entries_.find(identifier);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace accessory
