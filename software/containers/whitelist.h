#pragma once
// HSMWhitelist: the well-known system containers (class 12) and system group
// containers (class 13), which live under fixed directory names (their
// identifiers) and may be looked up by processes other than their owner.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace software {

class HSMWhitelist {
  public:
    static HSMWhitelist &sharedWhitelist();
    HSMWhitelist(std::map<std::string, std::string> systemMapping, std::map<std::string, std::string> groupMapping);
    // The lists as built for a build kind (internal builds know one more group).
    static HSMWhitelist builtIn(bool internalBuild);

    const std::map<std::string, std::string> &systemWhitelist() const { return system_; }
    void setSystemWhitelist(std::map<std::string, std::string> m) { system_ = std::move(m); }
    const std::map<std::string, std::string> &systemGroupWhitelist() const { return group_; }
    void setSystemGroupWhitelist(std::map<std::string, std::string> m) { group_ = std::move(m); }

    std::optional<std::string> wellknownSystemContainerForId(const std::string &identifier) const;
    std::optional<std::string> wellknownSystemGroupContainerForId(const std::string &identifier) const;
    bool systemContainerIdIsWellknown(const std::string &identifier) const;
    bool systemGroupContainerIdIsWellknown(const std::string &identifier) const;
    std::vector<std::string> wellknownSystemContainers() const;
    std::vector<std::string> wellknownSystemGroupContainers() const;
    bool containerIdIsWellknownClass(const std::string &identifier, uint64_t containerClass) const;
    std::optional<std::string> wellknownContainerForIdClass(const std::string &identifier,
                                                            uint64_t containerClass) const;

  private:
    std::map<std::string, std::string> system_;
    std::map<std::string, std::string> group_;
};

}  // namespace software
