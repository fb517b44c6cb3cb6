// The postponement-ticket lock's releases, counted in their record.

#include "platform/telephony/postponement_ticket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::telephony;

// A record whose count already sits at the end of its range keeps it there.
TEST(PostponementTicket, ACountAtTheEndOfItsRangeStaysThere) {
    corvel::testing::TempRoot root;
    const std::string record = paths::resolve(kPostponementTicketRecord);
    std::filesystem::create_directories(std::filesystem::path(record).parent_path());
    const int64_t most = std::numeric_limits<int64_t>::max();
    ASSERT_TRUE(plist::writeFileAtomically(record, Value(Value::Dictionary{{"Releases", Value(most)}}),
                                           plist::Format::Xml));
    EXPECT_EQ(_CTServerConnectionReleasePostponementTicketLock(_CTServerConnectionCreate("test", nullptr)).domain, 0);
    EXPECT_EQ(postponementTicketReleases(), most);
}

}  // namespace
