/*
 * Turns the attributes of a device description node into field positions and tests that they fit.
 * ReadDeviceXml offers each attribute to ReadAttribute, which stores the ones it knows; a member
 * whose attribute is absent keeps its value. Reading knows nothing of an image's size, so the fit
 * is a separate step, checkFieldInImage, for a field already filled in.
 */
#include "server/model/AppSpaceFields.h"

#include "common/Logging.h"

bool AppSpaceField::ReadAttribute(const XmlAttribute* attribute)
{
    if (attributeNameIs(attribute, "offset-bytes"))
        offset = attributeAsUint(attribute);
    else if (attributeNameIs(attribute, "offset-bits"))
        bitOffset = static_cast<uint8_t>(attributeAsUint(attribute));
    else if (attributeNameIs(attribute, "bits"))
        bitCount = static_cast<uint8_t>(attributeAsUint(attribute));
    else if (attributeNameIs(attribute, "command"))
        command = attributeAsUint(attribute);
    else
        return false;
    return true;
}

// Bit offset 24 with 8 bits ends at 32 and passes; 25 with 8 makes 33 and throws. The casts in the
// message make the uint8_t values print as numbers, not characters.
void AppSpaceField::Check() const
{
    // The image reads and writes at most 32 bits of a field.
    if (static_cast<uint32_t>(bitOffset) + bitCount > 32)
        ThrowError(BeginError() << "Invalid AppSpace field bits: offset " << offset << ", bit offset "
                                << static_cast<unsigned>(bitOffset) << ", bits " << static_cast<unsigned>(bitCount));
}

void AppSpaceField::ReadDeviceXml(XmlNode* node)
{
    forEachAttribute(node, [this](XmlAttribute* attribute) { ReadAttribute(attribute); });
    // Runs after the loop because the limit concerns two attributes, which may come in either
    // order.
    Check();
}

bool AppSpaceByteField::ReadAttribute(const XmlAttribute* attribute)
{
    if (attributeNameIs(attribute, "offset-bytes"))
        offset = attributeAsUint(attribute);
    else if (attributeNameIs(attribute, "bytes"))
        length = attributeAsUint(attribute);
    else if (attributeNameIs(attribute, "command"))
        command = attributeAsUint(attribute);
    else
        return false;
    return true;
}

void AppSpaceByteField::ReadDeviceXml(XmlNode* node)
{
    forEachAttribute(node, [this](XmlAttribute* attribute) { ReadAttribute(attribute); });
}

AppSpaceField readAppSpaceField(XmlNode* node)
{
    AppSpaceField field;
    field.ReadDeviceXml(node);
    return field;
}

AppSpaceByteField readAppSpaceByteField(XmlNode* node)
{
    AppSpaceByteField field;
    field.ReadDeviceXml(node);
    return field;
}

namespace {
void checkRangeInImage(uint64_t offset, uint64_t length, size_t imageSize, const char* what)
{
    // The 64-bit sum cannot wrap: offset 0xFFFFFFFF with length 2 gives 4294967297, not 1. A field
    // ending exactly at the image's end passes.
    if (offset + length > imageSize)
        ThrowError(BeginError() << "AppSpace field outside its image: " << what);
}
} // namespace

void checkFieldInImage(const AppSpaceField& field, size_t imageSize, const char* what)
{
    // Partly used bytes count whole: bit offset 4 with 8 bits needs 2 bytes.
    checkRangeInImage(field.offset, field.ByteCount(), imageSize, what);
}

void checkFieldInImage(const AppSpaceByteField& field, size_t imageSize, const char* what)
{
    checkRangeInImage(field.offset, field.length, imageSize, what);
}
