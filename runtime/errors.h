#pragma once
// The runtime's error types. Messages are held as UTF-16; what() gives them as UTF-8.
#include <exception>
#include <string>

#include "runtime/ustring.h"

namespace rtl {

class Exception : public std::exception {
public:
    explicit Exception(UString message);
    const UString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    UString message_;
    std::string utf8_;
};

// What the default error report shows for a message: the message with a full stop after it,
// unless it already ends in one (or in another character that sorts before it).
UString reportText(const UString& message);

// A text that does not convert to the requested type.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

class EMathError : public Exception {
public:
    using Exception::Exception;
};

// "Gleitkommaüberlauf": a value beyond the range of the type it is narrowed to.
class EOverflow : public EMathError {
public:
    EOverflow();
};

}  // namespace rtl
