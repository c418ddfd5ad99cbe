#pragma once
// A counted string of single-byte characters whose storage always has one more position
// after the last character, holding a zero byte unless someone wrote over it. That extra
// position may be filled by a caller that writes length() + 1 bytes at data().
#include <cstddef>
#include <string_view>
#include <vector>

namespace rtl {

class AnsiString {
public:
    AnsiString() : bytes_(1, '\0') {}
    AnsiString(std::string_view text) : bytes_(text.begin(), text.end()) { bytes_.push_back('\0'); }

    size_t length() const { return bytes_.size() - 1; }
    bool empty() const { return length() == 0; }
    // Keeps the first characters, fills added ones with zero, and puts a zero in the position
    // after the last.
    void setLength(size_t n) {
        bytes_.resize(n + 1, '\0');
        bytes_[n] = '\0';
    }
    char* data() { return bytes_.data(); }
    const char* data() const { return bytes_.data(); }
    std::string_view view() const { return {bytes_.data(), length()}; }
    char operator[](size_t i) const { return bytes_[i]; }

    friend bool operator==(const AnsiString& a, const AnsiString& b) {
        return a.view() == b.view();
    }

private:
    std::vector<char> bytes_;
};

}  // namespace rtl
