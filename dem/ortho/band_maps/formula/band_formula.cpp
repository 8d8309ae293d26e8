// The band formula language: a scanner, a recursive-descent compiler that
// folds constant parts, and the evaluator of the compiled tree. Variables
// are addresses of doubles that the caller changes between evaluations.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <locale.h>

#include "dem.h"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUintMax = 4294967295.0;

using Fn0 = double (*)();
using Fn1 = double (*)(double);
using Fn2 = double (*)(double, double);
using Fn3 = double (*)(double, double, double);
using Fn4 = double (*)(double, double, double, double);
using Fn5 = double (*)(double, double, double, double, double);
using Fn6 = double (*)(double, double, double, double, double, double);
using Fn7 = double (*)(double, double, double, double, double, double, double);
using Cl0 = double (*)(void *);
using Cl1 = double (*)(void *, double);
using Cl2 = double (*)(void *, double, double);
using Cl3 = double (*)(void *, double, double, double);
using Cl4 = double (*)(void *, double, double, double, double);
using Cl5 = double (*)(void *, double, double, double, double, double);
using Cl6 = double (*)(void *, double, double, double, double, double, double);
using Cl7 = double (*)(void *, double, double, double, double, double, double, double);

// The low five bits hold the kind and argument count without the TE_PURE flag, so one switch case
// serves pure and impure entries alike.
int type_mask(int t) { return t & 0x1f; }
bool is_pure(int t) { return (t & TE_PURE) != 0; }
bool is_function(int t) { return (t & TE_FUNCTION0) != 0; }
bool is_closure(int t) { return (t & TE_CLOSURE0) != 0; }
// The flags are tested first because constants and variables have no argument slots, whatever
// their low bits hold. For functions and closures the low three bits are the count, 0 to 7.
int arity(int t) { return (t & (TE_FUNCTION0 | TE_CLOSURE0)) ? (t & 7) : 0; }

// Numbers are read in the C locale: a GUI that set a decimal comma for the
// user must not change what "0.299" means.
double strtod_c(const char *text, char **end)
{
    // Built on the first call and reused for later numbers. If newlocale fails, the locale in
    // force decides the decimal mark.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c_locale ? strtod_l(text, end, c_locale) : std::strtod(text, end);
}

// The struct already counts one parameter slot, so the size drops it and adds what the type needs:
// none for a constant, two for a two-argument function, three for a two-argument closure, whose
// last slot holds the context. A constant or variable therefore has no parameters to read or
// write. Returns null when memory runs out.
te_node_t *new_node(int type, const te_node_t *const *children)
{
    const int n = arity(type);
    const size_t size = sizeof(te_node_t) - sizeof(void *) + sizeof(void *) * (n + (is_closure(type) ? 1 : 0));
    // Zeroed memory matters: slots not yet filled stay null, so a half-parsed call can be freed
    // like a finished one.
    auto *node = static_cast<te_node_t *>(std::calloc(1, size));
    if (!node) return nullptr;
    if (n && children) std::memcpy(node->parameters, children, sizeof(void *) * n);
    node->type = type;
    return node;
}

// Built-ins and operators.
double pi() { return 3.14159265358979323846; }
double e() { return 2.71828182845904523536; }

// Factorial of the whole part, so fac 3.7 is 6 and fac 0 is 1. Negative or NaN input gives NaN,
// and a result beyond 32 bits gives infinity.
double fac(double a)
{
    if (std::isnan(a) || a < 0.0) return kNan;
    // Must come before the cast, because converting a double outside the range of unsigned is
    // undefined.
    if (a > kUintMax) return kInf;
    const unsigned n = static_cast<unsigned>(a);
    unsigned long result = 1;
    for (unsigned i = 1; i <= n; ++i) {
        // Divides instead of multiplying, so the test itself cannot overflow. At i = 13 the result
        // is 479001600 and 4294967295 / 479001600 is 8, so 13 is refused; the loop ends there
        // however large n is.
        if (i > static_cast<unsigned long>(UINT32_MAX) / result) return kInf;
        result *= i;
    }
    return static_cast<double>(result);
}

// Binomial coefficient of the whole parts; r above n gives NaN. That check also keeps the unsigned
// subtraction un - ur from wrapping.
double ncr(double n, double r)
{
    if (std::isnan(n) || std::isnan(r) || n < 0.0 || r < 0.0 || n < r) return kNan;
    if (n > kUintMax || r > kUintMax) return kInf;
    const unsigned un = static_cast<unsigned>(n), ur = static_cast<unsigned>(r);
    // Uses the symmetry C(n, r) = C(n, n - r) to take the shorter loop: ncr(5, 4) runs with k = 1.
    const unsigned k = ur > un / 2 ? un - ur : ur;
    unsigned long result = 1;
    for (unsigned long i = 1; i <= k; ++i) {
        if (result > UINT32_MAX / (un - k + i)) return kInf;
        result *= un - k + i;
        // The division is exact, because after step i the result is C(n - k + i, i). For ncr(5,
        // 2): 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10.
        result /= i;
    }
    return static_cast<double>(result);
}

// Combinations times r!, for example npr(5, 2) = 10 * 2 = 20.
double npr(double n, double r) { return ncr(n, r) * fac(r); }
double add(double a, double b) { return a + b; }
double sub(double a, double b) { return a - b; }
double mul(double a, double b) { return a * b; }
// A zero divisor yields infinity or NaN by IEEE rules, so (nir-red)/(nir+red) gives NaN where both
// bands are 0.
double divide(double a, double b) { return a / b; }
double negate(double a) { return -a; }
// Value of "a, b": te_eval computes both sides and the left one is dropped here.
double comma(double, double b) { return b; }
// The std functions are overloaded; these wrappers have one double signature each, so their
// address can be stored in the table and called back as Fn1 or Fn2.
double fabs_(double a) { return std::fabs(a); }
double acos_(double a) { return std::acos(a); }
double asin_(double a) { return std::asin(a); }
double atan_(double a) { return std::atan(a); }
double atan2_(double a, double b) { return std::atan2(a, b); }
double ceil_(double a) { return std::ceil(a); }
double cos_(double a) { return std::cos(a); }
double cosh_(double a) { return std::cosh(a); }
double exp_(double a) { return std::exp(a); }
double floor_(double a) { return std::floor(a); }
// Natural logarithm, reached in formulas as ln; the names log and log10 both lead to log10_.
double log_(double a) { return std::log(a); }
double log10_(double a) { return std::log10(a); }
double pow_(double a, double b) { return std::pow(a, b); }
double fmod_(double a, double b) { return std::fmod(a, b); }
double sin_(double a) { return std::sin(a); }
double sinh_(double a) { return std::sinh(a); }
double sqrt_(double a) { return std::sqrt(a); }
double tan_(double a) { return std::tan(a); }
double tanh_(double a) { return std::tanh(a); }

// TE_PURE promises the same result for the same arguments, which lets optimize run the call at
// compile time.
constexpr int F0 = TE_FUNCTION0 | TE_PURE, F1 = TE_FUNCTION1 | TE_PURE, F2 = TE_FUNCTION2 | TE_PURE;

// Alphabetical: looked up by binary search.
const te_binding_t kBuiltins[] = {
    {"abs", reinterpret_cast<const void *>(fabs_), F1, nullptr},
    {"acos", reinterpret_cast<const void *>(acos_), F1, nullptr},
    {"asin", reinterpret_cast<const void *>(asin_), F1, nullptr},
    {"atan", reinterpret_cast<const void *>(atan_), F1, nullptr},
    {"atan2", reinterpret_cast<const void *>(atan2_), F2, nullptr},
    {"ceil", reinterpret_cast<const void *>(ceil_), F1, nullptr},
    {"cos", reinterpret_cast<const void *>(cos_), F1, nullptr},
    {"cosh", reinterpret_cast<const void *>(cosh_), F1, nullptr},
    {"e", reinterpret_cast<const void *>(e), F0, nullptr},
    {"exp", reinterpret_cast<const void *>(exp_), F1, nullptr},
    {"fac", reinterpret_cast<const void *>(fac), F1, nullptr},
    {"floor", reinterpret_cast<const void *>(floor_), F1, nullptr},
    {"ln", reinterpret_cast<const void *>(log_), F1, nullptr},
    {"log", reinterpret_cast<const void *>(log10_), F1, nullptr},
    {"log10", reinterpret_cast<const void *>(log10_), F1, nullptr},
    {"ncr", reinterpret_cast<const void *>(ncr), F2, nullptr},
    {"npr", reinterpret_cast<const void *>(npr), F2, nullptr},
    {"pi", reinterpret_cast<const void *>(pi), F0, nullptr},
    {"pow", reinterpret_cast<const void *>(pow_), F2, nullptr},
    {"sin", reinterpret_cast<const void *>(sin_), F1, nullptr},
    {"sinh", reinterpret_cast<const void *>(sinh_), F1, nullptr},
    {"sqrt", reinterpret_cast<const void *>(sqrt_), F1, nullptr},
    {"tan", reinterpret_cast<const void *>(tan_), F1, nullptr},
    {"tanh", reinterpret_cast<const void *>(tanh_), F1, nullptr},
};

// The name points into the formula text and is not terminated at len, so comparisons must be
// bounded by len. Returns null for an unknown name.
const te_binding_t *find_builtin(const char *name, size_t len)
{
    int lo = 0, hi = static_cast<int>(sizeof kBuiltins / sizeof kBuiltins[0]) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        int c = std::strncmp(name, kBuiltins[mid].name, len);
        // The first len characters agree, so the table name is either equal or longer. A longer
        // one makes c negative and sends the search down: "log" against "log10" moves on toward
        // "log".
        if (!c) c = '\0' - kBuiltins[mid].name[len];
        if (c == 0) return &kBuiltins[mid];
        if (c > 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// Searched in order, so the first of two equal names wins. Entries with a null name are skipped,
// and the check at len keeps "re" from matching "red".
const te_binding_t *find_lookup(const te_parser_t *s, const char *name, size_t len)
{
    if (!s->lookup) return nullptr;
    for (int i = 0; i < s->lookup_len; ++i) {
        const te_binding_t &b = s->lookup[i];
        if (b.name && std::strncmp(name, b.name, len) == 0 && b.name[len] == '\0') return &b;
    }
    return nullptr;
}

te_node_t *list(te_parser_t *s);
te_node_t *expr(te_parser_t *s);
te_node_t *power(te_parser_t *s);

// A node whose allocation failed poisons the parse: the tree is then freed
// and compilation reports the scanning position, as for a syntax error.
te_node_t *fail(te_parser_t *s)
{
    // The parser loops stop at this token, so s->next stays where it was for the error position.
    s->type = TE_TOK_ERROR;
    return nullptr;
}

// Takes ownership of the children: they hang from the new node on success and are freed here on
// failure, so the caller must not free them. Null children are allowed, as te_free ignores them.
te_node_t *make(te_parser_t *s, int type, std::initializer_list<te_node_t *> children)
{
    te_node_t *n = new_node(type, children.size() ? const_cast<const te_node_t *const *>(children.begin()) : nullptr);
    if (!n) {
        for (te_node_t *c : children) te_free(c);
        return fail(s);
    }
    return n;
}

// Parses one operand and leaves s on the token after it. After a syntax error it may still return
// a partial node, which te_compile frees with the rest of the tree; a null return comes with
// TE_TOK_ERROR set.
te_node_t *base(te_parser_t *s)
{
    te_node_t *ret = nullptr;
    switch (type_mask(s->type)) {
    case TE_TOK_NUMBER:
        ret = make(s, TE_CONSTANT, {});
        if (!ret) return ret;
        ret->value = s->value;
        next_token(s);
        return ret;
    case TE_TOK_VARIABLE:
        ret = make(s, TE_VARIABLE, {});
        if (!ret) return ret;
        // Only the address is stored; te_eval reads the double behind it later.
        ret->bound = s->bound;
        next_token(s);
        return ret;
    case TE_FUNCTION0:
    case TE_CLOSURE0:
        ret = make(s, s->type, {});
        if (!ret) return ret;
        ret->function = s->function;
        // The context sits right after the arguments; with no arguments that is slot 0.
        if (is_closure(ret->type)) ret->parameters[0] = s->context;
        next_token(s);
        // Empty parentheses are optional: pi and pi() mean the same, while pi(1) fails.
        if (s->type == TE_TOK_OPEN) {
            next_token(s);
            if (s->type != TE_TOK_CLOSE) s->type = TE_TOK_ERROR;
            else next_token(s);
        }
        return ret;
    case TE_FUNCTION1:
    case TE_CLOSURE1: {
        // Copied out before scanning on, because next_token and the argument's own parsing
        // overwrite these fields of s.
        const int type = s->type;
        const void *function = s->function;
        void *context = s->context;
        next_token(s);
        // The argument is one signed operand, so a call binds tighter than the operators: sqrt 4*9
        // is (sqrt 4)*9 = 18. A parenthesis is parsed as a sequence, so sin(1,2) is sin 2.
        te_node_t *arg = power(s);
        ret = make(s, type, {arg});
        if (!ret) return ret;
        ret->function = function;
        if (is_closure(type)) ret->parameters[1] = context;
        return ret;
    }
    case TE_FUNCTION2: case TE_FUNCTION3: case TE_FUNCTION4: case TE_FUNCTION5: case TE_FUNCTION6: case TE_FUNCTION7:
    case TE_CLOSURE2: case TE_CLOSURE3: case TE_CLOSURE4: case TE_CLOSURE5: case TE_CLOSURE6: case TE_CLOSURE7: {
        const int type = s->type;
        const int n = arity(type);
        // Created before its arguments, which go straight into the zeroed slots; after an error,
        // those already parsed are freed along with it.
        ret = new_node(type, nullptr);
        if (!ret) return fail(s);
        ret->function = s->function;
        if (is_closure(type)) ret->parameters[n] = s->context;
        next_token(s);
        if (s->type != TE_TOK_OPEN) {
            s->type = TE_TOK_ERROR;
            return ret;
        }
        int i = 0;
        // Each pass first steps over "(" or ",". Arguments are parsed with expr, not list, because
        // the comma separates them here.
        for (; i < n; ++i) {
            next_token(s);
            ret->parameters[i] = expr(s);
            if (s->type != TE_TOK_SEP) break;
        }
        // A correct call breaks out at its last argument, with i = n - 1 and ")" as the token.
        // atan2(1) breaks out at i = 0, and atan2(1,2,3) runs out of slots with i = 2 on a comma,
        // so both fail.
        if (s->type != TE_TOK_CLOSE || i != n - 1) s->type = TE_TOK_ERROR;
        else next_token(s);
        return ret;
    }
    case TE_TOK_OPEN:
        next_token(s);
        ret = list(s);
        if (s->type != TE_TOK_CLOSE) s->type = TE_TOK_ERROR;
        else next_token(s);
        return ret;
    default:
        // Reached when no operand can start with this token, as at the end of "1+".
        ret = new_node(TE_CONSTANT, nullptr);
        if (ret) ret->value = kNan;
        s->type = TE_TOK_ERROR;
        return ret;
    }
}

// signed := { "+" | "-" } primary
te_node_t *power(te_parser_t *s)
{
    // Signs collapse into one, so --2 needs no extra node and ---2 needs one negation. They bind
    // to the operand before "^" is seen: -2^2 is (-2)^2 = 4.
    int sign = 1;
    while (s->type == TE_TOK_INFIX && (s->function == reinterpret_cast<const void *>(add) ||
                                       s->function == reinterpret_cast<const void *>(sub))) {
        if (s->function == reinterpret_cast<const void *>(sub)) sign = -sign;
        next_token(s);
    }
    te_node_t *ret = base(s);
    if (sign == -1) {
        ret = make(s, TE_FUNCTION1 | TE_PURE, {ret});
        if (ret) ret->function = reinterpret_cast<const void *>(negate);
    }
    return ret;
}

// Left-associative loop shared by the operator levels: each result becomes the left side of the
// next operation, so 2^3^2 is (2^3)^2 = 64. An operator that is not in ops stays in s for the
// level above.
te_node_t *binary(te_parser_t *s, te_node_t *left, te_node_t *(*operand)(te_parser_t *),
                  std::initializer_list<Fn2> ops)
{
    for (;;) {
        if (s->type != TE_TOK_INFIX) return left;
        Fn2 op = nullptr;
        // Operators share one token type and are told apart by function address, so ops must name
        // the same functions that next_token stores.
        for (Fn2 o : ops)
            if (s->function == reinterpret_cast<const void *>(o)) op = o;
        if (!op) return left;
        next_token(s);
        te_node_t *right = operand(s);
        left = make(s, TE_FUNCTION2 | TE_PURE, {left, right});
        if (!left) return nullptr;
        left->function = reinterpret_cast<const void *>(op);
    }
}

// chain := signed { "^" signed }
te_node_t *factor(te_parser_t *s) { return binary(s, power(s), power, {pow_}); }
// product := chain { ("*" | "/" | "%") chain }
te_node_t *term(te_parser_t *s) { return binary(s, factor(s), factor, {mul, divide, fmod_}); }
// sum := product { ("+" | "-") product }
te_node_t *expr(te_parser_t *s) { return binary(s, term(s), term, {add, sub}); }

// sequence := sum { "," sum }
te_node_t *list(te_parser_t *s)
{
    te_node_t *ret = expr(s);
    while (s->type == TE_TOK_SEP) {
        next_token(s);
        te_node_t *right = expr(s);
        // Pure like the operators, so "1,2" folds to the constant 2.
        ret = make(s, TE_FUNCTION2 | TE_PURE, {ret, right});
        if (!ret) return nullptr;
        ret->function = reinterpret_cast<const void *>(comma);
    }
    return ret;
}

// Folds from the leaves up: a pure node whose arguments have all become constants is turned in
// place into its value. In 2*pi*r, pi folds first, then 2*pi, while the product with r stays. An
// impure call is left as it stands, arguments included.
void optimize(te_node_t *n)
{
    if (!n || type_mask(n->type) == TE_CONSTANT || type_mask(n->type) == TE_VARIABLE) return;
    if (is_pure(n->type) && (is_function(n->type) || is_closure(n->type))) {
        const int count = arity(n->type);
        // Starts true, so a pure call without arguments, such as pi, folds as well.
        bool known = true;
        for (int i = 0; i < count; ++i) {
            auto *child = static_cast<te_node_t *>(n->parameters[i]);
            optimize(child);
            if (!child || child->type != TE_CONSTANT) known = false;
        }
        if (known) {
            // The order matters: the value needs the children, and freeing them needs the old
            // type, which gives their count.
            const double value = te_eval(n);
            te_free_parameters(n);
            n->type = TE_CONSTANT;
            n->value = value;
        }
    }
}

// Prints one line per node, indented by its depth. Only argument slots are walked, so a closure's
// context is not shown or mistaken for a node.
void print_node(const te_node_t *n, int depth)
{
    std::printf("%*s", depth, "");
    switch (type_mask(n->type)) {
    case TE_CONSTANT: std::printf("%f\n", n->value); break;
    case TE_VARIABLE: std::printf("bound %p\n", static_cast<const void *>(n->bound)); break;
    case TE_FUNCTION0: case TE_FUNCTION1: case TE_FUNCTION2: case TE_FUNCTION3:
    case TE_FUNCTION4: case TE_FUNCTION5: case TE_FUNCTION6: case TE_FUNCTION7:
    case TE_CLOSURE0: case TE_CLOSURE1: case TE_CLOSURE2: case TE_CLOSURE3:
    case TE_CLOSURE4: case TE_CLOSURE5: case TE_CLOSURE6: case TE_CLOSURE7: {
        const int count = arity(n->type);
        std::printf("f%d", count);
        for (int i = 0; i < count; ++i) std::printf(" %p", n->parameters[i]);
        std::printf("\n");
        for (int i = 0; i < count; ++i)
            if (n->parameters[i]) print_node(static_cast<const te_node_t *>(n->parameters[i]), depth + 1);
        break;
    }
    default: break;
    }
}

}  // namespace

extern "C" {

// Reads one token into s and moves s->next past it. Blanks leave the type at TE_TOK_NULL, which
// keeps the loop going. At the end of the text s->next does not move, so further calls give
// TE_TOK_END again.
void next_token(te_parser_t *s)
{
    s->type = TE_TOK_NULL;
    do {
        if (!*s->next) {
            s->type = TE_TOK_END;
            return;
        }
        const char c = *s->next;
        if ((c >= '0' && c <= '9') || c == '.') {
            char *end = nullptr;
            // Takes the longest number it can, exponent included, so the minus in 1e-3 belongs to
            // the literal. A leading minus is an operator, since a sign does not start a number
            // here.
            s->value = strtod_c(s->next, &end);
            if (end == s->next) {  // a lone "."
                ++s->next;
                s->type = TE_TOK_ERROR;
                return;
            }
            s->next = end;
            s->type = TE_TOK_NUMBER;
        } else if (c >= 'a' && c <= 'z') {
            const char *start = s->next;
            while ((*s->next >= 'a' && *s->next <= 'z') || (*s->next >= '0' && *s->next <= '9') || *s->next == '_')
                ++s->next;
            const size_t len = static_cast<size_t>(s->next - start);
            // Caller bindings come first, so a variable named e hides the constant. The scan has
            // already passed the whole name, which puts the error for "sin x" at 5 when x is
            // unknown.
            const te_binding_t *var = find_lookup(s, start, len);
            if (!var) var = find_builtin(start, len);
            if (!var) {
                s->type = TE_TOK_ERROR;
            } else if (type_mask(var->type) == TE_VARIABLE) {
                s->type = TE_TOK_VARIABLE;
                s->bound = static_cast<const double *>(var->address);
            } else if (is_function(var->type) || is_closure(var->type)) {
                // The binding's full type becomes the token, TE_PURE included, and base copies it
                // into the node.
                s->type = var->type;
                s->function = var->address;
                s->context = var->context;
            } else {
                s->type = TE_TOK_ERROR;
            }
        } else {
            // Stepped over before it is judged, so a bad character counts in the error position:
            // "2 $ 3" reports 3.
            ++s->next;
            switch (c) {
            case '+': s->type = TE_TOK_INFIX; s->function = reinterpret_cast<const void *>(add); break;
            case '-': s->type = TE_TOK_INFIX; s->function = reinterpret_cast<const void *>(sub); break;
            case '*': s->type = TE_TOK_INFIX; s->function = reinterpret_cast<const void *>(mul); break;
            case '/': s->type = TE_TOK_INFIX; s->function = reinterpret_cast<const void *>(divide); break;
            case '^': s->type = TE_TOK_INFIX; s->function = reinterpret_cast<const void *>(pow_); break;
            case '%': s->type = TE_TOK_INFIX; s->function = reinterpret_cast<const void *>(fmod_); break;
            case '(': s->type = TE_TOK_OPEN; break;
            case ')': s->type = TE_TOK_CLOSE; break;
            case ',': s->type = TE_TOK_SEP; break;
            case ' ': case '\t': case '\n': case '\r': break;
            // Upper-case letters end here too, as names start with a to z.
            default: s->type = TE_TOK_ERROR; break;
            }
        }
    } while (s->type == TE_TOK_NULL);
}

// Walks the tree recursively; a missing node counts as NaN. C++ leaves the order of call arguments
// open, so impure caller functions must not depend on each other's side effects within one
// formula.
double te_eval(const te_node_t *n)
{
    if (!n) return kNan;
#define TE_ARG(i) te_eval(static_cast<const te_node_t *>(n->parameters[i]))
    switch (type_mask(n->type)) {
    case TE_CONSTANT: return n->value;
    // Read at each evaluation, so one compiled formula serves changing values.
    case TE_VARIABLE: return *n->bound;
    // The stored address is cast back to the signature its type names, so a binding's type must
    // match the real function; nothing here checks it.
    case TE_FUNCTION0: return reinterpret_cast<Fn0>(n->function)();
    case TE_FUNCTION1: return reinterpret_cast<Fn1>(n->function)(TE_ARG(0));
    case TE_FUNCTION2: return reinterpret_cast<Fn2>(n->function)(TE_ARG(0), TE_ARG(1));
    case TE_FUNCTION3: return reinterpret_cast<Fn3>(n->function)(TE_ARG(0), TE_ARG(1), TE_ARG(2));
    case TE_FUNCTION4: return reinterpret_cast<Fn4>(n->function)(TE_ARG(0), TE_ARG(1), TE_ARG(2), TE_ARG(3));
    case TE_FUNCTION5:
        return reinterpret_cast<Fn5>(n->function)(TE_ARG(0), TE_ARG(1), TE_ARG(2), TE_ARG(3), TE_ARG(4));
    case TE_FUNCTION6:
        return reinterpret_cast<Fn6>(n->function)(TE_ARG(0), TE_ARG(1), TE_ARG(2), TE_ARG(3), TE_ARG(4), TE_ARG(5));
    case TE_FUNCTION7:
        return reinterpret_cast<Fn7>(n->function)(TE_ARG(0), TE_ARG(1), TE_ARG(2), TE_ARG(3), TE_ARG(4), TE_ARG(5),
                                                  TE_ARG(6));
    // In the closure cases the context comes from the slot after the last argument and is passed
    // first.
    case TE_CLOSURE0: return reinterpret_cast<Cl0>(n->function)(n->parameters[0]);
    case TE_CLOSURE1: return reinterpret_cast<Cl1>(n->function)(n->parameters[1], TE_ARG(0));
    case TE_CLOSURE2: return reinterpret_cast<Cl2>(n->function)(n->parameters[2], TE_ARG(0), TE_ARG(1));
    case TE_CLOSURE3: return reinterpret_cast<Cl3>(n->function)(n->parameters[3], TE_ARG(0), TE_ARG(1), TE_ARG(2));
    case TE_CLOSURE4:
        return reinterpret_cast<Cl4>(n->function)(n->parameters[4], TE_ARG(0), TE_ARG(1), TE_ARG(2), TE_ARG(3));
    case TE_CLOSURE5:
        return reinterpret_cast<Cl5>(n->function)(n->parameters[5], TE_ARG(0), TE_ARG(1), TE_ARG(2), TE_ARG(3),
                                                  TE_ARG(4));
    case TE_CLOSURE6:
        return reinterpret_cast<Cl6>(n->function)(n->parameters[6], TE_ARG(0), TE_ARG(1), TE_ARG(2), TE_ARG(3),
                                                  TE_ARG(4), TE_ARG(5));
    case TE_CLOSURE7:
        return reinterpret_cast<Cl7>(n->function)(n->parameters[7], TE_ARG(0), TE_ARG(1), TE_ARG(2), TE_ARG(3),
                                                  TE_ARG(4), TE_ARG(5), TE_ARG(6));
    default: return kNan;
    }
#undef TE_ARG
}

// Counts arguments only, so a closure's context is left to the caller who supplied it.
void te_free_parameters(te_node_t *n)
{
    if (!n) return;
    const int count = arity(n->type);
    for (int i = count - 1; i >= 0; --i) te_free(static_cast<te_node_t *>(n->parameters[i]));
}

void te_free(te_node_t *n)
{
    if (!n) return;
    te_free_parameters(n);
    std::free(n);
}

// Returns a tree that the caller frees with te_free, or null with the error position. The text and
// the binding array may go away afterwards, but variable addresses and closure contexts are kept
// in the nodes and must outlive the tree.
te_node_t *te_compile(const char *expression, const te_binding_t *bindings, int32_t count, int32_t *error)
{
    if (!expression) {
        if (error) *error = 1;
        return nullptr;
    }
    te_parser_t s{};
    s.start = s.next = expression;
    s.lookup = bindings;
    s.lookup_len = bindings ? count : 0;
    next_token(&s);
    te_node_t *root = list(&s);
    // The whole text must be used up: in "2 pi" the sequence ends after 2 with a function token
    // still waiting, and that is an error.
    if (s.type != TE_TOK_END || !root) {
        te_free(root);
        if (error) {
            *error = static_cast<int32_t>(s.next - s.start);
            // Zero means success, so empty text, where nothing was scanned, reports 1.
            if (*error == 0) *error = 1;
        }
        return nullptr;
    }
    optimize(root);
    if (error) *error = 0;
    return root;
}

// Only constants and built-ins are known here. NaN can be a failure or a real result such as 0/0;
// the error value tells them apart.
double te_interp(const char *expression, int32_t *error)
{
    te_node_t *n = te_compile(expression, nullptr, 0, error);
    const double ret = n ? te_eval(n) : kNan;
    te_free(n);
    return ret;
}


void te_print(const te_node_t *n)
{
    if (n) print_node(n, 0);
}

}  // extern "C"
