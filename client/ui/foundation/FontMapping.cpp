/*
 * Picks an installed font family and style for the ones asked for. A family is looked up in JUCE's
 * list, then the substitute table, then fontconfig, and the answer is kept in a map for later
 * calls. Styles are looked up afresh on each call.
 */
#include "client/ui/foundation/FontMapping.h"

#include <fontconfig/fontconfig.h>

#include <map>
#include <memory>
#include <mutex>

namespace {

// fontconfig's first choice of family for `family`, or empty.
juce::String fontconfigMatch(const juce::String& family)
{
    if (!FcInit())
        return {};
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
        FcNameParse(reinterpret_cast<const FcChar8*>(family.toRawUTF8())), FcPatternDestroy);
    if (!pattern)
        return {};
    // fontconfig expects both substitutions before a match: the first applies the configured
    // aliases, the second fills in what the pattern leaves open.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, pattern.get(), &result),
                                                                  FcPatternDestroy);
    FcChar8* name = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &name) != FcResultMatch || name == nullptr)
        return {};
    // The name belongs to the match pattern, which is freed on return, so it is copied into the
    // string here.
    return juce::String::fromUTF8(reinterpret_cast<const char*>(name));
}

// The metric-compatible substitutes of the families the GUI names, as
// fontconfig's own aliases give them; asked first, so the common case needs
// no fontconfig match.
juce::String knownSubstitute(const juce::String& family, const juce::StringArray& installed)
{
    // Candidates are tried in order: with only Arimo installed, Arial becomes Arimo.
    static const std::map<juce::String, juce::StringArray> kSubstitutes = {
        {"Arial", {"Liberation Sans", "Arimo"}},
        {"Helvetica", {"Liberation Sans", "Arimo"}},
    };
    if (const auto found = kSubstitutes.find(family); found != kSubstitutes.end())
        for (const juce::String& candidate : found->second)
            if (installed.contains(candidate))
                return candidate;
    return {};
}

} // namespace

juce::String installedFontFamily(const juce::String& family)
{
    // The answer for a family does not change while the program runs.
    static std::mutex mutex;
    static std::map<juce::String, juce::String> known;
    // Held to the end, so two threads asking for a new family do not both search for it.
    const std::lock_guard lock(mutex);
    if (const auto found = known.find(family); found != known.end())
        return found->second;

    const juce::StringArray installed = juce::Font::findAllTypefaceNames();
    juce::String chosen;
    // fontconfig returns its nearest font even for an unknown family, and may name one JUCE has
    // not scanned. Its answer therefore counts only if JUCE lists it; otherwise the default
    // sans-serif family is used.
    if (installed.contains(family))
        chosen = family;
    else if (const juce::String known = knownSubstitute(family, installed); known.isNotEmpty())
        chosen = known;
    else if (const juce::String match = fontconfigMatch(family); installed.contains(match))
        chosen = match;
    else
        chosen = juce::Font::getDefaultSansSerifFontName();
    known[family] = chosen;
    return chosen;
}

juce::String installedFontStyle(const juce::String& family, const juce::String& style)
{
    const juce::StringArray styles = juce::Font::findAllTypefaceStyles(family);
    if (styles.contains(style))
        return style;
    if (styles.contains("Regular"))
        return "Regular";
    // A family without listed styles gets the requested style back unchanged.
    return styles.isEmpty() ? style : styles[0];
}
