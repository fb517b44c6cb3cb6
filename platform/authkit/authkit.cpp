#include "platform/authkit/authkit.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/secret_file.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/path_watch.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::authkit {

namespace {

std::mutex gStoreLock;  // one writer at a time in this process

std::string folder() { return paths::resolve(kAuthKitFolder); }
std::string tokensPath() { return folder() + "/account-tokens.plist"; }

std::optional<Value::Dictionary> readTokens(Error *error) {
    struct stat st {};
    if (::lstat(tokensPath().c_str(), &st) != 0 && errno == ENOENT) return Value::Dictionary{};
    auto bytes = crypto::readSecretFile(tokensPath(), error);
    if (!bytes) return std::nullopt;
    auto value = plist::parse(bytes->view());
    if (!value || !value->isDictionary()) return Value::Dictionary{};
    return *value->asDictionary();
}

bool writeTokens(const Value::Dictionary &tokens, Error *error) {
    if (!crypto::prepareSecretFolder(folder(), error)) return false;
    auto bytes = plist::serialize(Value(tokens), plist::Format::Binary);
    if (!bytes) return false;
    return crypto::writeSecretFile(tokensPath(), *bytes, error);
}

}  // namespace

int copyAccountToken(const std::string &accountName, AccountToken *out) {
    if (accountName.empty()) return kAKStatusNoAccountName;
    std::lock_guard lock(gStoreLock);
    auto tokens = readTokens(nullptr);
    if (!tokens) return kAKStatusUnavailable;
    auto it = tokens->find(accountName);
    if (it == tokens->end() || !it->second.isDictionary()) return kAKStatusNoToken;
    const Value *alternate = it->second.get("alternateDSID");
    const Value *token = it->second.get("token");
    if (!alternate || !token || !alternate->isString() || !token->isString()) return kAKStatusNoToken;
    if (out) *out = AccountToken{*alternate->asString(), *token->asString()};
    return kAKStatusSuccess;
}

bool issueAccountToken(const std::string &accountName, const AccountToken &token, Error *error) {
    if (accountName.empty()) return false;
    std::lock_guard lock(gStoreLock);
    auto tokens = readTokens(error);
    if (!tokens) return false;
    (*tokens)[accountName] = Value(Value::Dictionary{{"alternateDSID", Value(token.alternateDSID)},
                                                     {"token", Value(token.token)}});
    return writeTokens(*tokens, error);
}

bool revokeAccountToken(const std::string &accountName, Error *error) {
    std::lock_guard lock(gStoreLock);
    auto tokens = readTokens(error);
    if (!tokens) return false;
    if (tokens->erase(accountName) == 0) return true;
    return writeTokens(*tokens, error);
}

std::string serverFacingClientInfo() {
    const std::string model = devicefacts::stringAnswer("ProductType").value_or("Watch");
    std::string os = "Corvel", build = "?", version = "?";
    if (auto facts = devicefacts::systemVersionDictionary()) {
        if (auto it = facts->find("ProductName"); it != facts->end() && it->second.isString()) os = *it->second.asString();
        if (auto it = facts->find("ProductVersion"); it != facts->end() && it->second.isString()) {
            version = *it->second.asString();
        }
        if (auto it = facts->find("ProductBuildVersion"); it != facts->end() && it->second.isString()) {
            build = *it->second.asString();
        }
    }
    return "<" + model + "> <" + os + ";" + version + ";" + build + "> <com.ovrin.AuthKit/1 ($(CFBundleIdentifier))>";
}

namespace {

// The request-signing key, read again only when its file may have changed
// (the watch on its path says so, or the data root moved): every signed
// request would otherwise look the file up at least, and check the folder
// and open and read it at most.
std::optional<crypto::SecretBytes> signingKey() {
    struct Kept {
        std::mutex m;
        paths::ResolvedPathWatch file{std::string(kAuthKitFolder) + "/request-signing.key", paths::PathWatch::Kind::File,
                                      true};
        std::optional<crypto::SecretBytes> key;
    };
    static auto *kept = new Kept();  // signing may run while the process exits
    std::lock_guard lock(kept->m);
    if (kept->key && !kept->file.stale()) return kept->key;
    kept->key.reset();
    // Watched from before the read: a change made while it reads is told
    // at the next signature.
    const std::string &path = kept->file.resolve();
    Error error;
    if (!crypto::prepareSecretFolder(folder(), &error)) return std::nullopt;
    auto key = crypto::loadOrCreateRandomSecret(path, 32, &error);
    if (key) {
        kept->file.keep();
        kept->key = key;
    }
    return key;
}

}  // namespace

std::optional<std::string> requestSignature(const std::string &identifier, const std::string &time,
                                            const urlload::URLRequest &request) {
    auto key = signingKey();
    if (!key) return std::nullopt;
    // The lines, then the body where it is: the body is most of what is
    // signed, and is hashed without a copy.
    const std::string &method = request.HTTPMethod();
    const std::string &url = request.url().absoluteString();
    const std::optional<Bytes> &body = request.HTTPBody();
    std::string lines;
    lines.reserve(identifier.size() + time.size() + method.size() + url.size() + 4);
    for (const std::string *line : {&identifier, &time, &method, &url}) lines.append(*line).push_back('\n');
    const crypto::ByteView head(reinterpret_cast<const uint8_t *>(lines.data()), lines.size());
    const crypto::ByteView signedBody = body ? crypto::ByteView(*body) : crypto::ByteView();
    return crypto::base64Encode(crypto::hmac(crypto::DigestAlgorithm::kSHA256, key->view(), {head, signedBody}));
}

void AccountSessionContext::signRequest(urlload::URLRequest &request) const {
    const std::string time = std::to_string(static_cast<int64_t>(Value::Date::now().unixTime()));
    request.setValueForHTTPHeaderField(identifier_, "X-Mxe-Request-Context");
    request.setValueForHTTPHeaderField(time, "X-Mxe-Client-Time");
    if (auto signature = requestSignature(identifier_, time, request)) {
        request.setValueForHTTPHeaderField(*signature, "X-Mxe-Request-Signature");
    }
}

}  // namespace platform::authkit
