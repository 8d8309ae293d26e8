// A thin-plate spline in two variables with one or two outputs, fitted
// exactly through its control points, degrading to a constant, a ramp or a
// piecewise-linear interpolation along a line when the points do not span
// the plane.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "dem.h"

namespace {

// The spline's radial term, d2 * log(d2), from a squared distance, so no square root is needed. At
// d2 = 0 it returns the limit 0, because 0 * log(0) would give NaN and spread into every sum.
double kernel(double d2)
{
    return d2 > 0.0 ? d2 * std::log(d2) : 0.0;
}

// Resizes to n elements, not bytes. On failure the old block and its pointer stay valid and still
// belong to the caller.
template <class T>
bool grow_array(T *&a, int n)
{
    T *p = static_cast<T *>(std::realloc(a, sizeof(T) * static_cast<size_t>(n)));
    if (!p) return false;
    a = p;
    return true;
}

}  // namespace

extern "C" {

// Makes room for 2 * capacity + 2 points: capacity goes 0, 2, 6, 14. The arrays get three elements
// more than that, since rhs and coef keep slots 0 to 2 for the affine part and store point i at 3
// + i.
int tps_grow(gdal_tps_t *t)
{
    // Keeps 2 * capacity + 5 within int.
    if (t->capacity > (std::numeric_limits<int>::max() - 5) / 2) return 0;
    const int size = 2 * t->capacity + 5;
    const bool first = t->x == nullptr;
    if (!grow_array(t->x, size) || !grow_array(t->y, size) || !grow_array(t->position, size) ||
        !grow_array(t->used, size) || !grow_array(t->order, size))
        return 0;
    for (int k = 0; k < 2; ++k)
        if (!grow_array(t->rhs[k], size) || !grow_array(t->coef[k], size)) return 0;
    // realloc leaves new memory unset, and adding points never writes slots 0 to 2. The solve
    // needs zeros there in rhs, as the right-hand side of its three side conditions.
    if (first)
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 3; ++i) t->rhs[k][i] = t->coef[k][i] = 0.0;
    // Raised only after every array has grown, so capacity never promises more than they hold.
    t->capacity = size - 3;
    return 1;
}

// Zeroed memory matters here: null arrays mark the first growth, and state 0 evaluates to zeros.
// Any count other than 2 gives one output.
gdal_tps_t *gdal_tps_create(int values)
{
    auto *t = static_cast<gdal_tps_t *>(std::calloc(1, sizeof(gdal_tps_t)));
    if (!t) return nullptr;
    t->values = values == 2 ? 2 : 1;
    return t;
}

int gdal_tps_add_point(gdal_tps_t *t, double x, double y, const double *values)
{
    if (!t || !values) return 0;
    if (t->count >= t->capacity && !tps_grow(t)) return 0;
    const int n = t->count;
    t->x[n] = x;
    t->y[n] = y;
    for (int k = 0; k < t->values; ++k) t->rhs[k][3 + n] = values[k];
    t->count = n + 1;
    // State 5 means points were added since the last solve; evaluation then returns 0 until
    // gdal_tps_solve runs again.
    t->state = 5;
    return 1;
}

// Gauss-Jordan elimination on the m by 2m matrix [a | identity]: once the left half is the
// identity, the right half is the inverse. Returns 0 without touching inverse when a pivot column
// is exactly zero, as for {1, 2, 2, 4}.
int tps_matrix_invert(int m, const double *a, double *inverse)
{
    if (m < 1) return 0;
    const size_t w = 2 * static_cast<size_t>(m);
    std::vector<double> b;
    try {
        b.assign(static_cast<size_t>(m) * w, 0.0);
    } catch (...) {
        return 0;
    }
    for (int r = 0; r < m; ++r) {
        std::memcpy(&b[r * w], a + static_cast<size_t>(r) * m, sizeof(double) * m);
        b[r * w + m + r] = 1.0;
    }
    for (int c = 0; c < m; ++c) {
        // Row swaps are required, not just more accurate: the spline's matrix begins with a 3 by 3
        // block of zeros.
        int pivot = c;
        for (int r = c + 1; r < m; ++r)
            if (std::fabs(b[r * w + c]) > std::fabs(b[pivot * w + c])) pivot = r;
        if (b[pivot * w + c] == 0.0) return 0;
        if (pivot != c)
            for (size_t k = 0; k < w; ++k) std::swap(b[pivot * w + k], b[c * w + k]);
        // Copied first, because the loop overwrites the pivot itself on the way; the factor f
        // below is saved for the same reason.
        const double p = b[c * w + c];
        for (size_t k = 0; k < w; ++k) b[c * w + k] /= p;
        for (int r = 0; r < m; ++r) {
            if (r == c) continue;
            const double f = b[r * w + c];
            if (f == 0.0) continue;
            for (size_t k = 0; k < w; ++k) b[r * w + k] -= f * b[c * w + k];
        }
    }
    for (int r = 0; r < m; ++r) std::memcpy(inverse + static_cast<size_t>(r) * m, &b[r * w + m], sizeof(double) * m);
    return 1;
}

// Picks the model from the number and spread of the points and stores it in state, which
// gdal_tps_get_point switches on. Returns that state on success and 0 when there are no points or
// the full solve fails.
int gdal_tps_solve(gdal_tps_t *t)
{
    if (!t) return 0;
    const int n = t->count;
    if (n == 0) {
        t->state = 0;
        return 0;
    }
    if (n == 1) {
        t->state = 1;
        return 1;
    }
    if (n == 2) {
        const double dx = t->x[1] - t->x[0], dy = t->y[1] - t->y[0];
        const double d2 = dx * dx + dy * dy;
        // Dividing by the squared length makes the projection run from 0 at the first point to 1
        // at the second. For (0,0) and (2,2), u = v = 0.25, so (2,0) projects to 0.5.
        t->u = dx / d2;
        t->v = dy / d2;
        t->state = 2;
        return 2;
    }
    double xmin = t->x[0], xmax = t->x[0], ymin = t->y[0], ymax = t->y[0];
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        const double x = t->x[i], y = t->y[i];
        xmin = std::fmin(xmin, x);
        xmax = std::fmax(xmax, x);
        ymin = std::fmin(ymin, y);
        ymax = std::fmax(ymax, y);
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    const double rx = xmax - xmin, ry = ymax - ymin;
    const double cov = sxy - sx * sy / n;
    const double r2 = cov * cov / ((syy - sy * sy / n) * (sxx - sx * sx / n));
    // The range tests come first because points parallel to an axis make r2 0/0, and comparing NaN
    // is false. Otherwise a squared correlation above 0.99 counts as a line.
    if (rx < 0.001 * ry || ry < 0.001 * rx || std::fabs(r2) > 0.99) {
        double u = n * sxx - sx * sx, v = n * syy - sy * sy;
        const double len = std::sqrt(u * u + v * v);
        u /= len;
        v /= len;
        t->u = u;
        t->v = v;
        for (int i = 0; i < n; ++i) {
            // Measured from the first added point, so positions may be negative. Evaluation
            // repeats this formula and must keep the same origin and direction.
            t->position[i] = (t->y[i] - t->y[0]) * v + (t->x[i] - t->x[0]) * u;
            t->used[i] = 0;
        }
        // Selection sort of indices by position; the points themselves stay in insertion order.
        // Positions 0, -10, 20, 10 give the order 1, 0, 3, 2.
        for (int k = 0; k < n; ++k) {
            int best = -1;
            for (int i = 0; i < n; ++i)
                if (!t->used[i] && (best < 0 || t->position[i] < t->position[best])) best = i;
            t->order[k] = best;
            t->used[best] = 1;
        }
        t->state = 3;
        return 3;
    }
    t->state = 4;
    const int m = n + 3;
    // Limits the matrix to 46340 rows, so that m * m fits in an int.
    if (static_cast<int64_t>(m) * m > std::numeric_limits<int>::max()) return 0;
    std::vector<double> a, inv;
    try {
        a.assign(static_cast<size_t>(m) * m, 0.0);
        inv.assign(static_cast<size_t>(m) * m, 0.0);
    } catch (...) {
        return 0;
    }
    // The ridge: a thousandth of twice the mean squared distance to the
    // second point over n, as the solve has always weighted it.
    double s = 0.0;
    for (int j = 0; j < n; ++j) {
        const double dx = t->x[j] - t->x[1], dy = t->y[j] - t->y[1];
        s += dx * dx + dy * dy;
    }
    const double ridge = 0.001 * 2.0 / (static_cast<double>(n) * n) * s;
    auto at = [&](int r, int c) -> double & { return a[static_cast<size_t>(r) * m + c]; };
    // Rows 0 to 2 require the weights, and the weights times x and times y, to sum to zero;
    // columns 0 to 2 carry the constant, x and y terms. The kernel is 0 on the diagonal, so only
    // the ridge stands there. It loosens the fit: the surface misses a control point by ridge
    // times that point's weight, and not at all for affine data.
    for (int j = 0; j < n; ++j) {
        at(0, 3 + j) = at(3 + j, 0) = 1.0;
        at(1, 3 + j) = at(3 + j, 1) = t->x[j];
        at(2, 3 + j) = at(3 + j, 2) = t->y[j];
        for (int k = j + 1; k < n; ++k) {
            const double dx = t->x[j] - t->x[k], dy = t->y[j] - t->y[k];
            at(3 + j, 3 + k) = at(3 + k, 3 + j) = kernel(dx * dx + dy * dy);
        }
        at(3 + j, 3 + j) += ridge;
    }
    if (!tps_matrix_invert(m, a.data(), inv.data())) {
        // Clears the coefficients so that evaluation gives zeros instead of the result of an
        // earlier solve.
        for (int k = 0; k < t->values; ++k) std::memset(t->coef[k], 0, sizeof(double) * static_cast<size_t>(m));
        return 0;
    }
    // One inverse serves both outputs, which differ only in their right-hand sides.
    for (int k = 0; k < t->values; ++k) {
        for (int r = 0; r < m; ++r) {
            double sum = 0.0;
            for (int c = 0; c < m; ++c) sum += inv[static_cast<size_t>(r) * m + c] * t->rhs[k][c];
            t->coef[k][r] = sum;
        }
    }
    t->equations = m;
    return 4;
}

// Evaluates the model chosen by the last solve. The outputs are zeroed before the state is
// checked, so they are set even when it returns 0 for an unsolved spline.
int gdal_tps_get_point(const gdal_tps_t *t, double x, double y, double *values)
{
    if (!t || !values) return 0;
    const int nv = t->values;
    for (int k = 0; k < nv; ++k) values[k] = 0.0;
    switch (t->state) {
    case 0:
        return 1;
    case 1:
        for (int k = 0; k < nv; ++k) values[k] = t->rhs[k][3];
        return 1;
    case 2: {
        const double s = (y - t->y[0]) * t->v + (x - t->x[0]) * t->u;
        for (int k = 0; k < nv; ++k) values[k] = s * t->rhs[k][4] + (1.0 - s) * t->rhs[k][3];
        return 1;
    }
    case 3: {
        const int n = t->count;
        const double s = (y - t->y[0]) * t->v + (x - t->x[0]) * t->u;
        int a = 0, b = 1;
        // Beyond either end the nearest two points are used and f leaves 0..1, which extrapolates.
        // With values 0 and 5 at positions -10 and 0, s = -20 gives f = -1 and the value -5.
        if (s <= t->position[t->order[0]]) {
            a = t->order[0];
            b = t->order[1];
        } else if (s >= t->position[t->order[n - 1]]) {
            a = t->order[n - 2];
            b = t->order[n - 1];
        } else {
            for (int i = 0; i + 1 < n; ++i) {
                a = t->order[i];
                b = t->order[i + 1];
                if (t->position[a] <= s && s <= t->position[b]) break;
            }
        }
        const double span = t->position[b] - t->position[a];
        // Two points at the same position have no slope between them, so the value of a is taken.
        const double f = span != 0.0 ? (s - t->position[a]) / span : 0.0;
        for (int k = 0; k < nv; ++k) values[k] = f * t->rhs[k][3 + b] + (1.0 - f) * t->rhs[k][3 + a];
        return 1;
    }
    case 4: {
        for (int k = 0; k < nv; ++k) values[k] = t->coef[k][0] + t->coef[k][1] * x + t->coef[k][2] * y;
        for (int j = 0; j < t->count; ++j) {
            const double dx = x - t->x[j], dy = y - t->y[j];
            const double u = kernel(dx * dx + dy * dy);
            for (int k = 0; k < nv; ++k) values[k] += t->coef[k][3 + j] * u;
        }
        return 1;
    }
    default:
        return 0;
    }
}

// Releases the arrays and the spline itself, so the pointer is dead afterwards; null is accepted.
void gdal_tps_free(gdal_tps_t *t)
{
    if (!t) return;
    std::free(t->x);
    std::free(t->y);
    for (int k = 0; k < 2; ++k) {
        std::free(t->rhs[k]);
        std::free(t->coef[k]);
    }
    std::free(t->position);
    std::free(t->used);
    std::free(t->order);
    std::free(t);
}

}  // extern "C"
