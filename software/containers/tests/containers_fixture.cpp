#include "software/containers/tests/containers_fixture.h"

#include "platform/paths/paths.h"
#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"

namespace software::testing {

void ContainersTest::restart() {
    // A death-row pass still running would read the configuration forgotten here.
    HSMClientConnection::deathRowQueue()->sync([] {});
    HSMCodeSigningMapping::resetSharedInstanceForTesting();
    HSMContainerCache::resetSharedInstanceForTesting();
    HSMGlobalConfiguration::resetSharedInstanceForTesting();
}

void ContainersTest::SetUp() {
    root_ = std::make_unique<corvel::testing::TempRoot>();
    restart();
}

void ContainersTest::TearDown() {
    restart();
    root_.reset();
}

std::string ContainersTest::mobileHome() const { return root_->resolve("/private/var/mobile"); }

}  // namespace software::testing
