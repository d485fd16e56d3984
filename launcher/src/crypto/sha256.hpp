#pragma once
// SHA-256 (FIPS 180-4), fed piece by piece so a download is hashed as it is written.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vh::crypto {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the object is spent afterwards.
    std::string finish_hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vh::crypto
