#pragma once
// Whether the user agreed that diagnostic logs (crash reports) are sent: a
// boolean of the diagnostics preference domain, off when absent.

#include <optional>

namespace platform::analytics {

inline constexpr const char *kDiagnosticsPreferencesDomain = "com.ovrin.diagnostics";
inline constexpr const char *kDiagnosticLogSubmissionKey = "AutoSubmit";

bool DiagnosticLogSubmissionEnabled();
// The setting's control (a null value clears it).
bool setDiagnosticLogSubmissionEnabled(std::optional<bool> enabled);

}  // namespace platform::analytics
