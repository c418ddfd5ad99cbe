#pragma once
// EXPECT_THROWS_MESSAGE(statement, Type, message): the statement throws a Type (or a type
// derived from it) whose message is exactly `message`. Nothing thrown, or the wrong message,
// fails the test; another type of exception escapes to the test, which gtest reports as a
// failure naming it. The message is what message() gives where the type has one (the
// runtime's errors), else what().
#include <gtest/gtest.h>

#include <string>

namespace testsupport {

template <class E>
auto messageOf(const E& e) {
    if constexpr (requires { e.message(); })
        return e.message();
    else
        return std::string(e.what());
}

}  // namespace testsupport

#define EXPECT_THROWS_MESSAGE(statement, Type, message)                                        \
    do {                                                                                       \
        try {                                                                                  \
            statement;                                                                         \
            ADD_FAILURE() << "no " #Type " thrown by " #statement;                             \
        } catch (const Type& zorix_thrown_) {                                                  \
            EXPECT_EQ(::testsupport::messageOf(zorix_thrown_), message) << "from " #statement; \
        }                                                                                      \
    } while (false)
