// What each socket error means to the callers, over the system's own codes.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

struct Case {
    int code;
    SockError kind;
};

TEST(SocketErrors, SendFailuresSortIntoTheDestinationsFaultAndALostAddress) {
    const Case cases[] = {
        {EAGAIN, SockError::WouldBlock},
        {EWOULDBLOCK, SockError::WouldBlock},
        {ENOBUFS, SockError::NoBuffers},
        // Where the datagram was going: a peer can cause each of these.
        {ENETUNREACH, SockError::BadDestination},
        {EHOSTUNREACH, SockError::BadDestination},
        {EINVAL, SockError::BadDestination},  // port 0
        {EACCES, SockError::BadDestination},  // a broadcast without permission
        {EPERM, SockError::BadDestination},   // a firewall's refusal
        {ECONNREFUSED, SockError::BadDestination},
        // The socket's own address has gone.
        {EADDRNOTAVAIL, SockError::AddressGone},
        {ENODEV, SockError::AddressGone},
        {ENETDOWN, SockError::AddressGone},
        // Anything else is no verdict on either.
        {EBADF, SockError::Other},
        {EMSGSIZE, SockError::Other},
        {0, SockError::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::classify_error(c.code), c.kind) << "errno " << c.code;
    }
}

}  // namespace
