#include "component/modbus_errors.h"

#include <modbus/modbus.h>

#include <cerrno>

namespace zolink {

ErrorOutcome classifyModbusError(int err) {
    // libmodbus reports exception codes 1..11 as MODBUS_ENOBASE + code and anything above as
    // EMBBADEXC, so the code survives for those it knows.
    if (err > MODBUS_ENOBASE && err <= EMBXGTAR)
        return {zoDeviceException(err - MODBUS_ENOBASE), Recovery::Keep};
    switch (err) {
    case ETIMEDOUT:
        // A late answer would be taken for the next request's: start the next call afresh.
        return {ZO_E_TIMEOUT, Recovery::Close};
    case EMBBADCRC:
    case EMBBADDATA:
    case EMBBADEXC:
    case EMBUNKEXC:
    case EMBMDATA:
    case EMBBADSLAVE:
        return {ZO_E_PROTOCOL, Recovery::Close};
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EPIPE:
    case EBADF:
    case ENOTCONN:
    case ESHUTDOWN:
    case ENETRESET:
        return {ZO_E_NOT_CONNECTED, Recovery::Reconnect};
    case ENOMEM:
        return {ZO_E_OUT_OF_MEMORY, Recovery::Keep};
    default:
        // An unexpected socket error: the state of the stream is unknown.
        return {ZO_E_NOT_CONNECTED, Recovery::Close};
    }
}

}  // namespace zolink
