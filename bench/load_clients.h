#pragma once
// The load the simulator benchmark puts on a Modbus TCP server on 127.0.0.1: clients that
// wait for each reply before the next request, as the window's link does; clients that keep
// many requests in flight; connections that stay idle; clients that never read a reply.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

struct RequestReplyResult {
    double seconds = 0;
    std::vector<long> requests;  // per client
    long errors = 0;
    std::vector<double> latencyUs;  // every request's round trip, when asked for

    double total() const;
    double slowest() const;
    double percentileUs(double p) const;
};

enum class Request { Read, Write };

// `clients` libmodbus clients on connections of their own, started together and stopped at
// the same deadline; each reads (or writes) 8 registers of its own per request. Throws
// std::runtime_error when a client cannot connect.
RequestReplyResult requestReply(uint16_t port, int clients, std::chrono::milliseconds duration,
                                Request request = Request::Read, bool latencies = false);

// Clients that keep `inFlight` read requests each on the wire all the time, until stopped.
class PipeliningClients {
public:
    PipeliningClients(uint16_t port, int clients, int inFlight);
    ~PipeliningClients();  // stops them
    long replies() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Connections that send nothing. Opened all at once without blocking; throws when they
// cannot all be opened within a few seconds.
class IdleConnections {
public:
    IdleConnections(uint16_t port, int count);
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

private:
    std::vector<int> fds_;
};

// Connections that send read requests as fast as the socket takes them for `duration` and
// never read a reply; kept open (and unread) until the object goes.
class NonReadingClients {
public:
    NonReadingClients(uint16_t port, int count, std::chrono::milliseconds duration);
    ~NonReadingClients();
    NonReadingClients(const NonReadingClients&) = delete;
    NonReadingClients& operator=(const NonReadingClients&) = delete;

private:
    std::vector<int> fds_;
};

// The process's resident memory from /proc, in kB; -1 when it cannot be read.
long residentKb(pid_t pid);
// How many descriptors the process has open; -1 when it cannot be told.
long openDescriptors(pid_t pid);
// Raises this process's descriptor limit to its hard limit (the clients need many).
void raiseDescriptorLimit();

}  // namespace bench
