// SHA-256 (FIPS 180-4), fed in pieces of any size: the run keeper digests
// the program, its resource library and the transcript it kept. Its own,
// small and portable, so that it is tested natively under the sanitizers
// against the standard's vectors and needs nothing of Windows 7's crypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
  public:
    Sha256();
    void Add(const void *data, size_t size);
    // The digest of everything added, as 64 lower-case hexadecimal digits.
    // It ends the digest: add nothing after it.
    std::string HexDigest();

  private:
    void Compress(const uint8_t block[64]);

    uint32_t state_[8];
    uint64_t bytes_ = 0;
    uint8_t block_[64] = {};
    size_t used_ = 0;
};
