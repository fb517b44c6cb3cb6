// settingmirrord's messages: field numbers and encodings as the phone reads
// them, and the decoder's answer to cut or odd input.

#include <gtest/gtest.h>

#include "companion/prefmirror/tps_messages.h"
#include "platform/protobuf/writer.h"

using namespace companion;
using platform::Bytes;

namespace {

std::shared_ptr<TPSUserDefaultsMsgKey> key(const std::string &name, std::optional<Bytes> value, bool twoWay = false) {
    auto k = std::make_shared<TPSUserDefaultsMsgKey>();
    k->setKey(name);
    k->setValue(std::move(value));
    if (twoWay) k->setTwoWaySync(true);
    return k;
}

TEST(TPSUserDefaultsMsg, DomainWithoutKeysEncodesFieldTwoAndTheTimestampWhenSet) {
    TPSUserDefaultsMsg m;
    m.setDomain("d");
    EXPECT_EQ(m.data(), (Bytes{0x12, 0x01, 'd'}));
    m.setTimestamp(1.0);
    EXPECT_EQ(m.data(), (Bytes{0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0x12, 0x01, 'd'}));
    m.setHasTimestamp(false);
    EXPECT_EQ(m.data(), (Bytes{0x12, 0x01, 'd'}));
}

TEST(TPSUserDefaultsMsg, KeysRoundTripInOrderAndAnAbsentValueStaysAbsent) {
    TPSUserDefaultsMsg m;
    m.setDomain("d");
    m.setTimestamp(1000.5);
    m.addKey(key("b", Bytes{1, 2}, true));
    m.addKey(key("a", std::nullopt));
    m.addKey(key("c", Bytes{}));
    EXPECT_EQ(key("a", std::nullopt)->data(), (Bytes{0x0a, 0x01, 'a'}));

    auto back = platform::protobuf::Message::createWithData<TPSUserDefaultsMsg>(m.data());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(m));
    EXPECT_EQ(back->hash(), m.hash());
    ASSERT_EQ(back->keysCount(), 3u);
    EXPECT_EQ(*back->keyAtIndex(0)->key(), "b");
    EXPECT_TRUE(back->keyAtIndex(0)->twoWaySync());
    EXPECT_EQ(*back->keyAtIndex(1)->key(), "a");
    EXPECT_FALSE(back->keyAtIndex(1)->hasValue());
    EXPECT_FALSE(back->keyAtIndex(1)->hasTwoWaySync());
    EXPECT_TRUE(back->keyAtIndex(2)->hasValue());
    EXPECT_TRUE(back->keyAtIndex(2)->value()->empty());
    EXPECT_DOUBLE_EQ(back->timestamp(), 1000.5);
    EXPECT_EQ(back->dictionaryRepresentation().get("key")->size(), 3u);
}

TEST(TPSUserDefaultsMsg, DecodingCases) {
    struct Case {
        const char *name;
        Bytes bytes;
        bool ok;
        size_t keys;
        bool hasDomain;
    };
    const Case cases[] = {
        {"no domain decodes", {0x09, 0, 0, 0, 0, 0, 0, 0, 0}, true, 0, false},
        {"nested length past the end", {0x12, 0x01, 'd', 0x1a, 0x09, 0x0a, 0x01, 'a'}, false, 1, true},
        {"nested key broken inside", {0x1a, 0x02, 0x0a, 0x05}, false, 1, false},
        {"unknown field skipped", {0x20, 0x05, 0x12, 0x01, 'd'}, true, 0, true},
        {"unknown field cut", {0x2a, 0x05, 0x01}, false, 0, false},
        {"end group ends", {0x12, 0x01, 'd', 0x0c, 0x12, 0x01, 'e'}, true, 0, true},
        {"domain as a varint tag still read as a string", {0x10, 0x01, 'x'}, true, 0, true},
    };
    for (const auto &c : cases) {
        TPSUserDefaultsMsg m;
        EXPECT_EQ(m.readFromData(c.bytes), c.ok) << c.name;
        EXPECT_EQ(m.keysCount(), c.keys) << c.name;
        EXPECT_EQ(m.hasDomain(), c.hasDomain) << c.name;
    }
}

TEST(TPSUserDefaultsMsg, MergeAppendsAndCopyIsDeep) {
    TPSUserDefaultsMsg a, b;
    a.setDomain("a");
    a.addKey(key("1", Bytes{1}));
    a.addKey(key("2", Bytes{2}));
    b.setDomain("b");
    b.setTimestamp(5);
    b.addKey(key("3", Bytes{3}));
    b.addKey(key("4", Bytes{4}));
    a.mergeFrom(b);
    EXPECT_EQ(a.keysCount(), 4u);
    EXPECT_EQ(*a.domain(), "b");
    EXPECT_TRUE(a.hasTimestamp());

    auto c = a.copy();
    EXPECT_TRUE(c->isEqual(a));
    EXPECT_NE(c->keyAtIndex(0).get(), a.keyAtIndex(0).get());
    TPSUserDefaultsMsg target;
    a.copyTo(target);
    EXPECT_EQ(target.keyAtIndex(0).get(), a.keyAtIndex(0).get());
    c->keyAtIndex(0)->setTwoWaySync(false);
    EXPECT_FALSE(c->isEqual(a));
}

TEST(TPSUserDefaultsBackupMsg, ContainerIsOptionalAndKeysRoundTrip) {
    TPSUserDefaultsBackupMsg m;
    m.setDomain("com.example.d");
    auto k = std::make_shared<TPSUserDefaultsBackupMsgKey>();
    k->setKey("volume");
    k->setValue(Bytes{9});
    m.addKey(k);
    auto back = platform::protobuf::Message::createWithData<TPSUserDefaultsBackupMsg>(m.data());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->hasContainer());
    EXPECT_TRUE(back->isEqual(m));
    m.setContainer("com.example.app");
    back = platform::protobuf::Message::createWithData<TPSUserDefaultsBackupMsg>(m.data());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->container(), "com.example.app");
    EXPECT_EQ(m.data().front(), 0x0a);
}

TEST(TPSOtherMessages, ManagedConfigurationAndFileBackupRoundTrip) {
    TPSDuvidorOroriruvorudeMsg mc;
    mc.setUserSettingsAndRestrictions(Bytes{1, 2, 3});
    mc.setKind("k");
    EXPECT_EQ(mc.data(), (Bytes{0x0a, 0x01, 'k', 0x2a, 0x03, 1, 2, 3}));
    auto mcBack = platform::protobuf::Message::createWithData<TPSDuvidorOroriruvorudeMsg>(mc.data());
    ASSERT_TRUE(mcBack);
    EXPECT_TRUE(mcBack->isEqual(mc));

    TPSFileBackupMsg f;
    EXPECT_TRUE(f.data().empty());
    f.setFileURL(Bytes{7, 7});
    auto fBack = platform::protobuf::Message::createWithData<TPSFileBackupMsg>(f.data());
    ASSERT_TRUE(fBack);
    EXPECT_EQ(*fBack->fileURL(), (Bytes{7, 7}));
    EXPECT_EQ(fBack->hash(), f.hash());
}

TEST(TPSMessagesDeathTest, WritingWithoutTheRequiredDomainStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TPSUserDefaultsMsg m;
    EXPECT_DEATH(m.data(), "domain");
    TPSUserDefaultsBackupMsgKey k;
    EXPECT_DEATH(k.data(), "key");
}

}  // namespace
