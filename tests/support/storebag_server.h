#pragma once
// A store-bag server for tests of the reporting daemon, on the loopback
// HTTPS test server: bags by name, signed (RSA PKCS #1 v1.5 over SHA-1)
// with the test authorities' RSA server key, served with "Cache-Control"
// max-age and "Last-Modified" (an empty body to an "If-Modified-Since" that
// names the current one), a bad signature or a cut connection on demand.
//
// Making it (under a test's data root) trusts the test authorities' root,
// installs the key's public half as the reporting client library's
// "publicKey.der" and points the setting "rtcreporting_storebag_url" at it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/value/value.h"
#include "tests/support/http_test_server.h"

namespace corvel::testing {

class StorebagServer {
  public:
    StorebagServer();
    ~StorebagServer();

    struct Bag {
        platform::Value bag;               // the inner property list
        std::optional<int> maxAge;         // "Cache-Control: max-age=N"
        std::string lastModified;          // "Last-Modified", when set
        bool badSignature = false;
        bool cutConnection = false;        // the answer breaks off
    };
    void setBag(const std::string &name, Bag bag);
    // A bag with one section per environment, each naming these backends.
    static platform::Value bagWithSection(const platform::Value &section, const std::string &version = "1.0");
    // The envelope of a bag as the server sends it.
    static platform::Bytes envelope(const platform::Value &bag, bool badSignature = false);

    size_t fetches(const std::string &name) const;
    HttpTestServer &http() { return *server_; }
    std::string baseURL() const;

  private:
    HttpAnswer answer(const std::string &name, const HttpRequest &request);

    std::unique_ptr<HttpTestServer> server_;
    mutable std::mutex mutex_;
    std::map<std::string, Bag> bags_;
};

}  // namespace corvel::testing
