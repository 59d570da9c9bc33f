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
inline constexpr const char* kTypefaceName = "Arial";
inline constexpr const char* kTypefaceStyleLight = "Light";

// Texts.
inline constexpr const char* kTextInitialising = "Initialising...";
inline constexpr const char* kTextNoHardwareDetected = "No Hardware Detected";
inline constexpr const char* kTextNoHardwareConnected = "No Hardware Connected";
inline constexpr const char* kTextRestoring = "Restoring\n.";
inline constexpr const char* kTextInputSettings = "Input Settings";
inline constexpr const char* kTextOutputRouting = "Output Routing";
inline constexpr const char* kTextOutputs = "OUTPUTS";
inline constexpr const char* kTextStereo = "STEREO";
inline constexpr const char* kTextDim = "DIM";
inline constexpr const char* kTextMute = "MUTE";
inline constexpr const char* kTextSolo = "S";
inline constexpr const char* kTextMuteShort = "M";
inline constexpr const char* kTextSampleRate = "Sample Rate";
inline constexpr const char* kTextSyncStatus = "Sync Status";
inline constexpr const char* kTextClockSource = "Clock Source";
inline constexpr const char* kTextHardwareInputs = "HARDWARE INPUTS";
inline constexpr const char* kTextSoftwarePlayback = "SOFTWARE (DAW) PLAYBACK";
inline constexpr const char* kTextTalkback = "Talkback";
inline constexpr const char* kTextSource = "Source";
inline constexpr const char* kTextLevel = "Level";
inline constexpr const char* kTextTalkbackUnavailable =
    "Talkback is not available at 176.4kHz and 192kHz sample rates.";
inline constexpr const char* kTextGainHalos = "Gain Halos";
inline constexpr const char* kTextHaloIntro =
    "Choose the colours of the gain halos (meters) at different signal levels";
inline constexpr const char* kTextHaloGood =
    "Choose the gain halo colour when there is signal present between -42dBFS and -6dBFS";
inline constexpr const char* kTextHaloPreClip =
    "Choose the gain halo colour when signal is almost clipping (between -6dBFS and 0dBFS)";
inline constexpr const char* kTextHaloClipping = "Choose the gain halo colour when signal is clipping (0dBFS)";
inline constexpr const char* kTextMonitorIntro =
    "Choose which outputs are affected by the hardware monitor controls on the front of the unit";
inline constexpr const char* kTextEnable = "Enable";
inline constexpr const char* kTextDisable = "Disable";
inline constexpr const char* kTextFirmwareUpdateRequired =
    "A firmware update to your unit is required. Would you like to update your unit now?\n\n"
    "Your device will reset when the update is complete. This may take several seconds.";
inline constexpr const char* kTextFirmwareInsufficientPower =
    "A firmware update to your unit is required, but there is not sufficient power available.\n\n"
    "Please connect the DC power supply that came with your device or connect to a compatible USB-C port.";
inline constexpr const char* kTextUpdateNow = "Update Now";
inline constexpr const char* kTextQuit = "Quit";

// The device window's menu bar, in order, and its device menu alone.
inline constexpr std::array<const char*, 4> kMenuBarNames{"File", "Edit", "Device", "Help"};
inline constexpr const char* kMenuDevice = "Device";

// Component names of sliders the look-and-feel draws in their own sizes.
inline constexpr const char* kChannelGainName = "channel-gain";
inline constexpr const char* kChannelPanName = "channel-pan";
inline constexpr const char* kOutputGainName = "output-gain";

// Component properties the look-and-feel reads.
inline constexpr const char* kPropertyTalkbackButton = "isTalkbackButton";
inline constexpr const char* kPropertyPanFader = "isPanFader";
inline constexpr const char* kPropertyFontHeight = "fontHeight";

// Keys of the user settings file.
inline constexpr const char* kSettingRecentFiles = "recentFiles";
inline constexpr const char* kSettingShowHardwareInputs = "showHardwareInputs";

// The support article about a machine on which no interface is found.
inline constexpr const char* kNoHardwareHelpUrl = "https://support.kestrovan.com/hc/articles/no-hardware-detected";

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
inline constexpr Area kNicknameRow{0, 0, 104, 25};
inline constexpr Area kRemoveButton{79, 0, 25, 25};
inline constexpr Area kPanRow{0, kNicknameRow.bottom(), 104, 26};
inline constexpr Inset kPanFaderInset{5, 26, 5, 26};
inline constexpr Area kMonoGainFader{52, kPanRow.bottom(), 26, 186};
inline constexpr Area kStereoGainFader{41, kPanRow.bottom(), 20, kMonoGainFader.height};
inline constexpr Area kStereoLeftMeter{26, kStereoGainFader.y + 10, 8, kStereoGainFader.height - 20};
inline constexpr Area kStereoRightMeter{70, kStereoGainFader.y + 10, 8, kStereoGainFader.height - 20};
inline constexpr Area kMonoLeftMeter{34, kMonoGainFader.y + 10, 8, kMonoGainFader.height - 20};
inline constexpr Area kMonoReadoutRow{26, kMonoGainFader.bottom(), 52, 27};
inline constexpr Area kStereoReadoutRow{13, kMonoReadoutRow.y, 78, kMonoReadoutRow.height};
inline constexpr Inset kReadoutRowInset{6, 0, 6, 0};
inline constexpr Area kMuteButton{26, kMonoReadoutRow.bottom(), 26, 17};
inline constexpr Area kSoloButton{52, kMuteButton.y, kMuteButton.width, kMuteButton.height};
inline constexpr Inset kMuteButtonInset{0, 0, 2, 0};
inline constexpr Inset kSoloButtonInset{0, 0, 2, 0};
inline constexpr Area kNameLabel{0, kMuteButton.bottom(), 104, 17};
inline constexpr Inset kNameLabelInset{0, 2, 0, 2};
} // namespace ChannelStrip

// One output tab of the output routing page, 253 x 157.
namespace OutputTab {
inline constexpr int kWidth = 253;
inline constexpr int kHeight = 157;
inline constexpr Area kLeftMeterColumn{16, 0, 6, 132};
inline constexpr Area kRightMeterColumn{kLeftMeterColumn.right(), 0, 18, kLeftMeterColumn.height};
inline constexpr Area kFaderColumn{kRightMeterColumn.right(), 0, 16, kLeftMeterColumn.height};
inline constexpr Inset kLeftMeterInset{18, 0, 18, 0};
inline constexpr Inset kRightMeterInset{kLeftMeterInset.top, 8, kLeftMeterInset.bottom, 4};
inline constexpr Inset kFaderInset{kLeftMeterInset.top - 10, 0, kLeftMeterInset.bottom - 10, 0};
inline constexpr Area kSelector{kFaderColumn.right(), 0, 195, 62};
inline constexpr Area kNameRow{kSelector.x, kSelector.bottom(), kSelector.width, 20};
inline constexpr Area kNicknameRow{kSelector.x, kNameRow.bottom(), kSelector.width, 18};
inline constexpr Area kSourceRow{kSelector.x, kNicknameRow.bottom(), kSelector.width, 19};
inline constexpr Inset kSelectorInset{18, 17, 0, 27};
inline constexpr Inset kNameInset{5, kSelectorInset.left, 0, kSelectorInset.right};
inline constexpr Inset kNicknameInset{3, kSelectorInset.left, 0, kSelectorInset.right};
inline constexpr Inset kSourceInset{4, kSelectorInset.left, 0, kSelectorInset.right};
inline constexpr Area kGainReadout{kFaderColumn.right(), 5, 60, 20};
inline constexpr Area kMuteButton{0, kLeftMeterColumn.bottom(), 74, 25};
inline constexpr Area kDimButton{kMuteButton.right(), kMuteButton.y, kMuteButton.width, kMuteButton.height};
inline constexpr Area kLinkButton{148, kMuteButton.y, 105, kMuteButton.height};
} // namespace OutputTab

// The column of output tabs. The columns reach down to the bottom of the
// view, so their heights are the view's height less kHeadingHeight.
namespace OutputTabs {
inline constexpr int kHeadingX = 15;
inline constexpr int kHeadingY = 0;
inline constexpr int kHeadingHeight = 25;
inline constexpr int kColumnsY = kHeadingY + kHeadingHeight;
inline constexpr int kScrollBarX = 0;
inline constexpr int kScrollBarWidth = 15;
inline constexpr Inset kScrollBarInset{0, 0, 15, 3};
inline constexpr int kViewportX = 15;
inline constexpr int kViewportWidth = 257;
inline constexpr Inset kViewportInset{0, 0, 15, 4};
} // namespace OutputTabs

// The firmware update window.
namespace FirmwareWindow {
inline constexpr Area kTextArea{0, 0, 500, 100};
inline constexpr Inset kTextInset{10, 30, 10, 30};
inline constexpr Area kProgressBar{30, kTextArea.bottom(), 440, 40};
inline constexpr Area kRightButton{370, 160, 100, 30};
inline constexpr Area kLeftButton{kRightButton.x - 110, kRightButton.y, kRightButton.width, kRightButton.height};
} // namespace FirmwareWindow

// The global settings page; as wide as the device window's settings panel.
namespace GlobalSettings {
inline constexpr int kSidePanelWidth = 295;
inline constexpr Area kVersionRow{0, 22, kSidePanelWidth, 16};
inline constexpr Inset kVersionRowInset{0, 24, 0, 0};
} // namespace GlobalSettings

} // namespace UiConstants
