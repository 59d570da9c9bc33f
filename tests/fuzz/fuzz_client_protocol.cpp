// The client command parser: one TCP payload as a client sends it. Every
// parser sees every input (not only those with its prefix), and may only
// answer or throw its documented errors. An approval message the server
// writes from what it parsed must read back the same.

#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <rapidxml/rapidxml.hpp>

#include "server/ClientProtocol.h"
#include "server/model/XmlElement.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Runs one parser; parse errors and runtime errors are its ways of refusing.
template <typename Parse>
void refusing(Parse&& parse)
{
    try
    {
        parse();
    }
    catch (const rapidxml::parse_error&)
    {
    }
    catch (const std::runtime_error&)
    {
    }
}

void checkApprovalRoundTrip(const ApprovalRequest& request)
{
    ApprovalMessage message;
    message.hostname = request.hostname;
    message.id = request.id;
    message.authorised = request.authorised;
    message.removed = request.remove;
    std::ostringstream out;
    WriteApprovalMessage(out, message);
    const std::string written = out.str();
    FUZZ_CHECK(RecogniseClientMessage(written) == ClientMessageKind::Approval);
    const ApprovalRequest read = ParseApproval(written);
    // What XML cannot carry goes out as U+FFFD.
    FUZZ_CHECK(read.hostname == xmlCarriedText(request.hostname));
    FUZZ_CHECK(read.id == request.id);
    FUZZ_CHECK(read.authorised == request.authorised);
    FUZZ_CHECK(read.remove == request.remove);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    // The receive loop hands a payload on as a text ending at a zero byte.
    std::string payload(reinterpret_cast<const char*>(bytes), size);
    payload.resize(std::char_traits<char>::length(payload.c_str()));

    const ClientMessageKind kind = RecogniseClientMessage(payload);
    if (kind == ClientMessageKind::KeepAlive)
        FUZZ_CHECK(payload == protocol::kKeepAliveText);

    refusing([&] {
        const SetRequest request = ParseSetCommand(payload);
        FUZZ_CHECK(!request.items.empty());
    });
    refusing([&] { ParseDeviceSubscribe(payload); });
    // Outside `refusing`: the written message must read back without error.
    std::optional<ApprovalRequest> approval;
    refusing([&] { approval = ParseApproval(payload); });
    if (approval)
        checkApprovalRoundTrip(*approval);
    refusing([&] { ReadCommandUint(payload.c_str()); });
    refusing([&] { ReadCommandSize(payload.c_str()); });

    const ClientDetails details = ParseClientDetails(payload);
    if (!details.parsed)
        FUZZ_CHECK(!details.hostname && !details.clientKey);
    IsDiscoveryRequest(payload);
    return 0;
}
