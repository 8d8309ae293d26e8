/*
 * Checks SHA-256 digests of texts from empty to a million bytes, fed in pieces, and the empty
 * result for an unreadable file.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256, MatchesTheStandardsExamples)
{
    const std::pair<std::string, const char *> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &[text, digest] : cases) {
        // A new object per text, because hex() spends it. The empty text skips the loop, so hex()
        // must also work without any update.
        varelto::Sha256 h;
        // Fed in uneven pieces, so that block boundaries fall anywhere.
        for (size_t i = 0; i < text.size(); i += 777) h.update(text.data() + i, std::min<size_t>(777, text.size() - i));
        EXPECT_EQ(h.hex(), digest);
    }
    EXPECT_EQ(varelto::sha256_file("/nonexistent/file"), "");
}

} // namespace
