#pragma once
// Where a named service's socket lives: one Unix-domain stream socket per
// service in platform::paths::runtimeDir() (created 0700), next to a lock
// file "<socket name>.lock" that the live listener holds.
//
// The socket's file name is the service name itself when
// "<runtime dir>/<name>" fits the 107 bytes of sun_path; otherwise it is
// "svc-" and 16 hex digits of a 64-bit FNV-1a hash of the name. When even
// the runtime folder's own path is too long, the socket is reached through
// "/proc/self/fd/<folder descriptor>/<file name>".
//
// Service names are 1 to 200 characters of [A-Za-z0-9._@-] and do not start
// with '.', so a name never leaves the runtime folder.

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "platform/value/error.h"

namespace platform::ipc {

bool isValidServiceName(std::string_view name);

// The socket's file name inside the runtime folder (see above).
std::string serviceSocketName(std::string_view name, const std::string &runtimeDir);
// The socket's full path (which may be longer than sun_path allows).
std::string serviceSocketPath(std::string_view name);

namespace detail {

// A socket address for the service, valid while the object lives (it may
// hold the runtime folder open).
class ServiceAddress {
  public:
    ServiceAddress() = default;
    ~ServiceAddress();
    ServiceAddress(const ServiceAddress &) = delete;
    ServiceAddress &operator=(const ServiceAddress &) = delete;

    // Fills the address for the service; createFolder makes the runtime
    // folder (0700) when missing.
    bool prepare(std::string_view name, bool createFolder, Error *error);

    const sockaddr *address() const { return reinterpret_cast<const sockaddr *>(&addr_); }
    socklen_t length() const { return len_; }
    // The runtime folder, open (O_PATH), for *at() calls on the files.
    int folder() const { return dirFd_; }
    const std::string &fileName() const { return fileName_; }
    const std::string &path() const { return path_; }

  private:
    sockaddr_un addr_{};
    socklen_t len_ = 0;
    int dirFd_ = -1;
    std::string fileName_;
    std::string path_;
};

// A name a socket is bound under until it listens, in the folder it then
// goes to by a rename: hidden, so it is no service's, and short, so it fits
// wherever the socket's own path does (through the folder's descriptor when
// the folder's path is long). The file name is unique in the process.
struct PassingName {
    PassingName(const std::string &folder, int folderFd);
    const sockaddr *address() const { return reinterpret_cast<const sockaddr *>(&addr); }
    socklen_t length() const { return sizeof addr; }
    std::string file;
    sockaddr_un addr{};
};

}  // namespace detail
}  // namespace platform::ipc
