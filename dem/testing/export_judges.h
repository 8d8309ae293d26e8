// Independent readers of the exported files, run as programs: ezdxf (a DXF
// drawing's entities per layer after a strict read and an audit), the
// loaders.gl LAS reader under node (header and points as JSON lines),
// assimp's "info" on a model, the glTF validator under node (one report per
// GLB or b3dm file) and PIL's PSNR of image pairs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
// (a POLYLINE's count is followed by "/<vertices>" per polyline). Several
// drawings in one run of the interpreter, one result each in their order; a
// drawing that fails to read gets its error and ok false.
inline std::vector<ToolRun> ezdxf_summaries(const std::vector<std::string> &dxfs, const std::string &scratch)
{
    const std::string script = scratch + "/ezdxf_summary.py";
    std::ofstream(script) << R"(import sys, collections, traceback, ezdxf
for path in sys.argv[1:]:
    print('@@drawing')
    try:
        doc = ezdxf.readfile(path)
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
        print('@@read')
    except Exception:
        traceback.print_exc(file=sys.stdout)
        print('@@failed')
)";
    std::string command = system_python() + " -u " + shell_quote(script);
    for (const std::string &dxf : dxfs) command += " " + shell_quote(dxf);
    const ToolRun all = run_tool(command);
    std::vector<ToolRun> each;
    size_t at = all.out.find("@@drawing\n");
    while (at != std::string::npos && each.size() < dxfs.size()) {
        const size_t begin = at + 10;
        at = all.out.find("@@drawing\n", begin);
        std::string text = all.out.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
        const std::string read = "@@read\n";
        const bool ok = text.size() >= read.size() && text.compare(text.size() - read.size(), read.size(), read) == 0;
        if (ok) text.resize(text.size() - read.size());
        each.push_back({text, ok && all.ok});
    }
    // The interpreter failed before reaching a drawing: its words for each.
    while (each.size() < dxfs.size()) each.push_back({all.out, false});
    return each;
}

inline ToolRun ezdxf_summary(const std::string &dxf, const std::string &scratch)
{
    return ezdxf_summaries({dxf}, scratch).front();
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

// The glTF validator (validateBytes) on each file: a GLB, or the GLB inside
// a b3dm block. One JSON line per file: {"file", "errors", "warnings",
// "infos", "hints", "codes": {"<severity>:<code>": count}}, or {"file",
// "failed": reason} when the validator refused the bytes.
inline ToolRun gltf_validator_reports(const std::vector<std::string> &files, const std::string &scratch)
{
    const std::string module = varelto::test::deps_setting("GLTF_VALIDATOR_MODULE");
    const std::string script = scratch + "/validate_gltf.cjs";
    const std::string list = scratch + "/validate_gltf.txt";
    std::ofstream(script) << R"(const fs = require('fs');
const validator = require(process.argv[2]);
(async () => {
  const files = fs.readFileSync(process.argv[3], 'utf8').split('\n').filter(f => f.length);
  for (const file of files) {
    const buf = fs.readFileSync(file);
    let glb = buf;
    if (buf.toString('latin1', 0, 4) === 'b3dm') {
      const at = 28 + buf.readUInt32LE(12) + buf.readUInt32LE(16) + buf.readUInt32LE(20) + buf.readUInt32LE(24);
      glb = buf.subarray(at, at + buf.readUInt32LE(at + 8));
    }
    try {
      const r = await validator.validateBytes(new Uint8Array(glb.buffer, glb.byteOffset, glb.length), {maxIssues: 0});
      const codes = {};
      for (const m of r.issues.messages) codes[m.severity + ':' + m.code] = (codes[m.severity + ':' + m.code] || 0) + 1;
      console.log(JSON.stringify({file, errors: r.issues.numErrors, warnings: r.issues.numWarnings,
                                  infos: r.issues.numInfos, hints: r.issues.numHints, codes}));
    } catch (e) {
      console.log(JSON.stringify({file, failed: String(e)}));
    }
  }
})().catch(e => { console.error(String(e)); process.exit(1); });
)";
    {
        std::ofstream out(list);
        for (const std::string &f : files) out << f << "\n";
    }
    if (module.empty()) return {"GLTF_VALIDATOR_MODULE is not set (scripts/install-deps.sh)", false};
    return run_tool("node " + shell_quote(script) + " " + shell_quote(module) + " " + shell_quote(list));
}

// PIL's PSNR (dB, RGB, peak 255) of each pair "<a> <b> <width> <height>" of
// the list file, one line "<a> <psnr>" each. A file ending in ".rgb" holds
// width x height raw RGB pixels, rows in memory order; any other is an
// image PIL reads. Identical pairs give "inf"; a size mismatch "size".
inline ToolRun pil_psnr_pairs(const std::string &list, const std::string &scratch)
{
    const std::string script = scratch + "/psnr_pairs.py";
    std::ofstream(script) << R"(import sys, math
import numpy as np
from PIL import Image
def load(path, w, h):
    if path.endswith('.rgb'):
        return np.fromfile(path, dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
    return np.asarray(Image.open(path).convert('RGB')).astype(np.float64)
for line in open(sys.argv[1]):
    a, b, w, h = line.split()
    x, y = load(a, int(w), int(h)), load(b, int(w), int(h))
    if x.shape != y.shape:
        print(a, 'size')
        continue
    mse = ((x - y) ** 2).mean()
    print(a, 'inf' if mse == 0 else '%.3f' % (10 * math.log10(255.0 ** 2 / mse)))
)";
    return run_tool(system_python() + " " + shell_quote(script) + " " + shell_quote(list));
}

}  // namespace varelto::dem::test
