// The simulator's command line, its announcement and how it stops.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "tests/support/device_process.h"

namespace {

// Runs the simulator as a process of its own and judges it from outside, by exit status, standard
// output and standard error. Runs that end by themselves go through runCommand, which hands back
// all three; tests that need a live simulator hold a DeviceProcess and use its port, pid or
// announcement. Status 0 stands for help, version and a stop by signal, 1 for an address that
// cannot be bound, 2 for a bad command line. Each test starts its own processes, so their order
// does not matter.
TEST(CommandLine, HelpNamesEveryOptionAndSucceeds) {
    auto run = testsupport::runCommand({testsupport::devicePath(), "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Usage: zorix-device [OPTIONS] [-- COMMAND [ARG...]]\n"),
              std::string::npos)
        << run.out;
    // Searched for as substrings, so order and descriptions may change freely. An option added to
    // the help but not here goes unnoticed: extend this list along with the help.
    for (const char* option : {"--listen HOST:PORT",
                               "--unit N",
                               "--size BYTES",
                               "--memory FILE",
                               "--threads N",
                               "--max-connections N",
                               "--http HOST:PORT",
                               "--rtu DEVICE",
                               "--baud B",
                               "--parity E|O|N",
                               "--stop 1|2",
                               "--rs485",
                               "--tls HOST:PORT",
                               "--tls-cert FILE",
                               "--tls-key FILE",
                               "--tls-ca FILE",
                               "--tls-write-role ROLE",
                               "--log",
                               "-v,--verbose",
                               "--version",
                               "-- COMMAND"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    EXPECT_EQ(run.err, "");
}

TEST(CommandLine, VersionPrintsTheProjectsVersion) {
    auto run = testsupport::runCommand({testsupport::devicePath(), "--version"});
    EXPECT_EQ(run.status, 0);
    // The macro is a string literal joined at compile time, so the test and the simulator must be
    // built with the same value. The whole output is compared, final newline included.
    EXPECT_EQ(run.out, "zorix-device " ZORIX_VERSION "\n");
    EXPECT_EQ(run.err, "");
}

TEST(CommandLine, BadArgumentsAreNamedOnStandardErrorWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        // A fragment that standard error must contain, not the full message.
        std::string mentioned;
    };
    // Numeric cases sit just outside a limit: 131074 is even, so parity cannot be what refuses it,
    // and at two bytes a register it makes 65537 registers, one more than 16-bit addresses reach.
    // Pairs check interplay: "bogus" is refused although a later --listen would replace it, an
    // empty --memory= does not take --log as its value, and a bad --unit is reported even with a
    // COMMAND after it.
    const Case cases[] = {
        {{"--size", "3"}, "even"},
        {{"--size", "0"}, "--size"},
        {{"--size", "131074"}, "--size"},
        {{"--size", "64k"}, "'64k'"},
        {{"--size"}, "--size"},
        {{"--unit", "0"}, "--unit"},
        {{"--unit", "248"}, "--unit"},
        {{"--unit", "-1"}, "'-1'"},
        {{"--threads", "0"}, "--threads: expected a number from 1 to 1024, got '0'"},
        {{"--threads", "1025"}, "--threads: expected a number from 1 to 1024"},
        {{"--max-connections", "0"}, "--max-connections: expected a number from 1 to 1000000"},
        {{"--max-connections=many"}, "got 'many'"},
        {{"--listen", "127.0.0.1"}, "HOST:PORT"},
        {{"--listen", ":5020"}, "no host"},
        {{"--listen", "127.0.0.1:65536"}, "port"},
        {{"--listen", "127.0.0.1:"}, "port"},
        {{"--listen", "::1:5020"}, "brackets"},
        {{"--memory="}, "--memory: the value is empty"},
        {{"--memory=", "--log"}, "--memory: the value is empty"},
        {{"--listen", "bogus", "--listen", "127.0.0.1:0"}, "--listen: expected HOST:PORT"},
        {{"--quiet"}, "--quiet"},
        {{"--log=yes"}, "log was given"},
        {{"--http", "localhost"}, "HOST:PORT"},
        {{"--tls", "127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k"},
         "--tls needs --tls-cert, --tls-key and --tls-ca"},
        {{"--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"}, "set up --tls, which is missing"},
        {{"--tls-write-role", "operator"}, "set up --tls, which is missing"},
        {{"--tls", "802", "--tls-cert", "c", "--tls-key", "k", "--tls-ca", "a"},
         "--tls: expected HOST:PORT"},
        {{"--tls", "127.0.0.1:0", "--tls-write-role="}, "--tls-write-role: the value is empty"},
        {{"show"}, "not expected: show"},
        {{"5020"}, "not expected: 5020"},
        {{"--"}, "--: expected a COMMAND"},
        {{"--log", "--"}, "--: expected a COMMAND"},
        {{"--version", "--", "true"}, "--version takes no COMMAND"},
        {{"--unit", "0", "--", "true"}, "--unit"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{testsupport::devicePath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The checks below do not stop the loop, so a failure needs its arguments beside it.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto run = testsupport::runCommand(argv);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.mentioned), std::string::npos) << run.err;
        // The announcement goes to standard output, so this also shows that the simulator never
        // got as far as listening.
        EXPECT_EQ(run.out, "");
    }
}

TEST(CommandLine, APortInUseIsAnErrorWithStatus1) {
    // Must outlive the run below, as it keeps the port taken. The second command line is well
    // formed, hence status 1 and not 2.
    testsupport::DeviceProcess holder;
    auto run = testsupport::runCommand(
        {testsupport::devicePath(), "--listen", "127.0.0.1:" + std::to_string(holder.port())});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot listen"), std::string::npos) << run.err;
}

// The port is matched as any number because port 0 lets the system choose one, and both loopback
// forms are accepted because localhost may resolve to either. regex_match covers the entire line,
// so extra text fails.
TEST(Announcement, OneLineWithAddressUnitAndSize) {
    testsupport::DeviceProcess device({"--unit", "9", "--size", "1000", "--listen=localhost:0"});
    // The last --listen wins; localhost resolves to a loopback address.
    EXPECT_TRUE(std::regex_match(
        device.listeningLine(),
        std::regex(
            R"(zorix-device: listening on (127\.0\.0\.1|\[::1\]):[0-9]+ \(unit 9, 1000 bytes\))")))
        << device.listeningLine();
}

TEST(Stopping, SigintAndSigtermEndWithStatus0) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        // A new process for each signal, since the previous one has ended.
        testsupport::DeviceProcess device;
        // Fatal on failure: waiting for a process that was never signalled would be pointless.
        ASSERT_EQ(::kill(device.pid(), sig), 0);
        // Both signals kill a process by default, which is no normal exit, so status 0 shows that
        // the simulator handles them and returns by itself.
        EXPECT_EQ(device.waitExit(), 0);
    }
}

}  // namespace
