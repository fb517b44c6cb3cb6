#include "platform/keystore/file_protection.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/keystore/keystore.h"

namespace platform::keystore {

namespace {

int parse(const char *buf, ssize_t n, int *out) {
    if (n <= 0 || n > 2) return EINVAL;
    int v = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] < '0' || buf[i] > '9') return EINVAL;
        v = v * 10 + (buf[i] - '0');
    }
    if (v > kProtectionClassMax) return EINVAL;
    *out = v;
    return 0;
}

int got(ssize_t n, const char *buf, int *out) {
    if (n < 0) {
        if (errno == ENODATA) {
            *out = kProtectionClassUnrecorded;
            return 0;
        }
        return errno;
    }
    return parse(buf, n, out);
}

bool valid(int c) { return c >= 0 && c <= kProtectionClassMax; }

}  // namespace

int getProtectionClass(int fd, int *protectionClass) {
    if (!protectionClass) return EINVAL;
    char buf[4];
    return got(fgetxattr(fd, kProtectionClassAttribute, buf, sizeof buf), buf, protectionClass);
}

int setProtectionClass(int fd, int protectionClass) {
    if (!valid(protectionClass)) return EINVAL;
    const std::string text = std::to_string(protectionClass);
    return fsetxattr(fd, kProtectionClassAttribute, text.data(), text.size(), 0) == 0 ? 0 : errno;
}

int getProtectionClassOfPath(const std::string &path, int *protectionClass, bool followSymlink) {
    if (!protectionClass) return EINVAL;
    char buf[4];
    const ssize_t n = followSymlink ? getxattr(path.c_str(), kProtectionClassAttribute, buf, sizeof buf)
                                    : lgetxattr(path.c_str(), kProtectionClassAttribute, buf, sizeof buf);
    return got(n, buf, protectionClass);
}

int setProtectionClassOfPath(const std::string &path, int protectionClass, bool followSymlink) {
    if (!valid(protectionClass)) return EINVAL;
    const std::string text = std::to_string(protectionClass);
    const int r = followSymlink ? setxattr(path.c_str(), kProtectionClassAttribute, text.data(), text.size(), 0)
                                : lsetxattr(path.c_str(), kProtectionClassAttribute, text.data(), text.size(), 0);
    return r == 0 ? 0 : errno;
}

}  // namespace platform::keystore
