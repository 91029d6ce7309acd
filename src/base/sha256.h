// SHA-256 (OpenSSL's EVP) and lower-case hexadecimal.
//
// All functions are safe from any thread; a Sha256 value is not shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// An incremental SHA-256.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    std::array<uint8_t, 32> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string to_hex(const uint8_t* bytes, size_t n);
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& bytes) {
    return to_hex(bytes.data(), N);
}

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Equal when the lengths match and every byte matches after folding ASCII A-Z to a-z.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace qv
