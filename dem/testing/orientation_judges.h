// Independent readers of the orientation exports: Python's XML parser on a
// BlocksExchange document, xmllint's well-formedness check.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/export_judges.h"

namespace varelto::dem::test {

// The document as Python's ElementTree reads it, one record per line,
// fields separated by tabs, names last:
//   "srs <id> <definition>", "block <srsid or -> <name>",
//   "group <width> <height> <focal> <pixel> <ppx> <ppy> <photos> <name>",
//   "photo <id> <x> <y> <z> <M_00> ... <M_22> <path>",
//   "tie <x> <y> <z> <measurements> <smallest photo id>".
inline ToolRun blocks_exchange_summary(const std::string &xml, const std::string &scratch)
{
    const std::string script = scratch + "/blocks_exchange_summary.py";
    std::ofstream(script) << R"(import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == 'BlocksExchange' and root.get('version') == '2.1'
for s in root.findall('SpatialReferenceSystems/SRS'):
    print('srs', s.findtext('Id'), s.findtext('Definition'), sep='\t')
b = root.find('Block')
print('block', b.findtext('SRSId', '-'), b.findtext('Name'), sep='\t')
for g in b.findall('Photogroups/Photogroup'):
    photos = g.findall('Photo')
    print('group', g.findtext('ImageDimensions/Width'), g.findtext('ImageDimensions/Height'),
          g.findtext('FocalLength'), g.findtext('PixelSize'), g.findtext('PrincipalPoint/x'),
          g.findtext('PrincipalPoint/y'), len(photos), g.findtext('Name'), sep='\t')
    for p in photos:
        r = p.find('Pose/Rotation')
        c = p.find('Pose/Center')
        m = [r.findtext('M_%d%d' % (i, j)) for i in range(3) for j in range(3)]
        print('photo', p.findtext('Id'), c.findtext('x'), c.findtext('y'), c.findtext('z'), *m,
              p.findtext('ImagePath'), sep='\t')
for t in b.findall('TiePoints/TiePoint'):
    ms = t.findall('Measurement')
    print('tie', t.findtext('Position/x'), t.findtext('Position/y'), t.findtext('Position/z'), len(ms),
          min(int(m.findtext('PhotoId')) for m in ms), sep='\t')
)";
    return run_tool(system_python() + " " + shell_quote(script) + " " + shell_quote(xml));
}

// The summary's records of one kind, each split at its tabs.
inline std::vector<std::vector<std::string>> summary_records(const std::string &summary, const std::string &kind)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(summary);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream ls(line);
        while (std::getline(ls, field, '\t')) fields.push_back(field);
        if (!fields.empty() && fields[0] == kind) out.push_back(fields);
    }
    return out;
}

// xmllint --noout: its messages (empty when the document is well formed).
inline ToolRun xmllint_check(const std::string &file, const std::string &options = "--noout")
{
    return run_tool("xmllint " + options + " " + shell_quote(file));
}

}  // namespace varelto::dem::test
