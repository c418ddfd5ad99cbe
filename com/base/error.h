#pragma once
// A failed component-layer call raised as an error, for callers that report failures as
// exceptions.
#include <stdexcept>
#include <string>

#include "com/base/hresult.h"

namespace com {

class Error : public std::runtime_error {
public:
    explicit Error(HResult hr, const std::string& what) : std::runtime_error(what), hr_(hr) {}
    HResult result() const noexcept { return hr_; }

private:
    HResult hr_;
};

// Throws com::Error when hr is a failure.
void check(HResult hr, const char* operation);

}  // namespace com
