#pragma once

// Stateless decoders for the header of one audio frame (MPEG audio, ADTS AAC, FLAC). They never
// allocate and read only the bytes each function names; the frame sync searches call them for
// every candidate byte.

#include <cstddef>
#include <cstdint>

// ---- MPEG audio (layers I to III, MPEG-1, MPEG-2 and MPEG 2.5); all read a 4-byte header.

// Frame length in bytes, header included; 0 for an invalid header, free format or a reserved rate.
uint16_t mpegFrameLength(const uint8_t* header);

// Samples per frame from byte 1 alone; the header is not validated (reserved version or layer give 0).
uint16_t mpegSamplesPerFrame(const uint8_t* header);

// Checks sync, version, layer and bitrate index. Each output given is written: version 1, 2 or 25,
// layer 1 to 3, sample rate in Hz and bitrate in kbit/s (0 for a reserved rate or free format).
bool parseMpegHeader(const uint8_t* header, int* version = nullptr, int* layer = nullptr,
                     int* sampleRate = nullptr, int* bitrate = nullptr);

// ---- ADTS AAC

// The 13-bit frame length (header included) from 6 header bytes; 0 when the sync or layer is wrong.
uint16_t adtsFrameLength(const uint8_t* header);

// Decodes 4 header bytes; false, with nothing written, when the sync or layer is wrong. A reserved
// sampling-frequency index gives a sample rate of 0.
bool parseAdtsHeader(const uint8_t* header, int& objectType, int& sampleRate, int& channelConfig);

// ---- FLAC

// A decoded FLAC frame header; valid only when every field decoded and the CRC-8 matched.
struct FlacFrameHeader {
    bool valid = false;
    int32_t blockSize = 0;
    int32_t sampleRate = 0;       // 0: as in the stream information
    uint8_t channels = 0;
    uint8_t bitsPerSample = 0;    // 0: as in the stream information
    uint8_t channelAssignment = 0;
    uint8_t blockingStrategy = 0; // 0 fixed (frame number), 1 variable (sample number)
    uint64_t headerLength = 0;    // bytes, CRC-8 included
    uint64_t codedNumber = 0;
};

// The 14-bit FLAC frame sync in 2 bytes; the reserved and blocking-strategy bits are not examined.
bool isFlacFrameSync(const uint8_t* bytes);

// Block size in samples from a frame header of count bytes; extraBytes receives how many block-size
// bytes follow the coded number (0, 1 or 2). 0 for the reserved code or bytes beyond count.
int32_t flacBlockSize(const uint8_t* header, size_t count, int& extraBytes);

// Decodes a frame header of at most count bytes. On failure the fields decoded so far are kept.
FlacFrameHeader parseFlacFrameHeader(const uint8_t* header, size_t count);
