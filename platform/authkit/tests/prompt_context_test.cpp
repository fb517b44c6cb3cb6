#include "platform/authkit/prompt_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::authkit {
namespace {

std::shared_ptr<AKSecondFactorPromptContext> roundTrip(const std::shared_ptr<AKSecondFactorPromptContext> &context) {
    auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(context);
    if (!data) return nullptr;
    return archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<AKSecondFactorPromptContext>(*data);
}

TEST(PromptContext, CarriesEveryFieldAcrossAnArchive) {
    auto context = std::make_shared<AKSecondFactorPromptContext>();
    context->setMessage("Sign-in requested");
    context->setInterpolatedReason("near Lyon");
    context->setGeneratedCode("482913");
    context->setUsername("kim@example.org");
    context->setLongitude(4.83);
    auto back = roundTrip(context);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->message(), "Sign-in requested");
    EXPECT_EQ(back->interpolatedReason(), "near Lyon");
    EXPECT_EQ(back->generatedCode(), "482913");
    EXPECT_EQ(back->username(), "kim@example.org");
    EXPECT_FALSE(back->latitude());
    EXPECT_DOUBLE_EQ(back->longitude().value_or(0), 4.83);
    // The code never shows in a description.
    EXPECT_EQ(back->description().find("482913"), std::string::npos);
}

TEST(PromptContext, DropsCoordinatesThatAreNoPlaceAndCutsLongTexts) {
    struct Case {
        double value;
        bool latitudeKept, longitudeKept;
    } cases[] = {{0, true, true},         {-90, true, true},           {90.0001, false, true},
                 {-180, false, true},     {180.5, false, false},       {std::nan(""), false, false},
                 {std::numeric_limits<double>::infinity(), false, false}, {1e300, false, false}};
    for (const auto &c : cases) {
        AKSecondFactorPromptContext context;
        context.setLatitude(c.value);
        context.setLongitude(c.value);
        EXPECT_EQ(context.latitude().has_value(), c.latitudeKept) << c.value;
        EXPECT_EQ(context.longitude().has_value(), c.longitudeKept) << c.value;
    }
    AKSecondFactorPromptContext context;
    // A long text is cut at a character, never inside one.
    std::string text = "a";
    while (text.size() < 3 * kMaxPromptTextLength) text += "\xC3\xA9";
    context.setMessage(text);
    ASSERT_TRUE(context.message());
    EXPECT_LE(context.message()->size(), kMaxPromptTextLength);
    EXPECT_EQ(context.message()->size() % 2, 1u);
}

TEST(UsernameFormatter, KeepsTheNameOnOneLine) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"kim@example.org", "kim@example.org"}, {"  kim \n", "kim"}, {"a\nb\tc", "a b c"}, {"\n\n", ""}, {"", ""}};
    for (const auto &c : cases) EXPECT_EQ(AKUsernameFormatter::formattedUsernameFromUsername(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace platform::authkit
