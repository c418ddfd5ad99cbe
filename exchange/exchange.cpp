#include "exchange/exchange.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "runtime/codepage.h"
#include "runtime/convert.h"
#include "runtime/errors.h"

namespace exchange {
namespace {

constexpr int32_t kGroup = ZO_INDEX_GROUP_MEMORY;
// The STRING slot spans 257 bytes: 256 characters and the zero after them.
constexpr size_t kStringChars = 256;

// Ends a command's protected block: a negative link status or no link at all.
struct LinkFailed {};

IZoRixSync& link(FormState& state) {
    if (!state.rix) throw LinkFailed{};
    return *state.rix;
}

void checkStatus(ZoStatus status) {
    if (status < 0) throw LinkFailed{};
}

// Widening a signalling not-a-number would raise the invalid-operation exception when its
// trap is on; any not-a-number is shown as one anyway, so it becomes a quiet one with the
// same sign and every other value widens exactly.
template <class Float, class Bits>
long double widen(Float value) {
    static_assert(sizeof(Float) == sizeof(Bits));
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    constexpr int kMantissaBits = std::numeric_limits<Float>::digits - 1;
    constexpr int kExponentBits = int(sizeof(Bits) * 8) - 1 - kMantissaBits;
    constexpr Bits kMantissaMask = (Bits(1) << kMantissaBits) - 1;
    constexpr Bits kExponentMask = ((Bits(1) << kExponentBits) - 1) << kMantissaBits;
    constexpr Bits kSignMask = Bits(1) << (sizeof(Bits) * 8 - 1);
    if ((bits & kExponentMask) == kExponentMask && (bits & kMantissaMask) != 0) {
        long double nan = std::numeric_limits<long double>::quiet_NaN();
        return (bits & kSignMask) ? -nan : nan;
    }
    return static_cast<long double>(value);
}

void refresh(const FormState& state, FormView& view) {
    view.setEditText(1, rtl::boolToStr(state.valBool != 0));
    view.setEditText(2, rtl::intToStr(state.valInt));
    view.setEditText(3, rtl::intToStr(state.valDint));
    view.setEditText(4, rtl::floatToStr(widen<float, uint32_t>(state.valReal)));
    view.setEditText(5, rtl::floatToStr(widen<double, uint64_t>(state.valLReal)));
    // The field shows the characters up to the first zero; the rest of the slot is not text.
    const char* chars = state.valString.data();
    size_t count = std::min(state.valString.length(), kStringChars);
    view.setEditText(6, rtl::fromAnsi(chars, strnlen(chars, count)));
}

}  // namespace

void formCreate(FormState& state, FormView& view) {
    std::memset(state.netId.b, 0, sizeof state.netId.b);
    const char16_t* message = nullptr;
    try {
        state.client = CoZoClient::Create();
        if (!state.client) throw LinkFailed{};
        try {
            state.rix.reset();
            checkStatus(state.client->Connect(&state.netId, kPort, state.rix.put()));
        } catch (...) {
            message = u"client.Connect() failed!";
        }
    } catch (...) {
        message = u"CoZoClient.Create() failed!";
    }
    if (message) {
        // The window opens whatever happens here, so nothing may leave this handler.
        try {
            view.showMessage(message);
        } catch (...) {
        }
    }
}

void readCommand(FormState& state, FormView& view) {
    state.valString.setLength(kStringChars);
    bool failed = false;
    try {
        auto read = [&state](int32_t offset, int32_t length, void* buffer) {
            checkStatus(link(state).Read(kGroup, offset, length, &state.cbRead, buffer));
        };
        read(0, 1, &state.valBool);
        read(2, 2, &state.valInt);
        read(4, 4, &state.valDint);
        read(8, 4, &state.valReal);
        read(12, 8, &state.valLReal);
        read(100, static_cast<int32_t>(state.valString.length() + 1), state.valString.data());
    } catch (...) {
        failed = true;
    }
    if (failed) view.showMessage(u"rix.Read(...) failed!");
    refresh(state, view);
}

void writeCommand(FormState& state, FormView& view) {
    // Conversions stay outside the protected block: a refused text reaches the caller's error
    // report, the variables converted before it keep their new values, and nothing is sent.
    state.valBool = rtl::strToBool(view.editText(1)) ? 0xFF : 0x00;
    state.valInt = rtl::strToSmallint(view.editText(2));
    state.valDint = rtl::strToInt(view.editText(3));
    state.valReal = rtl::toSingle(rtl::strToFloat(view.editText(4)));
    state.valLReal = rtl::toDouble(rtl::strToFloat(view.editText(5)));

    // A longer text would run past the slot into the device's neighbouring memory. It is
    // refused before it is stored, so valString keeps its previous value like any variable
    // whose text is refused.
    rtl::AnsiString text = rtl::toAnsi(view.editText(6));
    if (text.length() > kStringChars) {
        throw rtl::EConvertError(u"The STRING text is " + rtl::intToStr(int64_t(text.length())) +
                                 u" characters long after conversion; the STRING slot holds at "
                                 u"most " +
                                 rtl::intToStr(int64_t(kStringChars)) + u" characters");
    }
    state.valString = std::move(text);
    if (state.valString.empty()) state.valString = rtl::AnsiString(std::string_view("\0", 1));

    bool failed = false;
    try {
        auto write = [&state](int32_t offset, int32_t length, const void* data) {
            checkStatus(link(state).Write(kGroup, offset, length, data));
        };
        write(0, 1, &state.valBool);
        write(2, 2, &state.valInt);
        write(4, 4, &state.valDint);
        write(8, 4, &state.valReal);
        write(12, 8, &state.valLReal);
        write(100, static_cast<int32_t>(state.valString.length() + 1), state.valString.data());
    } catch (...) {
        failed = true;
    }
    if (failed) view.showMessage(u"rix.Write(...) failed!");
}

}  // namespace exchange
