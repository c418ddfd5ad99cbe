#pragma once
// What the exchange needs of the window, and the window's state that the exchange works on.
#include <cstdint>

#include "link/ZoRixDll_TLB.h"
#include "runtime/ansistring.h"
#include "runtime/ustring.h"

namespace exchange {

// The window's side, implemented by the window and by test doubles.
class FormView {
public:
    // Edits are numbered 1 (Edit1, valBool) to 6 (Edit6, valString).
    virtual void setEditText(int edit, const rtl::UString& text) = 0;
    virtual rtl::UString editText(int edit) const = 0;
    // A modal box with the text and one OK button; returns when it is dismissed.
    virtual void showMessage(const rtl::UString& text) = 0;

protected:
    ~FormView() = default;
};

// The window's private state, in declaration order. It is released in that order too:
// `rix` before `client`, which C++'s reverse member destruction would get wrong by itself.
struct FormState {
    IZoRixSyncPtr rix;
    IZoClientPtr client;
    NemNetId netId{};
    int32_t cbRead = 0;
    uint8_t valBool = 0;
    int16_t valInt = 0;
    int32_t valDint = 0;
    float valReal = 0;
    double valLReal = 0;
    rtl::AnsiString valString;

    FormState() = default;
    FormState(const FormState&) = delete;
    FormState& operator=(const FormState&) = delete;
    ~FormState() {
        rix.reset();
        client.reset();
    }
};

}  // namespace exchange
