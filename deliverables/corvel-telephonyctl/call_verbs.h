#pragma once
// The verbs that play calls for the telephony service (call_verbs.cpp).

#include <string>
#include <vector>

bool isCallVerb(const std::string &word);
int callVerbsMain(const std::vector<std::string> &args);
