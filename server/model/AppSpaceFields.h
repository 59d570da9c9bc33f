#pragma once

#include <cstddef>
#include <cstdint>

#include "server/model/XmlElement.h"

// Where a value lives in a device's application space, as the device
// description file gives it. Features hold these and pass them to the
// image's field operations.

// A bit field: the bits bitOffset .. bitOffset + bitCount - 1 of the
// little-endian integer that starts at byte `offset`; at most 32 bits.
struct AppSpaceField
{
    uint32_t offset = 0;   // "offset-bytes"
    uint8_t bitOffset = 0; // "offset-bits"
    uint8_t bitCount = 0;  // "bits"
    uint32_t command = 0;  // "command": notification sent after a write, 0 none

    // Takes one attribute of the field's node; false when the name is not one
    // of the field's. Throws on a value that is not an unsigned number.
    bool ReadAttribute(const XmlAttribute* attribute);
    // Throws "Invalid AppSpace field bits: " when the bits pass bit 31.
    void Check() const;
    // Reads every attribute of the node (others are ignored), then checks.
    void ReadDeviceXml(XmlNode* node);

    // Bytes the field covers from `offset`.
    uint32_t ByteCount() const { return (static_cast<uint32_t>(bitOffset) + bitCount + 7u) / 8u; }
};

// A byte range.
struct AppSpaceByteField
{
    uint32_t offset = 0;  // "offset-bytes"
    uint32_t length = 0;  // "bytes"
    uint32_t command = 0; // "command"

    bool ReadAttribute(const XmlAttribute* attribute);
    void ReadDeviceXml(XmlNode* node);
};

// Reads a bit field from a node's attributes.
AppSpaceField readAppSpaceField(XmlNode* node);
// Reads a byte range from a node's attributes.
AppSpaceByteField readAppSpaceByteField(XmlNode* node);

// Throws "AppSpace field outside its image: " + what when the field's bytes do
// not all lie inside an image of `imageSize` bytes; checked when the
// description loads, so no later access reaches past the image.
void checkFieldInImage(const AppSpaceField& field, size_t imageSize, const char* what);
void checkFieldInImage(const AppSpaceByteField& field, size_t imageSize, const char* what);
