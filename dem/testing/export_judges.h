// Independent readers of the exported files, run as programs: ezdxf (a DXF
// drawing's entities per layer after a strict read and an audit), the
// loaders.gl LAS reader under node (header and points as JSON lines), and
// assimp's "info" on a model.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace varelto::dem::test {

// The program's standard output and error, and whether it exited with 0.
struct ToolRun {
    std::string out;
    bool ok = false;
};

inline ToolRun run_tool(const std::string &cmd)
{
    ToolRun r;
    if (FILE *p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        r.ok = pclose(p) == 0;
    }
    return r;
}

inline std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The system's interpreter, where Debian's ezdxf lives.
inline std::string system_python()
{
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// ezdxf: "version <acadver>", "audit <errors>", then one line per layer in
// name order: "<layer> <type>:<count> ..." of the model space's entities
// (a POLYLINE's count is followed by "/<vertices>" per polyline).
inline ToolRun ezdxf_summary(const std::string &dxf, const std::string &scratch)
{
    const std::string script = scratch + "/ezdxf_summary.py";
    std::ofstream(script) << R"(import sys, collections, ezdxf
from ezdxf import recover
doc = ezdxf.readfile(sys.argv[1])
print('version', doc.dxfversion)
print('audit', len(doc.audit().errors))
layers = collections.defaultdict(list)
for e in doc.modelspace():
    t = e.dxftype()
    if t == 'POLYLINE':
        t = 'POLYLINE/%d' % len(e.vertices)
    layers[e.dxf.layer].append(t)
for name in sorted(layers):
    c = collections.Counter(layers[name])
    print(name, ' '.join('%s:%d' % (k, c[k]) for k in sorted(c)))
)";
    return run_tool(system_python() + " " + shell_quote(script) + " " + shell_quote(dxf));
}

// loaders.gl's LAS reader (fp64 coordinates, 8-bit colours): one JSON line
// of the header, then one line "x y z r g b" per point (the first
// `max_points` when not negative).
inline ToolRun loaders_gl_las(const std::string &las, const std::string &scratch, long max_points = -1)
{
    const std::string modules = varelto::test::deps_setting("VARELTO_NODE_MODULES");
    const std::string script = scratch + "/read_las.cjs";
    std::ofstream(script) << R"(const {createRequire} = require('module');
const fs = require('fs');
const req = createRequire(process.argv[2] + '/');
const {parse} = req('@loaders.gl/core');
const {LASLoader} = req('@loaders.gl/las');
(async () => {
  const buf = fs.readFileSync(process.argv[3]);
  const data = await parse(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength), LASLoader,
                           {las: {fp64: true, colorDepth: 8, shape: 'mesh'}, worker: false});
  const h = data.loaderData;
  const v = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  console.log(JSON.stringify({major: v.getUint8(24), minor: v.getUint8(25), format: v.getUint8(104),
    record: v.getUint16(105, true), count: h.pointsCount, scale: Array.from(h.scale), offset: Array.from(h.offset),
    mins: Array.from(h.mins), maxs: Array.from(h.maxs)}));
  const p = data.attributes.POSITION.value, c = data.attributes.COLOR_0 ? data.attributes.COLOR_0.value : null;
  const limit = Number(process.argv[4]);
  const n = limit >= 0 ? Math.min(limit, data.header.vertexCount) : data.header.vertexCount, cs = data.attributes.COLOR_0 ? data.attributes.COLOR_0.size : 0;
  const out = [];
  for (let i = 0; i < n; ++i)
    out.push(String(p[3*i]) + ' ' + String(p[3*i+1]) + ' ' + String(p[3*i+2]) + ' ' +
             (c ? c[cs*i] + ' ' + c[cs*i+1] + ' ' + c[cs*i+2] : '0 0 0'));
  process.stdout.write(out.join('\n') + (n ? '\n' : ''));
})().catch(e => { console.error(String(e)); process.exit(1); });
)";
    if (modules.empty()) return {"VARELTO_NODE_MODULES is not set (scripts/install-deps.sh)", false};
    return run_tool("node " + shell_quote(script) + " " + shell_quote(modules) + " " + shell_quote(las) + " " +
                    std::to_string(max_points));
}

}  // namespace varelto::dem::test
