// The outlines' search for the string a segment continues: a scan of the
// region's strings while they are few, an index of their last points from
// a number of strings on; tests move that number to compare both ways.
#pragma once

#include <cstddef>

namespace varelto::dem {

constexpr size_t kOutlineIndexFrom = 32;

// Sets the number of strings from which a region's strings are indexed
// (kOutlineIndexFrom restores it); for tests.
void set_outline_index_from(size_t strings);

}  // namespace varelto::dem
