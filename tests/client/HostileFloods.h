#pragma once

// What a hostile server floods the window with when nothing it sends can be
// merged: for the client's tests and the hostile-server benchmark.

#include "tests/client/ClientTestSupport.h"

#include <functional>
#include <string>
#include <vector>

namespace clienttest {

struct Flood
{
    const char* name;
    // The i-th message of the flood.
    std::function<std::string(long)> message;
};

inline std::vector<Flood> hostileFloods()
{
    const auto device = [](int id) {
        return "<device-arrival><device id=\"" + std::to_string(id) + "\" model=\"M\"><nickname id=\"1\"/>";
    };
    // Inputs beyond every interface, under the elements a message may hold
    // (2 MB): parsed, then refused.
    static const std::string description =
        device(8) + "<inputs>" +
        repeated("<analogue name=\"a long name for an input, repeated\"><gain id=\"9\"/></analogue>", 24000) +
        "</inputs></device></device-arrival>";
    static const std::string tooManyElements = repeated("<a/>", 200000);
    return {
        {"UnknownElements", [](long i) { return "<unknown-element index=\"" + std::to_string(i) + "\"/>"; }},
        {"ApprovalRequests",
         [](long i) {
             return "<approval type=\"request\" hostname=\"host-" + std::to_string(i) + "\" id=\"" + std::to_string(i) +
                    "\"/>";
         }},
        {"ApprovedResponses",
         [](long i) {
             return "<approval type=\"response\" hostname=\"host-" + std::to_string(i) + "\" id=\"" +
                    std::to_string(i) + "\" authorised=\"true\"/>";
         }},
        {"ArrivalsAndRemovals",
         [device](long i) {
             return i % 2 ? std::string("<device-removal id=\"7\"/>") : device(7) + "</device></device-arrival>";
         }},
        {"LargeDescriptions", [](long) { return description; }},
        {"FramesOfTooManyElements", [](long) { return tooManyElements; }},
    };
}

} // namespace clienttest
