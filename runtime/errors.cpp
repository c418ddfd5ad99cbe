/*
 * Builds errors with both encodings ready, so what() converts nothing.
 */
#include "runtime/errors.h"

namespace rtl {

// utf8_ reads the member because the parameter is moved from; message_ must stay declared first.
Exception::Exception(UString message) : message_(std::move(message)), utf8_(toUtf8(message_)) {}

UString reportText(const UString& message) {
    if (!message.empty() && message.back() > u'.') return message + u'.';
    return message;
}

EOverflow::EOverflow() : EMathError(u"Gleitkommaüberlauf") {}

}  // namespace rtl
