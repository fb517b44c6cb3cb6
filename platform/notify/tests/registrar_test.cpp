/*
 * Checks which registrations a registrar hands back for a posted name and object, in which order,
 * and what removing a token takes away. The registrations serve only as carriers of a token:
 * matches() gathers the tokens that match() visits, and the tests compare those lists.
 */
#include "platform/notify/registrar.h"

#include <gtest/gtest.h>

#include <vector>

namespace notify = platform::notify;
using notify::_CFXNotificationRegistrar;
using notify::_CFXNotificationTokenRegistration;

namespace {

std::shared_ptr<_CFXNotificationTokenRegistration> reg(uint64_t token) {
    return std::make_shared<_CFXNotificationTokenRegistration>(token, 4, nullptr, nullptr);
}

// Tokens are kept in the order match() visits them, so comparing the result with a vector checks
// the order as well as the content.
std::vector<uint64_t> matches(const _CFXNotificationRegistrar &r, const std::string &name, const std::string &object) {
    std::vector<uint64_t> tokens;
    r.match(name, object, notify::kNotificationAnyObserver,
            [&](const _CFXNotificationRegistrar::Registration &x) { tokens.push_back(x->token()); });
    return tokens;
}

TEST(RegistrarTest, MatchesByNameAndObjectWithAnyInRegistrationOrder) {
    _CFXNotificationRegistrar r(2);
    r.add("a", notify::kNotificationAnyObject, notify::kNotificationAnyObserver, reg(1));
    r.add(notify::kNotificationAnyName, notify::kNotificationAnyObject, notify::kNotificationAnyObserver, reg(2));
    r.add("a", "x", notify::kNotificationAnyObserver, reg(3));
    r.add(notify::kNotificationAnyName, "x", notify::kNotificationAnyObserver, reg(4));
    r.add("b", notify::kNotificationAnyObject, notify::kNotificationAnyObserver, reg(5));
    r.add("a", notify::kNotificationAnyObject, notify::kNotificationAnyObserver, reg(6));

    struct Case {
        const char *name, *object;
        std::vector<uint64_t> tokens;
    };
    // For "a" and "x", 1 and 6 match by name, 2 matches anything, 3 matches both and 4 matches by
    // object; 5 is left out because its name is "b".
    const Case cases[] = {
        {"a", "x", {1, 2, 3, 4, 6}},
        {"a", "y", {1, 2, 6}},
        {"a", notify::kNotificationAnyObject, {1, 2, 6}},  // no object: only any-object registrations
        {"b", "x", {2, 4, 5}},
        {"c", "z", {2}},
    };
    for (const Case &c : cases) EXPECT_EQ(matches(r, c.name, c.object), c.tokens) << c.name << " " << c.object;
    EXPECT_EQ(r.count(), 6u);

    EXPECT_TRUE(r.removeToken(2));
    // A token removed once is unknown afterwards, just like 99, which was never added.
    EXPECT_FALSE(r.removeToken(2));
    EXPECT_FALSE(r.removeToken(99));
    EXPECT_EQ(matches(r, "a", "x"), (std::vector<uint64_t>{1, 3, 4, 6}));
    std::vector<std::string> all;
    r.enumerate([&](const _CFXNotificationRegistrar::Registration &x) { all.push_back(x->name() + "/" + x->object()); });
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front(), "a/" + std::string(notify::kNotificationAnyObject));
}

TEST(RegistrarTest, OneTokenTwiceIsRemovedWhole) {
    _CFXNotificationRegistrar r;
    r.add("a", notify::kNotificationAnyObject, notify::kNotificationAnyObserver, reg(7));
    // Each reg(7) call makes a separate object, so removal has to go by the token's value, not by
    // pointer, to take both.
    r.add("b", notify::kNotificationAnyObject, notify::kNotificationAnyObserver, reg(7));
    EXPECT_EQ(matches(r, "b", "o"), std::vector<uint64_t>{7});
    EXPECT_TRUE(r.removeToken(7));
    EXPECT_EQ(r.count(), 0u);
    EXPECT_TRUE(matches(r, "a", "o").empty());
}

}  // namespace
