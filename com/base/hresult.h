/*
 * Defines the signed 32-bit result code, the tests that split it into success and failure, and the
 * named codes. Both tests look only at the sign, so they also work for codes that have no name
 * here.
 */
#pragma once
// Result codes of the component layer: negative is failure, as the platform we mirror has it.
#include <cstdint>

namespace com {

using HResult = int32_t;

// Not the same as comparing with S_OK: S_FALSE is 1 and counts as success too, so a nested
// apartment join still passes.
inline constexpr bool succeeded(HResult hr) { return hr >= 0; }
inline constexpr bool failed(HResult hr) { return hr < 0; }

inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
// The literal has its top bit set and is too large for int32_t as a positive number. The cast
// keeps the bit pattern, so 0x80004001 becomes -2147467263 and failed() holds for it.
inline constexpr HResult E_NOTIMPL = static_cast<HResult>(0x80004001);
inline constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002);
inline constexpr HResult E_POINTER = static_cast<HResult>(0x80004003);
inline constexpr HResult E_UNEXPECTED = static_cast<HResult>(0x8000FFFF);
inline constexpr HResult E_OUTOFMEMORY = static_cast<HResult>(0x8007000E);
inline constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057);
inline constexpr HResult CLASS_E_NOAGGREGATION = static_cast<HResult>(0x80040110);
inline constexpr HResult CLASS_E_CLASSNOTAVAILABLE = static_cast<HResult>(0x80040111);
inline constexpr HResult REGDB_E_CLASSNOTREG = static_cast<HResult>(0x80040154);
inline constexpr HResult REGDB_E_READREGDB = static_cast<HResult>(0x80040150);
inline constexpr HResult CO_E_NOTINITIALIZED = static_cast<HResult>(0x800401F0);
inline constexpr HResult CO_E_DLLNOTFOUND = static_cast<HResult>(0x800401F8);
inline constexpr HResult CO_E_ERRORINDLL = static_cast<HResult>(0x800401F9);
inline constexpr HResult CO_E_SERVER_EXEC_FAILURE = static_cast<HResult>(0x80080005);
inline constexpr HResult E_ACCESSDENIED = static_cast<HResult>(0x80070005);
inline constexpr HResult RPC_E_DISCONNECTED = static_cast<HResult>(0x80010108);
inline constexpr HResult RPC_E_WRONG_THREAD = static_cast<HResult>(0x8001010E);
inline constexpr HResult RPC_E_TIMEOUT = static_cast<HResult>(0x8001011F);

// A short English description of a result code, for error messages.
const char* describe(HResult hr);

}  // namespace com
