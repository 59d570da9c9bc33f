#pragma once

#include <cstdint>

// Parsers for values that arrive as text: client "set" values and attributes
// of the device description files. Each stores the parsed value and returns
// whether the stored value changed; on error it logs and throws the standard
// runtime error ("XML ... parsing error: " + text) and leaves the value as it
// was.
//
// The number rules are those of the C runtime the protocol was defined with,
// where long is 32 bits wide: an unsigned number may carry a sign (a minus
// negates modulo 2^32) and takes its base from its form (0x.. hexadecimal,
// leading 0 octal), a signed number is decimal; both skip leading white space,
// must consume the whole text and must fit in 32 bits. An empty text reads 0.

bool parseXmlBool(bool& value, const char* text);
bool parseXmlUint(uint32_t& value, const char* text);
bool parseXmlInt(int32_t& value, const char* text);
bool parseXmlFloat(float& value, const char* text);

// The same number rules without the error handling: false when the text is
// not a complete, in-range number; the result is then unchanged.
bool readXmlUint(const char* text, uint32_t& result);
bool readXmlInt(const char* text, int32_t& result);
bool readXmlFloat(const char* text, float& result);
