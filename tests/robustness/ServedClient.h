#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ProtocolClient.h"

namespace robustness {

// A client that is served: its client details are answered and its
// keep-alive echoed. Nothing when the server closed it instead.
inline std::unique_ptr<testsupport::ProtocolClient> connectServed(std::uint16_t port, const std::string& hostname,
                                                                  const std::string& key,
                                                                  const std::string& sourceAddress = {})
{
    auto client = std::make_unique<testsupport::ProtocolClient>(port, sourceAddress);
    try
    {
        client->sendDetails(hostname, key);
        client->send("<keep-alive/>");
    }
    catch (const std::runtime_error&)
    {
        return nullptr;
    }
    if (client->receiveStartingWith("<keep-alive/>") != "<keep-alive/>")
        return nullptr;
    return client;
}

// Frames that reach `client` before the echo of a keep-alive sent now.
inline std::vector<std::string> framesBeforeEcho(testsupport::ProtocolClient& client)
{
    client.send("<keep-alive/>");
    std::vector<std::string> frames;
    while (auto message = client.receive())
    {
        if (*message == "<keep-alive/>")
            return frames;
        frames.push_back(*message);
    }
    ADD_FAILURE() << "no keep-alive echo";
    return frames;
}

} // namespace robustness
