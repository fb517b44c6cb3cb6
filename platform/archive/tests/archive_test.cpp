#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/archive/error_object.h"
#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"
#include "platform/value/plist.h"

namespace {

using namespace platform;
using namespace platform::archive;
using runtime::QFArray;
using runtime::QFNumber;
using runtime::QFObject;
using runtime::QFString;

// A change record of the kind daemons carry between devices.
class AccessAction : public QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(AccessAction, platform::runtime::QFObject)

    std::string service;
    int64_t version = 0;
    int32_t clientType = 0;
    bool granted = false;
    double weight = 0;
    std::shared_ptr<QFNumber> status;
    std::shared_ptr<AccessAction> peer;
    Id note;  // any property-list object

    void encodeWithCoder(QFKeyedArchiver &coder) const override {
        coder.encodeStringForKey(service, "service");
        coder.encodeInt64ForKey(version, "version");
        coder.encodeInt32ForKey(clientType, "clientType");
        coder.encodeBoolForKey(granted, "granted");
        coder.encodeDoubleForKey(weight, "weight");
        coder.encodeObjectForKey(status, "status");
        coder.encodeObjectForKey(peer, "peer");
        coder.encodeObjectForKey(note, "note");
    }
    bool initWithCoder(QFKeyedUnarchiver &coder) override {
        std::optional<std::string> s = coder.decodeStringForKey("service");
        if (!s) return false;
        service = *s;
        version = coder.decodeInt64ForKey("version");
        clientType = coder.decodeInt32ForKey("clientType");
        granted = coder.decodeBoolForKey("granted");
        weight = coder.decodeDoubleForKey("weight");
        status = coder.decodeObjectOfClassForKey<QFNumber>("status");
        peer = coder.decodeObjectOfClassForKey<AccessAction>("peer");
        note = coder.decodeObjectOfClassesForKey(propertyListClasses(), "note");
        return true;
    }
};
PLATFORM_RUNTIME_REGISTER(AccessAction) { c.conformsTo(kSecureCodingProtocol); }

// Codes itself in C++ but never declares secure coding to the runtime.
class Undeclared : public QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(Undeclared, platform::runtime::QFObject)
    void encodeWithCoder(QFKeyedArchiver &) const override {}
    bool initWithCoder(QFKeyedUnarchiver &) override { return true; }
};
PLATFORM_RUNTIME_REGISTER(Undeclared) {}

Class *actionClass() { return AccessAction::runtimeClass(); }

int64_t codeOf(const Error &e) { return e.domain() == kErrorDomain ? e.code() : -1; }

// An archive written by hand, for inputs no archiver makes.
Bytes handMade(Value::Array classes, Value::Array objects, Value root = uint64_t{0}) {
    Value archive = Value::dictionary();
    archive.set("format", "com.ovrin.platform.keyed-archive");
    archive.set("version", 1);
    archive.set("classes", std::move(classes));
    archive.set("objects", std::move(objects));
    archive.set("root", std::move(root));
    return *plist::serialize(archive, plist::Format::Binary);
}
Value ref(uint64_t index) { return Value(Value::Dictionary{{"ref", Value(index)}}); }
Value coded(uint64_t classIndex, Value::Dictionary fields) {
    return Value(Value::Dictionary{{"class", Value(classIndex)}, {"fields", Value(std::move(fields))}});
}

TEST(KeyedArchive, ValuesRoundTrip) {
    Value::Uuid uuid = *Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const Value cases[] = {
        Value("text"),
        Value(""),
        Value(-42),
        Value(uint64_t{18446744073709551615u}),
        Value(2.5),
        Value(true),
        Value(Bytes{0, 1, 2, 255}),
        Value(Value::Date{123456.5}),
        Value(uuid),
        Value(Value::Array{Value(1), Value("two"), Value(Value::Array{Value(false)})}),
        Value(Value::Dictionary{{"name", Value("oil")}, {"levels", Value(Value::Array{Value(1), Value(2)})},
                                {"empty", Value(Value::Dictionary{})}}),
    };
    for (const Value &value : cases) {
        Error error;
        std::optional<Bytes> data = archiveValue(value, &error);
        ASSERT_TRUE(data) << value.description() << ": " << error.description();
        std::optional<Value> back = unarchiveValue(*data, &error);
        ASSERT_TRUE(back) << value.description() << ": " << error.description();
        EXPECT_EQ(*back, value) << value.description();
    }
    Error error;
    EXPECT_FALSE(archiveValue(Value(), &error));
    EXPECT_EQ(codeOf(error), kErrorNotCodable);
    EXPECT_FALSE(archiveValue(Value(Value::Array{Value(1), Value()}), &error));
}

TEST(KeyedArchive, CodedObjectsRoundTripWithSharedReferences) {
    auto shared = std::make_shared<AccessAction>();
    shared->service = "camera";
    auto action = std::make_shared<AccessAction>();
    action->service = "microphone";
    action->version = 2;
    action->clientType = -7;
    action->granted = true;
    action->weight = 0.25;
    action->status = std::make_shared<QFNumber>(uint64_t{3});
    action->peer = shared;
    action->note = objectFromValue(Value(Value::Dictionary{{"why", Value("setup")}}));
    auto list = std::make_shared<QFArray>(std::vector<Id>{action, shared, shared});

    Error error;
    std::optional<Bytes> data = QFKeyedArchiver::archivedDataWithRootObject(list, &error);
    ASSERT_TRUE(data) << error.description();
    auto back = runtime::cast<QFArray>(
        QFKeyedUnarchiver::unarchiveObjectOfClassesWithData({QFArray::runtimeClass(), actionClass()}, *data, &error));
    ASSERT_TRUE(back) << error.description();
    ASSERT_EQ(back->count(), 3u);
    auto first = runtime::cast<AccessAction>(back->objectAtIndex(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->service, "microphone");
    EXPECT_EQ(first->version, 2);
    EXPECT_EQ(first->clientType, -7);
    EXPECT_TRUE(first->granted);
    EXPECT_EQ(first->weight, 0.25);
    ASSERT_TRUE(first->status);
    EXPECT_EQ(first->status->unsignedIntegerValue(), 3u);
    EXPECT_EQ(valueFromObject(first->note), Value(Value::Dictionary{{"why", Value("setup")}}));
    // One object written once is one object read back.
    ASSERT_TRUE(first->peer);
    EXPECT_EQ(first->peer->service, "camera");
    EXPECT_EQ(first->peer, back->objectAtIndex(1));
    EXPECT_EQ(back->objectAtIndex(1), back->objectAtIndex(2));

    // Absent fields read as zero.
    EXPECT_EQ(first->peer->version, 0);
    EXPECT_EQ(first->peer->status, nullptr);
}

TEST(KeyedArchive, ErrorValuesRoundTripEqual) {
    Error underlying = Error::make("com.ovrin.test.io", 5, "disk full");
    Error error = Error::make("com.ovrin.test.usage", 3, "purge failed", underlying);
    error.userInfo()["path"] = Value("/var/cache");
    std::optional<Bytes> data = QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFError>(error));
    ASSERT_TRUE(data);
    auto back = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<QFError>(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error(), error);
    EXPECT_EQ(back->error().underlying(), underlying);
    // Asked for as a date only, the same archive is refused.
    Error why;
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassWithData(runtime::QFDate::runtimeClass(), *data, &why), nullptr);
    EXPECT_EQ(codeOf(why), kErrorClassNotAllowed);
}

TEST(KeyedArchive, WritingRefusesWhatCannotBeRead) {
    Error error;
    // A cycle.
    auto a = std::make_shared<AccessAction>();
    a->service = "a";
    a->peer = std::make_shared<AccessAction>();
    a->peer->service = "b";
    a->peer->peer = a;
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(a, &error));
    EXPECT_EQ(codeOf(error), kErrorCycle);
    a->peer->peer = nullptr;  // break it, so both are freed
    // Classes without secure coding, declared or implemented.
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFObject>(), &error));
    EXPECT_EQ(codeOf(error), kErrorNotCodable);
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<Undeclared>(), &error));
    EXPECT_EQ(codeOf(error), kErrorNotCodable);
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(nullptr, &error));
    // Too deep.
    Id nested = std::make_shared<QFString>("leaf");
    for (size_t i = 0; i < kMaxDepth + 1; ++i) nested = std::make_shared<QFArray>(std::vector<Id>{nested});
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(nested, &error));
    EXPECT_EQ(codeOf(error), kErrorTooDeep);
}

// Encodes one key twice: the later value is the one written.
class Reencoded : public QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(Reencoded, platform::runtime::QFObject)
    void encodeWithCoder(QFKeyedArchiver &coder) const override {
        coder.encodeInt64ForKey(1, "state");
        coder.encodeDoubleForKey(0.5, "b");
        coder.encodeBoolForKey(true, "state");
        coder.encodeInt32ForKey(-1, "a");
    }
    bool initWithCoder(QFKeyedUnarchiver &) override { return true; }
};
PLATFORM_RUNTIME_REGISTER(Reencoded) { c.conformsTo(kSecureCodingProtocol); }

TEST(KeyedArchive, WritesTheDocumentedListByteForByte) {
    auto shared = std::make_shared<AccessAction>();
    shared->service = "camera";
    auto action = std::make_shared<AccessAction>();
    action->service = "microphone";
    action->version = -2;
    action->clientType = 7;
    action->granted = true;
    action->weight = 0.25;
    action->status = std::make_shared<QFNumber>(uint64_t{18446744073709551615u});
    action->peer = shared;
    const Value::Uuid uuid = *Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    action->note = objectFromValue(Value(Value::Dictionary{
        {"when", Value(Value::Date{12.5})}, {"id", Value(uuid)}, {"blob", Value(Bytes{1, 2})}}));
    auto root = std::make_shared<QFArray>(std::vector<Id>{action, shared, shared, std::make_shared<Reencoded>()});

    // Objects are numbered as they are first met, classes as their objects are done.
    const Bytes expected = handMade(
        {Value("AccessAction"), Value("QFUUID"), Value("QFDictionary"), Value("Reencoded"), Value("QFArray")},
        {
            coded(4, {{"items", Value(Value::Array{ref(1), ref(4), ref(4), ref(10)})}}),
            coded(0, {{"service", ref(2)}, {"version", Value(-2)}, {"clientType", Value(7)}, {"granted", Value(true)},
                      {"weight", Value(0.25)}, {"status", ref(3)}, {"peer", ref(4)}, {"note", ref(6)}}),
            Value("microphone"),
            Value(uint64_t{18446744073709551615u}),
            coded(0, {{"service", ref(5)}, {"version", Value(0)}, {"clientType", Value(0)}, {"granted", Value(false)},
                      {"weight", Value(0.0)}}),
            Value("camera"),
            coded(2, {{"entries", Value(Value::Dictionary{{"blob", ref(7)}, {"id", ref(8)}, {"when", ref(9)}})}}),
            Value(Bytes{1, 2}),
            coded(1, {{"bytes", Value(Bytes(uuid.bytes.begin(), uuid.bytes.end()))}}),
            Value(Value::Date{12.5}),
            coded(3, {{"a", Value(-1)}, {"b", Value(0.5)}, {"state", Value(true)}}),
        });
    Error error;
    std::optional<Bytes> data = QFKeyedArchiver::archivedDataWithRootObject(root, &error);
    ASSERT_TRUE(data) << error.description();
    EXPECT_EQ(*data, expected);
}

TEST(KeyedArchive, AValueTheListCannotHoldFailsTheArchive) {
    const Id badString = std::make_shared<QFString>(std::string("a\0b", 3));
    const Id notCodable = std::make_shared<QFObject>();
    auto action = std::make_shared<AccessAction>();
    action->service = "\xff";
    struct Case {
        const char *what;
        Id root;
        const char *domain;
        int64_t code;
    };
    const Case cases[] = {
        {"a string with a NUL", badString, plist::kErrorDomain, plist::kErrorUnsupported},
        {"a field that is not UTF-8", action, plist::kErrorDomain, plist::kErrorUnsupported},
        {"a key with a NUL", std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
                                 {std::string("k\0", 2), std::make_shared<QFString>("v")}}),
         plist::kErrorDomain, plist::kErrorUnsupported},
        {"a date past what the list holds", std::make_shared<runtime::QFDate>(1e12), plist::kErrorDomain,
         plist::kErrorUnsupported},
        // What the graph itself cannot be is told first, as when the list was written after it.
        {"a bad string before an object that cannot be coded",
         std::make_shared<QFArray>(std::vector<Id>{badString, notCodable}), kErrorDomain, kErrorNotCodable},
    };
    for (const Case &c : cases) {
        Error error;
        EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(c.root, &error)) << c.what;
        EXPECT_EQ(error.domain(), c.domain) << c.what << ": " << error.description();
        EXPECT_EQ(error.code(), c.code) << c.what << ": " << error.description();
    }
}

TEST(KeyedArchive, ReadingRejectsBadArchives) {
    const std::vector<Class *> actions = {actionClass()};
    const Value::Dictionary goodFields = {{"service", ref(1)}};
    struct Case {
        const char *what;
        Bytes data;
        std::vector<Class *> allowed;
        int64_t code;
    };
    const Case cases[] = {
        {"a class the caller did not allow", handMade({Value("AccessAction")}, {coded(0, goodFields), Value("s")}),
         {QFString::runtimeClass()}, kErrorClassNotAllowed},
        {"an element of a class the caller did not allow",
         handMade({Value("QFArray"), Value("AccessAction")},
                  {coded(0, {{"items", Value(Value::Array{ref(1)})}}), coded(1, {{"service", ref(2)}}), Value("s")}),
         {QFArray::runtimeClass(), QFString::runtimeClass()}, kErrorClassNotAllowed},
        {"a field of a class its decoder did not ask for",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}}), Value(12)}), actions,
         kErrorClassNotAllowed},
        {"an unknown class", handMade({Value("NoSuchClass")}, {coded(0, {})}), {QFObject::runtimeClass()},
         kErrorUnknownClass},
        {"a class without secure coding", handMade({Value("QFObject")}, {coded(0, {})}), {QFObject::runtimeClass()},
         kErrorNotCodable},
        {"a box class in coded form", handMade({Value("QFString")}, {coded(0, {})}), {QFString::runtimeClass()},
         kErrorNotCodable},
        {"an object that contains itself",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}, {"peer", ref(0)}}), Value("s")}), actions,
         kErrorCycle},
        {"an array that contains itself", handMade({Value("QFArray")}, {coded(0, {{"items", Value(Value::Array{ref(0)})}})}),
         {QFArray::runtimeClass()}, kErrorCycle},
        {"a number where a 32-bit integer is asked",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}, {"clientType", Value(int64_t{1} << 40)}}), Value("s")}),
         actions, kErrorWrongType},
        {"a string where a boolean is asked",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}, {"granted", Value("yes")}}), Value("s")}),
         actions, kErrorWrongType},
        {"a plain value where an object is asked",
         handMade({Value("AccessAction")}, {coded(0, {{"service", Value("inline")}})}), actions, kErrorWrongType},
        {"a class that refuses its fields", handMade({Value("AccessAction")}, {coded(0, {})}), actions,
         kErrorDecodingFailed},
        {"a reference outside the table",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(9)}})}), actions, kErrorMalformed},
        {"a root outside the table", handMade({}, {Value("s")}, uint64_t{4}), {QFString::runtimeClass()},
         kErrorMalformed},
        {"a bad class index", handMade({}, {coded(3, {})}), actions, kErrorMalformed},
        {"an entry of no known form", handMade({}, {Value(Value::Array{})}), actions, kErrorMalformed},
        {"a property list that is not an archive", *plist::serialize(Value(Value::Dictionary{{"a", Value(1)}}), plist::Format::Xml),
         actions, kErrorMalformed},
        {"garbage", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}, actions, kErrorMalformed},
        {"nothing", Bytes{}, actions, kErrorMalformed},
        {"no allowed class", handMade({}, {Value("s")}), {}, kErrorClassNotAllowed},
    };
    for (const Case &c : cases) {
        Error error;
        Id object = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(c.allowed, c.data, &error);
        EXPECT_EQ(object, nullptr) << c.what;
        EXPECT_EQ(codeOf(error), c.code) << c.what << ": " << error.description();
    }

    // A chain of objects deeper than the limit, without deep plist nesting.
    Value::Array chain;
    for (uint64_t i = 0; i < kMaxDepth + 10; ++i) chain.push_back(coded(0, {{"items", Value(Value::Array{ref(i + 1)})}}));
    chain.push_back(Value("end"));
    Error error;
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
                  {QFArray::runtimeClass(), QFString::runtimeClass()}, handMade({Value("QFArray")}, chain), &error),
              nullptr);
    EXPECT_EQ(codeOf(error), kErrorTooDeep);
}

// A copy of data with the first `from` written as `to` (same length).
Bytes patched(Bytes data, std::string_view from, std::string_view to) {
    auto at = std::search(data.begin(), data.end(), from.begin(), from.end());
    EXPECT_NE(at, data.end()) << from;
    if (at != data.end()) std::copy(to.begin(), to.end(), at);
    return data;
}

TEST(KeyedArchive, ReadsKeysWrittenTwiceAndValuesNoReaderAsksFor) {
    const std::vector<Class *> actions = {actionClass()};
    // Binary lists may hold a key twice; the later value is the one read, in
    // a coded object's fields and in a dictionary's entries alike.
    Bytes fields = patched(handMade({Value("AccessAction")},
                                    {coded(0, {{"service", ref(1)}, {"servicf", ref(2)}}), Value("first"), Value("second")}),
                           "servicf", "service");
    Error error;
    auto action = runtime::cast<AccessAction>(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, fields, &error));
    ASSERT_TRUE(action) << error.description();
    EXPECT_EQ(action->service, "second");

    Bytes entries = patched(handMade({Value("QFDictionary")},
                                     {coded(0, {{"entries", Value(Value::Dictionary{{"alpha", ref(1)}, {"alphb", ref(2)}})}}),
                                      Value(1), Value(2)}),
                            "alphb", "alpha");
    std::optional<Value> value = unarchiveValue(entries, &error);
    ASSERT_TRUE(value) << error.description();
    EXPECT_EQ(*value, Value(Value::Dictionary{{"alpha", Value(2)}}));

    // Signed and unsigned integers stay apart: an unsigned value above
    // INT64_MAX is no 64-bit integer, -1 is no object reference.
    Bytes big = handMade({Value("AccessAction")},
                         {coded(0, {{"service", ref(1)}, {"version", Value(uint64_t{18446744073709551615u})}}), Value("s")});
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, big, &error), nullptr);
    EXPECT_EQ(codeOf(error), kErrorWrongType) << error.description();
    Bytes negative = handMade({Value("AccessAction")}, {coded(0, {{"service", Value(Value::Dictionary{{"ref", Value(-1)}})}})});
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, negative, &error), nullptr);
    EXPECT_EQ(codeOf(error), kErrorWrongType) << error.description();

    // A UID anywhere fails the archive, even under a key nothing reads.
    Bytes uid = handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}, {"unread", Value(90)}}), Value("s")});
    ASSERT_TRUE(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, uid, &error)) << error.description();
    uid = patched(uid, std::string_view("\x10\x5a", 2), std::string_view("\x80\x5a", 2));
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, uid, &error), nullptr);
    EXPECT_EQ(codeOf(error), kErrorMalformed) << error.description();
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->code(), plist::kErrorUnsupported) << error.description();
}

// Each array holds the next one twice: n levels are 2^n strings written out.
Bytes doublingArchive(uint64_t levels) {
    Value::Array objects;
    for (uint64_t i = 0; i < levels; ++i) objects.push_back(coded(0, {{"items", Value(Value::Array{ref(i + 1), ref(i + 1)})}}));
    objects.push_back(Value("leaf"));
    return handMade({Value("QFArray")}, std::move(objects));
}

TEST(KeyedArchive, SharedContainersExpandOnlySoFar) {
    // Shared, within the bound: the value as written out in full.
    Value expected("leaf");
    for (int i = 0; i < 8; ++i) expected = Value(Value::Array{expected, expected});
    Error error;
    std::optional<Value> value = unarchiveValue(doublingArchive(8), &error);
    ASSERT_TRUE(value) << error.description();
    EXPECT_EQ(*value, expected);

    // A kilobyte or two that would be 2^24 or 2^64 strings is refused, and
    // soon (with few containers and with many).
    for (uint64_t levels : {24, 64}) {
        EXPECT_FALSE(unarchiveValue(doublingArchive(levels), &error)) << levels;
        EXPECT_EQ(codeOf(error), kErrorMalformed) << levels << ": " << error.description();
    }
}

TEST(KeyedArchive, TruncatedAndDamagedArchivesNeverCrash) {
    auto action = std::make_shared<AccessAction>();
    action->service = "location";
    action->status = std::make_shared<QFNumber>(int64_t{1});
    action->note = objectFromValue(Value(Value::Array{Value("a"), Value(2)}));
    Bytes data = *QFKeyedArchiver::archivedDataWithRootObject(action);
    const std::vector<Class *> allowed = {actionClass()};
    for (size_t length = 0; length < data.size(); ++length) {
        Error error;
        Bytes cut(data.begin(), data.begin() + static_cast<long>(length));
        EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(allowed, cut, &error), nullptr) << length;
        EXPECT_EQ(error.domain(), kErrorDomain);
    }
    // Every byte damaged in turn: an error, or an object of an allowed class.
    for (size_t i = 0; i < data.size(); ++i) {
        Bytes damaged = data;
        damaged[i] ^= 0xff;
        Error error;
        Id object = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(allowed, damaged, &error);
        if (object) {
            EXPECT_TRUE(runtime::isKindOfClass(object, actionClass())) << i;
        }
    }
}

}  // namespace
