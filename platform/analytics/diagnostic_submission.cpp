/*
 * Keeps the choice as one preference value: the getter falls back to false, and the setter passes
 * a null Value for nullopt, so clearing reads as off.
 */
#include "platform/analytics/diagnostic_submission.h"

#include "platform/prefs/prefs.h"

namespace platform::analytics {

bool DiagnosticLogSubmissionEnabled() {
    Value v = prefs::copyValue(kDiagnosticsPreferencesDomain, kDiagnosticLogSubmissionKey);
    return v.boolValue(false);
}

bool setDiagnosticLogSubmissionEnabled(std::optional<bool> enabled) {
    return prefs::setValue(kDiagnosticsPreferencesDomain, kDiagnosticLogSubmissionKey,
                           enabled ? Value(*enabled) : Value());
}

}  // namespace platform::analytics
