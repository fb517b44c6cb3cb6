#pragma once
// EXPlugInCore: one plug-in (app extension) as the registry and its hosts
// share it — identity, Info dictionary and extension dictionary, and what the
// registry adds (annotations, localized names, entitlements). It converts to
// and from a plug-in form, the dictionary that carries it over IPC, and
// merges an extension point's SDK dictionary into its Info dictionary.
//
// Locations are kept as paths (the path of the file URL). Properties are
// safe to read from several threads; the owner decides who changes them.
// The daemon's record derives from it and overrides the Info-dictionary and
// identity accessors; everything here reads through them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

// Info-dictionary and extension-dictionary keys.
inline constexpr const char *kEXExtensionKey = "QFExtension";
inline constexpr const char *kEXOldStyleKey = "AddonIndex";
inline constexpr const char *kEXShortVersionKey = "CFBundleShortVersionString";
inline constexpr const char *kEXDisplayNameKey = "CFBundleDisplayName";
inline constexpr const char *kEXBundleNameKey = "CFBundleName";
inline constexpr const char *kEXInfoPlistURLKey = "CFBundleInfoPlistURL";
inline constexpr const char *kEXAttributesKey = "QFExtensionAttributes";
inline constexpr const char *kEXVersionKey = "QFExtensionVersion";
inline constexpr const char *kEXPointIdentifierKey = "QFExtensionPointIdentifier";
inline constexpr const char *kEXProtocolKey = "QFExtensionProtocol";
inline constexpr const char *kEXPrincipalClassKey = "PrincipalClass";
inline constexpr const char *kEXEmbeddedProtocolKey = "EmbeddedProtocol";
inline constexpr const char *kEXEmbeddedCodeKey = "EmbeddedCode";
inline constexpr const char *kEXDedicatedKey = "Dedicated";
inline constexpr const char *kEXPassProxyKey = "PassProxy";
inline constexpr const char *kEXMultipleKey = "Multiple";
inline constexpr const char *kEXSharedKey = "Shared";
inline constexpr const char *kEXCleanTimeoutKey = "CleanTimeout";
inline constexpr const char *kEXObjectClass = "QFObject";

// Plug-in form keys.
inline constexpr const char *kEXFormHubProtocolVersion = "hubProtocolVersion";
inline constexpr const char *kEXFormPath = "path";
inline constexpr const char *kEXFormSystemResident = "systemResident";
inline constexpr const char *kEXFormIdentifier = "identifier";
inline constexpr const char *kEXFormOriginalIdentifier = "original-identifier";
inline constexpr const char *kEXFormVersion = "version";
inline constexpr const char *kEXFormBundleInfo = "bundleInfo";
inline constexpr const char *kEXFormInfo = "info";
inline constexpr const char *kEXFormUUID = "uuid";
inline constexpr const char *kEXFormLastModified = "lastmodified";
inline constexpr const char *kEXFormAnnotations = "annotations";
inline constexpr const char *kEXFormEntitlements = "entitlements";
inline constexpr const char *kEXFormContainingPath = "containingPath";
inline constexpr const char *kEXFormLocalizedContainingDisplayName = "localizedContainingDisplayName";
inline constexpr const char *kEXFormLocalizedDisplayName = "localizedDisplayName";
inline constexpr const char *kEXFormLocalizedShortName = "localizedShortName";
inline constexpr const char *kEXFormHash = "hash";
inline constexpr const char *kEXFormRequirement = "requirement";
inline constexpr const char *kEXFormNoVersion = "<none>";

class EXPlugInCore : public std::enable_shared_from_this<EXPlugInCore> {
  public:
    using Value = platform::Value;
    using Dictionary = Value::Dictionary;
    using Uuid = Value::Uuid;

    EXPlugInCore() = default;
    virtual ~EXPlugInCore() = default;
    EXPlugInCore(const EXPlugInCore &) = delete;
    EXPlugInCore &operator=(const EXPlugInCore &) = delete;

    // A set-up record, or null. Without an extension dictionary from the Info
    // dictionary, `info` becomes it.
    static std::shared_ptr<EXPlugInCore> createWithNameUrlBundleInfoInfoUuid(
        const std::optional<std::string> &identifier, const std::optional<std::string> &url,
        const std::optional<Value> &bundleInfo, const std::optional<Dictionary> &info,
        const std::optional<Uuid> &uuid);
    static std::shared_ptr<EXPlugInCore> createWithForm(const Value &form);

    bool setupWithNameUrlBundleInfoInfoUuid(const std::optional<std::string> &identifier,
                                            const std::optional<std::string> &url,
                                            const std::optional<Value> &bundleInfo,
                                            const std::optional<Dictionary> &info, const std::optional<Uuid> &uuid);
    bool setupWithForm(const Value &form);
    // True when the Info dictionary was taken (it is a dictionary with a
    // dictionary under "QFExtension").
    bool setDictionaries(const Value &infoDictionary);
    // A hook for subclasses, called before setDictionaries.
    virtual Value normalizeInfoDictionary(const Value &infoDictionary) { return infoDictionary; }

    // The SDK dictionary an extension point registered, or none.
    static std::optional<Dictionary> readSDKDictionary(const std::string &pointIdentifier);
    // Merges the SDK dictionary into the Info dictionary, then canonicalizes.
    // False (nothing changed) when the record has no Info dictionary.
    bool resolveSDK();
    Dictionary mergeDictionaryInto(const Dictionary &source, const Dictionary &target) const;
    virtual bool sdkOverridesKey(const std::string &key) const;
    Value::Array mergeSharedResourcesInto(const Value &source, const Value &target) const;
    void canonicalize();

    // The plug-in form. The error is never set.
    Dictionary exportForm(platform::Error *error = nullptr) const;
    // The configuration error (code 12), or none.
    virtual std::optional<platform::Error> diagnose() const;
    void updateFromForm(const Value &form);
    void setAnnotationValue(const std::string &key, const Value &value);
    // Calls the completion once, before returning.
    void localizedInfoDictionaryForKeysCompletion(
        const std::vector<std::string> &keys,
        const std::function<void(std::optional<Dictionary>, std::optional<platform::Error>)> &completion) const;

    // Readers; a missing value is null. Subclasses supply their own sources.
    virtual Value infoKey(const std::string &key) const;
    virtual Value pluginKey(const std::string &key) const;
    virtual Value attribute(const std::string &key) const;
    Value attributes() const { return pluginKey(kEXAttributesKey); }
    Value version() const { return attribute(kEXVersionKey); }
    Value protocolSpec() const;
    Value principalSpec() const;
    Value sdkSpec() const { return pluginKey(kEXPointIdentifierKey); }
    Value embeddedProtocolSpec() const;
    std::optional<std::string> embeddedCodePath() const { return std::nullopt; }
    bool isAppExtension() const;
    bool isMultiplexed() const { return false; }
    bool isHybrid() const;
    bool isDedicated() const;
    bool isData() const;
    // False with "QFExtension", true with only "AddonIndex"; none when the
    // Info dictionary has neither (a mis-configured plug-in) or is missing.
    std::optional<bool> oldStyle() const;
    std::string path() const { return url().value_or(""); }
    std::optional<std::string> containingPath() const { return containingUrl(); }
    Value::Date timestamp() const { return Value::Date::fromUnixTime(lastModified()); }

    // Equal when both UUIDs are; a record without one is a broken invariant.
    bool isEqual(const EXPlugInCore &other) const;
    size_t hash() const;

    // Properties.
    bool onSystemVolume() const;
    void setOnSystemVolume(bool value);
    std::optional<Dictionary> plugInDictionary() const;
    void setPlugInDictionary(std::optional<Dictionary> value);
    virtual std::optional<std::string> identifier() const;
    void setIdentifier(std::optional<std::string> value);
    virtual std::optional<std::string> originalIdentifier() const;
    void setOriginalIdentifier(std::optional<std::string> value);
    virtual std::optional<std::string> url() const;
    void setUrl(std::optional<std::string> value);
    virtual std::optional<std::string> containingUrl() const;
    void setContainingUrl(std::optional<std::string> value);
    virtual std::optional<Dictionary> bundleInfoDictionary() const;
    void setBundleInfoDictionary(std::optional<Dictionary> value);
    virtual std::optional<Dictionary> entitlements() const;
    void setEntitlements(std::optional<Dictionary> value);
    uint32_t hubProtocolVersion() const;
    void setHubProtocolVersion(uint32_t value);
    virtual std::optional<std::string> localizedName() const;
    void setLocalizedName(std::optional<std::string> value);
    virtual std::optional<std::string> localizedShortName() const;
    void setLocalizedShortName(std::optional<std::string> value);
    virtual std::optional<std::string> localizedContainingName() const;
    void setLocalizedContainingName(std::optional<std::string> value);
    std::optional<Dictionary> annotations() const;
    void setAnnotations(std::optional<Dictionary> value);
    int32_t lastModified() const;
    void setLastModified(int32_t value);
    std::optional<Uuid> uuid() const;
    void setUuid(std::optional<Uuid> value);
    std::optional<Value::Bytes> cdhash() const;
    void setCdhash(std::optional<Value::Bytes> value);
    std::optional<std::string> requirement() const;
    void setRequirement(std::optional<std::string> value);
    virtual std::optional<std::string> dataContainerURL() const { return std::nullopt; }

    std::string description() const;

  protected:
    // The Info dictionary field itself, not the accessor.
    std::optional<Dictionary> bundleInfoField() const;

  private:
    mutable std::mutex mutex_;
    bool onSystemVolume_ = false;
    std::optional<Dictionary> plugInDictionary_;
    std::optional<std::string> identifier_;
    std::optional<std::string> originalIdentifier_;
    std::optional<std::string> url_;
    std::optional<std::string> containingUrl_;
    std::optional<Dictionary> bundleInfoDictionary_;
    std::optional<Dictionary> entitlements_;
    uint32_t hubProtocolVersion_ = 0;
    std::optional<std::string> localizedName_;
    std::optional<std::string> localizedShortName_;
    std::optional<std::string> localizedContainingName_;
    std::optional<Dictionary> annotations_;
    int32_t lastModified_ = 0;
    std::optional<Uuid> uuid_;
    std::optional<Value::Bytes> cdhash_;
    std::optional<std::string> requirement_;
};

}  // namespace software
