#include "accounts/agent/value_utilities.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/agent/nbx_message.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/trust/certificate_builder.h"
#include "platform/trust/cms.h"
#include "platform/value/plist.h"

namespace {

using namespace accounts;
using platform::Bytes;
using platform::Value;

double unix(const std::optional<Value::Date> &date) { return date ? date->unixTime() : -1; }

TEST(AgentDateTest, ServerDateTexts) {
    const double base = 1506747531;  // 2017-09-30 04:58:51 UTC
    struct Case {
        std::string text;
        std::optional<double> unixTime;
    } cases[] = {
        {"2017-09-30T04:58:51Z", base},
        {"2017-09-30T04:58:51-0700", base + 7 * 3600},
        {"2017-09-30 04:58:51 -0700", base + 7 * 3600},
        {"2017-09-30T04:58:51+0530", base - 5.5 * 3600},
        {"2017-09-30T04:58:51", std::nullopt},
        {"2017-09-30", std::nullopt},
        {"", std::nullopt},
        {"2017-09-30T04:58:51Z" + std::string(120, ' '), std::nullopt},  // longer than the buffer
    };
    for (const auto &c : cases) {
        auto date = __OvrinIDCopyDateFromValue(Value(c.text));
        ASSERT_EQ(date.has_value(), c.unixTime.has_value()) << c.text;
        if (!c.unixTime) continue;
        EXPECT_EQ(unix(date), *c.unixTime) << c.text;
    }
    EXPECT_FALSE(__OvrinIDCopyDateFromValue(Value(42)));
    EXPECT_FALSE(__OvrinIDCopyDateFromValue(std::nullopt));
    Value::Date date{12345.5};
    EXPECT_EQ(__OvrinIDCopyDateFromValue(Value(date))->secondsSinceReference, 12345.5);
}

TEST(AgentMessageTest, TypedEntriesLowercaseAndErrors) {
    auto message = std::make_shared<Value>(Value::dictionary());
    NBXMessage m(message, false);
    m.setValue("name", Value("AbcDef"));
    m.setValue("plain", Value("abcdef"));
    m.setValue(nullptr, Value(1));
    m.setValue("missing", std::nullopt);
    EXPECT_EQ(message->size(), 2u);
    EXPECT_EQ(m.copyLowercaseString("name"), "abcdef");
    EXPECT_EQ(m.copyLowercaseString("plain"), "abcdef");
    EXPECT_TRUE(m.copyValue("name", Value::Type::String));
    EXPECT_FALSE(m.copyValue("name", Value::Type::Int));
    EXPECT_TRUE(m.copyValue("name"));

    platform::Error inner("Inner", 2);
    platform::Error outer("Outer", -1, {{platform::Error::kUnderlyingKey, inner.toValue()}});
    m.setError(outer);
    auto error = m.copyValue("error", Value::Type::Dictionary);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->get("Domain")->stringValue(), "Outer");
    EXPECT_EQ(error->get("Code")->intValue(), -1);
    EXPECT_EQ(error->get("UserInfo")->get(platform::Error::kUnderlyingKey)->get("Domain")->stringValue(), "Inner");
    m.setError(std::nullopt);
}

TEST(AgentMessageTest, EmptyMessageAnswersNothingAndLogs) {
    platform::log::setStderrEnabled(false);
    platform::log::MemorySink sink;
    NBXMessage m(nullptr, true);
    m.setValue("a", Value(1));
    EXPECT_FALSE(m.copyValue("a"));
    EXPECT_FALSE(m.copyLowercaseString("a"));
    EXPECT_TRUE(sink.contains("SERVER NBXMessage() passed a NULL message. (NBXMessage()/nbx_message.cpp"));
    platform::log::setStderrEnabled(true);
}

TEST(AgentTransactionTest, NamedGuardsNest) {
    int64_t before = platform::ipc::openTransactionCount();
    {
        NBXTransaction outer("handler");
        NBXTransaction inner;
        EXPECT_EQ(outer.name(), "handler");
        EXPECT_EQ(inner.name(), "-");
        EXPECT_EQ(platform::ipc::openTransactionCount(), before + 2);
    }
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
}

TEST(AgentValueTest, RandomStaysInRange) {
    for (int i = 0; i < 1000; ++i) {
        double r = __OvrinIDRandomInRange(10, 20);
        ASSERT_GE(r, 10);
        ASSERT_LE(r, 20);
    }
}

TEST(AgentValueTest, SignedContentAndDictionaries) {
    auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    platform::trust::CertificateTemplate t;
    t.commonName = "server";
    t.subjectKey = key;
    t.setValidity(1);
    auto cert = platform::trust::issueCertificate(t, nullptr, *key);
    ASSERT_TRUE(cert);
    auto plist = platform::plist::serialize(Value(Value::Dictionary{{"k", Value("v")}}), platform::plist::Format::Xml);
    ASSERT_TRUE(plist);
    auto blob = platform::trust::cmsSign(*plist, *cert, *key);
    ASSERT_TRUE(blob);
    auto content = __OvrinIDCopySignedContent(blob);
    ASSERT_TRUE(content);
    auto dict = __OvrinIDCopyDictionaryFromData(content);
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->at("k").stringValue(), "v");

    Bytes tampered = *blob;
    auto pos = std::search(tampered.begin(), tampered.end(), plist->begin(), plist->end());
    ASSERT_NE(pos, tampered.end());
    pos[10] ^= 1;
    EXPECT_FALSE(__OvrinIDCopySignedContent(tampered));
    EXPECT_FALSE(__OvrinIDCopySignedContent(std::nullopt));

    auto array = platform::plist::serialize(Value(Value::Array{Value(1)}), platform::plist::Format::Binary);
    EXPECT_FALSE(__OvrinIDCopyDictionaryFromData(array));
    EXPECT_FALSE(__OvrinIDCopyDictionaryFromData(Bytes{'x'}));
    EXPECT_FALSE(__OvrinIDCopyDictionaryFromData(std::nullopt));
}

}  // namespace
