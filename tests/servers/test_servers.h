#pragma once
// What the test servers and the tests that load them agree on: the classes of the generic
// server, its one interface, and the names of the functions the servers export so that a test
// can see what happened inside them.
#include "com/base/guid.h"
#include "com/base/unknown.h"

namespace testservers {

// Created by the generic server.
inline constexpr com::Guid CLSID_Good{
    0x2C5E1A10, 0x7B0D, 0x4E51, {0x9A, 0x31, 0x0B, 0x6E, 0x42, 0x11, 0xC0, 0x01}};
// The server hands back a factory that refuses every creation.
inline constexpr com::Guid CLSID_FactoryRefuses{
    0x2C5E1A10, 0x7B0D, 0x4E51, {0x9A, 0x31, 0x0B, 0x6E, 0x42, 0x11, 0xC0, 0x02}};
// Registered against the server, which does not know it: no factory at all.
inline constexpr com::Guid CLSID_Unknown{
    0x2C5E1A10, 0x7B0D, 0x4E51, {0x9A, 0x31, 0x0B, 0x6E, 0x42, 0x11, 0xC0, 0x03}};

inline constexpr com::Guid IID_ITestThing{
    0x2C5E1A10, 0x7B0D, 0x4E51, {0x9A, 0x31, 0x0B, 0x6E, 0x42, 0x11, 0xD0, 0x01}};
// An interface nothing implements.
inline constexpr com::Guid IID_INobody{
    0x2C5E1A10, 0x7B0D, 0x4E51, {0x9A, 0x31, 0x0B, 0x6E, 0x42, 0x11, 0xD0, 0x02}};

struct ITestThing : com::IUnknown {
    virtual int answer() = 0;

protected:
    ~ITestThing() = default;
};

// Offered by nothing.
struct INobody : com::IUnknown {
protected:
    ~INobody() = default;
};

// The timeout the link stand-ins whose Read aborts or hangs report through GetTimeout.
inline constexpr int32_t kFaultyLinkTimeoutMs = 200;

// Exported by the generic server: objects and factories alive right now.
inline constexpr const char* kLiveObjectsSymbol = "zorix_test_live_objects";
using LiveObjectsFn = int (*)();

// Exported by the link servers: one line per event, in order ("connect ...", "final release
// client", "final release link").
inline constexpr const char* kLinkLogSymbol = "zorix_test_link_log";
using LinkLogFn = const char* (*)();

}  // namespace testservers

template <>
struct com::InterfaceId<testservers::ITestThing> {
    static constexpr const com::Guid& value = testservers::IID_ITestThing;
};
template <>
struct com::InterfaceId<testservers::INobody> {
    static constexpr const com::Guid& value = testservers::IID_INobody;
};
