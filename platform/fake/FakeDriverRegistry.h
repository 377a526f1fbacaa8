// A driver registry from a table, for tests.
#pragma once

#include <map>
#include <string>

#include "platform/DriverRegistry.h"

namespace velk {

// Answers the DriverRegistry queries from a map that Install fills; nothing on the system is read.
class FakeDriverRegistry final : public DriverRegistry {
public:
    struct Driver {
        std::optional<std::string> version;  // nothing: cannot be read
        bool loaded = false;
    };

    // Installing an identifier again replaces its entry.
    void Install(const std::string& identifier, Driver driver) { drivers_[identifier] = driver; }

    // Any installed driver is located under a made-up path built from its identifier, loaded or
    // not.
    std::optional<std::string> InfoPath(const std::string& identifier) override
    {
        if (!drivers_.count(identifier))
            return std::nullopt;
        return "/fake/drivers/" + identifier;
    }
    std::optional<std::string> Version(const std::string& identifier) override
    {
        const auto found = drivers_.find(identifier);
        // An unknown identifier and an installed one without a version both give nothing.
        return found == drivers_.end() ? std::nullopt : found->second.version;
    }
    bool IsLoaded(const std::string& identifier) override
    {
        const auto found = drivers_.find(identifier);
        return found != drivers_.end() && found->second.loaded;
    }

private:
    std::map<std::string, Driver> drivers_;
};

}  // namespace velk
