// Protocols and interfaces from a plug-in's declaration.

#include <gtest/gtest.h>

#include "platform/runtime/protocol_registration.h"
#include "platform/runtime/runtime.h"
#include "software/extensions/ex_protocol_spec.h"

namespace software {
namespace {

using platform::Value;
namespace runtime = platform::runtime;

const bool kRegistered = [] {
    runtime::registerProtocolNamed("EXSpecTestA", {});
    runtime::registerProtocolNamed("EXSpecTestB", {});
    return true;
}();

TEST(ProtocolSpecTest, CompoundProtocolsAdoptTheirListAndAreMadeOnce) {
    ASSERT_TRUE(kRegistered);
    const Value list(Value::Array{Value("EXSpecTestA"), Value("EXSpecTestB")});
    platform::Error error;
    const runtime::Protocol *compound = EXCompoundProtocol(list, &error);
    ASSERT_TRUE(compound);
    EXPECT_EQ(compound->name(), "__XX_COMPOUND__EXSpecTestA__EXSpecTestB");
    EXPECT_TRUE(compound->conformsToProtocol("EXSpecTestA"));
    EXPECT_TRUE(compound->conformsToProtocol("EXSpecTestB"));
    EXPECT_EQ(EXCompoundProtocol(list), compound);
    const runtime::Protocol *empty = EXCompoundProtocol(Value(Value::Array{}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name(), "__XX_COMPOUND");
    EXPECT_TRUE(empty->inheritedProtocols().empty());
    EXPECT_EQ(EXCompoundProtocol(Value("EXSpecTestA")), runtime::protocolFromString("EXSpecTestA"));

    struct Case {
        const char *name;
        Value declaration;
        int64_t code;  // 0: none and no error
    } cases[] = {
        {"a number", Value(3), 0},
        {"a dictionary", Value::dictionary(), 0},
        {"an unknown name", Value("EXSpecTestNowhere"), 12},
        {"a list with an unknown name", Value(Value::Array{Value("EXSpecTestA"), Value("EXSpecTestNowhere")}), 12},
    };
    for (const Case &c : cases) {
        platform::Error failed;
        EXPECT_FALSE(EXCompoundProtocol(c.declaration, &failed)) << c.name;
        EXPECT_EQ(failed.code(), c.code) << c.name;
    }
    EXPECT_FALSE(runtime::protocolFromString("__XX_COMPOUND__EXSpecTestA__EXSpecTestNowhere"));
}

TEST(ProtocolSpecTest, InterfaceDeclarationsSetClassesAndInterfaces) {
    ASSERT_TRUE(kRegistered);
    platform::proxy::Interface interface(runtime::protocolFromString("EXSpecTestA"));
    const runtime::Sel sel = runtime::selector("doThing:withReply:");
    EXPECT_FALSE(EXInterfaceApplySpec(interface, sel, "reply:0:{QFString+QFNumber}"));
    const auto classes = interface.classesForSelectorArgumentIndexOfReply(sel, 0, true);
    EXPECT_EQ(classes, (std::vector<runtime::Class *>{runtime::classFromString("QFString"),
                                                      runtime::classFromString("QFNumber")}));
    EXPECT_FALSE(EXInterfaceApplySpec(interface, sel, "request:1:EXSpecTestB"));
    auto argument = interface.interfaceForSelectorArgumentIndexOfReply(sel, 1, false);
    ASSERT_TRUE(argument);
    EXPECT_EQ(argument->protocol()->name(), "EXSpecTestB");

    struct Case {
        const char *declaration;
        const char *message;
    } cases[] = {
        {"answer:0:{QFString}", "answer"},
        {"reply:0", "reply:0"},
        {"reply:0:{QFString}:x", "reply:0:{QFString}:x"},
        {"reply:0:{QFString+QFNowhere}", "QFNowhere"},
        {"reply:0:{QFString", "{QFString"},
        {"reply:0:EXSpecTestNowhere", "EXSpecTestNowhere"},
        {"request:0:{QFString},reply", "request:0:{QFString},reply"},
    };
    for (const Case &c : cases) {
        auto error = EXInterfaceApplySpec(interface, sel, c.declaration);
        ASSERT_TRUE(error) << c.declaration;
        EXPECT_EQ(error->code(), 6) << c.declaration;
        EXPECT_EQ(error->domain(), "AddonIndex");
        EXPECT_EQ(error->localizedDescription(), c.message) << c.declaration;
    }
    // An entry before a failing one stays applied.
    EXPECT_TRUE(interface.classesForSelectorArgumentIndexOfReply(sel, 0, false) ==
                std::vector<runtime::Class *>{runtime::classFromString("QFString")});
}

}  // namespace
}  // namespace software
