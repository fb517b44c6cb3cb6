#pragma once
// The launcher's external services (what job_control.h asks for): a
// plug-in bundle's service instance that one host process may start, with
// the environment and sandbox profile it was added with. Each is kept for
// (bundle identifier, host process); its listening socket, at
// externalServiceName(bundle, host pid), is the launcher's and is handed to
// the instance at every start, as a job's sockets are (check_in.h), under
// the bundle identifier. Instances end with their host, on removal of their
// bundle's version, and when the launcher stops. The profile is handed on
// (kSandboxProfileVariable), not enforced.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/codesign/audit_token.h"

namespace platform::launch::detail {

struct ExternalServiceSpec {
    std::string bundleIdentifier, version, executable;
    std::map<std::string, std::string> environment;  // over the launcher's own
    std::string sandboxProfile;
    codesign::AuditToken host;
};

class ExternalServices {
  public:
    ExternalServices();
    ~ExternalServices();  // stopAll with no grace
    ExternalServices(const ExternalServices &) = delete;
    ExternalServices &operator=(const ExternalServices &) = delete;

    // 0, or an errno: ESRCH when the host no longer runs, EINVAL for what
    // cannot be run, ESHUTDOWN once stopAll has run (nothing would start
    // it), else the socket's error. The same bundle for the same host is
    // replaced (a running instance of another version is ended).
    int add(ExternalServiceSpec spec);
    // Starts the instance added for this host, unless it runs: 0, or ESRCH
    // when none was added for it, else fork's error. Called on the thread
    // that serves the launcher's jobs: the instance ends when that thread
    // does (the launcher killed or crashed).
    int start(const std::string &bundleIdentifier, const codesign::AuditToken &host);
    // Ends and forgets every one of the bundle's version: 0 when an
    // instance was running, ESRCH when none was. It answers once they have
    // ended.
    int remove(const std::string &bundleIdentifier, const std::string &version);
    // Ends every instance (SIGTERM, SIGKILL after the grace) and forgets
    // all; none is added after.
    void stopAll(std::chrono::milliseconds grace);

    struct Entry;

  private:
    void watch();
    void wakeWatch();
    void endInstance(Entry &entry, int signal);
    void forget(Entry &entry);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;
    int wake_ = -1;
    bool stopping_ = false;
    bool stopped_ = false;  // by stopAll
    std::thread watcher_;
};

}  // namespace platform::launch::detail
