#pragma once

// A model's record layout as its description file in resources/Devices gives
// it (its inputs, and its record channels with their pins and default inputs
// per band), and the ids of the record routing items in a description with
// item ids (an arrival's device element). The end-to-end record flows and
// the record walk check what the items report against the device's router
// with them.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct RecordLayout
{
    // A channel of the description file: its pins and its (default) input
    // per band, with the "-m" and "-h" cascade.
    struct Channel
    {
        std::string name;
        bool loopback = false;
        std::array<uint32_t, 3> pins{0, 0, 0};
        std::array<int, 3> input{-1, -1, -1};
    };
    // A left record channel of a description with ids: its place among the
    // record channels and its column item per band (empty where it has none).
    struct Left
    {
        size_t record = 0;
        std::array<std::string, 3> items;
    };

    // The inputs and the record channels (loopback ones included) of the
    // model's description file, in order.
    static RecordLayout Read(const std::string& model);

    // The columns of a band: the record channels that exist in it, in order,
    // each holding its own column by default (as the shipped files have it).
    std::vector<const Channel*> Columns(size_t band) const;

    std::vector<Channel> inputs;
    std::vector<Channel> records;
};

// The ids of a layout's record routing in a description with item ids.
struct RecordIds
{
    static RecordIds Read(const std::string& description, const RecordLayout& layout);

    std::vector<RecordLayout::Left> lefts;
    std::array<std::string, 3> restore; // "restore-input-routing" per band
    std::vector<std::string> inputIds;  // routing id of each input
    std::vector<std::string> available; // "available" of each input
    // The attributes of each record element (its default sources), one a
    // record channel, in order.
    std::vector<std::string> recordAttributes;
};

} // namespace testsupport
