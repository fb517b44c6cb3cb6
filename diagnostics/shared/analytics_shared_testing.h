#pragma once
// For tests: where the support library is looked for, and forgetting what
// was loaded so the next call loads again.

#include <string>

namespace diagnostics::testing {

void setSupportLibraryPath(const std::string &path);
void resetSupportLibrary();

}  // namespace diagnostics::testing
