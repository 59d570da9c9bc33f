#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/PairId.h"

// The contents of the protocol's messages, as the server parses a client's
// commands and as a client fills them in before writing them.

// ---------------------------------------------------------------------------
// A client's commands

// A "set": control values for one device, items in message order.
struct SetRequest
{
    struct Item
    {
        std::uint32_t id = 0;
        std::string value;
        bool operator==(const Item&) const = default;
    };

    std::uint32_t deviceId = 0;
    std::vector<Item> items;
    bool operator==(const SetRequest&) const = default;
};

// A "device-subscribe": start (or end) receiving one device's value changes.
struct SubscribeRequest
{
    std::uint32_t devid = 0;
    bool subscribe = true; // true when the attribute is absent
    bool operator==(const SubscribeRequest&) const = default;
};

// An "approval" command: the local client's decision on one approval record.
struct ApprovalRequest
{
    PairId id = 0;
    std::string hostname;
    bool authorised = false;
    bool remove = false;
    bool operator==(const ApprovalRequest&) const = default;
};

// The host name and client key a "client-details" message carries; an
// attribute that is absent leaves the stored value as it was.
struct ClientDetails
{
    bool parsed = false; // the payload was well-formed XML with a root element
    std::optional<std::string> hostname;
    std::optional<std::string> clientKey;
};

// ---------------------------------------------------------------------------
// The server's approval messages

enum class ApprovalMessageType
{
    Request,
    Response
};

struct ApprovalMessage
{
    std::string hostname;
    PairId id = 0;
    ApprovalMessageType type = ApprovalMessageType::Response;
    bool authorised = false;
    bool removed = false; // adds remove="true", only after a removal took place
};
