#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// One approval message as a local client reads it.
struct ToldApproval
{
    std::string hostname;
    std::string type; // "request" or "response"
    bool authorised = false;
    bool removed = false;
};

inline ToldApproval parseApproval(const std::string& message)
{
    static const std::regex form(
        R"re(<approval hostname="([^"]*)" id="(\d+)" type="(\w+)" authorised="(\w+)"( remove="true")?/>\n\n)re");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(message, match, form)) << message;
    return {match[1], match[3], match[4] == "true", match[5].matched};
}

// What a local client's window holds of the approval list, built from what
// it is told as the client does: a request or a response lists a record (a
// handshake's list is responses), a removal takes it away. A request for a
// record it holds as waiting was told twice. Frames other than approval
// messages are passed over.
struct ApprovalWindow
{
    std::map<std::string, bool> records; // host name -> approved
    std::vector<std::string> toldTwice;
    std::vector<std::string> removed; // in the order told
    int requests = 0;

    void read(const std::string& message)
    {
        if (!message.starts_with("<approval "))
            return;
        const ToldApproval told = parseApproval(message);
        if (told.removed)
        {
            removed.push_back(told.hostname);
            records.erase(told.hostname);
            return;
        }
        if (told.type == "request")
        {
            ++requests;
            const auto held = records.find(told.hostname);
            if (held != records.end() && !held->second)
                toldTwice.push_back(told.hostname);
        }
        records[told.hostname] = told.authorised;
    }

    void read(const std::vector<std::string>& messages)
    {
        for (const std::string& message : messages)
            read(message);
    }

    // The records it holds as waiting for a decision.
    std::set<std::string> waiting() const
    {
        std::set<std::string> names;
        for (const auto& [hostname, approved] : records)
            if (!approved)
                names.insert(hostname);
        return names;
    }
};

} // namespace testsupport
