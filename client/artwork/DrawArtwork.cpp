// Draws the GUI's artwork and writes it as the embedded resource table.
//
// Usage: DrawArtwork <table.cpp> [<folder for the image files>]
//
// Every picture is drawn here with JUCE's software renderer (or written as
// SVG text), encoded as PNG and emitted as byte arrays with a table of
// names, so the program carries no artwork from outside the repository.
// The optional folder receives the files themselves, for people to look at.

#include "client/ui/foundation/EmbeddedResources.h"

#include <juce_graphics/juce_graphics.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using juce::Colour;
using juce::Graphics;
using juce::Rectangle;

const Colour kLightInk{0xffd8d8d8};
const Colour kDarkInk{0xff676767};
const Colour kRed{0xffea5a5a};

struct Artwork
{
    std::string fileName; // e.g. "Icon1_light@2x.png" gives "Icon1_light2x_png"
    std::vector<unsigned char> bytes;
};

// The resource name of a file name: characters other than letters, digits
// and underscores are dropped, except the extension's dot, which becomes "_".
std::string resourceName(const std::string& fileName)
{
    std::string name;
    const auto dot = fileName.rfind('.');
    for (std::size_t i = 0; i < fileName.size(); ++i)
    {
        const char c = fileName[i];
        if (i == dot)
            name += '_';
        else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
            name += c;
    }
    return name;
}

Artwork png(const std::string& fileName, int width, int height, const std::function<void(Graphics&)>& draw)
{
    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    {
        Graphics g(image);
        draw(g);
    }
    juce::MemoryOutputStream stream;
    juce::PNGImageFormat format;
    if (!format.writeImageToStream(image, stream))
        throw std::runtime_error("cannot encode " + fileName);
    const auto* data = static_cast<const unsigned char*>(stream.getData());
    return {fileName, std::vector<unsigned char>(data, data + stream.getDataSize())};
}

Artwork text(const std::string& fileName, const std::string& content)
{
    return {fileName, std::vector<unsigned char>(content.begin(), content.end())};
}

juce::Font font(float height, bool bold)
{
    return juce::Font("Liberation Sans", height, bold ? juce::Font::bold : juce::Font::plain);
}

// ---------------------------------------------------------------------------
// Pictograms of the output kinds, each drawn into a square box.

void headphones(Graphics& g, Rectangle<float> box, Colour ink)
{
    const float s = box.getWidth();
    g.setColour(ink);
    juce::Path band;
    band.addCentredArc(box.getCentreX(), box.getY() + 0.52f * s, 0.38f * s, 0.38f * s, 0.0f,
                       -juce::MathConstants<float>::halfPi, juce::MathConstants<float>::halfPi, true);
    g.strokePath(band, juce::PathStrokeType(0.07f * s, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    const float cupW = 0.2f * s, cupH = 0.36f * s, cupY = box.getY() + 0.48f * s;
    g.fillRoundedRectangle(box.getX() + 0.08f * s, cupY, cupW, cupH, 0.06f * s);
    g.fillRoundedRectangle(box.getRight() - 0.08f * s - cupW, cupY, cupW, cupH, 0.06f * s);
}

void speaker(Graphics& g, Rectangle<float> box, Colour ink)
{
    const float s = box.getWidth();
    const auto cabinet = box.reduced(0.16f * s, 0.04f * s);
    g.setColour(ink);
    g.drawRoundedRectangle(cabinet, 0.06f * s, 0.06f * s);
    const float cx = cabinet.getCentreX();
    g.drawEllipse(juce::Rectangle<float>(0.18f * s, 0.18f * s).withCentre({cx, cabinet.getY() + 0.2f * s}), 0.05f * s);
    const auto cone = juce::Rectangle<float>(0.46f * s, 0.46f * s).withCentre({cx, cabinet.getBottom() - 0.3f * s});
    g.drawEllipse(cone, 0.06f * s);
    g.fillEllipse(cone.reduced(0.15f * s));
}

void jackPlug(Graphics& g, Rectangle<float> box, Colour ink)
{
    const float s = box.getWidth();
    const float cy = box.getCentreY();
    g.setColour(ink);
    // Cable, sleeve, ring and tip from left to right.
    g.fillRect(box.getX(), cy - 0.05f * s, 0.25f * s, 0.1f * s);
    g.fillRoundedRectangle(box.getX() + 0.22f * s, cy - 0.16f * s, 0.3f * s, 0.32f * s, 0.05f * s);
    g.fillRect(box.getX() + 0.52f * s, cy - 0.08f * s, 0.18f * s, 0.16f * s);
    g.fillRect(box.getX() + 0.72f * s, cy - 0.08f * s, 0.1f * s, 0.16f * s);
    juce::Path tip;
    tip.addTriangle(box.getX() + 0.84f * s, cy - 0.1f * s, box.getX() + 0.84f * s, cy + 0.1f * s, box.getRight(), cy);
    g.fillPath(tip);
}

void digital(Graphics& g, Rectangle<float> box, Colour ink)
{
    const float s = box.getWidth();
    const auto frame = box.reduced(0.04f * s, 0.2f * s);
    g.setColour(ink);
    g.drawRoundedRectangle(frame, 0.06f * s, 0.05f * s);
    juce::Path wave;
    const auto inner = frame.reduced(0.1f * s, 0.12f * s);
    const float low = inner.getBottom(), high = inner.getY(), step = inner.getWidth() / 4.0f;
    wave.startNewSubPath(inner.getX(), low);
    for (int i = 0; i < 4; ++i)
    {
        const float x = inner.getX() + step * static_cast<float>(i);
        const float level = (i % 2 == 0) ? high : low;
        const float other = (i % 2 == 0) ? low : high;
        wave.lineTo(x, other);
        wave.lineTo(x, level);
        wave.lineTo(x + step, level);
    }
    g.strokePath(wave, juce::PathStrokeType(0.05f * s));
}

void loopback(Graphics& g, Rectangle<float> box, Colour ink)
{
    const float s = box.getWidth();
    const float r = 0.34f * s;
    const auto c = box.getCentre();
    g.setColour(ink);
    juce::Path arc;
    arc.addCentredArc(c.x, c.y, r, r, 0.0f, 0.5f, juce::MathConstants<float>::twoPi - 0.3f, true);
    g.strokePath(arc, juce::PathStrokeType(0.08f * s, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    // The arrow head at the arc's end, pointing along the turn.
    const float end = juce::MathConstants<float>::twoPi - 0.3f;
    const juce::Point<float> tip{c.x + r * std::sin(end), c.y - r * std::cos(end)};
    juce::Path head;
    head.addTriangle(tip.x - 0.14f * s, tip.y - 0.12f * s, tip.x - 0.14f * s, tip.y + 0.12f * s, tip.x + 0.1f * s,
                     tip.y);
    g.fillPath(head);
}

void knob(Graphics& g, Rectangle<float> box, Colour ink)
{
    const float s = box.getWidth();
    g.setColour(ink);
    g.drawEllipse(box.reduced(0.22f * s), 0.07f * s);
    g.drawLine(box.getCentreX(), box.getCentreY(), box.getCentreX() + 0.18f * s, box.getCentreY() - 0.18f * s,
               0.07f * s);
}

void outputArrow(Graphics& g, Rectangle<float> box, Colour ink)
{
    const float s = box.getWidth();
    g.setColour(ink);
    juce::Path arrow;
    arrow.addArrow({box.getX() + 0.1f * s, box.getCentreY(), box.getRight() - 0.05f * s, box.getCentreY()}, 0.12f * s,
                   0.4f * s, 0.35f * s);
    g.fillPath(arrow);
}

using Pictogram = void (*)(Graphics&, Rectangle<float>, Colour);

// An output tab icon (244 x 80): the pictograms centred side by side.
Artwork icon(int number, bool light, std::vector<Pictogram> pictograms)
{
    const Colour ink = light ? kLightInk : kDarkInk;
    const std::string file = "Icon" + std::to_string(number) + (light ? "_light" : "_dark") + "@2x.png";
    return png(file, 244, 80, [&](Graphics& g) {
        const float size = 60.0f, gap = 12.0f;
        const float total = size * static_cast<float>(pictograms.size()) + gap * (pictograms.size() - 1.0f);
        float x = (244.0f - total) / 2.0f;
        for (Pictogram draw : pictograms)
        {
            draw(g, {x, 10.0f, size, size}, ink);
            x += size + gap;
        }
    });
}

// The bar of a level meter, quiet (bottom) to loud (top).
void meterBar(Graphics& g, int width, int height)
{
    juce::ColourGradient gradient(Colour(0xff67e0b2), 0.0f, static_cast<float>(height), Colour(0xffea5a5a), 0.0f, 0.0f,
                                  false);
    gradient.addColour(0.33, Colour(0xff7ffa88));
    gradient.addColour(0.5, Colour(0xffdfca5c));
    g.setGradientFill(gradient);
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height),
                           static_cast<float>(width) / 2.0f);
}

void clipBox(Graphics& g, int width, int height)
{
    g.setColour(kRed);
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 2.0f);
}

// The maker's mark: three rising bars in a rounded square.
void mark(Graphics& g, Rectangle<float> box, Colour ink)
{
    const float s = box.getWidth();
    g.setColour(ink);
    g.drawRoundedRectangle(box.reduced(0.04f * s), 0.18f * s, 0.07f * s);
    const float barW = 0.14f * s, gap = 0.08f * s;
    const float left = box.getCentreX() - 1.5f * barW - gap, bottom = box.getBottom() - 0.24f * s;
    const float heights[] = {0.22f, 0.36f, 0.5f};
    for (int i = 0; i < 3; ++i)
    {
        const float h = heights[i] * s;
        g.fillRoundedRectangle(left + static_cast<float>(i) * (barW + gap), bottom - h, barW, h, 0.03f * s);
    }
}

Artwork logo()
{
    return png("Kestrovan_Logo_White.png", 310, 72, [](Graphics& g) {
        mark(g, {4.0f, 4.0f, 64.0f, 64.0f}, juce::Colours::white);
        g.setColour(juce::Colours::white);
        g.setFont(font(40.0f, true));
        g.drawText("KESTROVAN", juce::Rectangle<int>(80, 0, 226, 72), juce::Justification::centredLeft, true);
    });
}

Artwork appIcon()
{
    return png("AppIcon.png", 512, 512, [](Graphics& g) {
        g.setColour(Colour(0xff2e2e2e));
        g.fillRoundedRectangle(16.0f, 16.0f, 480.0f, 480.0f, 96.0f);
        mark(g, {96.0f, 96.0f, 320.0f, 320.0f}, kLightInk);
    });
}

// The insufficient-power screen: an interface, its USB-C cable and its DC
// supply, with what the user must do. The screen paints only this picture.
Artwork insufficientPower()
{
    return png("Insufficient_Power_QA_USB.png", 1218, 774, [](Graphics& g) {
        g.fillAll(Colour(0xff1e1e1e));
        g.setColour(kLightInk);
        g.setFont(font(54.0f, true));
        g.drawText("Insufficient Power", juce::Rectangle<int>(0, 60, 1218, 70), juce::Justification::centred);
        g.setFont(font(28.0f, false));
        g.drawFittedText("Please connect the DC power supply that came with your device\n"
                         "or connect to a compatible USB-C port.",
                         juce::Rectangle<int>(100, 140, 1018, 90), juce::Justification::centred, 2);

        // The interface: a box with two gain halos and a row of knobs.
        const juce::Rectangle<float> unit(359.0f, 330.0f, 500.0f, 170.0f);
        g.setColour(Colour(0xff3a3a3a));
        g.fillRoundedRectangle(unit, 18.0f);
        g.setColour(kLightInk);
        g.drawRoundedRectangle(unit, 18.0f, 4.0f);
        for (int i = 0; i < 2; ++i)
        {
            const auto halo =
                juce::Rectangle<float>(90.0f, 90.0f).withCentre({unit.getX() + 90.0f + 130.0f * i, unit.getCentreY()});
            g.setColour(Colour(0xff67e0b2));
            g.drawEllipse(halo, 8.0f);
            g.setColour(kLightInk);
            g.fillEllipse(halo.reduced(22.0f));
        }
        g.setColour(kLightInk);
        g.fillEllipse(juce::Rectangle<float>(110.0f, 110.0f).withCentre({unit.getRight() - 110.0f, unit.getCentreY()}));

        // USB-C cable from the left, DC cable from the right; the red cross
        // marks the missing power.
        g.setColour(kLightInk);
        g.fillRect(120.0f, 405.0f, 239.0f, 20.0f);
        g.fillRoundedRectangle(80.0f, 390.0f, 60.0f, 50.0f, 10.0f);
        g.setFont(font(30.0f, true));
        g.drawText("USB-C", juce::Rectangle<int>(60, 450, 200, 40), juce::Justification::centred);
        g.fillRect(859.0f, 405.0f, 200.0f, 20.0f);
        g.fillRoundedRectangle(1040.0f, 375.0f, 100.0f, 80.0f, 12.0f);
        g.drawText("DC", juce::Rectangle<int>(990, 465, 200, 40), juce::Justification::centred);
        g.setColour(kRed);
        const juce::Point<float> c{1090.0f, 600.0f};
        g.drawLine(c.x - 40.0f, c.y - 40.0f, c.x + 40.0f, c.y + 40.0f, 14.0f);
        g.drawLine(c.x - 40.0f, c.y + 40.0f, c.x + 40.0f, c.y - 40.0f, 14.0f);
        g.setColour(kLightInk);
        g.setFont(font(26.0f, false));
        g.drawText("Power is needed for the interface to start", juce::Rectangle<int>(259, 640, 700, 40),
                   juce::Justification::centred);
    });
}

// The approval buttons, as SVG drawings; the three states differ in fill.
Artwork approvalButton(const std::string& fileName, const char* fill, const char* stroke)
{
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"69.85mm\" height=\"34.92mm\" "
        << "viewBox=\"0 0 247.49 123.74\">\n"
        << "  <rect x=\"4\" y=\"4\" width=\"239.49\" height=\"115.74\" rx=\"14\" fill=\"" << fill << "\" stroke=\""
        << stroke << "\" stroke-width=\"6\"/>\n"
        << "  <path d=\"M 82 64 L 110 90 L 166 34\" fill=\"none\" stroke=\"" << stroke
        << "\" stroke-width=\"12\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n"
        << "</svg>\n";
    return text(fileName, svg.str());
}

std::vector<Artwork> drawAll()
{
    std::vector<Artwork> all;
    // Output tab icons: the pictogram of each output kind, once for a tab
    // fed by its mix (light) and once for one fed by an input (dark).
    const std::vector<std::vector<Pictogram>> iconPictograms = {
        {headphones},             // 1: headphones
        {headphones, headphones}, // 2: headphones, stereo
        {jackPlug, jackPlug},     // 3: line output, stereo
        {jackPlug},               // 4: line output
        {loopback},               // 5: loopback
        {speaker, speaker},       // 6: monitors, stereo
        {speaker},                // 7: monitor
        {digital},                // 8: S/PDIF and ADAT
        {headphones, knob},       // 9: headphones with their own level
        {outputArrow},            // 10: any other output
    };
    for (bool light : {true, false})
        for (std::size_t i = 0; i < iconPictograms.size(); ++i)
            all.push_back(icon(static_cast<int>(i) + 1, light, iconPictograms[i]));

    all.push_back(insufficientPower());
    all.push_back(logo());
    all.push_back(appIcon());
    all.push_back(png("meter@2x.png", 14, 178, [](Graphics& g) { meterBar(g, 14, 178); }));
    all.push_back(png("meter_l@2x.png", 16, 310, [](Graphics& g) { meterBar(g, 16, 310); }));
    all.push_back(png("meter.png", 7, 89, [](Graphics& g) { meterBar(g, 7, 89); }));
    all.push_back(png("clip@2x.png", 14, 14, [](Graphics& g) { clipBox(g, 14, 14); }));
    all.push_back(png("clip_l@2x.png", 16, 22, [](Graphics& g) { clipBox(g, 16, 22); }));
    all.push_back(approvalButton("approvalbutton.svg", "#2e2e2e", "#d8d8d8"));
    all.push_back(approvalButton("approvalbuttonover.svg", "#575757", "#ffffff"));
    all.push_back(approvalButton("approvalbuttondown.svg", "#03fd81", "#2e2e2e"));
    return all;
}

void writeTable(const std::vector<Artwork>& all, std::ostream& out)
{
    out << "// Generated by client/artwork/DrawArtwork.cpp; do not edit.\n"
        << "#include \"client/ui/foundation/EmbeddedResources.h\"\n\n"
        << "namespace {\n";
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        out << "const unsigned char data" << i << "[] = {";
        const auto& bytes = all[i].bytes;
        for (std::size_t k = 0; k < bytes.size(); ++k)
        {
            if (k % 24 == 0)
                out << "\n   ";
            out << ' ' << static_cast<int>(bytes[k]) << ',';
        }
        out << "\n};\n";
    }
    out << "} // namespace\n\n"
        << "extern const EmbeddedResources::Entry kEmbeddedResourceTable[] = {\n";
    for (std::size_t i = 0; i < all.size(); ++i)
    {
        const std::string name = resourceName(all[i].fileName);
        out << "    {\"" << name << "\", " << EmbeddedResources::hashName(name.c_str()) << "u, data" << i
            << ", static_cast<int>(sizeof(data" << i << "))},\n";
    }
    out << "};\n"
        << "extern const int kEmbeddedResourceCount = " << all.size() << ";\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::cerr << "usage: DrawArtwork <table.cpp> [<image folder>]\n";
        return 2;
    }
    try
    {
        const auto all = drawAll();
        // Lookup narrows by hash; distinct hashes keep it one comparison.
        std::set<std::uint32_t> hashes;
        for (const auto& artwork : all)
            if (!hashes.insert(EmbeddedResources::hashName(resourceName(artwork.fileName).c_str())).second)
                throw std::runtime_error("two resource names share a hash: " + artwork.fileName);

        if (argc == 3)
        {
            const juce::File folder(argv[2]);
            folder.createDirectory();
            for (const auto& artwork : all)
                folder.getChildFile(artwork.fileName).replaceWithData(artwork.bytes.data(), artwork.bytes.size());
        }
        // Written whole to a temporary file first, so a failed run leaves
        // no half table for the build to compile.
        const std::string target = argv[1];
        const std::string temporary = target + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            writeTable(all, out);
            out.close();
            if (!out)
                throw std::runtime_error("cannot write " + temporary);
        }
        if (std::rename(temporary.c_str(), target.c_str()) != 0)
            throw std::runtime_error("cannot replace " + target);
        // The typeface caches are JUCE's process-lifetime singletons.
        juce::DeletedAtShutdown::deleteAll();
    }
    catch (const std::exception& error)
    {
        std::cerr << "DrawArtwork: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
