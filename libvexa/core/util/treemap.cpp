// An ordered map of untyped keys and values: a red-black tree ordered by a
// comparator callback, with insert and lookup only. Every missing child and
// the root's parent is the map's own sentinel node, which is black. The map
// does not own its keys or values.

#include "vexa/util.h"

#include <cstdlib>

namespace {

using Node = treemap_node_t;

// A zeroed node would count as red, which is why treemap_new colours the sentinel explicitly.
constexpr uint8_t kBlack = 1;
constexpr uint8_t kRed = 0;

Node *leftmost(const treemap_t *map, Node *n)
{
    while (n->left != map->nil) n = n->left;
    return n;
}

// In-order successor; the sentinel after the largest key.
Node *successor(const treemap_t *map, Node *n)
{
    // With a right subtree, the next key is its smallest. Otherwise climb until a step comes up
    // from a left child; that parent is next. With 3 above 1 and 5, key 1 leads to 3, while 5
    // climbs past the root to the sentinel.
    if (n->right != map->nil) return leftmost(map, n->right);
    Node *p = n->parent;
    while (p != map->nil && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p;
}

// Lifts x's right child, which must be a real node, into x's place. The child's left subtree holds
// the keys between the two and moves under x, so the in-order sequence stays the same.
void rotate_left(treemap_t *map, Node *x)
{
    Node *y = x->right;
    x->right = y->left;
    // The sentinel is shared by all missing children, so its parent link is left alone.
    if (y->left != map->nil) y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == map->nil)
        map->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

// Mirror image of rotate_left; here x's left child must be a real node.
void rotate_right(treemap_t *map, Node *x)
{
    Node *y = x->left;
    x->left = y->right;
    if (y->right != map->nil) y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == map->nil)
        map->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Called with a red n whose only possible conflict is a red parent. The loop ends at a black
// parent, and the sentinel above the root is black too.
void repair_after_insert(treemap_t *map, Node *n)
{
    while (n->parent->color == kRed) {
        Node *parent = n->parent;
        // A red parent is not the root, which is black whenever the loop body starts, so the
        // grandparent is a real node.
        Node *grand = parent->parent;
        if (parent == grand->left) {
            Node *uncle = grand->right;
            // Red uncle: recolouring keeps the black count of every path, but the grandparent is
            // now red and may clash with its own parent, so the check moves up two levels.
            if (uncle->color == kRed) {
                parent->color = kBlack;
                uncle->color = kBlack;
                grand->color = kRed;
                n = grand;
                continue;
            }
            // An inner child is first turned into an outer one. Adding 5, 1, 3 gets here with n at
            // 3: the left rotation puts 3 above 1, then 3 turns black, 5 red, and the right
            // rotation makes 3 the root over 1 and 5.
            if (n == parent->right) {
                n = parent;
                rotate_left(map, n);
            }
            // The links are read again because the rotation above may have changed them. The
            // subtree ends up with a black top, so the loop stops.
            n->parent->color = kBlack;
            n->parent->parent->color = kRed;
            rotate_right(map, n->parent->parent);
        } else {
            // Same cases with left and right exchanged.
            Node *uncle = grand->left;
            if (uncle->color == kRed) {
                parent->color = kBlack;
                uncle->color = kBlack;
                grand->color = kRed;
                n = grand;
                continue;
            }
            if (n == parent->left) {
                n = parent;
                rotate_right(map, n);
            }
            n->parent->color = kBlack;
            n->parent->parent->color = kRed;
            rotate_left(map, n->parent->parent);
        }
    }
    // Recolouring can leave the root red; blackening it adds one to all paths alike.
    map->root->color = kBlack;
}

Node *find(const treemap_t *map, const void *key)
{
    if (!map || map->count == 0) return nullptr;
    Node *n = map->root;
    while (n != map->nil) {
        // The searched key goes first, as in treemap_add, so the sign picks the same side in both.
        const int c = map->compare(key, n->key);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// Recursion depth is the tree's height, at most 2 log2(n + 1).
void free_subtree(treemap_t *map, Node *n)
{
    if (n == map->nil) return;
    free_subtree(map, n->left);
    free_subtree(map, n->right);
    // Freed after both subtrees, because the child links are read from this node.
    map->free(n);
}

}  // namespace

extern "C" {

// Compares instead of subtracting, since a 64-bit difference does not fit an int: 1 against
// UINT64_MAX gives -1.
int treemap_compare_u64(const void *key_a, const void *key_b)
{
    const uint64_t a = *static_cast<const uint64_t *>(key_a);
    const uint64_t b = *static_cast<const uint64_t *>(key_b);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Null arguments return the same code as a failed allocation, and *out is written only on success.
int treemap_new(treemap_cmp_t compare, treemap_t **out)
{
    if (!out || !compare) return VEXA_CONT_NOMEM;
    auto *map = static_cast<treemap_t *>(std::calloc(1, sizeof(treemap_t)));
    if (!map) return VEXA_CONT_NOMEM;
    auto *nil = static_cast<Node *>(std::calloc(1, sizeof(Node)));
    if (!nil) {
        std::free(map);
        return VEXA_CONT_NOMEM;
    }
    nil->color = kBlack;
    // Links that lead back to the sentinel let the tree code read through it without null checks.
    nil->parent = nil->left = nil->right = nil;
    map->nil = nil;
    map->root = nil;
    map->count = 0;
    map->compare = compare;
    // Nodes come from this hook, but the map and the sentinel were taken from calloc directly.
    // treemap_free passes all of them to the free hook, so a replacement must accept such blocks
    // as well.
    map->alloc = std::malloc;
    map->alloc_zeroed = std::calloc;
    map->free = std::free;
    *out = map;
    return VEXA_CONT_OK;
}

// The tree keeps the pointers only, so a key must stay alive and keep its order for as long as the
// map compares it.
int treemap_add(treemap_t *map, void *key, void *value)
{
    if (!map) return VEXA_CONT_NOMEM;
    Node *parent = map->nil;
    Node *n = map->root;
    // Holds the last comparison, which later tells on which side of the parent the node goes. The
    // initial 0 is never used for that, since an empty tree takes the root branch.
    int c = 0;
    while (n != map->nil) {
        c = map->compare(key, n->key);
        if (c == 0) {
            n->value = value;  // the stored key stays
            return VEXA_CONT_OK;
        }
        parent = n;
        n = c < 0 ? n->left : n->right;
    }

    // Allocated before any link or the count changes, so a failure leaves the map as it was.
    auto *node = static_cast<Node *>(map->alloc(sizeof(Node)));
    if (!node) return VEXA_CONT_NOMEM;
    node->key = key;
    node->value = value;
    node->parent = parent;
    node->left = node->right = map->nil;
    ++map->count;

    if (parent == map->nil) {
        node->color = kBlack;
        map->root = node;
        return VEXA_CONT_OK;
    }
    // A red node adds nothing to any path's black count, so the only rule left to repair is red
    // below red.
    node->color = kRed;
    if (c < 0)
        parent->left = node;
    else
        parent->right = node;
    repair_after_insert(map, node);
    return VEXA_CONT_OK;
}

// On a miss *value is not touched. The return code, not the pointer, tells a stored null from a
// missing key.
int treemap_get(treemap_t *map, const void *key, void **value)
{
    Node *n = find(map, key);
    if (!n) return VEXA_CONT_NOT_FOUND;
    if (value) *value = n->value;
    return VEXA_CONT_OK;
}

int treemap_contains(treemap_t *map, const void *key)
{
    return find(map, key) ? 1 : 0;
}

void treemap_foreach_value(treemap_t *map, void (*fn)(void *value))
{
    if (!map || !fn || map->count == 0) return;
    // Runs in ascending key order. The successor is read from the node after the callback, so the
    // callback must not free the map.
    for (Node *n = leftmost(map, map->root); n != map->nil; n = successor(map, n)) fn(n->value);
}

void treemap_iter_init(treemap_iter_t *iter, treemap_t *map)
{
    if (!iter) return;
    iter->map = map;
    if (!map) {
        // A null next makes treemap_iter_next report the end at once.
        iter->last = iter->next = nullptr;
        return;
    }
    iter->last = map->nil;
    iter->next = map->count == 0 ? map->nil : leftmost(map, map->root);
}

// Hands out the node found earlier and looks up the following one in advance. At the end nothing
// is changed, so further calls keep returning the same code.
int treemap_iter_next(treemap_iter_t *iter, treemap_entry_t *entry)
{
    if (!iter || !iter->map || !iter->next || iter->next == iter->map->nil) return VEXA_CONT_DONE;
    Node *n = iter->next;
    if (entry) {
        entry->key = n->key;
        entry->value = n->value;
    }
    iter->last = n;
    iter->next = successor(iter->map, n);
    return VEXA_CONT_OK;
}

void treemap_free(treemap_t *map)
{
    if (!map) return;
    vexa_free_fn release = map->free ? map->free : std::free;
    // Written back because free_subtree calls the hook through the map.
    map->free = release;
    free_subtree(map, map->root);
    // The sentinel goes after the nodes, since the recursion compares against it, and the map goes
    // last because its nil field is read here.
    release(map->nil);
    release(map);
}

}  // extern "C"
