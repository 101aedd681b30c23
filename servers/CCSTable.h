// One status row of the configuration store: a hash key and its fields, written with `hmset`.
// Filled and read by the thread of the actor that owns the row.
#pragma once

#include <map>
#include <string>
#include <vector>

class CCSTable {
public:
    explicit CCSTable(const std::string& key) : key(key) {}

    // "<key>: " then "<field> <value>, " for every field in name order.
    void toString(std::string& out) const;
    // Replaces `argv` with "hmset", the key, then each field name and value in name order.
    // Returns 1 when there is something to write, 0 (and an empty `argv`) without fields.
    int buildHmsetArgv(std::vector<std::string>& argv) const;

    std::map<std::string, std::string> fields;
    std::string key;
};
