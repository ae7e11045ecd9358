#pragma once

#include <map>
#include <optional>
#include <stdlib.h>
#include <string>

namespace korvan::test {

// Sets or unsets variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = ::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            set(name, value);
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace korvan::test
