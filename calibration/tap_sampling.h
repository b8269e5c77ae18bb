// The three intensity measurements of the taps, taken from the live host
// buffers while continuous acquisition runs. Tap A is the left half of each
// line, tap B the right half; every region covers the 10 rows that start at
// the middle row. Results are on the 8-bit scale (0 to 255.75): byte samples
// are averaged as they are, 16-bit samples averaged and divided by 4.
//
// Each measurement pauses 10 ms before every frame, looks at the frame counts
// (WatchFrames) and reads the buffer that the frame ring designates
// (ReaderBufferNumber). A frame whose buffer cannot
// be read (the address query fails or yields no address, the ring names no
// host buffer, or the image is too small for the regions) is left out, and the
// result is the average over the frames that were read; when none was, the
// result is 0.0. The measurements print nothing and have no failure result.
#pragma once

// Tap A over the 10 x 10 window left of the centre column, 10 frames.
double MeasureATapWindow();

// Tap A over the column next to the centre line, 100 frames.
double MeasureATapColumn();

struct TapIntensities {
    double tapA;
    double tapB;
};

// The two columns that meet at the centre line, from the same 100 frames:
// tap A's centreColumn - 1 and tap B's centreColumn.
TapIntensities MeasureTapColumns();

// Whether the regions of all three measurements lie inside an image of
// imageWidth x imageHeight: at least 20 columns, and rows enough for the 10
// rows from the middle one. When they do not, every measurement reads 0.0.
bool TapRegionsFit();
