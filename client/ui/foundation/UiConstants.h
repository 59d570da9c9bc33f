#pragma once

// The GUI's fixed vocabulary: font names, texts that more than one view or
// controller shows, menu names, the component names the look-and-feel
// recognises, user-settings keys, the help link and the layout groups of the
// device-window views. Everything is a compile-time constant, so no view can
// see one before it is initialised.

#include <juce_graphics/juce_graphics.h>

#include <array>

namespace UiConstants {

// Fonts.
inline constexpr const char* TypefaceName = "Arial";
inline constexpr const char* TypefaceStyleLight = "Light";

// Texts.
inline constexpr const char* TextInitialising = "Initialising...";
inline constexpr const char* TextNoHardwareDetected = "No Hardware Detected";
inline constexpr const char* TextNoHardwareConnected = "No Hardware Connected";
inline constexpr const char* TextRestoring = "Restoring\n.";
inline constexpr const char* TextInputSettings = "Input Settings";
inline constexpr const char* TextOutputRouting = "Output Routing";
inline constexpr const char* TextOutputs = "OUTPUTS";
inline constexpr const char* TextStereo = "STEREO";
inline constexpr const char* TextDim = "DIM";
inline constexpr const char* TextMute = "MUTE";
inline constexpr const char* TextSolo = "S";
inline constexpr const char* TextMuteShort = "M";
inline constexpr const char* TextSampleRate = "Sample Rate";
inline constexpr const char* TextSyncStatus = "Sync Status";
inline constexpr const char* TextClockSource = "Clock Source";
inline constexpr const char* TextHardwareInputs = "HARDWARE INPUTS";
inline constexpr const char* TextSoftwarePlayback = "SOFTWARE (DAW) PLAYBACK";
inline constexpr const char* TextTalkback = "Talkback";
inline constexpr const char* TextSource = "Source";
inline constexpr const char* TextLevel = "Level";
inline constexpr const char* TextTalkbackUnavailable = "Talkback is not available at 176.4kHz and 192kHz sample rates.";
inline constexpr const char* TextGainHalos = "Gain Halos";
inline constexpr const char* TextHaloIntro = "Choose the colours of the gain halos (meters) at different signal levels";
inline constexpr const char* TextHaloGood =
    "Choose the gain halo colour when there is signal present between -42dBFS and -6dBFS";
inline constexpr const char* TextHaloPreClip =
    "Choose the gain halo colour when signal is almost clipping (between -6dBFS and 0dBFS)";
inline constexpr const char* TextHaloClipping = "Choose the gain halo colour when signal is clipping (0dBFS)";
inline constexpr const char* TextMonitorIntro =
    "Choose which outputs are affected by the hardware monitor controls on the front of the unit";
inline constexpr const char* TextEnable = "Enable";
inline constexpr const char* TextDisable = "Disable";
inline constexpr const char* TextFirmwareUpdateRequired =
    "A firmware update to your unit is required. Would you like to update your unit now?\n\n"
    "Your device will reset when the update is complete. This may take several seconds.";
inline constexpr const char* TextFirmwareInsufficientPower =
    "A firmware update to your unit is required, but there is not sufficient power available.\n\n"
    "Please connect the DC power supply that came with your device or connect to a compatible USB-C port.";
inline constexpr const char* TextUpdateNow = "Update Now";
inline constexpr const char* TextQuit = "Quit";

// The device window's menu bar, in order, and its device menu alone.
inline constexpr std::array<const char*, 4> MenuBarNames{"File", "Edit", "Device", "Help"};
inline constexpr const char* MenuDevice = "Device";

// Component names of sliders the look-and-feel draws in their own sizes.
inline constexpr const char* ChannelGainName = "channel-gain";
inline constexpr const char* ChannelPanName = "channel-pan";
inline constexpr const char* OutputGainName = "output-gain";

// Component properties the look-and-feel reads.
inline constexpr const char* PropertyTalkbackButton = "isTalkbackButton";
inline constexpr const char* PropertyPanFader = "isPanFader";
inline constexpr const char* PropertyFontHeight = "fontHeight";

// Keys of the user settings file.
inline constexpr const char* SettingRecentFiles = "recentFiles";
inline constexpr const char* SettingShowHardwareInputs = "showHardwareInputs";

// The support article about a machine on which no interface is found.
inline constexpr const char* NoHardwareHelpUrl = "https://support.kestrovan.com/hc/articles/no-hardware-detected";

// ---------------------------------------------------------------------------
// Layout groups, in pixels. An area is (x, y, width, height); an inset is
// (top, left, bottom, right); a child's bounds are an area reduced by an inset.

struct Area
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    constexpr int bottom() const { return y + height; }
    constexpr int right() const { return x + width; }
    constexpr bool operator==(const Area&) const = default;
};

struct Inset
{
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;

    constexpr bool operator==(const Inset&) const = default;
};

// The child's bounds: the area less the inset on each side.
constexpr Area reduced(Area area, Inset inset)
{
    return {area.x + inset.left, area.y + inset.top, area.width - inset.left - inset.right,
            area.height - inset.top - inset.bottom};
}

inline juce::Rectangle<int> boundsOf(Area area, Inset inset = {})
{
    const Area r = reduced(area, inset);
    return {r.x, r.y, r.width, r.height};
}

// A channel strip of the mixer, a column 104 pixels wide.
namespace ChannelStrip {
inline constexpr Area NicknameRow{0, 0, 104, 25};
inline constexpr Area RemoveButton{79, 0, 25, 25};
inline constexpr Area PanRow{0, NicknameRow.bottom(), 104, 26};
inline constexpr Inset PanFaderInset{5, 26, 5, 26};
inline constexpr Area MonoGainFader{52, PanRow.bottom(), 26, 186};
inline constexpr Area StereoGainFader{41, PanRow.bottom(), 20, MonoGainFader.height};
inline constexpr Area StereoLeftMeter{26, StereoGainFader.y + 10, 8, StereoGainFader.height - 20};
inline constexpr Area StereoRightMeter{70, StereoGainFader.y + 10, 8, StereoGainFader.height - 20};
inline constexpr Area MonoLeftMeter{34, MonoGainFader.y + 10, 8, MonoGainFader.height - 20};
inline constexpr Area MonoReadoutRow{26, MonoGainFader.bottom(), 52, 27};
inline constexpr Area StereoReadoutRow{13, MonoReadoutRow.y, 78, MonoReadoutRow.height};
inline constexpr Inset ReadoutRowInset{6, 0, 6, 0};
inline constexpr Area MuteButton{26, MonoReadoutRow.bottom(), 26, 17};
inline constexpr Area SoloButton{52, MuteButton.y, MuteButton.width, MuteButton.height};
inline constexpr Inset MuteButtonInset{0, 0, 2, 0};
inline constexpr Inset SoloButtonInset{0, 0, 2, 0};
inline constexpr Area NameLabel{0, MuteButton.bottom(), 104, 17};
inline constexpr Inset NameLabelInset{0, 2, 0, 2};
} // namespace ChannelStrip

// One output tab of the output routing page, 253 x 157.
namespace OutputTab {
inline constexpr int Width = 253;
inline constexpr int Height = 157;
inline constexpr Area LeftMeterColumn{16, 0, 6, 132};
inline constexpr Area RightMeterColumn{LeftMeterColumn.right(), 0, 18, LeftMeterColumn.height};
inline constexpr Area FaderColumn{RightMeterColumn.right(), 0, 16, LeftMeterColumn.height};
inline constexpr Inset LeftMeterInset{18, 0, 18, 0};
inline constexpr Inset RightMeterInset{LeftMeterInset.top, 8, LeftMeterInset.bottom, 4};
inline constexpr Inset FaderInset{LeftMeterInset.top - 10, 0, LeftMeterInset.bottom - 10, 0};
inline constexpr Area Selector{FaderColumn.right(), 0, 195, 62};
inline constexpr Area NameRow{Selector.x, Selector.bottom(), Selector.width, 20};
inline constexpr Area NicknameRow{Selector.x, NameRow.bottom(), Selector.width, 18};
inline constexpr Area SourceRow{Selector.x, NicknameRow.bottom(), Selector.width, 19};
inline constexpr Inset SelectorInset{18, 17, 0, 27};
inline constexpr Inset NameInset{5, SelectorInset.left, 0, SelectorInset.right};
inline constexpr Inset NicknameInset{3, SelectorInset.left, 0, SelectorInset.right};
inline constexpr Inset SourceInset{4, SelectorInset.left, 0, SelectorInset.right};
inline constexpr Area GainReadout{FaderColumn.right(), 5, 60, 20};
inline constexpr Area MuteButton{0, LeftMeterColumn.bottom(), 74, 25};
inline constexpr Area DimButton{MuteButton.right(), MuteButton.y, MuteButton.width, MuteButton.height};
inline constexpr Area LinkButton{148, MuteButton.y, 105, MuteButton.height};
} // namespace OutputTab

// The column of output tabs. The columns reach down to the bottom of the
// view, so their heights are the view's height less HeadingHeight.
namespace OutputTabs {
inline constexpr int HeadingX = 15;
inline constexpr int HeadingY = 0;
inline constexpr int HeadingHeight = 25;
inline constexpr int ColumnsY = HeadingY + HeadingHeight;
inline constexpr int ScrollBarX = 0;
inline constexpr int ScrollBarWidth = 15;
inline constexpr Inset ScrollBarInset{0, 0, 15, 3};
inline constexpr int ViewportX = 15;
inline constexpr int ViewportWidth = 257;
inline constexpr Inset ViewportInset{0, 0, 15, 4};
} // namespace OutputTabs

// The firmware update window.
namespace FirmwareWindow {
inline constexpr Area TextArea{0, 0, 500, 100};
inline constexpr Inset TextInset{10, 30, 10, 30};
inline constexpr Area ProgressBar{30, TextArea.bottom(), 440, 40};
inline constexpr Area RightButton{370, 160, 100, 30};
inline constexpr Area LeftButton{RightButton.x - 110, RightButton.y, RightButton.width, RightButton.height};
} // namespace FirmwareWindow

// The global settings page; as wide as the device window's settings panel.
namespace GlobalSettings {
inline constexpr int SidePanelWidth = 295;
inline constexpr Area VersionRow{0, 22, SidePanelWidth, 16};
inline constexpr Inset VersionRowInset{0, 24, 0, 0};
} // namespace GlobalSettings

} // namespace UiConstants
