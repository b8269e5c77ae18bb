// The two pixel loops of the live display: the reduction of a host buffer to
// one 8-bit intensity per pixel, and the mapping of those intensities
// through displayLut into the rows of a bitmap section.
#pragma once

#include <cstdint>

// Copies count samples into out, one byte each. With bytesPerPixel 1 the
// samples are bytes and are copied as one block; otherwise they are 16-bit
// words, each taken as a signed number, shifted right by 2 keeping its sign,
// and stored as the low 8 bits of the result (10-bit samples become 0..255).
void ReduceFrame(const void *samples, int32_t count, int32_t bytesPerPixel, uint8_t *out);

// Bytes per row of an 8-bit bitmap section of this width: rows are padded
// to a multiple of 4 bytes.
int32_t SectionStride(int32_t width);

// Writes displayLut[intensity] for each of height rows of width intensities
// (no padding) into section rows of stride bytes. A stride equal to the
// width is copied straight through; otherwise row by row, so that an image
// whose width is not a multiple of 4 is not sheared.
void MapToSection(const uint8_t *intensities, int32_t width, int32_t height, uint8_t *section,
                  int32_t stride);
