#pragma once

// An accepted TcpSocket together with the raw client end of its connection,
// over loopback.

#include "common/Socket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

namespace commontest {

struct SocketPair
{
    Socket listener{Socket::Stream};
    platform::SocketHandle client = platform::kInvalidSocket;
    std::unique_ptr<TcpSocket> server;

    SocketPair()
    {
        listener.Create();
        EXPECT_TRUE(listener.Bind(0));
        EXPECT_TRUE(listener.Listen(4));
        client = platform::openSocket(platform::SocketKind::Stream);
        EXPECT_TRUE(platform::connectTo(client, {0x7F000001, listener.Port()}));
        server = listener.Accept();
        EXPECT_NE(server, nullptr);
    }
    ~SocketPair() { closeClient(); }

    // Sends raw bytes from the client end.
    void clientSend(std::string_view bytes)
    {
        ASSERT_EQ(platform::sendBytes(client, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }

    // Reads what has arrived at the client end, up to `size` bytes.
    std::string clientReceive(std::size_t size)
    {
        std::string data(size, '\0');
        std::size_t got = 0;
        while (got < size)
        {
            const long n = platform::receiveBytes(client, data.data() + got, size - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        return data;
    }

    void closeClient()
    {
        if (client != platform::kInvalidSocket)
        {
            platform::closeSocket(client);
            client = platform::kInvalidSocket;
        }
    }
};

} // namespace commontest
