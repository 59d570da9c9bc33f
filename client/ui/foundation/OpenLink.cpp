/*
 * Checks a link, then hands it to the browser, logging whichever step fails.
 */
#include "client/ui/foundation/OpenLink.h"

#include "common/Logging.h"
#include "platform/OpenUrl.h"

#include <cctype>

bool openLink(const std::string& url, const std::string& what)
{
    if (!platform::isOpenableUrl(url))
    {
        std::string name = what;
        // Makes "quick start" begin the log line as "Quick start"; the cast matters because
        // toupper is undefined for negative characters.
        if (!name.empty())
            name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        LogError(name, " link refused: not a plain http or https link");
        return false;
    }
    if (!platform::openUrl(url))
    {
        LogError("Unable to open the ", what, " link: ", url);
        return false;
    }
    return true;
}
