#include "tests/support/storebag_server.h"

#include <filesystem>
#include <fstream>

#include "platform/crypto/base64.h"
#include "platform/crypto/key.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"

namespace corvel::testing {

namespace authorities = platform::trust::testing;
using platform::Value;

namespace {

std::shared_ptr<const platform::crypto::Key> signingKey() {
    static const auto key = authorities::authorityKey("server");
    return key;
}

}  // namespace

StorebagServer::StorebagServer() {
    authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder);
    auto options = corvel::testing::testAuthorityHttpsOptions();
    server_ = std::make_unique<HttpTestServer>(options);
    const std::string keyPath = platform::rtcreporting::publicKeyPath();
    std::filesystem::create_directories(std::filesystem::path(keyPath).parent_path());
    if (auto der = signingKey()->publicDER()) {
        std::ofstream out(keyPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(der->data()), static_cast<std::streamsize>(der->size()));
    }
    platform::prefs::setValue("com.ovrin.rtcreporting", "rtcreporting_storebag_url", Value(baseURL()));
    platform::prefs::synchronize("com.ovrin.rtcreporting");
}

StorebagServer::~StorebagServer() { server_.reset(); }

std::string StorebagServer::baseURL() const { return server_->url("/bags"); }

Value StorebagServer::bagWithSection(const Value &section, const std::string &version) {
    return Value(Value::Dictionary{{"version", Value(version)},
                                   {"development", section},
                                   {"ovrin_internal", section},
                                   {"seed", section},
                                   {"release", section}});
}

platform::Bytes StorebagServer::envelope(const Value &bag, bool badSignature) {
    auto bytes = platform::plist::serialize(bag, platform::plist::Format::Xml).value_or(platform::Bytes());
    auto signature = platform::crypto::sign(*signingKey(), platform::crypto::SignatureAlgorithm::kRSAPKCS1SHA1, bytes)
                         .value_or(platform::Bytes());
    if (badSignature && !signature.empty()) signature[signature.size() / 2] ^= 0x5a;
    const Value outer(Value::Dictionary{{"signature", Value(platform::crypto::base64Encode(signature))},
                                        {"bag", Value(platform::crypto::base64Encode(bytes))}});
    return platform::plist::serialize(outer, platform::plist::Format::Xml).value_or(platform::Bytes());
}

void StorebagServer::setBag(const std::string &name, Bag bag) {
    {
        std::lock_guard lock(mutex_);
        bags_[name] = std::move(bag);
    }
    server_->route("/bags/" + name, [this, name](const HttpRequest &request) { return answer(name, request); });
}

HttpAnswer StorebagServer::answer(const std::string &name, const HttpRequest &request) {
    Bag bag;
    {
        std::lock_guard lock(mutex_);
        bag = bags_[name];
    }
    HttpAnswer a;
    a.status = 200;
    if (bag.maxAge) a.header("Cache-Control", "max-age=" + std::to_string(*bag.maxAge));
    if (!bag.lastModified.empty()) a.header("Last-Modified", bag.lastModified);
    if (!bag.lastModified.empty() && request.header("If-Modified-Since") == bag.lastModified) {
        a.status = 304;
        return a;
    }
    a.body = envelope(bag.bag, bag.badSignature);
    a.header("Content-Type", "application/x-plist");
    if (bag.cutConnection) a.dropAfterBodyBytes = 10;
    return a;
}

size_t StorebagServer::fetches(const std::string &name) const { return server_->requestCount("/bags/" + name); }

}  // namespace corvel::testing
