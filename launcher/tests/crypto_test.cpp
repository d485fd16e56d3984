/*
 * Checks the Sha256 hasher against known digests, including the empty input and a single zero
 * byte. It also checks that feeding a million bytes in uneven pieces gives the same digest as
 * feeding them in one piece.
 */
#include "crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::string sha256_of(std::string_view data) {
    vh::crypto::Sha256 h;
    h.update(data);
    return h.finish_hex();
}

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_of(c.input), c.digest) << c.input;
}

TEST(Sha256, MillionAInPiecesOfEverySize) {
    const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    // The same input is hashed twice: once in a single piece and once in the uneven pieces below.
    const std::string million(1'000'000, 'a');
    EXPECT_EQ(sha256_of(million), expected);

    // Feeding uneven pieces (block boundaries straddled, empty pieces) must not change the digest.
    vh::crypto::Sha256 h;
    std::size_t at = 0, step = 0;
    while (at < million.size()) {
        // Piece sizes cycle from 0 to 130, so zero-length pieces occur and pieces straddle the
        // 64-byte block edges. The last piece is clipped to what remains. For example, step 0
        // feeds nothing and step 65 feeds 65 bytes.
        std::size_t n = std::min<std::size_t>(step % 131, million.size() - at);
        h.update(std::string_view(million).substr(at, n));
        at += n;
        ++step;
    }
    EXPECT_EQ(h.finish_hex(), expected);
}

}  // namespace
