#pragma once
// Test doubles for the exchange: a link that keeps a memory image and records every Read and
// Write (any other call counts as unexpected), and
// a window that records every text it is given and every message it shows.
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/base/ref.h"
#include "exchange/form.h"
#include "link/ZoRixDll_TLB.h"
#include "runtime/ustring.h"
#include "tests/support/link_stub.h"

namespace exchange::testing {

using Bytes = std::vector<uint8_t>;

// How the failing call of a FakeLink fails.
enum class FailMode {
    Status,          // returns a negative status and leaves the buffer alone
    Throw,           // the call itself raises an error
    FillThenStatus,  // fills the buffer from the device, then reports a failure all the same
};

struct LinkCall {
    bool write;
    int32_t group;
    int32_t offset;
    int32_t length;
    Bytes bytes;  // what was sent, or what the buffer held when the call returned
};

class FakeLink final : public testsupport::LinkStub<FakeLink> {
public:
    static com::Ref<FakeLink> make() { return com::Ref<FakeLink>::adopt(create()); }

    // The device's memory image of the index group; 512 bytes cover every slot.
    Bytes memory = Bytes(512, 0);
    std::vector<LinkCall> calls;
    int failAt = 0;  // 1-based number of the call that fails; 0: none fails
    FailMode failMode = FailMode::Status;
    ZoStatus failStatus = ZO_E_TIMEOUT;
    ZoStatus okStatus = ZO_OK;

    void put(size_t offset, const void* data, size_t length) {
        std::memcpy(memory.data() + offset, data, length);
    }
    template <class T>
    void put(size_t offset, T value) {
        put(offset, &value, sizeof value);
    }

    ZoStatus Write(int32_t group, int32_t offset, int32_t length, const void* data) override {
        const auto* p = static_cast<const uint8_t*>(data);
        calls.push_back({true, group, offset, length, Bytes(p, p + length)});
        if (failing()) {
            if (failMode == FailMode::Throw) throw std::runtime_error("link broke");
            return failStatus;
        }
        std::memcpy(memory.data() + offset, data, size_t(length));
        return okStatus;
    }

    ZoStatus Read(int32_t group, int32_t offset, int32_t length, int32_t* cbRead,
                  void* buffer) override {
        calls.push_back({false, group, offset, length, {}});
        const bool fail = failing();
        if (fail && failMode == FailMode::Throw) throw std::runtime_error("link broke");
        if (!fail || failMode == FailMode::FillThenStatus) {
            std::memcpy(buffer, memory.data() + offset, size_t(length));
            *cbRead = length;
        }
        const auto* p = static_cast<const uint8_t*>(buffer);
        calls.back().bytes.assign(p, p + length);
        return fail ? failStatus : okStatus;
    }

private:
    bool failing() const { return failAt != 0 && int(calls.size()) == failAt; }
};

// One thing the window was told: a message (edit 0) or a new text for Edit1..Edit6.
struct ViewEvent {
    int edit;
    rtl::UString text;
};

class FakeView final : public FormView {
public:
    // The window's initial texts (index 0 unused: edits are numbered from 1).
    std::array<rtl::UString, 7> edits{u"", u"0", u"0", u"0", u"0", u"0", u"abc"};
    std::vector<ViewEvent> events;

    void setEditText(int edit, const rtl::UString& text) override {
        edits.at(size_t(edit)) = text;
        events.push_back({edit, text});
    }
    rtl::UString editText(int edit) const override { return edits.at(size_t(edit)); }
    void showMessage(const rtl::UString& text) override { events.push_back({0, text}); }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.edit == 0) out.push_back(rtl::toUtf8(e.text));
        return out;
    }
    // Edit1..Edit6 as UTF-8, for readable comparisons.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (size_t i = 1; i <= 6; ++i) out.push_back(rtl::toUtf8(edits[i]));
        return out;
    }
    void setTexts(const std::array<rtl::UString, 6>& texts) {
        for (size_t i = 0; i < 6; ++i) edits[i + 1] = texts[i];
    }
};

}  // namespace exchange::testing
