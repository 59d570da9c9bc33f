#include "common/ProtocolVocabulary.h"

namespace protocol {

std::string DiscoveryRequestText(int version)
{
    std::string text = "<";
    text.append(ClientDiscoveryElement);
    text.append(" ").append(AppAttribute).append("=\"").append(DiscoveryApp).append("\"");
    text.append(" ").append(VersionAttribute).append("=\"").append(std::to_string(version)).append("\"/>");
    return text;
}

} // namespace protocol
