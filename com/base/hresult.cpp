/*
 * Maps result codes to string literals, so the returned pointer stays valid for the whole program
 * and needs no freeing.
 */
#include "com/base/hresult.h"

namespace com {

const char* describe(HResult hr) {
    switch (hr) {
    case S_OK: return "success";
    case S_FALSE: return "success (false)";
    case E_NOTIMPL: return "not implemented";
    case E_NOINTERFACE: return "interface not supported";
    case E_POINTER: return "invalid pointer";
    case E_UNEXPECTED: return "unexpected failure";
    case E_OUTOFMEMORY: return "out of memory";
    case E_INVALIDARG: return "invalid argument";
    case CLASS_E_NOAGGREGATION: return "class does not support aggregation";
    case CLASS_E_CLASSNOTAVAILABLE: return "class not available from this server";
    case REGDB_E_CLASSNOTREG: return "class not registered";
    case REGDB_E_READREGDB: return "registration cannot be read";
    case CO_E_NOTINITIALIZED: return "thread has not joined an apartment";
    case CO_E_DLLNOTFOUND: return "server library not found";
    case CO_E_ERRORINDLL: return "server library has no class object entry";
    case CO_E_SERVER_EXEC_FAILURE: return "server could not be started";
    case E_ACCESSDENIED: return "access denied";
    case RPC_E_DISCONNECTED: return "the local server is gone";
    case RPC_E_WRONG_THREAD: return "called from a thread other than the object's apartment";
    case RPC_E_TIMEOUT: return "the local server did not answer in time";
    // Codes without a case of their own are told apart by sign alone: 5 gives "success", -5 gives
    // "failure". The result is therefore never null, which check() needs, since it appends the
    // text to a std::string.
    default: return hr < 0 ? "failure" : "success";
    }
}

}  // namespace com
