/*
 * Checks that Sha256 gives each known hex digest whether the message is added in one call, in
 * pieces of shifting size, or one byte at a time. Buffering across block edges must therefore
 * never change the result. For the empty message no loop runs, so FinishHex works on nothing
 * added.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/Sha256.h"

namespace velk {
namespace {

std::span<const uint8_t> BytesOf(std::string_view text)
{
    // Views the string's characters as bytes without copying; the span stays valid only while the
    // string lives, and c.message does live through the whole loop body.
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The published test vectors, and lengths around the 55/56/64-byte edges of
// the padding; each fed whole, in uneven pieces and one byte at a time.
TEST(Sha256, KnownDigestsHoweverTheBytesArrive)
{
    struct Case {
        const char* name;
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"FiftyFiveBytes", std::string(55, 'a'),
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {"FiftySixBytes", std::string(56, 'a'),
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"OneBlock", std::string(64, 'a'),
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"MillionBytes", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<const uint8_t> bytes = BytesOf(c.message);

        Sha256 whole;
        whole.Add(bytes);
        EXPECT_EQ(whole.FinishHex(), c.digest);

        Sha256 pieces;
        // Piece sizes follow size*3%97+1 from 1: 1, 4, 13, 40, 24, 73, 26 and on, always 1 to 97,
        // so pieces both fill and straddle 64-byte blocks; std::min clips the last piece to what
        // remains.
        for (size_t at = 0, size = 1; at < bytes.size(); at += size, size = size * 3 % 97 + 1)
            pieces.Add(bytes.subspan(at, std::min(size, bytes.size() - at)));
        EXPECT_EQ(pieces.FinishHex(), c.digest);

        // Only the million-byte case is left out of the byte-at-a-time run.
        if (bytes.size() <= 1000) {
            Sha256 single;
            for (size_t at = 0; at < bytes.size(); ++at)
                single.Add(bytes.subspan(at, 1));
            EXPECT_EQ(single.FinishHex(), c.digest);
        }
    }
}

}  // namespace
}  // namespace velk
