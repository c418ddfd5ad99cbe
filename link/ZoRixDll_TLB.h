#pragma once
// Declarations of the link component: its client, its link, and the creator of the client.
#include <cstdint>
#include <string>

#include "com/base/guid.h"
#include "com/base/ref.h"
#include "com/base/unknown.h"
#include "link/ZoRixStatus.h"

// The device's network address.
struct NemNetId {
    uint8_t b[6];
};

// {8879F4BD-1BE4-4BA3-93F2-7C096551B7F0}
inline constexpr com::Guid CLSID_ZoClient{
    0x8879F4BD, 0x1BE4, 0x4BA3, {0x93, 0xF2, 0x7C, 0x09, 0x65, 0x51, 0xB7, 0xF0}};
// {E486BD69-0320-425E-A052-7A4EFECC3FF8}
inline constexpr com::Guid IID_IZoClient{
    0xE486BD69, 0x0320, 0x425E, {0xA0, 0x52, 0x7A, 0x4E, 0xFE, 0xCC, 0x3F, 0xF8}};
// {403B6B94-F514-4D6A-8479-A19AAE73C976}
inline constexpr com::Guid IID_IZoRixSync{
    0x403B6B94, 0xF514, 0x4D6A, {0x84, 0x79, 0xA1, 0x9A, 0xAE, 0x73, 0xC9, 0x76}};

struct IZoRixSync;

struct IZoClient : com::IUnknown {
    // Opens a link to port `port` of the device at *netId. On success *rix holds a new
    // reference to the link; on failure it is left empty.
    virtual ZoStatus Connect(NemNetId* netId, int32_t port, IZoRixSync** rix) = 0;

protected:
    ~IZoClient() = default;
};

struct IZoRixSync : com::IUnknown {
    // Sends `length` bytes at `data` to offset `indexOffset` of area `indexGroup`.
    virtual ZoStatus Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                           const void* data) = 0;
    // Fills `length` bytes of `buffer` from offset `indexOffset` of area `indexGroup`; the count
    // read goes to *cbRead. On failure the buffer is left as it was.
    virtual ZoStatus Read(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                          void* buffer) = 0;
    // Writes, then reads, in one device transaction (Modbus function 23). Both ranges lie in
    // `indexGroup` and must be whole registers (even offsets and lengths).
    virtual ZoStatus ReadWrite(int32_t indexGroup, int32_t readOffset, int32_t readLength,
                               int32_t* cbRead, void* readBuffer, int32_t writeOffset,
                               int32_t writeLength, const void* writeData) = 0;
    // Changes the 16-bit register at even offset `indexOffset` to
    // (current AND andMask) OR (orMask AND NOT andMask) on the device, atomically (function 22).
    virtual ZoStatus WriteMasked(int32_t indexGroup, int32_t indexOffset, int32_t andMask,
                                 int32_t orMask) = 0;
    // The device's run state: ZO_STATE_RUNNING or ZO_STATE_STOPPED (function 17).
    virtual ZoStatus ReadState(int32_t* state) = 0;
    // The device's identification bytes (function 17), at most `length` of them.
    virtual ZoStatus ReadDeviceId(int32_t length, int32_t* cbRead, void* buffer) = 0;
    // The timeout in milliseconds that bounds each call as a whole (opening the connection,
    // every request of the call, a reconnect and repeat), 1..60000.
    virtual ZoStatus GetTimeout(int32_t* milliseconds) = 0;
    virtual ZoStatus SetTimeout(int32_t milliseconds) = 0;
    // Closes the connection; the next request opens it again.
    virtual ZoStatus Disconnect() = 0;
    // Closes and opens the connection now.
    virtual ZoStatus Reconnect() = 0;

protected:
    ~IZoRixSync() = default;
};

template <>
struct com::InterfaceId<IZoClient> {
    static constexpr const com::Guid& value = IID_IZoClient;
};
template <>
struct com::InterfaceId<IZoRixSync> {
    static constexpr const com::Guid& value = IID_IZoRixSync;
};

using IZoClientPtr = com::Ref<IZoClient>;
using IZoRixSyncPtr = com::Ref<IZoRixSync>;

// Creator of the link component's client.
class CoZoClient {
public:
    // A client on this machine, created by class identifier (in-process or local server).
    // Every failure is raised as com::Error.
    static IZoClientPtr Create();
    // A client on the machine named `MachineName`. Only this machine is reachable: an empty
    // name, "localhost" or "127.0.0.1" is the same as Create(); any other raises com::Error.
    static IZoClientPtr CreateRemote(const std::string& MachineName);
};
