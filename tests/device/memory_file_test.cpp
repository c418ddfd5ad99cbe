// The memory kept in a file: loaded at start, written through before each reply, refused
// (and left alone) when it does not fit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/device/modbus_client.h"
#include "tests/support/device_process.h"

using devicetest::ModbusClient;
using devicetest::readFile;
using devicetest::writeFile;

namespace {

// Puts the simulator's path and a listen address ahead of the given options, for runs through
// runCommand that must refuse to start and exit by themselves; tests that need a serving simulator
// use DeviceProcess. Port 0 lets the system pick a free port, so two simulators never collide on
// it.
std::vector<std::string> deviceCommand(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::devicePath(), "--listen", "127.0.0.1:0"});
    return args;
}

TEST(MemoryFile, IsLoadedAtStartAsALittleEndianImage) {
    devicetest::TempDir dir;
    std::string path = dir.file("memory.bin");
    std::vector<uint8_t> image(64);
    // Bytes 0x10 to 0x4F, no two alike, so swapped or shifted bytes show up.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0x10 + i);
    writeFile(path, image);

    testsupport::DeviceProcess device({"--size", "64", "--memory", path});
    ModbusClient client(device.port());
    auto registers = client.read(0, 32);
    ASSERT_EQ(registers.size(), 32u);
    // The low byte comes first: register 0 must be 0x10 | 0x11 << 8 = 0x1110.
    for (std::size_t r = 0; r < registers.size(); ++r)
        EXPECT_EQ(registers[r], image[2 * r] | image[2 * r + 1] << 8) << "register " << r;
}

// A descriptor of the standard streams left closed by whoever started the simulator must not
// become the memory file's: the start-up line would then be written into the memory.
TEST(MemoryFile, ClosedStandardStreamsLeaveTheFileAsItWas) {
    devicetest::TempDir dir;
    const std::string path = dir.file("memory.bin");
    std::vector<uint8_t> image(64);
    // Bytes from 0xA0 up are never ASCII, so text written over the image would change it.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0xA0 + i);
    writeFile(path, image);
    // An open takes the lowest free descriptor, so these leave 1, then 1 and 2, then 0 to 2 for
    // the file to land on.
    for (const char* closing : {">&-", "2>&- >&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        // The shell takes the arguments after the script as $0 and $1, so the paths need no
        // escaping. Its final wait passes on the simulator's own exit status: 0 means it handled
        // the SIGTERM, while dying of it would give 143.
        const std::string script = "\"$0\" --listen 127.0.0.1:0 --size 64 --memory \"$1\" -v " +
                                   std::string(closing) +
                                   " & pid=$!; sleep 0.5; kill $pid; wait $pid";
        const testsupport::RunResult run =
            testsupport::runCommand({"/bin/sh", "-c", script, testsupport::devicePath(), path});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(path), image);
    }
}

// Space really reserved on disk, unlike the file's length: st_blocks counts units of 512 bytes. A
// failed stat gives 0, too little for the checks that expect full allocation.
std::size_t allocatedBytes(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::size_t>(st.st_blocks) * 512;
}

TEST(MemoryFile, AMissingFileIsCreatedZeroFilledWithEveryBlockAllocated) {
    devicetest::TempDir dir;
    std::string path = dir.file("new.bin");
    testsupport::DeviceProcess device({"--size", "65536", "--memory", path});
    EXPECT_EQ(readFile(path), std::vector<uint8_t>(65536, 0));
    EXPECT_GE(allocatedBytes(path), 65536u) << "a sparse file reserves no space";
}

// As an earlier version created them: a hole where nothing was written yet.
TEST(MemoryFile, ASparseFileIsAllocatedAtStartAndKeepsItsBytes) {
    devicetest::TempDir dir;
    std::string path = dir.file("sparse.bin");
    writeFile(path, {0x11, 0x22});
    // Extends the 2-byte file with a hole, which reads as zeros.
    ASSERT_EQ(truncate(path.c_str(), 65536), 0);
    // Precondition: on a filesystem that leaves no hole the test would prove nothing.
    ASSERT_LT(allocatedBytes(path), 65536u);
    testsupport::DeviceProcess device({"--size", "65536", "--memory", path});
    EXPECT_GE(allocatedBytes(path), 65536u);
    ModbusClient client(device.port());
    EXPECT_EQ(client.read(0, 2), (std::vector<uint16_t>{0x2211, 0}));
}

TEST(MemoryFile, AcknowledgedWritesSurviveSigkill) {
    devicetest::TempDir dir;
    std::string path = dir.file("memory.bin");
    testsupport::DeviceProcess device({"--memory", path});
    {
        ModbusClient client(device.port());
        const uint16_t many[] = {0x1111, 0x2222, 0x3333};
        const uint16_t both[] = {0x4444};
        uint16_t read[1];
        ASSERT_EQ(modbus_write_register(client, 0, 0xAB01), 1);
        // (0xAB01 & 0x00FF) | (0x7700 & ~0x00FF) = 0x0001 | 0x7700.
        ASSERT_EQ(modbus_mask_write_register(client, 0, 0x00FF, 0x7700), 1);  // -> 0x7701
        ASSERT_EQ(modbus_write_registers(client, 50, 3, many), 3);
        // Writes the last register, 65535, and reads register 0 in the same request.
        ASSERT_EQ(modbus_write_and_read_registers(client, 65535, 1, both, 0, 1, read), 1);
        // SIGKILL cannot be handled, so nothing can be saved on the way out: only what was stored
        // earlier is found after the restart.
        device.kill(SIGKILL);
    }
    device.restart();
    ModbusClient client(device.port());
    EXPECT_EQ(client.read(0, 1), std::vector<uint16_t>{0x7701});
    // Registers 49 and 53, on either side of the three written, must still be 0.
    EXPECT_EQ(client.read(49, 5), (std::vector<uint16_t>{0, 0x1111, 0x2222, 0x3333, 0}));
    EXPECT_EQ(client.read(65535, 1), std::vector<uint16_t>{0x4444});
}

TEST(MemoryFile, AFileOfTheWrongSizeIsRefusedAndLeftAsItIs) {
    struct Case {
        std::size_t fileBytes;
        const char* sizeArg;
    };
    // Empty, one byte short, one register too long, and far too small. An empty file is refused
    // too, not filled as a missing one is.
    for (Case c : {Case{0, "64"}, Case{63, "64"}, Case{66, "64"}, Case{64, "131072"}}) {
        SCOPED_TRACE(std::to_string(c.fileBytes) + " bytes for --size " + c.sizeArg);
        devicetest::TempDir dir;
        std::string path = dir.file("memory.bin");
        std::vector<uint8_t> content(c.fileBytes);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
        writeFile(path, content);

        auto run = testsupport::runCommand(deviceCommand({"--size", c.sizeArg, "--memory", path}));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(std::to_string(c.fileBytes) + " bytes"), std::string::npos)
            << run.err;
        // The start-up line must not appear for a simulator that never serves.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(readFile(path), content);
    }
}

TEST(MemoryFile, AFileThatCannotBeOpenedIsAClearError) {
    devicetest::TempDir dir;
    std::filesystem::create_directory(dir.file("a-directory"));
    struct Case {
        std::string path, expected;
    };
    // The first path exists but is no regular file; the second cannot be created, as its parent
    // directory is missing.
    for (const Case& c : {Case{dir.file("a-directory"), "Is a directory"},
                          Case{dir.file("missing/memory.bin"), "No such file or directory"}}) {
        SCOPED_TRACE(c.path);
        auto run = testsupport::runCommand(deviceCommand({"--memory", c.path}));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.path), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    }
}

TEST(MemoryFile, OneFileServesOneSimulatorAtATime) {
    devicetest::TempDir dir;
    std::string path = dir.file("memory.bin");
    testsupport::DeviceProcess first({"--size", "64", "--memory", path});
    {
        ModbusClient client(first.port());
        // Makes the file differ from a fresh one, so a second simulator that zeroed it would be
        // noticed.
        ASSERT_EQ(modbus_write_register(client, 3, 0x1234), 1);
    }
    auto before = readFile(path);
    // The first simulator is still running here and holds the file.
    auto run = testsupport::runCommand(deviceCommand({"--size", "64", "--memory", path}));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("in use"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(path), before);
}

}  // namespace
