/*
 * Builds the discovery request by plain appending; nothing is escaped, which suits the fixed words
 * and the decimal number used.
 */
#include "common/ProtocolVocabulary.h"

namespace protocol {

std::string DiscoveryRequestText(int version)
{
    std::string text = "<";
    text.append(kClientDiscoveryElement);
    text.append(" ").append(kAppAttribute).append("=\"").append(kDiscoveryApp).append("\"");
    text.append(" ").append(kVersionAttribute).append("=\"").append(std::to_string(version)).append("\"/>");
    return text;
}

} // namespace protocol
