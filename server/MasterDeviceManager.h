#pragma once

#include <string>

#include "server/Client.h"
#include "server/StopCallback.h"

class ClientManager;

// Joins the device side of the server to its clients: runs the device thread
// and handles every client command, arrival and departure.
class MasterDeviceManager
{
public:
    virtual ~MasterDeviceManager() = default;

    // The device thread's body; calls stop with ExitDeviceManagerFailed when
    // the device manager fails.
    virtual void Run(StopCallback stop) = 0;
    virtual void RequestExit() = 0;
    // One command of a client, on its receive thread; false when the command
    // failed and the client must be disconnected.
    virtual bool HandleClientCommand(const std::string& text, ClientId id) = 0;
    // The handshake that answers client details.
    virtual void OnClientDetails(ClientId id) = 0;
    virtual void OnClientDisconnected(ClientId id) = 0;
    // Whether a client with these details may change device values (without
    // listing it when it is not known).
    virtual bool IsApproved(const std::string& clientKey, bool isLocal, const std::string& hostname) = 0;
    virtual void SetClientManager(ClientManager* clientManager) = 0;
};
