// Ring codes: the table, canonical values and the code list file.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vexa.h"

namespace {

std::vector<int> table_of(int bits)
{
    codes_t t{};
    codes_init(&t, bits);
    std::vector<int> v(t.codes, t.codes + t.count);
    codes_final(&t);
    return v;
}

TEST(Codes, TablesOfSmallAndClampedSizes)
{
    EXPECT_EQ(table_of(3), (std::vector<int>{1, 3, 7}));
    EXPECT_EQ(table_of(4), (std::vector<int>{1, 3, 5, 7, 15}));
    EXPECT_TRUE(table_of(0).empty());
    EXPECT_TRUE(table_of(-2).empty());

    // 25 bits build the 20-bit table: the binary necklaces of length 20
    // (1/20 · sum over d | 20 of phi(d) 2^(20/d) = 52488) without the empty one.
    codes_t t{};
    codes_init(&t, 25);
    EXPECT_EQ(t.nbits, 20);
    EXPECT_EQ(t.count, 52487);
    EXPECT_TRUE(std::is_sorted(t.codes, t.codes + t.count));
    codes_final(&t);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.codes, nullptr);
}

TEST(Codes, CanonicalValueIsRotationInvariant)
{
    for (int n = 1; n <= 12; ++n) {
        codes_t t{};
        codes_init(&t, n);
        for (int value = 0; value < (1 << n); ++value) {
            std::vector<uint8_t> bits(static_cast<size_t>(n));
            codes_bits(&t, value, bits.data());
            int back = 0;
            for (uint8_t b : bits) back = back * 2 + b;
            ASSERT_EQ(back, value);
            // Independently: the smallest value among the rotations, each of
            // which must give the same id.
            int smallest = value;
            std::vector<uint8_t> r = bits;
            for (int k = 0; k < n; ++k) {
                std::rotate(r.begin(), r.begin() + 1, r.end());
                int v = 0;
                for (uint8_t b : r) v = v * 2 + b;
                smallest = std::min(smallest, v);
                ASSERT_EQ(codes_id(&t, r.data()), codes_id(&t, bits.data())) << n << " bits, " << value;
            }
            const int id = codes_id(&t, bits.data());
            ASSERT_EQ(id, smallest) << n << " bits, " << value;
            if (value) {
                ASSERT_TRUE(std::binary_search(t.codes, t.codes + t.count, id)) << n << " bits, " << value;
            }
        }
        codes_final(&t);
    }
    // From 16 bits on, values are capped at 32768.
    codes_t t{};
    t.nbits = 16;
    std::vector<uint8_t> ones(16, 1);
    EXPECT_EQ(codes_id(&t, ones.data()), 32768);
}

TEST(Codes, CodeListFile)
{
    varelto::test::ScratchDir dir;
    const std::string path = dir.file("codes.txt");
    codes_t t{};
    codes_init(&t, 3);
    ASSERT_EQ(codes_export_file(&t, path.c_str()), 1);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "3,3\n1\n3\n7\n");

    codes_t back{};
    ASSERT_EQ(codes_init_file(&back, path.c_str()), 1);
    EXPECT_EQ(back.nbits, 3);
    ASSERT_EQ(back.count, 3);
    EXPECT_TRUE(std::equal(t.codes, t.codes + 3, back.codes));

    // Missing or short files are refused and leave the table alone.
    EXPECT_EQ(codes_export_file(&t, (dir.file("no/such/dir") + "/x.txt").c_str()), 0);
    EXPECT_EQ(codes_init_file(&back, dir.file("missing.txt").c_str()), 0);
    std::ofstream(dir.file("short.txt")) << "4,5\n1\n3\n";
    EXPECT_EQ(codes_init_file(&back, dir.file("short.txt").c_str()), 0);
    EXPECT_EQ(back.count, 3);
    codes_final(&back);
    codes_final(&t);
}

}  // namespace
