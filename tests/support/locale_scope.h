#pragma once
// LC_ALL set for as long as the object lives, then as it was: the window's conversions take
// their decimal separator from it.
#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

class LocaleScope {
public:
    explicit LocaleScope(const char* locale) {
        if (const char* before = std::getenv("LC_ALL")) before_ = before;
        setenv("LC_ALL", locale, 1);
    }
    ~LocaleScope() {
        if (before_)
            setenv("LC_ALL", before_->c_str(), 1);
        else
            unsetenv("LC_ALL");
    }
    LocaleScope(const LocaleScope&) = delete;
    LocaleScope& operator=(const LocaleScope&) = delete;

private:
    std::optional<std::string> before_;
};

}  // namespace testsupport
