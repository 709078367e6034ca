// A UTF-16 text for clear customer data (account numbers, deciphered lists): every buffer it ever
// used, including the one inside the object, is wiped before it is given back.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "agent/crypto/wipe.h"

namespace nobrix {


class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::u16string_view text) : text_(text.begin(), text.end()) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText& operator=(const SecretText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    ~SecretText() { wipe(); }

    std::u16string_view view() const noexcept { return {text_.data(), text_.size()}; }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    const char16_t* c_str() const noexcept { return text_.c_str(); }
    WipedU16String& str() noexcept { return text_; }

    void assign(std::u16string_view text) {
        wipe();
        text_.assign(text.begin(), text.end());
    }
    // Zeroes the characters (and the spare capacity) and empties the text.
    void wipe() noexcept { WipeString(text_); }

private:
    WipedU16String text_;
};

}  // namespace nobrix
