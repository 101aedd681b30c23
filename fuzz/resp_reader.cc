// libFuzzer target for the incremental RESP reader (non_block_read_ulmo) on arbitrary streams.
// The first four bytes choose a table, a piece size pattern, refusals of the pass-through and
// stops at request ends; the rest is the stream. The stream is read once whole and once in pieces:
// the reader must keep its contract in both (checked by the driver), make the same callbacks, pass
// a prefix of the input (all of it but an unfinished header line when the input is good), and on
// bad input report exactly one protocol error with the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dumpkit/resp_reader.h"
#include "tests/dumpkit/resp_reader_driver.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// The events with the pass-through piece just before a protocol error removed: how much of a
// value was passed before its fault showed depends on where the pieces ended.
std::vector<std::string> withoutPieceBeforeError(std::vector<std::string> ev) {
    if (ev.size() >= 2 && ev.back().compare(0, 5, "PERR:") == 0 && ev[ev.size() - 2].compare(0, 2, "P:") == 0)
        ev.erase(ev.end() - 2);
    return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 4, size - 4);

    respdrv::Outcome base = respdrv::run(input, respdrv::Options{});
    check(base.violation.empty());
    check(base.protocolErrors <= 1);
    check(input.compare(0, base.passed.size(), base.passed) == 0);
    if (base.protocolErrors == 0) check(input.size() - base.passed.size() < ULMO_MAX_LINE);

    respdrv::Options o;
    o.table = static_cast<respdrv::Table>(data[0] % 3);
    o.refuseEveryPass = data[1] % 4 == 0 ? 0 : 1 + data[1] % 4;  // 0, 2, 3, 4
    o.stopEveryEnd = data[2] % 3;
    uint32_t seed = data[3] * 2654435761u + 1;
    unsigned small = 1 + data[3] % 16;
    for (size_t at = 0;;) {
        seed = seed * 1103515245u + 12345u;
        at += 1 + (seed >> 16) % (seed & 0x100 ? 4096 : small);
        if (at >= input.size()) break;
        o.cuts.push_back(at);
    }
    respdrv::Outcome r = respdrv::run(input, o);
    check(r.violation.empty());
    check(r.protocolErrors == base.protocolErrors);
    check(input.compare(0, r.passed.size(), r.passed) == 0);
    std::vector<std::string> expected = respdrv::project(base.events, o.table);
    if (base.protocolErrors == 0) {
        check(r.events == expected);
        if (o.table != respdrv::Table::Dst) check(r.passed == base.passed);
    } else {
        check(r.events.back() == base.events.back());
        check(withoutPieceBeforeError(r.events) == withoutPieceBeforeError(expected));
    }
    return 0;
}
