#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "server/model/HardwareDevice.h"

// How application-space transfers are cut into device requests of at most
// kAppSpaceChunkSize data bytes. Used by the hardware adapter for the
// application, Dante and temperature spaces.

// Calls writeChunk(offset, data, size) for consecutive chunks; a chunk that
// throws ends the write (the chunks before it stay written). Size 0 writes
// nothing.
void writeAppSpaceInChunks(uint32_t offset, const uint8_t* data, uint32_t size,
                           const std::function<void(uint32_t, const uint8_t*, uint32_t)>& writeChunk);

// Reads size bytes into buffer. readChunk(offset, destination, size) answers
// how many bytes the device gave (never counted beyond the chunk); further
// requests fetch the rest. The buffer changes only when every byte arrived;
// an empty answer throws std::runtime_error("no data received at offset N").
void readAppSpaceInChunks(uint32_t offset, uint8_t* buffer, uint32_t size,
                          const std::function<uint32_t(uint32_t, uint8_t*, uint32_t)>& readChunk);

// The request of a read (offset, length) or write (offset, length, data)
// command: little-endian words followed by the data bytes.
std::vector<uint8_t> appSpaceRequest(uint32_t offset, uint32_t length, const uint8_t* data = nullptr);
