#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/model/Observable.h"

// A client's number: 0, 1, 2 ... in accept order, never reused within a run.
using ClientId = std::uint32_t;

// What a client tells its observers (on its receive thread).
enum ClientNotification : std::uint32_t
{
    DetailsReceived = 0, // client details were stored
    DataReceived = 1,    // a command text waits for TakeReceivedData
};

// One accepted TCP client.
class Client : public Observable<Client>
{
public:
    virtual ~Client() = default;

    // Queues a framed message for the client's sender; false when the client
    // is closed or has too much waiting already (the caller disconnects it).
    virtual bool Send(const std::string& message) = 0;
    virtual bool SendRaw(const char* data, std::size_t length) = 0;
    virtual bool IsConnected() const = 0;
    // Closes the connection (once); the receive thread then ends.
    virtual void Disconnect() = 0;
    // The command waiting for the observers; empties it.
    virtual std::string TakeReceivedData() = 0;
    virtual std::string ClientKey() const = 0;
    virtual std::string Hostname() const = 0;
    virtual ClientId Id() const = 0;
    // The connection comes from this machine.
    virtual bool IsLocal() const = 0;
    // The peer's IPv4 address (host order).
    virtual std::uint32_t PeerAddress() const = 0;
};
