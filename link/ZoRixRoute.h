#pragma once
// What a link can say about its own route, for a person checking it (`zorix check`): texts
// and a value in every byte order. Nothing a Read or Write needs. The link in the program's
// own process offers it through QueryInterface; a link elsewhere may not.
#include <cstdint>

#include "com/base/guid.h"
#include "com/base/unknown.h"
#include "link/ZoRixStatus.h"

// {3457E190-C81E-4BF4-82D2-5067E244DE25}
inline constexpr com::Guid IID_IZoRixRoute{
    0x3457E190, 0xC81E, 0x4BF4, {0x82, 0xD2, 0x50, 0x67, 0xE2, 0x44, 0xDE, 0x25}};

struct IZoRixRoute : com::IUnknown {
    // The route in use and where it is defined, as one line of UTF-8 text without its end:
    // "routes:3: 192.168.0.20:502 unit=1 timeout=1000 readonly, 6 map lines". *cbRead is the
    // text's length; ZO_E_BUFFER_TOO_SMALL when it exceeds `length`.
    virtual ZoStatus Describe(int32_t length, int32_t* cbRead, void* buffer) = 0;
    // Where `size` bytes at `indexOffset` of index group 0x4020 lie on the device and what a
    // Write of them would change, as text like Describe's.
    virtual ZoStatus DescribePlace(int32_t indexOffset, int32_t size, int32_t length,
                                   int32_t* cbRead, void* buffer) = 0;
    // The number of `size` bytes (2, 4 or 8) at `indexOffset`, read once, as each byte order
    // would give it: ABCD, CDAB, BADC, DCBA, `size` little-endian bytes each, 4 * size in all.
    // ZO_E_NOT_SUPPORTED where the place holds no number.
    virtual ZoStatus ReadOrders(int32_t indexOffset, int32_t size, int32_t* cbRead,
                                void* buffer) = 0;
    // The route's map lines: 0 when it sees the device as the byte image.
    virtual ZoStatus MapLines(int32_t* count) = 0;
    // A Read of index group 0x4020 in requests of at most `registers` registers (1..125), in
    // place of the route's max-registers= for this call alone.
    virtual ZoStatus ReadInRequestsOf(int32_t registers, int32_t indexOffset, int32_t length,
                                      int32_t* cbRead, void* buffer) = 0;
    // Why the link's last failed call failed, as its reason line says after the endpoint
    // ("timed out after 500 ms"), as text like Describe's; empty while none has failed. Asking
    // leaves it as it was.
    virtual ZoStatus LastFailure(int32_t length, int32_t* cbRead, void* buffer) = 0;
    // Nonzero: the calls that fail write no reason line on standard error, for a caller that
    // says why itself; LastFailure still gives it. 0: they write it again, as at first.
    virtual ZoStatus QuietReasons(int32_t quiet) = 0;

protected:
    ~IZoRixRoute() = default;
};

template <>
struct com::InterfaceId<IZoRixRoute> {
    static constexpr const com::Guid& value = IID_IZoRixRoute;
};
