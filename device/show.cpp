/*
 * Runs one show command from typed texts to printed report. The requested texts become slot bytes
 * first, then the memory is opened over Modbus or from a file, each target range is probed, and
 * only then are the writes made. The report is built afterwards from fresh reads, so it shows what
 * the memory holds after the writes. Failures travel as exceptions to runShow, except that a slot
 * beyond the memory becomes a note in its own line.
 */
#include "device/show.h"

#include <cstdio>

#include "exchange/slots.h"
#include "runtime/errors.h"

namespace device {
namespace {

constexpr int kExitFailure = 1;

// The slot pointer refers into the constant slot table, so it stays valid without ownership.
struct Write {
    const exchange::Slot* slot;
    std::vector<uint8_t> bytes;
};

// Every text converted before anything is written: a refused one leaves the memory as it was.
std::vector<Write> convertAll(const std::vector<ShowOptions::Assignment>& sets) {
    std::vector<Write> writes;
    for (const auto& set : sets) {
        const exchange::Slot* slot = exchange::findSlot(set.slot);
        if (!slot)
            throw std::runtime_error("--set: no slot '" + set.slot +
                                     "' (BOOL, INT, DINT, REAL, LREAL or STRING)");
        writes.push_back({slot, exchange::slotBytes(*slot, rtl::fromUtf8(set.text))});
    }
    return writes;
}

}  // namespace

std::string terminalText(const rtl::UString& text) {
    rtl::UString shown;
    shown.reserve(text.size());
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    for (char16_t c : text) {
        // Sent raw, these characters could act on the terminal. None exceeds 0x9F, so two hex
        // digits are enough: 0x1B gives digits 1 and B, shown as \x1B.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            shown += u"\\x";
            shown += kDigits[c >> 4];
            shown += kDigits[c & 0xF];
        } else if (c == u'\\') {
            // Doubling keeps a typed backslash distinct from the escapes above.
            shown += u"\\\\";
        } else {
            shown += c;
        }
    }
    return rtl::toUtf8(shown);
}

std::string slotLines(MemoryAccess& memory) {
    std::string out;
    for (const exchange::Slot& slot : exchange::kSlots) {
        std::string line(slot.name);
        line.resize(8, ' ');
        // Caught per slot, so a small memory still shows the slots that fit; other errors end the
        // whole listing.
        try {
            std::vector<uint8_t> bytes = memory.read(size_t(slot.offset), size_t(slot.length));
            line += terminalText(exchange::slotText(slot, bytes.data()));
        } catch (const BeyondMemory&) {
            line += "(beyond the memory)";
        }
        out += line + "\n";
    }
    return out;
}

std::string hexDump(std::size_t offset, const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[16];
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        std::snprintf(buf, sizeof buf, "%08zx ", offset + line);
        out += buf;
        std::string ascii;
        // Runs over all 16 columns even on a short last line, so its ASCII part stays aligned:
        // with 18 bytes, the second line has two values and 14 three-space blanks.
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                std::snprintf(buf, sizeof buf, " %02x", bytes[i]);
                out += buf;
                ascii += bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
            } else {
                out += "   ";
            }
        }
        out += "  " + ascii + "\n";
    }
    return out;
}

int runShow(const ShowOptions& options, std::FILE* out, std::FILE* err) {
    try {
        // Converted before the memory is opened, as the Write command converts before it
        // sends: a refused text needs no device.
        std::vector<Write> writes = convertAll(options.sets);
        std::unique_ptr<MemoryAccess> memory =
            options.memoryFile.empty() ? connectModbus(options.host, options.port, options.unit)
                                       : openMemoryFile(options.memoryFile);
        // Every range is tried before the first write, so a slot beyond a smaller memory
        // refuses the whole command rather than leaving the writes before it done.
        for (const Write& w : writes) {
            try {
                // The data is discarded; only the range check matters. It covers the bytes to be
                // written, not the full slot, so STRING "AB" needs just 3 bytes at offset 100.
                memory->read(size_t(w.slot->offset), w.bytes.size());
            } catch (const BeyondMemory& e) {
                throw std::runtime_error(std::string(w.slot->name) + ": " + e.what());
            }
        }
        for (const Write& w : writes) memory->write(size_t(w.slot->offset), w.bytes);
        std::string text = slotLines(*memory);
        // Output waits until this read succeeds, so a failing hex range prints no partial report.
        if (options.hex)
            text += hexDump(options.hexOffset, memory->read(options.hexOffset, options.hexLength));
        std::fputs(text.c_str(), out);
        return 0;
    } catch (const rtl::Exception& e) {
        // The window's error report says exactly this.
        std::fprintf(err, "zorix-device: %s\n", rtl::toUtf8(rtl::reportText(e.message())).c_str());
    } catch (const std::exception& e) {
        std::fprintf(err, "zorix-device: %s\n", e.what());
    }
    return kExitFailure;
}

}  // namespace device
