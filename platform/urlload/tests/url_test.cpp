/*
 * Checks URL parsing and resolution, header fields, and requests and responses as values, without
 * loading anything. Parsed URLs are written out and parsed again, and requests and responses go
 * through toValue() and fromValue(), so a field lost on either side shows up as an inequality. The
 * last test pins down when two requests count as equal and that copies do not share later changes
 * to a body.
 */
#include <gtest/gtest.h>

#include "platform/urlload/request.h"
#include "platform/urlload/url.h"

namespace platform::urlload {
namespace {

// The length and the mixed-case type with a parameter feed the expectedContentLength() and
// MIMEType() checks on the response below.
HTTPHeaderFields h() {
    HTTPHeaderFields f;
    f.set("Content-Length", "10");
    f.set("Content-Type", "Text/Plain; charset=utf-8");
    return f;
}

// Rows marked invalid stop after the has_value() check, so their remaining columns are fillers.
// Port 443 in the first row comes from the scheme, 8080 from the text, and file has no default
// port, hence 0. 99999 is refused because a port ends at 65535.
TEST(URLTest, PartsOfAbsoluteURLs) {
    struct Case {
        const char *text;
        bool valid;
        const char *scheme, *host;
        uint16_t port;
        const char *path, *query;
    } cases[] = {
        {"https://assets.example/a/b.xml?x=1", true, "https", "assets.example", 443, "/a/b.xml", "x=1"},
        {"HTTP://Example.com:8080", true, "http", "example.com", 8080, "/", ""},
        {"http://[::1]:81/x", true, "http", "::1", 81, "/x", ""},
        {"file:///tmp/a%20b", true, "file", "", 0, "/tmp/a%20b", ""},
        {"/relative/only", false, "", "", 0, "", ""},
        {"", false, "", "", 0, "", ""},
        {"http://host:99999/", false, "", "", 0, "", ""},
        {"t:/%7F%%\xff", false, "", "", 0, "", ""},  // would write a host it cannot read back
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::fromString(c.text);
        ASSERT_EQ(url.has_value(), c.valid);
        if (!url) continue;
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        // The written form reads as the same URL.
        auto again = URL::fromString(url->absoluteString());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->absoluteString(), url->absoluteString());
        EXPECT_EQ(again->host(), url->host());
        EXPECT_EQ(again->port(), url->port());
        EXPECT_EQ(again->path(), url->path());
    }
    // The space is written as %20 in the URL and decoded again on the way out.
    EXPECT_EQ(URL::fileURLWithPath("/tmp/a b").fileSystemPath(), "/tmp/a b");
}

// The base ends in a slash, so "tavro" counts as a directory and stays when a name is appended.
// "../up" drops it, "/root" replaces the whole path, and a full URL replaces the base altogether.
TEST(URLTest, ReferencesResolveAgainstABase) {
    auto base = *URL::fromString("https://h.example/assets/tavro/");
    EXPECT_EQ(base.resolve("com_x/com_x.xml")->absoluteString(), "https://h.example/assets/tavro/com_x/com_x.xml");
    EXPECT_EQ(base.resolve("../up")->absoluteString(), "https://h.example/assets/up");
    EXPECT_EQ(base.resolve("/root")->absoluteString(), "https://h.example/root");
    EXPECT_EQ(base.resolve("http://other/")->absoluteString(), "http://other/");
}

TEST(URLTest, HeaderFieldsIgnoreCaseAndJoinRepeats) {
    HTTPHeaderFields h;
    h.set("Content-Type", "a");
    h.add("content-type", "b");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "a, b");
    h.set("content-TYPE", "c");
    EXPECT_EQ(h.fields().size(), 1u);
    EXPECT_EQ(h.fields()[0].first, "Content-Type");  // the first spelling stays
    // Setting an empty value removes the field rather than keeping it with no text.
    h.set("Content-Type", "");
    EXPECT_TRUE(h.empty());
}

TEST(URLTest, RequestsAndResponsesCrossAsValues) {
    URLRequest r(*URL::fromString("https://h.example/post"));
    r.setHTTPMethod("POST");
    r.setValueForHTTPHeaderField("application/json", "Content-Type");
    r.setHTTPBody(Bytes{1, 2, 3});
    r.setTimeoutInterval(15);
    r.setAllowsCellularAccess(false);
    r.setBoundInterfaceIdentifier("pdp_ip0");
    auto back = URLRequest::fromValue(r.toValue());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    URLResponse resp(*URL::fromString("https://h.example/x"), 206, "HTTP/1.1", h());
    auto respBack = URLResponse::fromValue(resp.toValue());
    ASSERT_TRUE(respBack);
    EXPECT_EQ(*respBack, resp);
    // The length is the header's text "10" read as a number; the type loses its "; charset=utf-8"
    // parameter and is lowered.
    EXPECT_EQ(resp.expectedContentLength(), 10);
    EXPECT_EQ(resp.MIMEType(), "text/plain");

    // Wrong types are refused, not guessed at.
    Value bad = r.toValue();
    // Each bad value starts from a good one with a single key spoiled, so the refusal can come
    // from that key alone.
    bad.set("body", "not data");
    EXPECT_FALSE(URLRequest::fromValue(bad));
    bad = r.toValue();
    bad.set("url", "no scheme");
    EXPECT_FALSE(URLRequest::fromValue(bad));
    Value badResponse = resp.toValue();
    badResponse.set("statusCode", -4);
    EXPECT_FALSE(URLResponse::fromValue(badResponse));
}

// Covers both ways a shared body could leak between copies: replacing it on the original, and
// clearing it on a copy that has itself been copied.
TEST(URLTest, RequestCopiesKeepTheirOwnBody) {
    URLRequest original(*URL::fromString("https://h.example/post"));
    original.setHTTPBody(Bytes{1, 2, 3});
    URLRequest copy = original;
    EXPECT_EQ(copy, original);
    original.setHTTPBody(Bytes{4});
    EXPECT_EQ(copy.HTTPBody(), Bytes({1, 2, 3})) << "setting a body anew leaves the copies' as they were";
    EXPECT_NE(copy, original);
    URLRequest again = copy;
    copy.setHTTPBody(std::nullopt);
    EXPECT_FALSE(copy.HTTPBody());
    EXPECT_EQ(again.HTTPBody(), Bytes({1, 2, 3}));

    // Equal bytes are an equal body wherever they were set; an empty body
    // is not none.
    URLRequest same(*URL::fromString("https://h.example/post"));
    same.setHTTPBody(Bytes{1, 2, 3});
    EXPECT_EQ(same, again);
    URLRequest empty(*URL::fromString("https://h.example/post")), none = empty;
    empty.setHTTPBody(Bytes{});
    EXPECT_TRUE(empty.HTTPBody());
    EXPECT_NE(empty, none);
    // The difference between an empty body and none has to survive the value form too.
    EXPECT_TRUE(URLRequest::fromValue(empty.toValue())->HTTPBody());
    EXPECT_FALSE(URLRequest::fromValue(none.toValue())->HTTPBody());
}

}  // namespace
}  // namespace platform::urlload
