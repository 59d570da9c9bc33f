/*
 * Regular expressions pull a model's inputs and record channels out of its description file, and
 * the ids of the matching items out of a description with ids. RecordLayout::Read comes first,
 * since RecordIds::Read looks up the layout's inputs by name. The two results are tied by
 * position: the record number of a left channel indexes the layout's records, and inputIds and
 * available run parallel to its inputs.
 */
#include "tests/support/RecordLayout.h"

#include <map>
#include <regex>
#include <utility>

#include "tests/e2e/DescriptionText.h"
#include "tests/support/SubscribedClient.h"
#include "tests/support/TempDir.h"

namespace testsupport {

using servertest::perBand;
using servertest::section;

RecordLayout RecordLayout::Read(const std::string& model)
{
    RecordLayout layout;
    const std::string file = readFile(sourceDir() / "resources" / "Devices" / (model + ".xml"));
    const std::string inputs = section(file, "inputs");
    const std::regex input("<[a-z-]+ name=\"([^\"]+)\"[^>]*>");
    for (auto it = std::sregex_iterator(inputs.begin(), inputs.end(), input); it != std::sregex_iterator(); ++it)
        layout.inputs.push_back({(*it)[1].str(), false, perBand((*it)[0].str(), "pin")});
    const std::string records = section(file, "record-outputs");
    const std::regex record("<(record|loopback) [^>]*>");
    for (auto it = std::sregex_iterator(records.begin(), records.end(), record); it != std::sregex_iterator(); ++it)
    {
        const std::string tag = (*it)[0].str();
        Channel channel{"", (*it)[1].str() == "loopback", perBand(tag, "pin")};
        // The input stays at -1 in each band when the attribute is absent, which marks a channel
        // without a default input.
        if (tag.find(" input=") != std::string::npos)
        {
            const auto defaults = perBand(tag, "input");
            for (size_t b = 0; b < 3; ++b)
                channel.input[b] = int(defaults[b]);
        }
        layout.records.push_back(channel);
    }
    return layout;
}

std::vector<const RecordLayout::Channel*> RecordLayout::Columns(size_t band) const
{
    // A pin of 0 means that the channel does not exist in the band, so a column's number depends
    // on the band. With pins {5, 0, 0} and {6, 6, 6}, the second channel is column 1 in band 0 and
    // column 0 in band 1. The pointers refer into records and hold until that vector changes.
    std::vector<const Channel*> columns;
    for (const Channel& record : records)
        if (record.pins[band] != 0)
            columns.push_back(&record);
    return columns;
}

RecordIds RecordIds::Read(const std::string& description, const RecordLayout& layout)
{
    RecordIds ids;
    const std::string records = section(description, "record-outputs");
    const std::regex recordElement("<record( [^>]*)?>((?:<hardware-input[^>]*/>)*)");
    size_t index = 0;
    for (auto it = std::sregex_iterator(records.begin(), records.end(), recordElement); it != std::sregex_iterator();
         ++it, ++index)
    {
        ids.recordAttributes.push_back((*it)[1].str());
        const std::string children = (*it)[2].str();
        // A record element without hardware-input children is no left channel, but index still
        // counts it to stay in step with the layout's records.
        if (children.empty())
            continue;
        ids.lefts.push_back({index,
                             {matchFirst(children, "<hardware-input id=\"(\\d+)\""),
                              matchFirst(children, "<hardware-input-m id=\"(\\d+)\""),
                              matchFirst(children, "<hardware-input-h id=\"(\\d+)\"")}});
    }
    ids.restore = {matchFirst(records, "<restore-input-routing-l id=\"(\\d+)\""),
                   matchFirst(records, "<restore-input-routing-m id=\"(\\d+)\""),
                   matchFirst(records, "<restore-input-routing-h id=\"(\\d+)\"")};

    // Each input's routing id and "available" item, in one pass over the
    // inputs' section (the mixer before it has an "inputs" of its own).
    std::map<std::string, std::pair<std::string, std::string>> byName;
    const size_t mixer = description.find("</mixer>");
    const std::string inputs = section(description.substr(mixer == std::string::npos ? 0 : mixer), "inputs");
    const std::regex input("<[a-z-]+ id=\"(\\d+)\"[^>]* name=\"([^\"]+)\"[^>]*><available id=\"(\\d+)\"");
    for (auto it = std::sregex_iterator(inputs.begin(), inputs.end(), input); it != std::sregex_iterator(); ++it)
        byName.emplace((*it)[2].str(), std::make_pair((*it)[1].str(), (*it)[3].str()));
    for (const RecordLayout::Channel& channel : layout.inputs)
    {
        // An input that the description lacks gets empty strings here, so the inputs after it keep
        // their places.
        ids.inputIds.push_back(byName[channel.name].first);
        ids.available.push_back(byName[channel.name].second);
    }
    return ids;
}

} // namespace testsupport
