#include "cli/info.h"

#include <map>

#include "cli/commands.h"
#include "component/reasons.h"
#include "component/zo_client.h"
#include "link/ZoRixValues.h"
#include "modbus/pdu.h"

namespace cli {
namespace {

namespace id = modbus::identification;

const char* objectName(uint8_t object) {
    switch (object) {
    case 0: return "VendorName";
    case 1: return "ProductCode";
    case 2: return "MajorMinorRevision";
    case 3: return "VendorUrl";
    case 4: return "ProductName";
    case 5: return "ModelName";
    case 6: return "UserApplicationName";
    default: return nullptr;
    }
}

std::string hexBytes(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

class Identifier {
public:
    Identifier(modbus::Client& client, int timeoutMs) : client_(client), timeoutMs_(timeoutMs) {}

    Identification run() {
        if (!stream(id::kBasic, 0)) {
            if (answers_ == 0 && reply_.exception &&
                (reply_.code == modbus::exception::kIllegalFunction ||
                 reply_.code == modbus::exception::kIllegalDataAddress))
                return reportServerId();
            return result();
        }
        // The regular objects, where the device says it has them.
        if ((conformity_ & 0x7F) >= id::kRegular) stream(id::kRegular, id::kLastBasic + 1);
        return result();
    }

private:
    // One request in a time limit of its own; false with the reason kept when it got no
    // answer.
    bool ask(const modbus::Pdu& request) {
        client_.beginCall(modbus::Clock::now() + std::chrono::milliseconds(timeoutMs_));
        reply_ = client_.transact(request, answer_);
        if (reply_.answered()) return true;
        error_ = component::replyText(reply_, timeoutMs_);
        return false;
    }

    // The objects of one stream by `code` from object `first`, answer after answer while more
    // follows. An object already had from another stream is kept as it first came. It ends:
    // an answer with more to follow has an object and names a next one beyond it, no higher
    // than the code's last (checkAnswer), and each answer goes on beyond the one before.
    bool stream(uint8_t code, uint8_t first) {
        int last = -1;  // the last object of this stream so far
        uint8_t from = first;
        while (true) {
            if (!ask(modbus::deviceIdRequest(code, from))) return false;
            ++answers_;
            bool back = false;
            modbus::forEachDeviceIdObject(
                answer_, [&](uint8_t object, const uint8_t*, size_t) { back |= object <= last; });
            if (back) {
                error_ = "answer did not match (object id: before the one asked for)";
                return false;
            }
            modbus::forEachDeviceIdObject(
                answer_, [&](uint8_t object, const uint8_t* bytes, size_t count) {
                    objects_.emplace(object, std::string(bytes, bytes + count));
                    last = object;
                });
            conformity_ = modbus::deviceIdConformity(answer_);
            if (!modbus::deviceIdMoreFollows(answer_)) return true;
            from = modbus::deviceIdNextObject(answer_);
        }
    }

    // Function 17, for a device without 43/14: its bytes, as hex and as text, and its run
    // indicator, the byte after a one-byte server id (or the last, where the device puts it
    // there) when it is 0x00 or 0xFF.
    Identification reportServerId() {
        const std::string refused = component::replyText(reply_, timeoutMs_);
        error_.clear();
        Identification out;
        out.lines.push_back("function 43/14: " + refused + "; function 17 reports:");
        if (!ask(modbus::reportServerIdRequest())) {
            out.error = error_;
            return out;
        }
        const uint8_t* bytes = modbus::reportBytes(answer_);
        const size_t count = modbus::reportSize(answer_);
        out.lines.push_back("bytes: " + hexBytes(bytes, count));
        out.lines.push_back("text: " + escapedText(bytes, count));
        auto indicator = [&](size_t at) {
            return std::string(bytes[at] ? "on" : "off") + " (byte " + std::to_string(at + 1) + ")";
        };
        auto isIndicator = [&](size_t at) {
            return at < count && (bytes[at] == 0x00 || bytes[at] == 0xFF);
        };
        const std::string run = isIndicator(1)           ? indicator(1)
                                : isIndicator(count - 1) ? indicator(count - 1)
                                                         : "none found (no byte 0x00 or 0xff)";
        out.lines.push_back("run indicator: " + run);
        return out;
    }

    Identification result() const {
        Identification out;
        for (const auto& [object, text] : objects_)
            if (const char* name = objectName(object))
                out.lines.push_back(
                    std::string(name) + ": " +
                    escapedText(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        out.error = error_;
        return out;
    }

    modbus::Client& client_;
    const int timeoutMs_;
    modbus::Pdu answer_;
    modbus::Reply reply_;
    int answers_ = 0;
    uint8_t conformity_ = 0;
    std::map<uint8_t, std::string> objects_;
    std::string error_;
};

}  // namespace

std::string escapedText(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = bytes[i];
        switch (c) {
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\\': out += "\\\\"; continue;
        default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

Identification identify(modbus::Client& client, int timeoutMs) {
    return Identifier(client, timeoutMs).run();
}

int infoCommand() {
    component::FoundRoute found;
    if (component::findRoute(ZO_WINDOW_NET_ID, ZO_WINDOW_PORT, found) < 0) return kFailed;
    modbus::Client client(component::transportFor(found), found.route.dialect);
    const Identification got = identify(client, found.route.timeoutMs);
    for (const std::string& line : got.lines) std::printf("%s\n", line.c_str());
    if (got.error.empty() && got.lines.empty())
        std::fprintf(stderr, "zorix: info: the device's identification holds no object\n");
    if (got.error.empty()) return kDone;
    std::fprintf(stderr, "zorix: info: %s: %s: %s\n", found.where.c_str(),
                 client.endpoint().c_str(), got.error.c_str());
    return kFailed;
}

}  // namespace cli
