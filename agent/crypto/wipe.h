// Wiping of secrets: keys, PINs and clear customer data are zeroed before their memory is
// released or leaves scope, in a way the optimiser cannot remove.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

namespace nobrix {

// Zeroes n bytes at p; never optimised away (explicit_bzero).
void SecureWipe(void* p, std::size_t n) noexcept;

// Zeroes a string's whole buffer (its spare capacity and terminator too) and empties it.
template <class C, class Traits, class Allocator>
void WipeString(std::basic_string<C, Traits, Allocator>& text) noexcept {
    SecureWipe(text.data(), (text.capacity() + 1) * sizeof(C));
    text.clear();
}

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

// Heap storage wiped before it is released, for containers of clear customer data or keys
// (std::basic_string<char16_t, ..., WipingAllocator<char16_t>>, std::vector<..., WipingAllocator<...>>).
template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// A UTF-16 text whose every buffer is wiped before it is given back: the page session's texts, entry
// texts, clear customer data.
using WipedU16String = std::basic_string<char16_t, std::char_traits<char16_t>, WipingAllocator<char16_t>>;

}  // namespace nobrix
