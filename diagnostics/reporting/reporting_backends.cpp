#include "diagnostics/reporting/reporting_backends.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/archive/value_objects.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/paths/paths.h"
#include "platform/powerlog/powerlog.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/send.h"
#include "platform/sandbox/sandbox.h"

namespace diagnostics {

using platform::runtime::Id;

namespace {

constexpr const char *kOWDSelector = "sendMessageWithMethod:respCode:dict:";

// The bundle's class, loaded once per process.
platform::runtime::Class *owdAdaptorClass() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto *cls = platform::runtime::classFromString("OWDAdaptor")) return cls;
    Value setting = platform::prefs::copyValue(kReportingPreferenceDomain, kOWDBundlePathKey);
    const std::string devicePath = setting.isString() ? *setting.asString() : std::string(kOWDDefaultBundlePath);
    const std::string folder = platform::paths::resolve(kOWDBundleFolder);
    const std::string path = platform::paths::resolve(devicePath);
    // Code comes only from the system's frameworks folder.
    if (!platform::bundle::isPathInside(path, folder)) return nullptr;
    platform::bundle::addAllowedDirectory(folder);
    platform::Error error;
    auto bundle = platform::bundle::Bundle::bundleWithPath(path, &error);
    if (!bundle || !bundle->loadAndReturnError(&error)) {
        reportingLog().error("OWDBackend(initWithName): cannot load %s: %@", path, error);
        return nullptr;
    }
    return bundle->classNamed("OWDAdaptor");
}

std::string percentEncodedQuery(const std::string &text) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string lastPathComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Whether the client could read the file by its own rights.
bool clientMayRead(const struct stat &st, std::optional<uid_t> uid, gid_t gid) {
    if (!uid) return false;
    if (*uid == 0) return true;
    if (st.st_uid == *uid) return st.st_mode & S_IRUSR;
    if (st.st_gid == gid) return st.st_mode & S_IRGRP;
    return st.st_mode & S_IROTH;
}

}  // namespace

std::shared_ptr<RTCReportingBackend> OWDBackend::initWithNameProfileProductFamilyClientType(
    const std::string &name, const Value &profile, const std::string &productFamily, int32_t clientType) {
    auto backend = std::make_shared<OWDBackend>(name, profile, productFamily);
    reportingLog().debug("OWDBackend(initWithName): Loading OWD adaptor class for client type %d", clientType);
    if (!isClientTypeAllowed(clientType)) {
        reportingLog().error("OWDBackend(initWithName): No matching bundle found for client type %d", clientType);
        return nullptr;
    }
    if (auto *cls = owdAdaptorClass()) backend->_owdAdaptor = cls->createInstance();
    return backend;
}

std::optional<std::string> OWDBackend::sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload,
                                                                                     const timeval &, uint16_t method,
                                                                                     uint16_t respCode, uint16_t,
                                                                                     int32_t) {
    const auto sel = platform::runtime::selector(kOWDSelector);
    if (!platform::runtime::respondsToSelector(_owdAdaptor, sel)) {
        reportingLog().error("OWDBackend(sendMessage): OWD adaptor %s does not respond to forwarding selector %s",
                             _owdAdaptor ? _owdAdaptor->description() : std::string("(null)"),
                             std::string(kOWDSelector));
        return std::nullopt;
    }
    Id dict = payload.isNull() ? Id() : platform::archive::objectFromValue(payload);
    platform::runtime::send<void(uint16_t, uint16_t, Id)>(_owdAdaptor, sel, method, respCode, dict);
    return std::nullopt;
}

std::optional<std::string> PowerLogBackend::sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload,
                                                                                          const timeval &,
                                                                                          uint16_t method,
                                                                                          uint16_t respCode,
                                                                                          uint16_t eventID, int32_t) {
    if (method == 0 || !payload.isDictionary() || payload.empty()) return std::nullopt;
    Value event = payload;
    event.set("method", Value(uint64_t{method}));
    event.set("respCode", Value(uint64_t{respCode}));
    event.set("event", Value(uint64_t{eventID}));
    platform::powerlog::PLLogRegisteredEvent(platform::powerlog::kPLEventClassAudioVideoHost, kPowerLogEventName,
                                             event);
    return std::nullopt;
}

std::shared_ptr<RTCReportingBackend> UploadBackend::initWithNameProfileProductFamily(const std::string &name,
                                                                                    const Value &profile,
                                                                                    const std::string &productFamily) {
    const Value *post = profile.get("post_url");
    if (!post || !post->isString() || post->asString()->empty()) {
        reportingLog().error("UploadBackend(initWithName): can't resolve upload post URL.");
        return nullptr;
    }
    auto backend = std::make_shared<UploadBackend>(name, profile, productFamily);
    backend->_uploadURL = *post->asString();
    if (const Value *display = profile.get("display_url"); display && display->isString())
        backend->setDisplayURL(*display->asString());
    return backend;
}

std::string UploadBackend::uploadRequestURL(const std::string &fileName) const {
    return platform::format("%s?uuid=%s&sequence=%u&description=%s%%20(Uploaded%%20by%%20VHQ)&filename=%s&raw=true",
                            _uploadURL, std::string(udid() ? udid() : ""), sessionID(),
                            percentEncodedQuery("Vidora QFRC log"), percentEncodedQuery(fileName + ".gz"));
}

bool UploadBackend::uploadFileAtPathExtensionToken(const std::string &path, const std::string &token) {
    reportingLog().debug("UploadBackend(uploadFileAtPath): Uploading file %s", path);
    if (_uploadURL.empty()) return false;
    const int64_t handle = platform::sandbox::consumeExtension(token);
    if (handle < 0) {
        reportingLog().error("UploadBackend(uploadFileAtPath): no valid extension token for %s", path);
        return false;
    }
    struct Release {
        int64_t handle;
        ~Release() { platform::sandbox::releaseExtension(handle); }
    } release{handle};
    bool granted = false;
    for (const auto &record : platform::sandbox::consumedExtensions())
        if (record.handle == handle) granted = record.path == path;
    if (!granted) {
        reportingLog().error("UploadBackend(uploadFileAtPath): the extension token does not grant %s", path);
        return false;
    }

    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        reportingLog().error("UploadBackend(uploadFileAtPath): Only upload a regular file.");
        return false;
    }
    platform::FileDescriptor file(fd);
    if (!clientMayRead(st, clientUID(), clientGID())) {
        reportingLog().error("UploadBackend(uploadFileAtPath): the client may not read %s", path);
        return false;
    }
    if (st.st_size > kUploadMaxFileSize) {
        reportingLog().error("UploadBackend(uploadFileAtPath): %s is larger than %lld bytes", path,
                             static_cast<long long>(kUploadMaxFileSize));
        return false;
    }
    Bytes contents;
    contents.reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Half a file is not sent: the client's copy goes once the upload succeeds.
            reportingLog().error("UploadBackend(uploadFileAtPath): cannot read %s: %s", path, std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        if (contents.size() + static_cast<size_t>(n) > static_cast<size_t>(kUploadMaxFileSize)) return false;
        contents.insert(contents.end(), buffer, buffer + n);
    }
    if (contents.empty()) {
        reportingLog().error("UploadBackend(uploadFileAtPath): Input file is empty");
        return false;
    }
    auto compressed = gzipDeflate(contents);
    if (!compressed) return false;
    auto url = platform::urlload::URL::fromString(uploadRequestURL(lastPathComponent(path)));
    if (!url) {
        reportingLog().error("UploadBackend(uploadFileAtPath): Unable to create URL request");
        return false;
    }
    platform::urlload::URLRequest request(*url);
    request.setHTTPMethod("POST");
    request.setHTTPBody(std::move(*compressed));
    request.setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
    request.setValueForHTTPHeaderField("gzip", "Content-Encoding");

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<Bytes> answer;
    std::optional<Error> failure;
    auto finish = [&](std::optional<Bytes> data, std::optional<platform::urlload::URLResponse>,
                      std::optional<Error> error) {
        std::lock_guard lock(mutex);
        answer = std::move(data), failure = std::move(error), finished = true;
        done.notify_all();
    };
    if (auto delegate = reportingSessionConnectivityDelegate()) {
        delegate->postURLRequestWithCompletionHandlerCompletion(request, finish);
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    }
    if (!answer) {
        reportingLog().error("UploadBackend(uploadFileAtPath): post %s",
                             failure ? failure->localizedDescription() : std::string("(null)"));
    } else {
        const std::string text(answer->begin(), answer->end());
        reportingLog().debug("UploadBackend(uploadFileAtPath): sending to |%s|, Json output: %s", _uploadURL, text);
        // Only the very file that was read goes.
        struct stat now{};
        if (text.find("success") != std::string::npos && ::lstat(path.c_str(), &now) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            ::unlink(path.c_str());
    }
    return true;
}

}  // namespace diagnostics
