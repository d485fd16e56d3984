// SHA-256 on Windows' CNG (BCrypt), which uses the CPU's SHA instructions where it has them.

#include "crypto/sha256.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vh::crypto {

struct Sha256::Impl {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() {
        if (hash != nullptr) BCryptDestroyHash(hash);
        if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

namespace {
// The SHA-256 provider is part of every supported Windows; failing to open it leaves no way on.
[[noreturn]] void fail() { std::abort(); }
bool ok(NTSTATUS status) { return status >= 0; }
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (!ok(BCryptOpenAlgorithmProvider(&impl_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) fail();
    // With no object buffer given, the provider allocates and owns the hash state itself.
    if (!ok(BCryptCreateHash(impl_->algorithm, &impl_->hash, nullptr, 0, nullptr, 0, 0))) fail();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    // BCryptHashData takes a 32-bit length, so larger pieces go in slices.
    constexpr std::size_t kMaxSlice = std::numeric_limits<ULONG>::max();
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kMaxSlice);
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        if (!ok(BCryptHashData(impl_->hash, data, static_cast<ULONG>(n), 0))) fail();
        bytes.remove_prefix(n);
    }
}

std::string Sha256::finish_hex() {
    UCHAR digest[32];
    if (!ok(BCryptFinishHash(impl_->hash, digest, sizeof(digest), 0))) fail();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const UCHAR byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
    return out;
}

}  // namespace vh::crypto
