#include "software/assets/asset_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/analytics/analytics.h"
#include "platform/archivecopier/archive_copier.h"
#include "platform/dispatch/clock.h"
#include "platform/freespace/free_space.h"
#include "software/assets/settings.h"

namespace software {

FetchAssetReport::FetchAssetReport(const FetchAssetRef &asset) {
    if (!asset) return;
    _assetType = asset->assetType();
    // A size past an integer's range is as unknown as none.
    if (const Value *s = asset->properties().get("_DownloadSize"); s && s->asReal() && *s->asReal() >= 0 &&
                                                                    *s->asReal() < 9.2e18)
        _assetArchiveSizeBytes = static_cast<int64_t>(*s->asReal());
}

void FetchAssetReport::downloadDidStart() {
    if (_downloadStartDate) {
        FALOG(kASLogDebug, "Download start already reported; ignoring");
        return;
    }
    _downloadStartDate = now();
    const std::time_t t = std::chrono::system_clock::to_time_t(*_downloadStartDate);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    platform::analytics::addValueForScalarKey(platform::format("%@%@.%ld", _assetType, ".downloadStartHour", long(tm.tm_hour)), 1);
    platform::analytics::addValueForScalarKey(
        platform::format("%@%@.%ld", _assetType, ".downloadStartDayOfWeek", long(tm.tm_wday + 1)), 1);
}

void FetchAssetReport::downloadDidFinish(bool success) {
    if (!_downloadStartDate) {
        FALOG(kASLogDebug, "Download start never reported; ignoring");
        return;
    }
    platform::analytics::addValueForScalarKey(
        platform::format("%@%@%@", _assetType, ".download", success ? ".success" : ".failure"), 1);
    platform::analytics::pushValueForDistributionKey(
        platform::format("%@%@", _assetType, ".downloadTime"),
        std::chrono::duration<double>(now() - *_downloadStartDate).count());
}

void FetchAssetReport::verificationDidStart() {
    if (_verificationStartDate) {
        FALOG(kASLogDebug, "Verification start already reported; ignoring");
        return;
    }
    _verificationStartDate = now();
}

void FetchAssetReport::verificationDidFinish() {
    if (!_verificationStartDate) {
        FALOG(kASLogDebug, "Verification start never reported; ignoring");
        return;
    }
    if (_assetArchiveSizeBytes == 0) {
        FALOG(kASLogNotice, "Asset archive size unknown; ignoring");
        return;
    }
    platform::analytics::pushValueForDistributionKey(platform::format("%@%@", kFetchAssetTypePrefix, "verificationRate"),
                                                     _processingRate(*_verificationStartDate));
}

void FetchAssetReport::unarchivingDidStart() {
    if (_unarchivingStartDate) {
        FALOG(kASLogDebug, "Unarchiving start already reported; ignoring");
        return;
    }
    _unarchivingStartDate = now();
}

void FetchAssetReport::unarchivingDidFinish() {
    if (!_unarchivingStartDate) {
        FALOG(kASLogDebug, "Unarchiving start never reported; ignoring");
        return;
    }
    if (_assetArchiveSizeBytes == 0) {
        FALOG(kASLogNotice, "Asset archive size unknown; ignoring");
        return;
    }
    platform::analytics::pushValueForDistributionKey(platform::format("%@%@", kFetchAssetTypePrefix, "unarchivingRate"),
                                                     _processingRate(*_unarchivingStartDate));
}

double FetchAssetReport::_processingRate(std::chrono::system_clock::time_point start) const {
    const double seconds = std::chrono::duration<double>(now() - start).count();
    return seconds > 0 ? double(_assetArchiveSizeBytes) / seconds : 0;
}

namespace {

struct ExtractionContext {
    FetchAssetRef asset;
    const FetchAssetExtractionProgress *progress = nullptr;
    uint64_t total = UINT64_MAX;
    uint64_t done = 0;
    int code = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    float lastFraction = -1.0f;
    std::string destination;
    bool known() const { return total != UINT64_MAX; }
};

using platform::archivecopier::Action;

}  // namespace

int _FetchAssetExpandArchive(const FetchAssetRef &asset, const URL &destination, const URL &archive,
                             const std::string *compression, const FetchAssetExtractionProgress &progress) {
    namespace ac = platform::archivecopier;
    ac::Options options;
    options.copyResources = true;
    if (!compression || *compression == "zip") {
        options.format = ac::Format::kZip;
    } else if (*compression == "cpgz") {
        options.format = ac::Format::kCpio;
    } else {
        FALOG(kASLogError, "Unknown compression algorithm: %@", *compression);
        return 7;
    }
    ExtractionContext ctx;
    ctx.asset = asset;
    ctx.progress = &progress;
    ctx.destination = destination.fileSystemPath();
    const std::string archivePath = archive.fileSystemPath();

    Error sizeError;
    if (auto size = ac::unpackedSize(archivePath, options.format, &sizeError)) {
        ctx.total = *size;
    } else {
        FALOG(kASLogNotice, "archive copier cannot tell the unpacked size: %@", sizeError);
        Value unpacked;
        int read = 1;
        if (asset) _ASWorkQueue()->sync([&] { read = _FetchAssetCopyLocalValueForKey(asset, "_UnarchivedSize", &unpacked); });
        if (!read && unpacked.asReal() && *unpacked.asReal() >= 0 && *unpacked.asReal() < 1.8e19)
            ctx.total = uint64_t(*unpacked.asReal());
        else FALOG(kASLogNotice, "Could not determine total uncompressed size of asset");
    }
    // An archive never unpacks to more than it claims, with room to spare.
    if (asset) {
        const Value *claimed = asset->properties().get("_UnarchivedSize");
        if (claimed && claimed->asReal() && *claimed->asReal() >= 0 && *claimed->asReal() < 1.8e19)
            options.maxUnpackedBytes = uint64_t(*claimed->asReal()) + kFetchAssetDiskSpaceMargin;
    }
    if (!options.maxUnpackedBytes && ctx.known()) options.maxUnpackedBytes = ctx.total + kFetchAssetDiskSpaceMargin;
    ctx.lastFraction = ctx.known() ? 0.0f : -1.0f;
    const auto wait = platform::dispatch::waitOfSeconds(ASSettings::current().platformWaitSeconds);

    ac::Callbacks cb;
    cb.openFile = [](int dir, const char *name, int flags, mode_t mode) {
        return ::openat(dir, name, flags, mode);  // no static-content hint on this platform
    };
    cb.fatalError = [&ctx](const std::string &message) {
        FALOG(kASLogError, "archive copier fatal error: %@", message);
        if (!ctx.code) ctx.code = 12;
    };
    cb.fatalFileError = [&ctx](const std::string &path, int err) {
        FALOG(kASLogError, "%@: archive copier file error: %@", path, std::strerror(err));
        if (!ctx.code) ctx.code = 12;
    };
    cb.fileStarted = [&ctx, wait](const std::string &path, ac::ItemType type) {
        if (ctx.code) return Action::kStop;
        if (*ctx.progress) {
            if (const int answer = (*ctx.progress)(-1.0f, -1.0f)) {
                FALOG(kASLogDebug, "Progress handler returned %d, cancelling extraction", answer);
                ctx.code = answer;
                return Action::kStop;
            }
        }
        if (const int code = _FetchAssetCheckPathString(path, ctx.destination)) {
            FALOG(kASLogNotice, "Cannot open path %@: %d", path, code);
            ctx.code = code;
            return Action::kStop;
        }
        if (type != ac::ItemType::kDirectory && ctx.known()) {
            const uint64_t need = ctx.total > ctx.done ? ctx.total - ctx.done : 0;
            Error error;
            auto answer = platform::freespace::requestAvailableSpaceSync(need, {}, 0, wait, &error);
            if (!answer) {
                FALOG(kASLogError, "Failed to check for free disk space: %@", error);
                ctx.code = 4;
            } else if (!answer->granted) {
                FALOG(kASLogError, "Not enough free space to unarchive file '%s': require %llu bytes, %llu bytes available",
                      path, need, answer->availableBytes);
                ctx.code = 21;
            }
        }
        return ctx.code ? Action::kStop : Action::kContinue;
    };
    cb.fileUpdated = [&ctx](const std::string &, uint64_t bytes) {
        if (ctx.code || !ctx.known()) return ctx.code ? Action::kStop : Action::kContinue;
        const uint64_t d = ctx.done + bytes;
        const float fraction = ctx.total ? float(double(d) / double(ctx.total)) : 1.0f;
        ctx.lastFraction = fraction;
        const float left = float(_FetchAssetEstimateTimeRemaining(ctx.start, ctx.total, d));
        if (*ctx.progress) {
            if (const int answer = (*ctx.progress)(fraction, left)) {
                FALOG(kASLogDebug, "Progress handler returned %d, cancelling unarchiving", answer);
                ctx.code = answer;
                return Action::kStop;
            }
        }
        return Action::kContinue;
    };
    cb.fileFinished = [&ctx](const std::string &relative, uint64_t size) {
        if (ctx.code) return Action::kStop;
        const URL file = URL::fileURLWithPath(platform::format("%@/%@", ctx.destination, relative));
        if (const int code = _FetchAssetSetFileOwnership(file)) {
            FALOG(kASLogNotice, "Could not set file ownership: %d", code);
            ctx.code = code;
            return Action::kStop;
        }
        ctx.done += size;
        return Action::kContinue;
    };

    _ASDisableCPUMonitoring();
    Error error;
    const bool ok = ac::copy(archivePath, ctx.destination, options, cb, &error);
    _ASEnableCPUMonitoring();
    if (!ok) {
        FALOG(kASLogError, "Could not expand archive: %d (%d)", int(error.code()), ctx.code);
        // A failure no callback named is still a failure.
        return ctx.code ? ctx.code : 12;
    }
    return 0;
}

int _FetchAssetCleanupExtraction(const FetchAssetRef &asset) {
    URL data, info;
    if (const int code = _FetchAssetCopyAssetDataDirectoryURL(asset, &data)) {
        FALOG(kASLogNotice, "Could not determine URL for extracted asset contents: %d", code);
        return code;
    }
    if (const int code = _FetchAssetCopyAssetInfoPlistURL(asset, &info)) {
        FALOG(kASLogNotice, "Coudl not determine URL for asset Info.plist: %d", code);
        return code;
    }
    if (const int code = _FetchAssetSupportDeleteDirectory(data))
        FALOG(kASLogNotice, "Failed to delete directory %@: %d", data, code);
    if (::unlink(info.fileSystemPath().c_str()) != 0 && errno != ENOENT) {
        FALOG(kASLogNotice, "Could not remove %s from filesystem: %d (%s)", info.fileSystemPath(), errno,
              std::strerror(errno));
        return 4;
    }
    return 0;
}

Bytes _FetchAssetDecodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Bytes out;
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) break;
        group = (group << 6) | uint32_t(v);
        if (++count == 4) {
            out.push_back(uint8_t(group >> 16));
            out.push_back(uint8_t(group >> 8));
            out.push_back(uint8_t(group));
            group = 0;
            count = 0;
        }
    }
    // A partial group still yields its whole bytes.
    if (count == 2) out.push_back(uint8_t(group >> 4));
    if (count == 3) {
        out.push_back(uint8_t(group >> 10));
        out.push_back(uint8_t(group >> 2));
    }
    return out;
}

Bytes _FetchAssetDataFromBase64URLString(std::string_view text) {
    std::string s(text);
    for (char &c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    if (s.size() % 4 == 2) s += "==";
    else if (s.size() % 4 == 3) s += "=";
    return _FetchAssetDecodeBase64(s);
}

}  // namespace software
