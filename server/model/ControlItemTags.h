/*
 * Gives control items distinct types, so that templates can tell them apart at compile time
 * without an id or a string. The classes have no members or behaviour; the type alone carries the
 * meaning. An owner with several items inherits one agent base per tag. Two items that one owner
 * must tell apart therefore need two tags, since C++ does not allow the same direct base twice.
 */
#pragma once

// Tag classes of the control items. They are empty: each item derives from its
// tag, so that an owner can implement one IItemAgent<Tag> per item it owns and
// tell in ItemChanged which item a client set.

class AddInputCommandItem
{};
class AddInputWithoutResetCommandItem
{};
class AddStereoInputCommandItem
{};
class AltControlItem
{};
class AltEnableControlItem
{};
class AnalogueSpdifDelayControlItem
{};
class AnalogueSpdifEnabledControlItem
{};
class AssignMixCommandItem
{};
class AssignTalkbackMixCommandItem
{};
class BufferSizeControlItem
{};
class ClippingMeterColourControlItem
{};
class ClockMasterControlItem
{};
class ClockSourceControlItem
{};
class DantePreferredMasterControlItem
{};
class DimControlItem
{};
class EnablePreviewModeControlItem
{};
class GainControlItem
{};
class GoodMeterColourControlItem
{};
class HalosControlItem
{};
class HardwareControlItem
{};
class HostModeControlItem
{};
class InputSwitchControlItem
{};
class LineOutputRefControlItem
{};
class LineRefLinkedControlItem
{};
class MeterSourceControlItem
{};
class ModeControlItem
{};
class MonitorGroupControlItem
{};
class MonitorPresetControlItem
{};
class MsdModeControlItem
{};
class MuteControlItem
{};
class NameControlItem
{};
class OpticalControlItem
{};
class PanControlItem
{};
class PhantomPersistenceControlItem
{};
class PreClipMeterColourControlItem
{};
class PresetCommandItem
{};
class ProtoolsDelayControlItem
{};
class ProtoolsEnabledControlItem
{};
class RemoveInputCommandItem
{};
class ResetDeviceCommandItem
{};
// This name and the next two end in neither ControlItem nor CommandItem, unlike the other tags, so
// a search by suffix misses them.
class RestoreDefaultInputRoutingHigh
{};
class RestoreDefaultInputRoutingLow
{};
class RestoreDefaultInputRoutingMedium
{};
class RestoreFactoryCommandItem
{};
class RouteInputHighControlItem
{};
class RouteInputLowControlItem
{};
class RouteInputMediumControlItem
{};
class SampleRateControlItem
{};
class SaveSnapshotCommandItem
{};
class SealBrokenControlItem
{};
class SnapshotControlItem
{};
class SoloControlItem
{};
class SourceIdControlItem
{};
class StereoControlItem
{};
class TalkbackControlItem
{};
class TalkbackSourceAttenuationControlItem
{};
class TalkbackSourceIdControlItem
{};
class UpdateFirmwareCommandItem
{};
