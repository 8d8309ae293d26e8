/*
 * Turns the primitive sets of one osg::Geometry into glTF primitives, appending bytes to the
 * context's buffer and describing them by views and accessors in its model. convert_geometry
 * optionally simplifies and Draco-encodes the geometry, then passes its sets in order to
 * convert_primitive_set, which checks a set, emits its indices, then positions, normals and
 * texture coordinates. The attribute writers take their vertex range from draw_first and
 * draw_count in the context, so these must be set before them. Element sets of a geometry share
 * attribute accessors through AttributeIndices, while a draw-arrays set gets its own. With a Draco
 * block, accessors only describe the decoded data and have no view.
 */
#include "tiles3d/primitives/primitives.h"

#include <osg/Array>
#include <osg/Geometry>
#include <osg/PrimitiveSet>

#include "tiles3d/primitives/gltf_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tiles3d/services/log_message.h"

namespace varelto::tiles3d {

// Constructor and destructor are defined here, where tinygltf::Model is a complete type: creating
// and deleting it through the unique_ptr needs that.
TileModelContext::TileModelContext() : model_(std::make_unique<tinygltf::Model>()) {}
TileModelContext::~TileModelContext() = default;

namespace {

// The index writers also use these component types to pick the bytes per index: one, two or four.
constexpr int kUnsignedByte = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
constexpr int kUnsignedShort = TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
constexpr int kUnsignedInt = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
constexpr int kFloat = TINYGLTF_COMPONENT_TYPE_FLOAT;
constexpr int kIndexTarget = TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER;  // 34963
constexpr int kVertexTarget = TINYGLTF_TARGET_ARRAY_BUFFER;         // 34962

// Appends zeros up to the next multiple of 8, so 13 bytes grow to 16 and a size already on the
// grid stays. A view opened right after a padded one therefore starts aligned for 4-byte floats
// and indices.
void pad_buffer(std::vector<uint8_t> &buffer)
{
    while (buffer.size() % 8 != 0) buffer.push_back(0);
}

// T alone decides how many bytes are written, so callers cast to the wanted width first. Appending
// may reallocate the buffer, which is why positions in it are kept as offsets and not as pointers.
template <typename T>
void append_le(std::vector<uint8_t> &buffer, T value)
{
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));  // little-endian hosts only (x86-64, arm64)
    buffer.insert(buffer.end(), bytes, bytes + sizeof(T));
}

// Pads the buffer and adds the view over [offset, padded end) and, before
// it, the accessor that refers to it (the view added next).
int add_accessor_and_view(TileModelContext &c, size_t offset, tinygltf::Accessor accessor, int target)
{
    // Padding comes before the length is taken, so the view includes the zeros: six 2-byte indices
    // fill 12 bytes and get a view of 16. The accessor's count tells how many elements are real.
    pad_buffer(c.buffer);
    tinygltf::Model &m = c.model();
    // The number of views before the push is the index the new view will get, so no other view may
    // be added between here and the push below.
    accessor.bufferView = static_cast<int>(m.bufferViews.size());
    m.accessors.push_back(std::move(accessor));
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = offset;
    view.byteLength = c.buffer.size() - offset;
    view.target = target;
    m.bufferViews.push_back(std::move(view));
    return static_cast<int>(m.accessors.size()) - 1;
}

// Leaves the buffer alone and keeps tinygltf's default bufferView of -1, which marks an accessor
// without bytes of its own.
int add_accessor(TileModelContext &c, tinygltf::Accessor accessor)
{
    c.model().accessors.push_back(std::move(accessor));
    return static_cast<int>(c.model().accessors.size()) - 1;
}

// The bounds stay empty and the byte offset stays 0; callers that know the minimum and maximum
// fill them in.
tinygltf::Accessor accessor_of(int component_type, int type, size_t count)
{
    tinygltf::Accessor a;
    a.componentType = component_type;
    a.type = type;
    a.count = count;
    return a;
}

// The vertex range of the current set: the draw-arrays range (clamped to the
// array), else the whole array.
std::pair<size_t, size_t> range_of(size_t size, const TileModelContext &c)
{
    // A negative draw_first means that the set is not a draw-arrays set.
    if (c.draw_first < 0) return {0, size};
    // Clamping first to the size keeps begin <= end, so callers can subtract without wrapping.
    // With 10 vertices, first 8 and count 4 give [8, 10), and first 12 gives the empty range [10,
    // 10).
    const size_t first = std::min(size, static_cast<size_t>(c.draw_first));
    const size_t count = c.draw_count > 0 ? static_cast<size_t>(c.draw_count) : 0;
    return {first, std::min(size, first + count)};
}

// Reads either precision as double. The index is not checked, so i must be below the element
// count. Another array type returns false and leaves v as it was, so callers zero v first or have
// tested the array with is_vec3.
bool vec3_at(const osg::Array &array, size_t i, double v[3])
{
    if (const auto *a = dynamic_cast<const osg::Vec3Array *>(&array)) {
        const osg::Vec3 &p = (*a)[i];
        v[0] = p.x(), v[1] = p.y(), v[2] = p.z();
        return true;
    }
    if (const auto *a = dynamic_cast<const osg::Vec3dArray *>(&array)) {
        const osg::Vec3d &p = (*a)[i];
        v[0] = p.x(), v[1] = p.y(), v[2] = p.z();
        return true;
    }
    return false;
}

bool vec2_at(const osg::Array &array, size_t i, double v[2])
{
    if (const auto *a = dynamic_cast<const osg::Vec2Array *>(&array)) {
        v[0] = (*a)[i].x(), v[1] = (*a)[i].y();
        return true;
    }
    if (const auto *a = dynamic_cast<const osg::Vec2dArray *>(&array)) {
        v[0] = (*a)[i].x(), v[1] = (*a)[i].y();
        return true;
    }
    return false;
}

// dynamic_cast of a null pointer gives null, so these tests also answer false for a missing array
// and may run before it is dereferenced.
bool is_vec3(const osg::Array *a) { return dynamic_cast<const osg::Vec3Array *>(a) || dynamic_cast<const osg::Vec3dArray *>(a); }
bool is_vec2(const osg::Array *a) { return dynamic_cast<const osg::Vec2Array *>(a) || dynamic_cast<const osg::Vec2dArray *>(a); }

// Quads become plain triangles because their indices have been split by then. Modes above 8 must
// have been refused before, as the default case passes the number through.
int gltf_mode(GLenum mode)
{
    switch (mode) {
    case GL_QUADS:
    case GL_QUAD_STRIP:
        return TINYGLTF_MODE_TRIANGLES;
    default:
        return static_cast<int>(mode);  // 0 ... 6 are the same in both
    }
}

template <typename Elements>
bool collect_indices(const Elements &set, unsigned mode, std::vector<uint32_t> &triangles)
{
    // Widening to 32 bits lets one split_quads serve the three index widths.
    std::vector<uint32_t> indices(set.begin(), set.end());
    return split_quads(indices, mode, triangles);
}

// The cast needs one of the three DrawElements types, which the caller has established.
// write_element_indices adds exactly one accessor, at the end, so the last index is the one
// wanted.
int write_elements(const osg::PrimitiveSet &set, TileModelContext &c, int component_type)
{
    write_element_indices(static_cast<const osg::DrawElements &>(set), c, component_type);
    return static_cast<int>(c.model().accessors.size()) - 1;
}

// An attribute accessor without buffer view (the data is in the Draco block).
int draco_attribute_accessor(TileModelContext &c, int type, size_t count)
{
    return add_accessor(c, accessor_of(kFloat, type, count));
}

}  // namespace

bool split_quads(const std::vector<uint32_t> &indices, unsigned mode, std::vector<uint32_t> &triangles)
{
    // The output may already hold triangles, so success is judged by growth and not by whether it
    // is empty.
    const size_t before = triangles.size();
    const size_t n = indices.size();
    if (mode == GL_QUADS) {
        if (n < 4) return false;
        if (n % 4 != 0)
            log_message(4, "GL_QUADS index count (%zu) is not divisible by 4, trailing vertices will be ignored", n);
        // The bound stops before an incomplete quad: with n = 6 only q = 0 runs, and the indices
        // at 4 and 5 are dropped.
        for (size_t q = 0; q + 3 < n; q += 4) {
            const uint32_t a = indices[q], b = indices[q + 1], cc = indices[q + 2], d = indices[q + 3];
            // Cutting along the diagonal a-cc gives both triangles the winding of the quad: 4 5 6
            // 7 becomes 4 5 6 and 4 6 7.
            triangles.insert(triangles.end(), {a, b, cc, a, cc, d});
        }
    } else if (mode == GL_QUAD_STRIP) {
        if (n < 4) return false;
        if (n % 2 != 0) log_message(4, "GL_QUAD_STRIP index count (%zu) is not even, trailing vertex will be ignored", n);
        // Integer division drops an odd last index: n = 5 gives 2 pairs and one quad, n = 6 gives
        // 3 pairs and two quads.
        const size_t pairs = n / 2;
        for (size_t k = 1; k < pairs; ++k) {
            // Neighbouring quads share a pair, and the outline of one quad runs a b d cc, not a b
            // cc d. The second triangle is therefore b d cc, which turns the same way as a b cc.
            const uint32_t a = indices[2 * k - 2], b = indices[2 * k - 1], cc = indices[2 * k], d = indices[2 * k + 1];
            triangles.insert(triangles.end(), {a, b, cc, b, d, cc});
        }
    } else {
        return false;
    }
    return triangles.size() > before;
}

// The three overloads exist because the template iterates the concrete set with begin and end, so
// the caller must first cast to the real type.
bool collect_element_indices(const osg::DrawElementsUByte &set, unsigned mode, std::vector<uint32_t> &triangles)
{
    return collect_indices(set, mode, triangles);
}
bool collect_element_indices(const osg::DrawElementsUShort &set, unsigned mode, std::vector<uint32_t> &triangles)
{
    return collect_indices(set, mode, triangles);
}
bool collect_element_indices(const osg::DrawElementsUInt &set, unsigned mode, std::vector<uint32_t> &triangles)
{
    return collect_indices(set, mode, triangles);
}

int write_index_accessor(const std::vector<uint32_t> &indices, TileModelContext &c, const DracoAttributeIds &draco)
{
    // minmax_element on an empty list returns the end iterator, which must not be dereferenced.
    // The -1 returned here is what a primitive without indices holds.
    if (indices.empty()) return -1;
    const auto [lo, hi] = std::minmax_element(indices.begin(), indices.end());
    const uint32_t min = *lo, max = *hi;
    // The largest value decides, whatever width the source had: 200 fits bytes, 300 needs shorts,
    // 65536 needs 32 bits.
    const int type = max <= 255 ? kUnsignedByte : max <= 65535 ? kUnsignedShort : kUnsignedInt;
    tinygltf::Accessor a = accessor_of(type, TINYGLTF_TYPE_SCALAR, indices.size());
    a.maxValues = {double(max)};
    a.minValues = {double(min)};
    // The indices themselves are in the compressed block here, so the accessor carries count,
    // width and bounds and the buffer does not grow.
    if (draco.used) return add_accessor(c, std::move(a));
    const size_t offset = c.buffer.size();
    for (uint32_t i : indices) {
        if (type == kUnsignedByte)
            append_le(c.buffer, static_cast<uint8_t>(i));
        else if (type == kUnsignedShort)
            append_le(c.buffer, static_cast<uint16_t>(i));
        else
            append_le(c.buffer, i);
    }
    return add_accessor_and_view(c, offset, std::move(a), kIndexTarget);
}

// Narrowing is lossless only while component_type matches the set's own width, as
// convert_primitive_set ensures. Unlike write_index_accessor, this does not look for a narrower
// type.
void write_element_indices(const osg::DrawElements &set, TileModelContext &c, int component_type)
{
    const size_t offset = c.buffer.size();
    const unsigned count = set.getNumIndices();
    // The start values are reversed, so the first index replaces both. With no index they stay
    // reversed, and the count test below keeps them out of the accessor.
    uint32_t min = std::numeric_limits<uint32_t>::max(), max = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t index = set.index(i);
        min = std::min(min, index);
        max = std::max(max, index);
        if (component_type == kUnsignedByte)
            append_le(c.buffer, static_cast<uint8_t>(index));
        else if (component_type == kUnsignedShort)
            append_le(c.buffer, static_cast<uint16_t>(index));
        else
            append_le(c.buffer, index);
    }
    tinygltf::Accessor a = accessor_of(component_type, TINYGLTF_TYPE_SCALAR, count);
    if (count > 0) {
        a.maxValues = {double(max)};
        a.minValues = {double(min)};
    }
    add_accessor_and_view(c, offset, std::move(a), kIndexTarget);
}

// upper and lower go in as well as out: the accessor's bounds include what the caller passes, so a
// caller that wants the bounds of this array alone starts them at -1e38 and 1e38.
void write_vec3_accessor(const osg::Array &array, TileModelContext &c, std::array<float, 3> &upper,
                         std::array<float, 3> &lower, bool normalise)
{
    const auto [begin, end] = range_of(array.getNumElements(), c);
    const size_t offset = c.buffer.size();
    for (size_t i = begin; i < end; ++i) {
        double v[3] = {0, 0, 0};
        vec3_at(array, i, v);
        if (normalise) {
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            // A vector this short has no usable direction and dividing by its length could blow
            // up, hence the fixed +Z. Otherwise (0, 2, 0) has length 2 and becomes (0, 1, 0),
            // while a length of 1.00005 is within tolerance and is written unchanged.
            if (length < 1e-4) {
                v[0] = 0, v[1] = 0, v[2] = 1;
            } else if (std::fabs(length - 1.0) > 1e-4) {
                for (double &x : v) x /= length;
            }
        }
        for (int k = 0; k < 3; ++k) {
            // The bounds are taken from the rounded float that is stored, not from the double, so
            // the accessor's minimum and maximum match the bytes exactly.
            const float f = static_cast<float>(v[k]);
            append_le(c.buffer, f);
            upper[k] = std::max(upper[k], f);
            lower[k] = std::min(lower[k], f);
        }
    }
    tinygltf::Accessor a = accessor_of(kFloat, TINYGLTF_TYPE_VEC3, end - begin);
    a.maxValues = {upper[0], upper[1], upper[2]};
    a.minValues = {lower[0], lower[1], lower[2]};
    add_accessor_and_view(c, offset, std::move(a), kVertexTarget);
}

void write_vec2_accessor(const osg::Array &array, TileModelContext &c)
{
    const auto [begin, end] = range_of(array.getNumElements(), c);
    const size_t offset = c.buffer.size();
    // The bounds stay local, because texture coordinates describe only their accessor and must not
    // touch the tile's bounds.
    std::array<float, 2> upper{-1e38f, -1e38f}, lower{1e38f, 1e38f};
    for (size_t i = begin; i < end; ++i) {
        double v[2] = {0, 0};
        vec2_at(array, i, v);
        for (int k = 0; k < 2; ++k) {
            const float f = static_cast<float>(v[k]);
            append_le(c.buffer, f);
            upper[k] = std::max(upper[k], f);
            lower[k] = std::min(lower[k], f);
        }
    }
    tinygltf::Accessor a = accessor_of(kFloat, TINYGLTF_TYPE_VEC2, end - begin);
    a.maxValues = {upper[0], upper[1]};
    a.minValues = {lower[0], lower[1]};
    add_accessor_and_view(c, offset, std::move(a), kVertexTarget);
}

bool convert_primitive_set(const osg::Geometry &geometry, const osg::PrimitiveSet &set, TileModelContext &c,
                           AttributeIndices &attributes, const DracoAttributeIds &draco)
{
    const osg::PrimitiveSet::Type type = set.getType();
    const GLenum mode = set.getMode();
    // A set without a glTF primitive leaves the model as it was: the caller
    // drops the tile.
    if (type != osg::PrimitiveSet::DrawArraysPrimitiveType && type != osg::PrimitiveSet::DrawElementsUBytePrimitiveType &&
        type != osg::PrimitiveSet::DrawElementsUShortPrimitiveType &&
        type != osg::PrimitiveSet::DrawElementsUIntPrimitiveType) {
        log_message(4, "unsupport osg::PrimitiveSet::Type [%d]", static_cast<int>(type));
        return false;
    }
    // GL_QUADS is 7 and GL_QUAD_STRIP is 8, both split into triangles below; GL_POLYGON, 9, is the
    // first mode refused.
    if (mode > 8) {
        log_message(4, "Unsupport Primitive Mode: %d", static_cast<int>(mode));
        return false;
    }
    const osg::Array *vertices = geometry.getVertexArray();
    if (!is_vec3(vertices)) {
        log_message(4, "unsupported vertex array of %u components", vertices ? vertices->getDataSize() : 0u);
        return false;
    }
    tinygltf::Model &m = c.model();
    tinygltf::Primitive primitive;
    primitive.indices = static_cast<int>(m.accessors.size());
    // Clears the range left by the previous set. Otherwise an element set after a draw-arrays set
    // would write only part of the vertices, while its indices address the whole array.
    c.draw_first = -1;
    c.draw_count = 0;
    const bool quads = mode == GL_QUADS || mode == GL_QUAD_STRIP;
    const bool draw_arrays = type == osg::PrimitiveSet::DrawArraysPrimitiveType;

    if (draw_arrays) {
        const auto &arrays = static_cast<const osg::DrawArrays &>(set);
        // A negative first is raised to 0, since range_of would read it as no range at all and
        // return the whole array.
        c.draw_first = std::max(0, static_cast<int>(arrays.getFirst()));
        c.draw_count = std::max(0, static_cast<int>(arrays.getCount()));
        primitive.indices = -1;
        if (quads && c.draw_count >= 1) {
            // Quads drawn as arrays need indices after the split. The attribute accessors of this
            // set start at its first vertex, so the indices count from 0: first 4 and count 4 give
            // 0 1 2 0 2 3.
            std::vector<uint32_t> relative(static_cast<size_t>(c.draw_count));
            for (size_t i = 0; i < relative.size(); ++i) relative[i] = static_cast<uint32_t>(i);
            std::vector<uint32_t> triangles;
            if (split_quads(relative, mode, triangles)) primitive.indices = write_index_accessor(triangles, c, draco);
        }
    } else {
        // The type check above leaves only three element types here, so the last case is the
        // unsigned int set.
        const int component_type = type == osg::PrimitiveSet::DrawElementsUBytePrimitiveType    ? kUnsignedByte
                                   : type == osg::PrimitiveSet::DrawElementsUShortPrimitiveType ? kUnsignedShort
                                                                                                : kUnsignedInt;
        if (quads) {
            std::vector<uint32_t> triangles;
            bool ok = false;
            if (component_type == kUnsignedByte)
                ok = collect_element_indices(static_cast<const osg::DrawElementsUByte &>(set), mode, triangles);
            else if (component_type == kUnsignedShort)
                ok = collect_element_indices(static_cast<const osg::DrawElementsUShort &>(set), mode, triangles);
            else
                ok = collect_element_indices(static_cast<const osg::DrawElementsUInt &>(set), mode, triangles);
            primitive.indices = ok ? write_index_accessor(triangles, c, draco) : -1;
        } else if (draco.used) {
            primitive.indices = add_accessor(c, accessor_of(component_type, TINYGLTF_TYPE_SCALAR, set.getNumIndices()));
        } else {
            primitive.indices = write_elements(set, c, component_type);
        }
    }

    // POSITION
    const auto [begin, end] = range_of(vertices->getNumElements(), c);
    const size_t range_length = end - begin;
    // An element set can reuse the positions because its indices address the whole array. A
    // draw-arrays set writes its own each time, as its range may differ from the others.
    if (attributes.position == -1 || draw_arrays) {
        std::array<float, 3> upper{-1e38f, -1e38f, -1e38f}, lower{1e38f, 1e38f, 1e38f};
        int accessor;
        // glTF requires minimum and maximum on POSITION even when the data is compressed, so the
        // vertices are still scanned but not written. v needs no start value, as is_vec3 has
        // already accepted the array.
        if (draco.used) {
            for (size_t i = begin; i < end; ++i) {
                double v[3];
                vec3_at(*vertices, i, v);
                for (int k = 0; k < 3; ++k) {
                    upper[k] = std::max(upper[k], static_cast<float>(v[k]));
                    lower[k] = std::min(lower[k], static_cast<float>(v[k]));
                }
            }
            tinygltf::Accessor a = accessor_of(kFloat, TINYGLTF_TYPE_VEC3, range_length);
            a.maxValues = {upper[0], upper[1], upper[2]};
            a.minValues = {lower[0], lower[1], lower[2]};
            accessor = add_accessor(c, std::move(a));
        } else {
            write_vec3_accessor(*vertices, c, upper, lower, false);
            accessor = static_cast<int>(m.accessors.size()) - 1;
        }
        // An empty range leaves lower at 1e38 above upper at -1e38, and the merge into the tile's
        // bounds is skipped. Equal values pass, so a flat or single-point mesh still counts.
        if (lower[0] <= upper[0] && lower[1] <= upper[1] && lower[2] <= upper[2]) {
            for (int k = 0; k < 3; ++k) {
                c.upper[k] = std::max(c.upper[k], upper[k]);
                c.lower[k] = std::min(c.lower[k], lower[k]);
            }
        }
        primitive.attributes["POSITION"] = accessor;
        // Only an accessor over the whole array may be shared; one from a draw-arrays set covers
        // part of it and would not fit the indices of a later element set.
        if (attributes.position == -1 && !draw_arrays) attributes.position = accessor;
    } else {
        primitive.attributes["POSITION"] = attributes.position;
    }

    // NORMAL and TEXCOORD_0, per vertex: an array shorter than the vertex
    // array (another binding) would give accessors of another count.
    const osg::Array *normals = geometry.getNormalArray();
    if (is_vec3(normals) && normals->getNumElements() >= vertices->getNumElements()) {
        if (attributes.normal != -1 && !draw_arrays) {
            primitive.attributes["NORMAL"] = attributes.normal;
        } else {
            int accessor;
            if (draco.used) {
                accessor = draco_attribute_accessor(c, TINYGLTF_TYPE_VEC3, draw_arrays ? range_length : normals->getNumElements());
            } else {
                // Separate bounds keep the normals' range, at most about 1 on each axis, out of
                // the tile's bounds.
                std::array<float, 3> upper{-1e38f, -1e38f, -1e38f}, lower{1e38f, 1e38f, 1e38f};
                write_vec3_accessor(*normals, c, upper, lower, true);
                accessor = static_cast<int>(m.accessors.size()) - 1;
            }
            primitive.attributes["NORMAL"] = accessor;
            if (attributes.normal == -1 && !draw_arrays) attributes.normal = accessor;
        }
    }
    const osg::Array *texcoords = geometry.getTexCoordArray(0);
    if (is_vec2(texcoords) && texcoords->getNumElements() >= vertices->getNumElements()) {
        if (attributes.texcoord != -1 && !draw_arrays) {
            primitive.attributes["TEXCOORD_0"] = attributes.texcoord;
        } else {
            int accessor;
            if (draco.used) {
                accessor = draco_attribute_accessor(c, TINYGLTF_TYPE_VEC2, draw_arrays ? range_length : texcoords->getNumElements());
            } else {
                write_vec2_accessor(*texcoords, c);
                accessor = static_cast<int>(m.accessors.size()) - 1;
            }
            primitive.attributes["TEXCOORD_0"] = accessor;
            if (attributes.texcoord == -1 && !draw_arrays) attributes.texcoord = accessor;
        }
    }

    primitive.mode = gltf_mode(mode);
    // In tinygltf -1 stands for no material; none is chosen here.
    primitive.material = -1;
    if (draco.used) {
        // These are attribute ids inside the compressed block, not accessor numbers; an id of -1
        // means the block lacks that attribute, and its name is left out.
        tinygltf::Value::Object ids;
        if (draco.position != -1) ids["POSITION"] = tinygltf::Value(draco.position);
        if (draco.normal != -1) ids["NORMAL"] = tinygltf::Value(draco.normal);
        if (draco.texcoord != -1) ids["TEXCOORD_0"] = tinygltf::Value(draco.texcoord);
        if (draco.batch_id != -1) ids["_BATCHID"] = tinygltf::Value(draco.batch_id);
        tinygltf::Value::Object extension;
        extension["bufferView"] = tinygltf::Value(draco.buffer_view);
        extension["attributes"] = tinygltf::Value(std::move(ids));
        primitive.extensions["KHR_draco_mesh_compression"] = tinygltf::Value(std::move(extension));
    }
    // Mesh 0 is created on first use and then shared by later sets. A refused set returns before
    // this point and so adds no empty mesh.
    if (m.meshes.empty()) m.meshes.emplace_back();
    m.meshes[0].primitives.push_back(std::move(primitive));
    return true;
}

bool convert_geometry(osg::Geometry &geometry, TileModelContext &c, bool simplify, bool draco)
{
    DracoAttributeIds draco_ids;
    // Simplification and Draco act on geometries with one primitive set: they
    // rewrite set 0 only, which would leave the others pointing at vertices
    // that are gone.
    const bool one_set = geometry.getNumPrimitiveSets() == 1;
    // Changes the caller's geometry in place, and runs before Draco so that the block holds the
    // reduced mesh. The result can be ignored: on false the geometry is untouched and is converted
    // as it is.
    if (simplify && one_set) simplify_geometry(geometry, SimplifySettings{0.01f, 0.5f, true, true, true});
    if (draco && one_set) {
        std::vector<uint8_t> block;
        // The ids go to a local first, so a failed or empty encoding leaves draco_ids as
        // constructed.
        DracoAttributeIds ids;
        if (draco_encode_geometry(geometry, DracoSettings{11, 10, 12, 8, true}, block, ids) && !block.empty()) {
            pad_buffer(c.buffer);
            tinygltf::BufferView view;
            view.buffer = 0;
            view.byteOffset = c.buffer.size();
            // The length is that of the block itself, without padding, and target stays unset
            // because the block is neither plain vertex nor plain index data.
            view.byteLength = block.size();
            c.buffer.insert(c.buffer.end(), block.begin(), block.end());
            c.model().bufferViews.push_back(std::move(view));
            draco_ids = ids;
            draco_ids.used = true;
            draco_ids.buffer_view = static_cast<int>(c.model().bufferViews.size()) - 1;
        }
    }
    // Lives outside the loop so that the element sets share accessors, and starts afresh for each
    // geometry, whose arrays are different.
    AttributeIndices attributes;
    for (unsigned i = 0; i < geometry.getNumPrimitiveSets(); ++i) {
        const osg::PrimitiveSet *set = geometry.getPrimitiveSet(i);
        if (!set) continue;
        // Stops at the first refused set. Primitives of earlier sets stay in the model, so after
        // false it does not represent the whole geometry.
        if (!convert_primitive_set(geometry, *set, c, attributes, draco_ids)) return false;
    }
    return true;
}

}  // namespace varelto::tiles3d
