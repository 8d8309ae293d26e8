// The tables of the geometry data file and of the track file's points, as
// the whole-file writers and the single-object writers of the measurements
// create them, and the rounding of values to the decimals the object tables
// keep.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace varelto {

// The points of the geometry file (measured ground points) and of the track
// file (tie points).
inline constexpr const char *kWpointCreate =
    "create table if not exists wpoint (id integer primary "
    "key,type,code,x,y,z,m,mx,my,mz,vx,vy,vz,coord,red,green,blue);";

// Every table of the geometry file, in the order of kGeometryCreate.
inline constexpr const char *kGeometryTables[] = {
    "wobject",   "wobject_name", "wline",   "wline_pts",    "wline_name",    "wcurve",       "wcurve_pts",
    "wcurve_name", "wpline",     "wpline_pts", "wpline_name", "wsurface",    "wsurface_pts", "wsurface_tris",
    "wsurface_name", "wpile",    "wpile_pts", "wpile_exs",   "wpile_tris",    "wpile_param",  "wpile_name",
    "wpoint",    "xpoint"};

// The statement creating each of them. An object kind's tables follow one
// another: the main table first, its side tables ("<main>_...") after it.
inline constexpr const char *kGeometryCreate[] = {
    "create table if not exists wobject(id,pts,rms);",
    "create table if not exists wobject_name(id,name);",
    "create table if not exists wline(id,npt,param1,param2,param3,param4,param5,param6,rms,length);",
    "create table if not exists wline_pts(id,pt);",
    "create table if not exists wline_name(id,name);",
    "create table if not exists wcurve(id,npt,param1,param2,param3,param4,param5,param6,rms,length);",
    "create table if not exists wcurve_pts(id,pt);",
    "create table if not exists wcurve_name(id,name);",
    "create table if not exists wpline(id,npt,length);",
    "create table if not exists wpline_pts(id,pt);",
    "create table if not exists wpline_name(id,name);",
    "create table if not exists wsurface(id,npt,ntri,param1,param2,param3,param4,param5,param6,rms,length,area);",
    "create table if not exists wsurface_pts(id,pt);",
    "create table if not exists wsurface_tris(id,v1,v2,v3);",
    "create table if not exists wsurface_name(id,name);",
    "create table if not exists "
    "wpile(id,npt,nex,ntri,param1,param2,param3,param4,param5,param6,rms,length,area,volume);",
    "create table if not exists wpile_pts(id,pt);",
    "create table if not exists wpile_exs(id,x,y,z);",
    "create table if not exists wpile_tris(id,v1,v2,v3);",
    "create table if not exists "
    "wpile_param(id,type,param1,param2,param3,param4,param5,param6,param7,param8,param9,fill,exca);",
    "create table if not exists wpile_name(id,name);",
    kWpointCreate,
    "create table if not exists xpoint (id,code,iphoto,iw,u,v,u1,v1);"};

static_assert(std::size(kGeometryTables) == std::size(kGeometryCreate));

// True when `table` is `main` or one of its side tables.
inline bool table_of_kind(std::string_view table, std::string_view main)
{
    return table == main || (table.size() > main.size() && table.substr(0, main.size()) == main &&
                             table[main.size()] == '_');
}

// The track file's observations, with their matching state.
inline constexpr const char *kTrackXpoint =
    "create table if not exists xpoint (id,code,iphoto,iw,u,v,u1,v1,sfm_state integer default 0);";

// `v` as printed with `decimals` decimals ("%.*f") and read back: the value a
// table keeps of a number written with that many decimals. NaN stays NaN.
inline double as_printed(double v, int decimals)
{
    char text[400];  // the longest double printed with up to 12 decimals fits
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return std::strtod(text, nullptr);
}

}  // namespace varelto
