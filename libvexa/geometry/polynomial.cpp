// Polynomials in one variable (degree <= 10) and in three variables (total
// degree <= 3), as the five-point solver builds its constraints.
#include <cmath>

#include "vexa/geometry.h"

namespace {

// Exponents (x, y, z) of the 20 monomials of poly3_t, in coefficient order.
constexpr int kExponents[20][3] = {
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2},
    {2, 1, 0}, {2, 0, 1}, {1, 2, 0}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {1, 1, 1}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}};

// kExponents is grouped by degree: index 0 is the constant, 1 to 3 are linear, 4 to 9 quadratic
// and 10 to 19 cubic. The prefix lengths 4 and 10 passed to product() and the ranges in
// poly3_degree depend on this grouping.
constexpr int degree_of(int i) { return kExponents[i][0] + kExponents[i][1] + kExponents[i][2]; }

// Index of the monomial x^a y^b z^c, or -1 when its degree is above 3.
constexpr int index_of(int a, int b, int c)
{
    for (int i = 0; i < 20; ++i)
        if (kExponents[i][0] == a && kExponents[i][1] == b && kExponents[i][2] == c)
            return i;
    return -1;
}

struct ProductTable {
    // For example, index[4][1] is xy * x = x^2 y, which is entry 10.
    int index[20][20];  // monomial of m_i * m_j, -1 above degree 3
};

constexpr ProductTable make_product_table()
{
    ProductTable t{};
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            t.index[i][j] = degree_of(i) + degree_of(j) > 3
                                ? -1
                                : index_of(kExponents[i][0] + kExponents[j][0], kExponents[i][1] + kExponents[j][1],
                                           kExponents[i][2] + kExponents[j][2]);
    return t;
}

constexpr ProductTable kProduct = make_product_table();

// Product of the coefficients 0..pn-1 of p with 0..qn-1 of q, truncated at
// total degree 3.
poly3_t product(const poly3_t &p, int pn, const poly3_t &q, int qn)
{
    // Must start at zero, because several pairs add into one slot: x * y and y * x both land in
    // r.v[4].
    poly3_t r{};
    for (int i = 0; i < pn; ++i)
        for (int j = 0; j < qn; ++j)
            if (const int k = kProduct.index[i][j]; k >= 0)
                r.v[k] += p.v[i] * q.v[j];
    return r;
}

}  // namespace

extern "C" {

poly1_t poly1_new3(double a, double b, double c, double d)
{
    poly1_t p{};
    // Arguments run from the highest power down while v[i] holds the coefficient of x^i, so (1, 2,
    // 3, 4) is x^3 + 2x^2 + 3x + 4, stored as 4, 3, 2, 1.
    p.v[0] = d, p.v[1] = c, p.v[2] = b, p.v[3] = a;
    return p;
}

poly1_t poly1_new4(double a, double b, double c, double d, double e)
{
    poly1_t p{};
    p.v[0] = e, p.v[1] = d, p.v[2] = c, p.v[3] = b, p.v[4] = a;
    return p;
}

poly1_t poly1_add(poly1_t p, poly1_t q)
{
    for (int i = 0; i < 11; ++i)
        p.v[i] += q.v[i];
    return p;
}

poly1_t poly1_sub(poly1_t p, poly1_t q)
{
    for (int i = 0; i < 11; ++i)
        p.v[i] -= q.v[i];
    return p;
}

poly1_t poly1_add3(poly1_t p, poly1_t q, poly1_t r)
{
    for (int i = 0; i < 11; ++i)
        p.v[i] += q.v[i] + r.v[i];
    return p;
}

poly1_t poly1_scale(poly1_t p, double s)
{
    for (double &c : p.v)
        c *= s;
    return p;
}

poly1_t poly1_mult(poly1_t p, poly1_t q)
{
    poly1_t r{};
    // The bound i + j <= 10 drops terms above x^10 without notice and keeps the index inside r.v;
    // poly1_mult_check tells beforehand whether anything would be lost.
    for (int i = 0; i <= 10; ++i)
        for (int j = 0; i + j <= 10; ++j)
            r.v[i + j] += p.v[i] * q.v[j];
    return r;
}

int poly1_degree(poly1_t p)
{
    // The test is exact, with no tolerance, so a tiny rounding residue in a high coefficient still
    // sets the degree.
    for (int i = 10; i >= 0; --i)
        if (std::fabs(p.v[i]) > 0.0)
            return i;
    // The zero polynomial shares degree 0 with nonzero constants.
    return 0;
}

int poly1_mult_check(poly1_t p, poly1_t q) { return poly1_degree(p) + poly1_degree(q) <= 10 ? 1 : 0; }

double poly1_eval(poly1_t p, double x)
{
    double sum = 0.0, power = 1.0;
    for (int i = 0; i <= 10; ++i) {
        // Here power equals x^i; it starts at 1, so x = 0 yields p.v[0].
        sum += p.v[i] * power;
        power *= x;
    }
    return sum;
}

poly1_t poly1_normalize(poly1_t p)
{
    // Dividing by the leading coefficient turns 2x^2 + 4 into x^2 + 2. The zero polynomial has c =
    // 0 and is returned unchanged rather than divided by zero.
    const double c = p.v[poly1_degree(p)];
    if (c == 0.0)
        return p;
    return poly1_scale(p, 1.0 / c);
}

poly3_t poly3_new(double a, double b, double c, double d)
{
    poly3_t p{};
    // The polynomial is ax + by + cz + d: the constant is the last argument but goes to slot 0.
    p.v[0] = d, p.v[1] = a, p.v[2] = b, p.v[3] = c;
    return p;
}

poly3_t poly3_add(poly3_t p, poly3_t q)
{
    for (int i = 0; i < 20; ++i)
        p.v[i] += q.v[i];
    return p;
}

poly3_t poly3_sub(poly3_t p, poly3_t q)
{
    for (int i = 0; i < 20; ++i)
        p.v[i] -= q.v[i];
    return p;
}

poly3_t poly3_add3(poly3_t p, poly3_t q, poly3_t r)
{
    for (int i = 0; i < 20; ++i)
        p.v[i] += q.v[i] + r.v[i];
    return p;
}

poly3_t poly3_scale(poly3_t p, double s)
{
    for (double &c : p.v)
        c *= s;
    return p;
}

// The index is not checked; i must lie in 0..19.
double poly3_get(poly3_t p, int i) { return p.v[i]; }

poly3_t poly3_mult(poly3_t p, poly3_t q) { return product(p, 20, q, 20); }

// Reads only the constant and linear coefficients of both factors, 16 pairs instead of 400; any
// higher terms they hold are ignored.
poly3_t poly3_mult11(poly3_t p, poly3_t q) { return product(p, 4, q, 4); }

// The order of arguments matters: p may be quadratic but q must be linear, as coefficients of q
// from index 4 on are not read.
poly3_t poly3_mult21(poly3_t p, poly3_t q) { return product(p, 10, q, 4); }

int poly3_degree(poly3_t p)
{
    // Blocks are tested from the highest degree down, so the first nonzero coefficient decides.
    for (int i = 10; i < 20; ++i)
        if (p.v[i] != 0.0)
            return 3;
    for (int i = 4; i < 10; ++i)
        if (p.v[i] != 0.0)
            return 2;
    for (int i = 1; i < 4; ++i)
        if (p.v[i] != 0.0)
            return 1;
    return 0;
}

int poly3_mult_check(poly3_t p, poly3_t q) { return poly3_degree(p) + poly3_degree(q) <= 3 ? 1 : 0; }

double poly3_eval(poly3_t p, double x, double y, double z)
{
    // The terms below spell out kExponents by hand, so a change in coefficient order must be made
    // in both places.
    const double *c = p.v;
    return c[0] + c[1] * x + c[2] * y + c[3] * z + c[4] * x * y + c[5] * x * z + c[6] * y * z + c[7] * x * x +
           c[8] * y * y + c[9] * z * z + c[10] * x * x * y + c[11] * x * x * z + c[12] * x * y * y +
           c[13] * y * y * z + c[14] * x * z * z + c[15] * y * z * z + c[16] * x * y * z + c[17] * x * x * x +
           c[18] * y * y * y + c[19] * z * z * z;
}

}  // extern "C"
