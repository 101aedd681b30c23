/*
 * Renders a row as text or as an argument list, both walking the name-sorted field map.
 */
#include "servers/CCSTable.h"

void CCSTable::toString(std::string& out) const {
    out = key;
    out += ": ";
    for (const auto& f : fields) {
        out += f.first;
        out += ' ';
        out += f.second;
        out += ", ";
    }
}

int CCSTable::buildHmsetArgv(std::vector<std::string>& argv) const {
    argv.clear();
    if (fields.empty()) return 0;
    // Two slots for command and key, two per field: 3 fields reserve 8.
    argv.reserve(2 + 2 * fields.size());
    argv.emplace_back("hmset");
    argv.push_back(key);
    for (const auto& f : fields) {
        argv.push_back(f.first);
        argv.push_back(f.second);
    }
    return 1;
}
