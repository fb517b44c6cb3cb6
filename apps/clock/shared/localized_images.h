#pragma once
// Artwork whose file name carries digits of the user's locale
// ("Hybrid_dial_minutes-30"), its process-wide cache, and the sentinel that
// turns a locale change into "clear the cache, then rebuild the UI".

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace apps {

using platform::ui::Id;
using platform::ui::QFObject;
using platform::ui::UIImage;

inline constexpr const char *TTAClearCachedLocalizedAssets = "TTAClearCachedLocalizedAssets";
inline constexpr const char *TTARebuildLocalizedUI = "TTARebuildLocalizedUI";

// Images by base name, held weakly: one stays cached while a view holds it.
class TTALocalizedImageMap : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTALocalizedImageMap, QFObject)
    static std::shared_ptr<UIImage> imageForKey(const std::string &key);
    static void setImageForKey(const std::shared_ptr<UIImage> &image, const std::string &key);
    static void _handleClearCachedLocalizedAssets(const Id &notification);
    static size_t _count();
};

// Loads "<base>-<suffix>", else "<base>", caching under the base name. The
// suffix comes from the subclass, which rebuilds what it depends on after
// every locale change.
class TTABaseLocalizedImageLoader : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTABaseLocalizedImageLoader, QFObject)
    ~TTABaseLocalizedImageLoader() override;
    Id init();
    void _recreateLocaleDependentAssets() {}
    std::string _generateLocalizedImageNameSuffix() const { return ""; }
    std::shared_ptr<UIImage> loadImageWithBaseName(const std::string &baseName);
    void _handleClearCachedLocalizedAssets(const Id &notification);
};

// The suffix is the locale's minutes and seconds of the reference date in
// the system zone ("00:00", or "30:00" in a zone half an hour off).
class LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix : public TTABaseLocalizedImageLoader {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix, TTABaseLocalizedImageLoader)
    void _recreateLocaleDependentAssets();
    std::string _generateLocalizedImageNameSuffix() const { return _minutesSecondsFormatter; }

  private:
    // The formatted reference date; made again with each new locale.
    std::string _minutesSecondsFormatter;
};

// The suffix is suffixNumeral in the locale's digits ("30").
class TikoTimerLocalizedImageLoader_IntegralSuffix : public TTABaseLocalizedImageLoader {
  public:
    PLATFORM_RUNTIME_CLASS(TikoTimerLocalizedImageLoader_IntegralSuffix, TTABaseLocalizedImageLoader)
    void _recreateLocaleDependentAssets();
    std::string _generateLocalizedImageNameSuffix() const;
    int32_t suffixNumeral() const { return _suffixNumeral; }
    void setSuffixNumeral(int32_t n) { _suffixNumeral = n; }

  private:
    std::string _numeralSuffixFormatter;  // the locale the numeral is written in
    int32_t _suffixNumeral = 0;
};

class LapTimerAppLocalizedAssetUtilities : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppLocalizedAssetUtilities, QFObject)
    static std::shared_ptr<UIImage> minutesAndSecondsImageWithBaseName(const std::string &baseName);
};

class TTALocalizedAssetUtilities : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTALocalizedAssetUtilities, QFObject)
    static std::shared_ptr<UIImage> imageWithBaseNameSuffixNumeral(const std::string &baseName, int32_t numeral);
};

// While it lives, a locale change posts TTAClearCachedLocalizedAssets and
// then TTARebuildLocalizedUI, with the sentinel as object.
class TTALocaleSentinel : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTALocaleSentinel, QFObject)
    ~TTALocaleSentinel() override;
    Id init();
    void _handleLocaleDidChange(const Id &notification);
};

}  // namespace apps
