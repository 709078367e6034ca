// Wiping of secrets: keys, PINs and clear customer data are zeroed before their memory is
// released or leaves scope, in a way the optimiser cannot remove.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nobrix {

// Zeroes n bytes at p; never optimised away (explicit_bzero).
void SecureWipe(void* p, std::size_t n) noexcept;

// A fixed-size byte buffer that starts zero-filled and is wiped when it goes out of scope.
template <std::size_t N>
class SecretBuffer {
public:
    SecretBuffer() noexcept = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { SecureWipe(bytes_, N); }

    std::uint8_t* data() noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_; }
    static constexpr std::size_t size() noexcept { return N; }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
    void wipe() noexcept { SecureWipe(bytes_, N); }

private:
    std::uint8_t bytes_[N] = {};
};

}  // namespace nobrix
