#!/usr/bin/env python3
"""Writes the SQL script of the shipped datum catalogue from PROJ's database.

Run by hand when the choice of datums changes or PROJ's database is updated;
the output is committed, and the build turns it into datum/datum.db:

    python3 scripts/make_datum_catalogue.py > libvexa/coordinates/datums/datum_catalogue.sql

It reads PROJ's database (proj.db, SQLite) to list the projected systems of
each chosen datum, and asks the PROJ library (through ctypes, no Python
binding needed) for each object's PROJ definition and area of use, so that
the catalogue says exactly what PROJ says.

What goes in:
  * WGS 84 with its 120 UTM zones (1N-60N, 1S-60S).
  * A list of national and continental datums (DATUMS below), each with its
    transverse-Mercator systems in metres (UTM zones, Gauss-Kruger zones,
    national grids). Left out: deprecated systems, feet units, areas across
    the antimeridian (a west-east bound cannot describe them), systems whose
    definition and area repeat an earlier one of the same datum (axis-order
    twins),
    and names longer than the catalogue's 63-byte name field.
  * The definitions carry the datum shift to WGS 84 where PROJ has one
    (+towgs84 of PROJ's bound CRS, or the named Helmert transformation of the
    list), so that the project transform from WGS 84 positions applies it.

Tables (read by column position; `code` is extra and names the EPSG object):
  datum(id, name, west, south, east, north, text, code)
      text: the PROJ definition of the datum's geographic system.
  proj(id, name, datum, west, south, east, north, def, code)
      id: the EPSG code; datum: the 1-based row of the datum.
Within a datum the systems run from the smallest area to the largest (then by
code), so that the first system whose bound contains a photo box is the most
local one; WGS 84's UTM zones, which do not overlap, keep zone order (1N-60N,
then 1S-60S).
"""
import ctypes
import ctypes.util
import sqlite3
import sys

PROJ_DB = "/usr/share/proj/proj.db"

# (geographic CRS code, which projected systems, Helmert transformation to
# WGS 84 when PROJ's bound CRS gives no shift of its own, or None)
# The program preselects index 2 for photos inside longitude 70..140 and
# latitude 0..60 and index 3 elsewhere: CGCS2000 and WGS 84 stand there.
DATUMS = [
    (4258, "tm", None),         # ETRS89 (Europe)
    (4269, "tm", None),         # NAD83 (North America)
    (4490, "tm", None),         # CGCS2000 (China), Gauss-Kruger zones
    (4326, "utm", None),        # WGS 84
    (6318, "tm", None),         # NAD83(2011) (United States)
    (4617, "tm", None),         # NAD83(CSRS) (Canada)
    (4277, "tm", 1314),         # OSGB36 (Great Britain), OSGB36 to WGS 84 (6)
    (4314, "tm", None),         # DHDN (Germany)
    (4619, "tm", None),         # SWEREF99 (Sweden)
    (4283, "tm", 1150),         # GDA94 (Australia), GDA94 to WGS 84 (1)
    (7844, "tm", 8450),         # GDA2020 (Australia), GDA2020 to WGS 84 (2)
    (4167, "tm", None),         # NZGD2000 (New Zealand)
    (6668, "tm", None),         # JGD2011 (Japan)
    (4737, "tm", None),         # Korea 2000
    (4674, "tm", None),         # SIRGAS 2000 (Latin America)
    (4755, "tm", None),         # DGN95 (Indonesia)
]

TRANSVERSE_MERCATOR = "9807"
PJ_CATEGORY_CRS = 3
PJ_CATEGORY_COORDINATE_OPERATION = 4
PJ_PROJ_4 = 1


class Proj:
    def __init__(self):
        name = ctypes.util.find_library("proj") or "libproj.so.25"
        lib = ctypes.CDLL(name)
        p = ctypes.c_void_p
        lib.proj_context_create.restype = p
        lib.proj_create_from_database.restype = p
        lib.proj_create_from_database.argtypes = [p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int, p]
        lib.proj_crs_create_bound_crs_to_WGS84.restype = p
        lib.proj_crs_create_bound_crs_to_WGS84.argtypes = [p, p, p]
        lib.proj_crs_create_bound_crs.restype = p
        lib.proj_crs_create_bound_crs.argtypes = [p, p, p, p]
        lib.proj_as_proj_string.restype = ctypes.c_char_p
        lib.proj_as_proj_string.argtypes = [p, p, ctypes.c_int, p]
        lib.proj_get_area_of_use.restype = ctypes.c_int
        lib.proj_get_area_of_use.argtypes = [p] * 2 + [ctypes.POINTER(ctypes.c_double)] * 4 + [p]
        lib.proj_get_name.restype = ctypes.c_char_p
        lib.proj_get_name.argtypes = [p]
        lib.proj_destroy.argtypes = [p]
        self.lib = lib
        self.ctx = lib.proj_context_create()

    def create(self, code, category=PJ_CATEGORY_CRS):
        obj = self.lib.proj_create_from_database(self.ctx, b"EPSG", str(code).encode(), category, 0, None)
        if not obj:
            raise RuntimeError(f"EPSG:{code} is not in PROJ's database")
        return obj

    def name(self, obj):
        return self.lib.proj_get_name(obj).decode()

    def area(self, obj):
        w, s, e, n = (ctypes.c_double() for _ in range(4))
        if not self.lib.proj_get_area_of_use(self.ctx, obj, ctypes.byref(w), ctypes.byref(s), ctypes.byref(e),
                                             ctypes.byref(n), None):
            return None
        return (w.value, s.value, e.value, n.value)

    def definition(self, crs, helmert):
        """PROJ definition with the shift to WGS 84 where one is known."""
        bound = None
        if helmert is not None:
            wgs84 = self.create(4326)
            op = self.create(helmert, PJ_CATEGORY_COORDINATE_OPERATION)
            bound = self.lib.proj_crs_create_bound_crs(self.ctx, crs, wgs84, op)
            self.lib.proj_destroy(op)
            self.lib.proj_destroy(wgs84)
            if not bound:
                raise RuntimeError(f"EPSG:{helmert} does not bind {self.name(crs)} to WGS 84")
        else:
            bound = self.lib.proj_crs_create_bound_crs_to_WGS84(self.ctx, crs, None)
        text = self.lib.proj_as_proj_string(self.ctx, bound or crs, PJ_PROJ_4, None)
        if bound:
            self.lib.proj_destroy(bound)
        if not text:
            return None
        # The engine's definitions are plain PROJ strings without the CRS marker.
        parts = [t for t in text.decode().split() if t != "+type=crs"]
        return " ".join(parts)


def proj_version(db):
    row = db.execute("select value from metadata where key='PROJ.VERSION'").fetchone()
    return row[0] if row else "unknown"


def candidates(db, geog, kind):
    if kind == "utm":
        codes = list(range(32601, 32661)) + list(range(32701, 32761))
        return [str(c) for c in codes]
    rows = db.execute(
        """select p.code from projected_crs p join conversion_table c
             on c.auth_name = p.conversion_auth_name and c.code = p.conversion_code
           where p.auth_name = 'EPSG' and p.deprecated = 0 and p.geodetic_crs_auth_name = 'EPSG'
             and p.geodetic_crs_code = ? and c.method_auth_name = 'EPSG' and c.method_code = ?
           order by cast(p.code as integer)""", (str(geog), TRANSVERSE_MERCATOR)).fetchall()
    return [r[0] for r in rows]


def sql_text(text):
    return "'" + text.replace("'", "''") + "'"


def sql_real(v):
    return repr(round(v, 6))


def main():
    proj = Proj()
    db = sqlite3.connect(f"file:{PROJ_DB}?mode=ro", uri=True)
    out = sys.stdout
    out.write("-- The shipped datum catalogue, written by scripts/make_datum_catalogue.py from\n")
    out.write(f"-- PROJ {proj_version(db)}'s database. Do not edit by hand: change the script and run it again.\n")
    out.write("-- The build turns this script into datum/datum.db.\n")
    out.write("BEGIN;\n")
    out.write("CREATE TABLE datum(id INTEGER, name TEXT, west REAL, south REAL, east REAL, north REAL, "
              "text TEXT, code TEXT);\n")
    out.write("CREATE TABLE proj(id INTEGER, name TEXT, datum INTEGER, west REAL, south REAL, east REAL, "
              "north REAL, def TEXT, code TEXT);\n")
    total = 0
    for row, (geog, kind, helmert) in enumerate(DATUMS, start=1):
        gcrs = proj.create(geog)
        gname = proj.name(gcrs)
        garea = proj.area(gcrs)
        gdef = proj.definition(gcrs, helmert)
        proj.lib.proj_destroy(gcrs)
        out.write(f"INSERT INTO datum VALUES({row},{sql_text(gname)},{','.join(sql_real(v) for v in garea)},"
                  f"{sql_text(gdef)},'EPSG:{geog}');\n")
        systems, seen = [], set()
        for code in candidates(db, geog, kind):
            crs = proj.create(code)
            name, area, definition = proj.name(crs), proj.area(crs), proj.definition(crs, helmert)
            proj.lib.proj_destroy(crs)
            tokens = (definition or "").split()
            if not area or area[0] >= area[2] or "+units=m" not in tokens:
                continue
            if len(name.encode()) > 63 or (definition, area) in seen:
                continue
            if len(definition.encode()) > 259:
                raise RuntimeError(f"EPSG:{code}: definition longer than 259 bytes")
            seen.add((definition, area))
            size = round((area[2] - area[0]) * (area[3] - area[1]), 2)
            systems.append((size, int(code), name, area, definition))
        if kind != "utm":  # UTM zones do not overlap: they keep zone order
            systems.sort(key=lambda s: (s[0], s[1]))
        for _, code, name, area, definition in systems:
            out.write(f"INSERT INTO proj VALUES({code},{sql_text(name)},{row},"
                      f"{','.join(sql_real(v) for v in area)},{sql_text(definition)},'EPSG:{code}');\n")
        total += len(systems)
        print(f"{gname}: {len(systems)} systems", file=sys.stderr)
    out.write("COMMIT;\n")
    print(f"{len(DATUMS)} datums, {total} systems", file=sys.stderr)


if __name__ == "__main__":
    main()
