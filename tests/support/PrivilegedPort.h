#pragma once

// A free loopback port below 1024, for tests of a server started as root that binds one before it gives
// its rights away.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavl::test {

// A port from 600 to 999 that 127.0.0.1 could bind a moment ago (tried from a start that differs per
// process, so parallel tests rarely try the same one first); throws when none is free.
inline int freePrivilegedPort() {
    constexpr int first = 600;
    constexpr int count = 400;
    const int start = static_cast<int>(::getpid() % count);
    for (int i = 0; i < count; ++i) {
        const int port = first + (start + i) % count;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (bound) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port from 600 to 999");
}

} // namespace tavl::test
