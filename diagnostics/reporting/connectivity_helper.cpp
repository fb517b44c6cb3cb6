#include "diagnostics/reporting/connectivity_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"

namespace diagnostics {

namespace urlload = platform::urlload;

std::shared_ptr<ReportingSessionConnectivityHelper> ReportingSessionConnectivityHelper::create() {
    std::shared_ptr<ReportingSessionConnectivityHelper> helper(new ReportingSessionConnectivityHelper());
    const auto configuration = privateURLSessionConfig();
    helper->identifier_ = configuration.identifier;
    platform::Error error;
    // A delegate that does not keep the helper alive.
    struct Forwarder : urlload::BackgroundSessionDelegate {
        std::weak_ptr<ReportingSessionConnectivityHelper> helper;
        void backgroundTaskDidWriteData(const urlload::BackgroundTaskInfo &task, int64_t written, int64_t total,
                                        int64_t expected) override {
            if (auto h = helper.lock()) h->backgroundTaskDidWriteData(task, written, total, expected);
        }
    };
    auto forwarder = std::make_shared<Forwarder>();
    forwarder->helper = helper;
    helper->_privateURLSession =
        urlload::BackgroundSession::create(configuration, forwarder, platform::dispatch::Queue::main(), &error);
    if (!helper->_privateURLSession)
        reportingLog().error("QFURLSession with ID %s cannot be made: %@", helper->identifier_, error);
    reportingLog().debug("QFURLSession created with ID %s, delegate is %d, self is %d", helper->identifier_,
                         helper->_privateURLSession ? 1 : 0, 1);
    return helper;
}

ReportingSessionConnectivityHelper::~ReportingSessionConnectivityHelper() {
    reportingLog().debug("QFURLSession dealloced with ID %s", identifier_);
    invalidate();
}

urlload::URLSessionConfiguration ReportingSessionConnectivityHelper::privateURLSessionConfig() {
    auto configuration =
        urlload::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(Value::Uuid::random().string());
    configuration.networkServiceType = urlload::URLRequestNetworkServiceType::Background;
    configuration.discretionary = true;
    configuration.requiresExternalPower = true;
    configuration.sourceApplicationBundleIdentifier = "com.ovrin.system.diagnostics";
    configuration.waitsForConnectivity = true;
    return configuration;
}

void ReportingSessionConnectivityHelper::invalidate() {
    if (_privateURLSession) _privateURLSession->invalidate();
}

std::string ReportingSessionConnectivityHelper::description() const { return identifier_; }

void ReportingSessionConnectivityHelper::postURLRequestWithCompletionHandlerCompletion(
    const urlload::URLRequest &request, PostCompletion completion) {
    const auto &body = request.HTTPBody();
    if (body && !body->empty()) {
        const std::string container = composeUniqueContainerURL();
        const int fd = ::open(container.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool written = fd >= 0;
        size_t done = 0;
        while (written && done < body->size()) {
            const ssize_t n = ::write(fd, body->data() + done, body->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) written = false;
            else done += static_cast<size_t>(n);
        }
        if (fd >= 0) ::close(fd);
        if (written && _privateURLSession) {
            urlload::URLRequest withoutBody = request;
            withoutBody.setHTTPBody(std::nullopt);
            platform::Error error;
            if (!_privateURLSession->startUploadTaskFromFile(withoutBody, container, "rtcreporting", 0, &error))
                reportingLog().error("postURLRequestWithCompletionHandler: upload not started: %@", error);
        }
        if (fd >= 0) deleteContainerAtURL(container);
    }
    if (completion) completion(std::nullopt, std::nullopt, std::nullopt);
}

void ReportingSessionConnectivityHelper::backgroundTaskDidWriteData(const urlload::BackgroundTaskInfo &, int64_t,
                                                                    int64_t totalBytesWritten,
                                                                    int64_t totalBytesExpected) {
    reportingLog().debug("didSendBodyData: fired. Sent %lld out of %lld", totalBytesWritten, totalBytesExpected);
}

std::string ReportingSessionConnectivityHelper::storageRootFolder() {
    const std::string root = platform::paths::resolve(kRTCStorageRoot);
    platform::paths::makeDirectories(root, 0700);
    return root;
}

namespace {

bool isContainerName(const char *name) {
    const size_t n = std::strlen(name), ext = std::strlen(kRTCContainerExtension);
    return n > ext && name[n - ext - 1] == '.' && ::strcasecmp(name + n - ext, kRTCContainerExtension) == 0;
}

// Below an open folder: files named as containers go, folders are walked,
// links are neither followed nor walked (a link named as a container goes
// itself).
void cleanFolder(int dirFd, int depth) {
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st{};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= 32) continue;
            const int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) cleanFolder(child, depth + 1);
        } else if (isContainerName(name)) {
            ::unlinkat(::dirfd(dir), name, 0);
        }
    }
    ::closedir(dir);
}

}  // namespace

void ReportingSessionConnectivityHelper::cleanupStorageRootFolder() {
    const std::string root = storageRootFolder();
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        reportingLog().error("cleanupStorageRootFolder: cannot open %s: %s", root, std::string(std::strerror(errno)));
        return;
    }
    cleanFolder(fd, 0);
}

std::string ReportingSessionConnectivityHelper::composeUniqueContainerURL() {
    return storageRootFolder() + "/" + Value::Uuid::random().string() + "." + kRTCContainerExtension;
}

bool ReportingSessionConnectivityHelper::deleteContainerAtURL(const std::string &path) {
    return ::unlink(path.c_str()) == 0;
}

}  // namespace diagnostics
