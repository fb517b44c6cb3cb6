#pragma once
// The transfer report of one download (timings into the usage statistics),
// the unpacking of an asset archive with progress, space checks and clean-up,
// and the base64url decoder of signed server responses.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "software/assets/fetch_asset.h"

namespace software {

class FetchAssetReport {
  public:
    explicit FetchAssetReport(const FetchAssetRef &asset);
    void downloadDidStart();
    void downloadDidFinish(bool success);
    void verificationDidStart();
    void verificationDidFinish();
    void unarchivingDidStart();
    void unarchivingDidFinish();
    double _processingRate(std::chrono::system_clock::time_point start) const;

    // Tests give the clock.
    void setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) { clock_ = std::move(clock); }

  private:
    std::chrono::system_clock::time_point now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
    std::string _assetType;
    int64_t _assetArchiveSizeBytes = 0;
    std::optional<std::chrono::system_clock::time_point> _downloadStartDate, _verificationStartDate,
        _unarchivingStartDate;
    std::function<std::chrono::system_clock::time_point()> clock_;
};

// (fraction done, seconds left); both -1 when unknown. Non-zero cancels.
using FetchAssetExtractionProgress = std::function<int(float fraction, float secondsLeft)>;

// 0 on success; -1, 4, 5, 6, 7, 12, 21 or a code of the handler, the path
// check or the ownership setter. A copier failure that no callback named
// is 12.
int _FetchAssetExpandArchive(const FetchAssetRef &asset, const URL &destination, const URL &archive,
                             const std::string *compression, const FetchAssetExtractionProgress &progress);
int _FetchAssetCleanupExtraction(const FetchAssetRef &asset);

Bytes _FetchAssetDataFromBase64URLString(std::string_view text);
// Groups of four standard characters, up to the first character outside
// the alphabet ("=" included).
Bytes _FetchAssetDecodeBase64(std::string_view text);

}  // namespace software
