// Point quadtree with leaves of at most four elements: lets the clipping of
// mesh tiles find out quickly whether a vertex already exists at a position.
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "vexa/geometry.h"

namespace {

constexpr int kLeafSize = 4;
// Halving a cell this often separates any two distinct finite positions that
// lie in it; points far outside the root cell would otherwise split forever.
constexpr int kMaxDepth = 1100;

quad_node_t *child_for(const quad_node_t *node, double x, double y)
{
    // A coordinate on a middle line goes to the lower side.
    const double my = (node->box.ymin + node->box.ymax) / 2.0;
    const double mx = (node->box.xmin + node->box.xmax) / 2.0;
    if (y > my)
        return x > mx ? node->ne : node->nw;
    return x > mx ? node->se : node->sw;
}

// Splitting can never separate elements at one position.
bool all_at(const quad_node_t *leaf, double x, double y)
{
    for (int i = 0; i < leaf->count; ++i)
        if (leaf->elems[i]->x != x || leaf->elems[i]->y != y)
            return false;
    return true;
}

}  // namespace

extern "C" {

void initRegion(quad_region_t *region, double ymax, double ymin, double xmin, double xmax)
{
    region->ymin = ymin;
    region->ymax = ymax;
    region->xmin = xmin;
    region->xmax = xmax;
}

void initNode(quad_node_t *node, int depth, const quad_region_t *region)
{
    node->depth = depth;
    node->leaf = 1;
    node->box = *region;
    node->nw = node->sw = node->ne = node->se = nullptr;
    node->count = 0;
    for (quad_elem_t *&e : node->elems)
        e = nullptr;
}

quad_node_t *createChildNode(quad_node_t *parent, double ymax, double ymin, double xmin, double xmax)
{
    quad_node_t *child = static_cast<quad_node_t *>(std::malloc(sizeof(quad_node_t)));
    if (!child)
        return nullptr;
    quad_region_t box;
    initRegion(&box, ymax, ymin, xmin, xmax);
    initNode(child, parent->depth + 1, &box);
    return child;
}

void splitNode(quad_node_t *node)
{
    if (!node || !node->leaf)
        return;
    const quad_region_t b = node->box;
    const double my = (b.ymin + b.ymax) / 2.0, mx = (b.xmin + b.xmax) / 2.0;
    quad_node_t *ne = createChildNode(node, b.ymax, my, mx, b.xmax);
    quad_node_t *nw = createChildNode(node, b.ymax, my, b.xmin, mx);
    quad_node_t *se = createChildNode(node, my, b.ymin, mx, b.xmax);
    quad_node_t *sw = createChildNode(node, my, b.ymin, b.xmin, mx);
    if (!ne || !nw || !se || !sw) {
        std::free(ne), std::free(nw), std::free(se), std::free(sw);
        return;  // stays a leaf
    }
    node->ne = ne, node->nw = nw, node->se = se, node->sw = sw;
    node->leaf = 0;
    // Hand the held records down as they are, so that addresses returned by
    // insertEle stay valid.
    const int held = node->count;
    node->count = 0;
    for (int i = 0; i < held; ++i) {
        quad_elem_t *e = node->elems[i];
        node->elems[i] = nullptr;
        quad_node_t *leaf = child_for(node, e->x, e->y);  // an empty leaf, at most 4 arrive
        leaf->elems[leaf->count++] = e;
    }
}

quad_elem_t *insertEle(quad_node_t *node, const quad_elem_t *elem)
{
    if (!node || !elem || !std::isfinite(elem->x) || !std::isfinite(elem->y))
        return nullptr;
    for (;;) {
        if (!node->leaf) {
            node = child_for(node, elem->x, elem->y);
            continue;
        }
        if (node->count < kLeafSize) {
            quad_elem_t *copy = static_cast<quad_elem_t *>(std::malloc(sizeof(quad_elem_t)));
            if (!copy)
                return nullptr;
            *copy = *elem;
            node->elems[node->count++] = copy;
            return copy;
        }
        if (all_at(node, elem->x, elem->y) || node->depth >= kMaxDepth)
            return nullptr;
        splitNode(node);
        if (node->leaf)
            return nullptr;  // out of memory
    }
}

quad_node_t *queryEle(quad_node_t *node, const quad_elem_t *point)
{
    if (!node || !point)
        return node;
    while (!node->leaf)
        node = child_for(node, point->x, point->y);
    return node;
}

void freeNode(quad_node_t *node)
{
    if (!node)
        return;
    if (node->leaf) {
        for (int i = 0; i < node->count; ++i)
            std::free(node->elems[i]);
    } else {
        for (quad_node_t *child : {node->nw, node->sw, node->ne, node->se}) {
            freeNode(child);
            std::free(child);
        }
    }
    node->leaf = 1;
    node->count = 0;
    node->nw = node->sw = node->ne = node->se = nullptr;
    for (quad_elem_t *&e : node->elems)
        e = nullptr;
}

}  // extern "C"
