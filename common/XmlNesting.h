#pragma once

// rapidxml descends recursively into nested elements, so a text that nests
// elements deeply enough overflows the parsing thread's stack. Every text
// parsed with rapidxml is checked first: no client message nests more than two
// levels and no description file more than a handful, so deeper texts are
// refused before they are parsed.
constexpr int kMaxXmlElementDepth = 64;

// Whether parsing the zero-terminated `text` with rapidxml would open more
// than `limit` nested elements.
bool NestsDeeperThan(const char* text, int limit);
