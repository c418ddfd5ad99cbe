// The peers of the simulator benchmark, written as tools in the field measure a Modbus TCP
// server: the least libmodbus server, and the same with one thread per connection.
//   modbus_peer single --listen 127.0.0.1:PORT   one connection at a time: receive, reply
//   modbus_peer threads --listen 127.0.0.1:PORT  a thread for every connection, all on one
//                                                register mapping, no lock
// Both serve 65,536 holding registers (port 0: a free one), announce themselves as
// "listening on 127.0.0.1:PORT" and run until they are killed.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

modbus_mapping_t* mapping;

// Serves one connection until the client closes it.
void serveConnection(int fd) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_set_socket(ctx, fd);
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int length = modbus_receive(ctx, request);
        if (length == 0) continue;  // not for this unit
        if (length < 0) break;
        modbus_reply(ctx, request, length, mapping);
    }
    close(fd);
    modbus_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    const std::string listen = argc == 4 && std::string(argv[2]) == "--listen" ? argv[3] : "";
    const std::string host = "127.0.0.1:";
    if ((mode != "single" && mode != "threads") || listen.rfind(host, 0) != 0) {
        std::fprintf(stderr, "usage: modbus_peer single|threads --listen 127.0.0.1:PORT\n");
        return 2;
    }
    mapping = modbus_mapping_new(0, 0, 65536, 0);
    modbus_t* listener = modbus_new_tcp("127.0.0.1", std::stoi(listen.substr(host.size())));
    int server = listener ? modbus_tcp_listen(listener, 1024) : -1;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (!mapping || server < 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        std::fprintf(stderr, "modbus_peer: cannot listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    std::printf("modbus_peer: listening on 127.0.0.1:%d (%s)\n", ntohs(bound.sin_port),
                mode.c_str());
    std::fflush(stdout);
    for (;;) {
        int fd = accept(server, nullptr, nullptr);
        if (fd < 0) continue;
        if (mode == "single")
            serveConnection(fd);
        else
            std::thread(serveConnection, fd).detach();
    }
}
