#pragma once

#include <string>

class Server;
class Device;

// Where finished messages go: the audio system model sends them on the
// server's connection. The sender of every registered device and of every
// approval list. Message thread.
class EventDispatcher
{
public:
    virtual ~EventDispatcher() = default;
    virtual void dispatchToServer(const Server& server, const std::string& text) = 0;
    virtual void dispatchForDevice(const Device& device, const std::string& text) = 0;
};
