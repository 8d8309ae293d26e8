/*
 * Converts a tile file and the paged files below it to b3dm files and describes them as nested
 * tileset JSON. The work is done in passes over one TileNode tree: build it from the files,
 * convert each tile and note its bounds, merge bounds upwards, derive the errors, then write the
 * JSON. The order matters, because each pass reads what earlier ones stored in the nodes. Missing
 * bounds are the mark of a subtree without any model, and the later passes leave such nodes out.
 */
#include "tiles3d/tile_tree/tile_tree.h"

#include <osgDB/ReadFile>
#include <osgDB/Registry>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dem.h"
#include "tiles3d/b3dm/b3dm_block.h"
#include "tiles3d/services/converter_paths.h"
#include "tiles3d/services/log_message.h"
#include "tiles3d/services/osg_plugin_info.h"
#include "tiles3d/tile_model/info_visitor.h"

namespace varelto::tiles3d {

namespace {

constexpr int kLogError = 4;

// Callers index three axes once this holds, so both vectors are checked for their full size.
bool has_bounds(const TileNode &node) { return node.upper.size() == 3 && node.lower.size() == 3; }

// The spec must hold a single conversion for a double; the text is limited to 63 characters.
std::string format(const char *spec, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, spec, value);
    return text;
}

}  // namespace

// Turns "a_L1.osgb" into "a_L1.b3dm", or into "a_L1o.b3dm" for kind 2, so that two nodes made from
// one file do not overwrite each other. A name without ".osgb" is returned unchanged. The file
// writer and the JSON both call this, which keeps the uri equal to the name on disk.
std::string tile_output_name(const TileNode &node)
{
    std::string name = file_name_of(node.path);
    const std::size_t at = name.find(".osgb");
    if (at == std::string::npos) return name;
    return name.replace(at, 5, node.content_kind == 2 ? "o.b3dm" : ".b3dm");
}

// Reads the file, then calls itself for each paged child file the visitor found. A file that does
// not load gives a node with an empty path, which the caller drops, so one unreadable child does
// not stop the rest. The level limit plays no part here; it is applied during conversion.
TileNode build_tile_tree(const std::string &path)
{
    TileNode node;
    print_osg_plugin_info_once(PluginReportCaller::tree_builder);
    std::vector<std::string> files{path};
    osg::ref_ptr<osg::Node> root = osgDB::readNodeFiles(files, osgDB::Registry::instance()->getOptions());
    if (!root) {
        log_message(kLogError, "read node files [%s] fail!", path.c_str());
        return node;
    }
    node.path = path;
    node.content_kind = 1;
    InfoVisitor visitor(folder_of(path), false);
    root->accept(visitor);
    for (const std::string &file : visitor.child_files) {
        TileNode child = build_tile_tree(file);
        if (child.path.empty()) continue;
        // Kind 0 only wraps the two nodes of one file. Lifting them into this node saves an empty
        // level, so a wrapper can remain only at the root.
        if (child.content_kind == 0) {
            for (TileNode &grandchild : child.children) node.children.push_back(std::move(grandchild));
        } else {
            node.children.push_back(std::move(child));
        }
    }
    // A file with geometry both inside and outside paged nodes needs two tiles: the first keeps
    // the child files, the second is a leaf. With only one sort present, a single kind 1 node is
    // enough, as the model builder falls back to the outside geometry.
    if (!visitor.paged_geometries.empty() && !visitor.other_geometries.empty()) {
        TileNode container;
        container.path = path;
        container.content_kind = 0;
        TileNode other;
        other.path = path;
        other.content_kind = 2;
        container.children.push_back(std::move(node));
        container.children.push_back(std::move(other));
        return container;
    }
    return node;
}

void convert_tile_tree(TileNode &node, const std::string &folder, int max_level, bool ktx2, bool simplify,
                       bool draco, bool unlit)
{
    // Skips the whole subtree, which then stays without bounds. A name without a level counts as
    // -1 and so passes a limit of 0 or more.
    if (node.path.empty() || tile_level_of(node.path) > max_level) return;
    if (node.content_kind > 0) {
        std::vector<uint8_t> block;
        TileModelInfo bounds;
        write_b3dm(node.path, block, bounds, node.content_kind, ktx2, simplify, draco, unlit);
        // Bounds are kept even if the file cannot be written; the node then still encloses its
        // children in the JSON but names no content.
        if (!block.empty()) {
            node.upper = bounds.upper;
            node.lower = bounds.lower;
            const std::string file = folder + "/" + tile_output_name(node);
            if (write_file(file.c_str(), reinterpret_cast<const char *>(block.data()),
                           static_cast<uint32_t>(block.size())))
                node.written = true;
        }
    }
    for (TileNode &child : node.children) convert_tile_tree(child, folder, max_level, ktx2, simplify, draco, unlit);
}

// Children are merged first, so each node ends up enclosing its whole subtree: own x from 0 to 5
// and a child's from -10 to -9 give -10 to 5. A node without a model of its own starts from its
// first child with bounds. The result is stored in the node as well as returned, and the recursion
// relies on the stored copy.
std::pair<std::vector<double>, std::vector<double>> merge_tree_bounds(TileNode &node)
{
    std::vector<double> upper = node.upper, lower = node.lower;
    for (TileNode &child : node.children) {
        merge_tree_bounds(child);
        if (!has_bounds(child)) continue;
        if (upper.size() != 3) upper = child.upper;
        if (lower.size() != 3) lower = child.lower;
        for (int a = 0; a < 3; ++a) {
            lower[a] = std::min(lower[a], child.lower[a]);
            upper[a] = std::max(upper[a], child.upper[a]);
        }
    }
    node.upper = upper;
    node.lower = lower;
    return {upper, lower};
}

// Works from the leaves up and needs merged bounds. A leaf gets half its longest side, so 4 by 6
// by 2 gives 3; its parent gets twice the largest child error, here 6, and the next one up 12.
void assign_tile_errors(TileNode &node)
{
    // A child without bounds (no model in its subtree, or above the max
    // level) is left out of the tileset: a node with only such children is a
    // leaf there and gets a leaf's error, not 0.
    bool leaf = true;
    for (TileNode &child : node.children) {
        assign_tile_errors(child);
        if (has_bounds(child)) leaf = false;
    }
    if (leaf) {
        node.error = has_bounds(node) ? 0.5 * std::max({node.upper[0] - node.lower[0], node.upper[1] - node.lower[1],
                                                        node.upper[2] - node.lower[2]})
                                      : 0.0;
        return;
    }
    double largest = 0.0;
    for (const TileNode &child : node.children)
        if (has_bounds(child)) largest = std::max(largest, child.error);
    node.error = 2.0 * largest;
}

// The box is a centre followed by three half-axis vectors. As the box is axis-aligned, only
// entries 3, 7 and 11 of those are set. An x range of 0 to 5 gives centre 2.5 and half-length 2.5;
// a flat side is widened to 0.01 so that the box keeps a volume. The node must have bounds.
std::string bounding_volume_json(const TileNode &node)
{
    double values[12] = {};
    for (int a = 0; a < 3; ++a) {
        values[a] = (node.upper[a] + node.lower[a]) / 2.0;
        values[3 + a * 4] = std::max(0.01, node.upper[a] - node.lower[a]) / 2.0;
    }
    std::string text = "\"boundingVolume\":{\"box\":[";
    for (int i = 0; i < 12; ++i) text += format("%f", values[i]) + ",";
    text.pop_back();
    return text + "]}";
}

std::string tileset_node_json(const TileNode &node, double lon, double lat)
{
    // After merging, a node without bounds has no descendant with bounds either, so the empty text
    // loses no tile.
    if (!has_bounds(node)) return {};
    std::string text = "{ \"geometricError\":" + format("%.2f", node.error) + ",";
    text += " \"refine\":\"REPLACE\",";
    text += bounding_volume_json(node);
    // Content only for a tile whose b3dm file was written: a uri naming no
    // file would break every client that loads the tile.
    if (node.content_kind > 0 && node.written)
        text += ", \"content\":{ \"uri\":\"./" + tile_output_name(node) + "\"," + bounding_volume_json(node) + "}";
    std::string children;
    for (const TileNode &child : node.children) {
        const std::string child_text = tileset_node_json(child, lon, lat);
        if (!child_text.empty()) children += child_text + ",";
    }
    // The check keeps pop_back, which removes the last comma, off an empty string and omits the
    // key for a leaf.
    if (!children.empty()) {
        children.pop_back();
        text += ",\"children\":[" + children + "]";
    }
    return text + "}";
}

// Reads the number after the first "_L" in the file name, up to the next underscore or non-digit:
// "a_L19_02.osgb" gives 19 and "a_L0.osgb" gives 0. Without such a number the result is -1.
int tile_level_of(const std::string &path)
{
    const std::string name = file_name_of(path);
    const std::size_t mark = name.find("_L");
    if (name.size() < 2 || mark == std::string::npos) return -1;
    const std::size_t start = mark + 2;
    const std::size_t end = name.find('_', start);
    const std::string number = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t digits = 0;
    while (digits < number.size() && std::isdigit(static_cast<unsigned char>(number[digits]))) ++digits;
    if (digits == 0) return -1;  // "_L" followed by no number: no level
    return std::atoi(number.substr(0, digits).c_str());
}

// Runs all the passes and returns the root tile's JSON in a malloc block that the caller has to
// free. The text has no terminating zero, so its size comes through length. Null means that the
// root did not load, that no tile gave a model, or that the allocation failed.
char *osgb_tile_to_b3dm(const char *root_path, const char *folder, double *bounds, int *length, double lon,
                        double lat, int max_level, bool ktx2, bool simplify, bool draco, bool unlit)
{
    const std::string given = root_path ? root_path : "";
    const std::string path = strip_long_path_prefix(root_path);
    TileNode root = build_tile_tree(path);
    if (root.path.empty()) {
        log_message(kLogError, "open file [%s] fail!", given.c_str());
        return nullptr;
    }
    convert_tile_tree(root, folder ? folder : "", max_level, ktx2, simplify, draco, unlit);
    // Must come before the check below, since a kind 0 root has bounds only through its children.
    merge_tree_bounds(root);
    if (!has_bounds(root)) {
        log_message(kLogError, "[%s] bbox is empty!", given.c_str());
        return nullptr;
    }
    assign_tile_errors(root);
    const std::string text = tileset_node_json(root, lon, lat);
    if (bounds) {
        for (int a = 0; a < 3; ++a) {
            const double extent = root.upper[a] - root.lower[a];
            // Upper values come first, then lower ones, each moved outwards by a tenth of the
            // extent: 0 to 5 becomes 5.5 and -0.5.
            bounds[a] = root.upper[a] + 0.1 * extent;
            bounds[3 + a] = root.lower[a] - 0.1 * extent;
        }
    }
    char *block = static_cast<char *>(std::malloc(text.size() ? text.size() : 1));
    if (!block) return nullptr;
    std::memcpy(block, text.data(), text.size());
    if (length) *length = static_cast<int>(text.size());
    return block;
}

}  // namespace varelto::tiles3d
