/*
 * Checks the formula language from text to value: a table of formulas with their results or error
 * positions, then name binding and constant folding, then random band samples, then the scanner
 * and the printer on their own. Formulas are compiled against addresses of local doubles, so a
 * test can change a band and evaluate the same tree again. Trees are released with te_free at the
 * end of each use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "dem.h"

namespace varelto::dem {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bands bound the way the layer generator binds them.
struct FormulaBands {
    // The bindings below hold the addresses of these members, so a copied struct would still read
    // the bands of the original.
    double nir = 0.5, red = 0.1, gre = 0.2, blu = 0.3;
    te_binding_t vars[4] = {{"nir", &nir, TE_VARIABLE, nullptr},
                            {"red", &red, TE_VARIABLE, nullptr},
                            {"gre", &gre, TE_VARIABLE, nullptr},
                            {"blu", &blu, TE_VARIABLE, nullptr}};
};

struct FormulaCase {
    const char *text;
    double value;  // NaN: expected to fail
    int error;     // expected error position when it fails
};

TEST(BandFormula, CompilesAndEvaluatesTheLanguage)
{
    // Pins the grammar's less usual choices: a sign binds tighter than "^", powers group from the
    // left, and a comma yields its last value. Error positions count the characters scanned, so
    // "atan2(1,2,3)" stops at 10, just after the second comma.
    const FormulaCase cases[] = {
        {"(nir-red)/(nir+red)", (0.5 - 0.1) / (0.5 + 0.1), 0},
        {"-2^2", 4, 0},
        {"2^3^2", 64, 0},
        {"5%3", 2, 0},
        {"1,2", 2, 0},
        {"log 100", 2, 0},
        {"ln e", 1, 0},
        {"pi", 3.141592653589793, 0},
        {"pi()", 3.141592653589793, 0},
        {"ncr(5,2)", 10, 0},
        {"npr(5,2)", 20, 0},
        {"fac 12", 479001600, 0},
        {"fac 13", kInf, 0},
        {"fac 0", 1, 0},
        {"sqrt 4*9", 18, 0},
        {"sin x", kNaN, 5},  // no binding named x
        {"sin(1,2)", std::sin(2.0), 0},
        {"atan2(1,2)", std::atan2(1.0, 2.0), 0},
        {"1e-3 * 2", 0.002, 0},
        {" red*0.299 +\tgre*0.587\n+blu*0.114", 0.1 * 0.299 + 0.2 * 0.587 + 0.3 * 0.114, 0},
        {"", kNaN, 1},
        {"(", kNaN, 1},
        {"1+", kNaN, 2},
        {"1,", kNaN, 2},
        {"NIR-red", kNaN, 1},
        {"atan2(1)", kNaN, 8},
        {"atan2(1,2,3)", kNaN, 10},
        {"pi(1)", kNaN, 4},
        {"2 $ 3", kNaN, 3},
        {"(1+2", kNaN, 4},
    };
    FormulaBands b;
    for (const FormulaCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Neither success nor a valid position, so the checks below show that te_compile wrote it.
        int32_t error = -1;
        te_node_t *n = te_compile(c.text, b.vars, 4, &error);
        // NaN marks a formula that must not compile, so a formula whose value is NaN cannot be
        // listed in this table.
        if (std::isnan(c.value)) {
            EXPECT_EQ(n, nullptr);
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_NE(n, nullptr) << "error at " << error;
            EXPECT_EQ(error, 0);
            EXPECT_DOUBLE_EQ(te_eval(n), c.value);
        }
        // Also reached with null after an expected failure, which te_free accepts.
        te_free(n);
    }
    EXPECT_TRUE(std::isnan(te_eval(nullptr)));
    EXPECT_TRUE(std::isnan(te_interp("1+", nullptr)));
    EXPECT_EQ(te_interp("2*3", nullptr), 6);
}

TEST(BandFormula, BindingsVariablesAndFolding)
{
    // A binding named e hides the constant.
    double e = 5;
    te_binding_t hide[] = {{"e", &e, TE_VARIABLE, nullptr}};
    te_node_t *n = te_compile("e*2", hide, 1, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(te_eval(n), 10);
    e = 7;  // read through the address at every evaluation
    EXPECT_EQ(te_eval(n), 14);
    te_free(n);

    // 2*pi*r: the constant product is folded, one multiplication is left.
    double r = 1;
    te_binding_t radius[] = {{"r", &r, TE_VARIABLE, nullptr}};
    n = te_compile("2*pi*r", radius, 1, nullptr);
    ASSERT_NE(n, nullptr);
    // The mask removes the purity flag before the comparison.
    EXPECT_EQ(n->type & 0x1f, TE_FUNCTION2);
    // The product groups as (2*pi)*r, so the constant part is the left child. Written as r*2*pi it
    // would group as (r*2)*pi and nothing but pi would fold.
    const auto *left = static_cast<const te_node_t *>(n->parameters[0]);
    EXPECT_EQ(left->type, TE_CONSTANT);
    EXPECT_DOUBLE_EQ(left->value, 2 * 3.141592653589793);
    te_free(n);

    // Caller functions and closures, pure or not.
    struct Fns {
        static double twice(double a) { return 2 * a; }
        static double scaled(void *ctx, double a, double b) { return *static_cast<double *>(ctx) * (a + b); }
    };
    // The scaled binding is pure and has constant arguments, so it is folded at compile time to 10
    // * (1 + 2) = 30; twice is impure and runs at evaluation, adding 6.
    double k = 10;
    te_binding_t fns[] = {{"twice", reinterpret_cast<const void *>(&Fns::twice), TE_FUNCTION1, nullptr},
                          {"scaled", reinterpret_cast<const void *>(&Fns::scaled), TE_CLOSURE2 | TE_PURE, &k}};
    n = te_compile("twice 3 + scaled(1, 2)", fns, 2, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(te_eval(n), 36);
    te_free(n);
}

TEST(BandFormula, PresetsEqualDirectEvaluation)
{
    FormulaBands b;
    const char *presets[] = {"(nir-red)/(nir+red)", "nir-red", "nir/red", "red*0.299+gre*0.587+blu*0.114"};
    te_node_t *n[4];
    for (int i = 0; i < 4; ++i) {
        n[i] = te_compile(presets[i], b.vars, 4, nullptr);
        ASSERT_NE(n[i], nullptr) << presets[i];
    }
    // The fixed seed makes a failing sample repeatable.
    std::mt19937 rng(76);
    // Starts at 1, so neither red nor nir + red can be a zero divisor.
    std::uniform_int_distribution<int> sample(1, 65535);
    for (int i = 0; i < 10000; ++i) {
        b.nir = sample(rng);
        b.red = sample(rng);
        b.gre = sample(rng);
        b.blu = sample(rng);
        // Exact equality is meant: the tree performs the same double operations in the same order
        // as the C++ expression.
        ASSERT_EQ(te_eval(n[0]), (b.nir - b.red) / (b.nir + b.red));
        ASSERT_EQ(te_eval(n[1]), b.nir - b.red);
        ASSERT_EQ(te_eval(n[2]), b.nir / b.red);
        ASSERT_EQ(te_eval(n[3]), b.red * 0.299 + b.gre * 0.587 + b.blu * 0.114);
    }
    for (te_node_t *t : n) te_free(t);
}

TEST(BandFormula, TokensAndPrinting)
{
    // Zeroed, so there are no caller bindings and names are looked up among the built-ins alone.
    te_parser_t s{};
    s.start = s.next = "nir1_x ( 2.5";
    next_token(&s);
    // The scanner has still moved past the whole name, so the next call goes on with the
    // parenthesis.
    EXPECT_EQ(s.type, TE_TOK_ERROR);  // no such name
    next_token(&s);
    EXPECT_EQ(s.type, TE_TOK_OPEN);
    next_token(&s);
    EXPECT_EQ(s.type, TE_TOK_NUMBER);
    EXPECT_EQ(s.value, 2.5);
    next_token(&s);
    EXPECT_EQ(s.type, TE_TOK_END);

    double x = 0;
    te_binding_t v[] = {{"x", &x, TE_VARIABLE, nullptr}};
    te_node_t *n = te_compile("x+1", v, 1, nullptr);
    ASSERT_NE(n, nullptr);
    testing::internal::CaptureStdout();
    te_print(n);
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // single space in the next two checks is the indent of a child at depth 1.
    EXPECT_EQ(out.rfind("f2 ", 0), 0u) << out;
    EXPECT_NE(out.find("\n bound "), std::string::npos) << out;
    EXPECT_NE(out.find("\n 1.000000\n"), std::string::npos) << out;
    te_free(n);
}

}  // namespace
}  // namespace varelto::dem
