#pragma once
// The link: IZoRixSync over one Modbus client (modbus/client.h), owned by this object alone
// (no state is shared between links). The route's placement (component/placement.h) says
// which registers or bits a call reaches and how its bytes lie in them; the client builds the
// requests, checks every answer, falls back from the mask write and opens the connection again
// when it broke; the link checks the arguments, gives each call its time limit, and turns what
// the client reports into a status and a reason line.
//
// Every call is bounded by the route's timeout as a whole: it starts a deadline, and each step
// it takes (opening the connection, each request of a call made of several, the reopen and
// repeat after a broken connection) gets only the time left, so no call keeps the window
// waiting longer than the timeout. The pauses the route asks for are added to it.
//
// A route with a register map reaches only what its lines name: a Read or Write is one whole
// value at the offset of one line, and everything else is refused with nothing sent.
//
// Gathering: a Read of exactly a place's bytes (placement.h: one of the six values without a
// map, a line's value with one) reads in the same request the places of its table beside it
// (Placement::gathering, with the route's gather-gap= and max-registers=), and keeps their
// values for the next Reads of those places. A kept value is handed out once, and only to a
// Read that starts within the timeout of the moment its request was sent. A Read that is not
// served from them forgets them all, and so does every other call (a Write of any kind,
// Disconnect, SetTimeout, ...) and any call that fails; LastFailure alone leaves them. A
// device that refuses a gathered request (exception 2 or 3, or fewer registers than asked) has
// the place read alone in the same call, with no reason line, and from then on this link
// gathers nothing. gather=off reads every place alone.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com/base/object.h"
#include "component/placement.h"
#include "component/routes.h"
#include "link/ZoRixDll_TLB.h"
#include "link/ZoRixRoute.h"
#include "modbus/client.h"
#include "modbus/pdu.h"
#include "modbus/transport.h"

namespace component {

class ModbusLink final : public com::Object<ModbusLink, IZoRixSync, IZoRixRoute> {
public:
    // `where` names the route in diagnostics ("FILE:LINE" or "built-in route").
    ModbusLink(std::unique_ptr<modbus::Transport> transport, const Route& route, std::string where);

    // Opens the connection now, as Connect: ZO_OK, ZO_E_UNREACHABLE, or ZO_E_OUT_OF_MEMORY.
    ZoStatus open();

    ZoStatus Write(int32_t indexGroup, int32_t indexOffset, int32_t length,
                   const void* data) override;
    ZoStatus Read(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                  void* buffer) override;
    ZoStatus ReadWrite(int32_t indexGroup, int32_t readOffset, int32_t readLength, int32_t* cbRead,
                       void* readBuffer, int32_t writeOffset, int32_t writeLength,
                       const void* writeData) override;
    ZoStatus WriteMasked(int32_t indexGroup, int32_t indexOffset, int32_t andMask,
                         int32_t orMask) override;
    ZoStatus ReadState(int32_t* state) override;
    ZoStatus ReadDeviceId(int32_t length, int32_t* cbRead, void* buffer) override;
    ZoStatus GetTimeout(int32_t* milliseconds) override;
    ZoStatus SetTimeout(int32_t milliseconds) override;
    ZoStatus Disconnect() override;
    ZoStatus Reconnect() override;

    ZoStatus Describe(int32_t length, int32_t* cbRead, void* buffer) override;
    ZoStatus DescribePlace(int32_t indexOffset, int32_t size, int32_t length, int32_t* cbRead,
                           void* buffer) override;
    ZoStatus ReadOrders(int32_t indexOffset, int32_t size, int32_t* cbRead, void* buffer) override;
    ZoStatus MapLines(int32_t* count) override;
    ZoStatus ReadInRequestsOf(int32_t registers, int32_t indexOffset, int32_t length,
                              int32_t* cbRead, void* buffer) override;
    ZoStatus LastFailure(int32_t length, int32_t* cbRead, void* buffer) override;
    ZoStatus QuietReasons(int32_t quiet) override;

private:
    friend class com::Object<ModbusLink, IZoRixSync, IZoRixRoute>;
    ~ModbusLink() override = default;
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    // Sends one request through the client and turns what came of it into a status.
    ZoStatus transact(const modbus::Pdu& request, modbus::Pdu& answer);
    // The status of what a request came to; the reason of a failure is kept.
    ZoStatus statusOf(const modbus::Reply& reply);
    ZoStatus openNow();
    // Refuses a call with nothing sent, for `why`.
    ZoStatus refuse(ZoStatus status, std::string why);
    // Starts a call's deadline, one timeout from now, and forgets the last reason.
    void startCall();
    // Runs every call: its deadline, the catch of allocation failures, the reason line. The
    // gathered values outlive only a Read that succeeds (`read`).
    template <class Body>
    ZoStatus call(const char* name, Body&& body, bool read = false) noexcept;
    // A Read's work, the kept values handed out and gathered only when `gather`.
    ZoStatus readValue(int32_t indexGroup, int32_t indexOffset, int32_t length, int32_t* cbRead,
                       void* buffer, bool gather);
    // Place `place`'s kept value into `out` when it is there to be handed out.
    bool handOut(int place, const Reach& reach, uint8_t* out);
    // The kept value of the place `reach` reaches, into `out`.
    void fromGathered(const Reach& reach, uint8_t* out) const;
    // Reads `place` with the places beside it in one request and keeps what the others hold.
    // Nothing when none lie beside it or the device refused the request: it is read alone.
    std::optional<ZoStatus> readGathered(int place, const Reach& reach, uint8_t* out);
    // Writes the failure of a call to standard error.
    void report(const char* call, ZoStatus status) noexcept;

    modbus::Client client_;
    int timeoutMs_;
    bool readonly_;
    bool rtu_;  // a serial line or a serial server: RTU frames
    bool tls_;  // Modbus/TCP Security: the device grants writes by our certificate's role
    Placement placement_;
    std::string description_;  // Describe's text
    std::string where_;
    std::string reason_;
    std::string lastFailure_;        // the reason of the last call that failed, for LastFailure
    bool quiet_ = false;             // no reason lines on standard error
    const MapLine* slot_ = nullptr;  // the map line the call reaches, for its reason

    // What the last gathered request fetched, and the places not handed out yet.
    struct Gathered {
        Gathering run;
        std::vector<uint16_t> values;  // registers, or 0 and 1 a bit
        std::vector<int> waiting;
        modbus::Clock::time_point until{};  // handed out only before
    };
    Gathered gathered_;
    bool gather_;
    int gatherGap_;
    bool gatherRefused_ = false;
};

}  // namespace component
