// The three intensity measurements of the taps, taken from the live host
// buffers while continuous acquisition runs. Tap A is the left half of each
// line, tap B the right half; every region covers the 10 rows that start at
// the middle row. Samples are read as the acquisition set-up made the host
// buffers (bytesPerPixel): one byte each in MONO8 buffers, one 16-bit word
// in MONO16 ones, whatever depth the camera file declares. Results are on the
// 8-bit scale: bytes are averaged as they are, words averaged and divided by
// 2 to the power of the depth less 8, as pixelDepth declares it (4 at 10
// bits, where 1023 reads 255.75; 16 at 12 bits; 256 at 16 bits).
//
// Each measurement pauses 10 ms before every frame, looks at the frame counts
// (WatchFrames) and reads the buffer that the frame ring designates
// (ReaderBufferNumber). A frame whose buffer cannot be read (the address
// query fails or yields no address, the ring names no host buffer, the image
// is too small for the regions, or no buffers were made) is left out, and the
// result is the average over the frames that were read; when none was, the
// result is 0.0. The measurements print nothing and have no failure result.
#pragma once

// Tap A over the 10 x 10 window left of the centre column, 10 frames.
double MeasureATapWindow();

// Tap A over the column next to the centre line, 100 frames.
double MeasureATapColumn();

struct TapIntensities {
    double tapA = 0.0;
    double tapB = 0.0;
    // The percentage of each tap's samples read at full scale (255 for
    // bytes, the depth's top for words): a tap whose samples clip there
    // reads lower than its light, by more the noisier the camera.
    double fullScaleA = 0.0;
    double fullScaleB = 0.0;
    // How far each mean may be from the taps' light: its standard error, on
    // the 8-bit scale, from the scatter of the samples read and the number
    // of distinct frames they came from (a frame read again tells nothing
    // new). errorDifference is that of tapB - tapA, from the same rows of the
    // same frames. 0.0 when fewer than two samples were read.
    double errorA = 0.0;
    double errorB = 0.0;
    double errorDifference = 0.0;
    // The distinct frames behind the reading.
    int frames = 0;
};

// The two columns that meet at the centre line, from the same 100 frames:
// tap A's centreColumn - 1 and tap B's centreColumn, with each tap's share of
// samples at full scale.
TapIntensities MeasureTapColumns();

// Reads 100 frames more into the reading that the latest MeasureTapColumns
// began, as if it had been that much longer, and returns the whole reading:
// the means over all its reads, the errors and the frames of all of them (a
// frame that the last read before saw again is not counted twice).
TapIntensities MeasureMoreTapColumns();

// Whether the regions of all three measurements lie inside an image of
// imageWidth x imageHeight: at least 20 columns, and rows enough for the 10
// rows from the middle one. When they do not, every measurement reads 0.0.
bool TapRegionsFit();
