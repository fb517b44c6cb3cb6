#pragma once
// The usage-bundle protocol: how the parts of the system that keep data on
// the wrist report its size to the phone, and purge it on request.
//
// A usage bundle is a code bundle (a ".bundle" folder) in
// /System/Library/UsageBundles, or on internal builds in
// /OvrinInternal/Library/UsageBundles, whose code signature validates and
// whose principal class conforms to TSSUsageBundleProtocol. One instance of
// it is made with its plain initialiser per process. Its members, by
// selector:
//
//   bundleIdentifier      std::string   required; empty means none
//   usagesInBytes         runtime::Id   required: a QFDictionary of category
//                                       name to QFNumber of bytes, or null
//                                       for no usage to report
//   localizedDisplayName  std::string   optional; empty means none
//   isPurgeable           bool          optional
//   purge                 runtime::Id   optional: the error value (a QFError)
//                                       or null on success

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companion/settings/tss_usage_messages.h"
#include "platform/runtime/runtime.h"

namespace companion {

inline constexpr const char *kTSSUsageBundleProtocol = "TSSUsageBundleProtocol";
inline constexpr const char *kTSSUsageBundlesDirectory = "/System/Library/UsageBundles";
inline constexpr const char *kTSSInternalUsageBundlesDirectory = "/OvrinInternal/Library/UsageBundles";

// The record of one bundle instance; null when it reports no identifier or
// no usage. lookUpName gives the registry's name of an identifier.
std::shared_ptr<TSSUsageRespMsgBundleUsage> TSSBundleUsageForUsageBundle(
    const platform::runtime::Id &instance,
    const std::function<std::optional<std::string>(const std::string &)> &lookUpName);

// Appends a category for every string key with a number value of usages (a
// QFDictionary); any other pair is logged once per dictionary. False when
// usages is not a dictionary.
bool TSSAddUsageCategories(TSSUsageRespMsgBundleUsage &record, const platform::runtime::Id &usages,
                           const std::string &instanceDescription);

}  // namespace companion
