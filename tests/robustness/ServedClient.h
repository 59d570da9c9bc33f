#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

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

} // namespace robustness
