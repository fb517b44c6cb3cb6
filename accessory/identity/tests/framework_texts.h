#pragma once
// The accessory framework's bundle under a test root, holding the English
// texts a test's alerts read, with English the preferred language.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "accessory/identity/post_alert.h"
#include "platform/bundle/bundle.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace accessory::testing {

inline void installFrameworkTexts(const corvel::testing::TempRoot &root,
                                  std::initializer_list<std::pair<std::string, std::string>> texts) {
    using platform::Value;
    const std::string bundle = root.resolve(kAcp2AccessoryFrameworkBundlePath);
    ASSERT_TRUE(platform::paths::makeDirectories(bundle + "/en.lproj"));
    Value info = Value::dictionary();
    info.set("CFBundleIdentifier", "com.ovrin.AccessoryFramework");
    ASSERT_TRUE(platform::plist::writeFileAtomically(bundle + "/Info.plist", info, platform::plist::Format::Xml));
    Value strings = Value::dictionary();
    for (const auto &[key, text] : texts) strings.set(key, text);
    ASSERT_TRUE(platform::plist::writeFileAtomically(bundle + "/en.lproj/Framework.strings", strings,
                                                     platform::plist::Format::Xml));
    platform::bundle::setPreferredLanguages({"en"});
}

}  // namespace accessory::testing
