// Contracts of the plain C++ cores, checked without Python (ctest): the
// search's worked examples, its limits and interrupt, the token rules against
// strtod, and the writer's field formats. Prints each failed check and exits
// non-zero when any failed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cell_list.hpp"
#include "tokens.hpp"
#include "writer.hpp"

using namespace brellix;

namespace {

// Each test function passes small hand-worked inputs to one of the cores and hands the outcome to
// check, which counts failures here and carries on, so one run can report several broken
// contracts. Tests that expect an exception catch just that type; another type would leave main
// and end the program. The functions share only this counter, so their order is free, and main
// turns it into the exit code.
int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        ++failures;
        std::printf("FAILED: %s\n", what);
    }
}

// Wraps the vector without copying: 3 columns, 24 bytes from row to row and 8 within a row. The
// vector must outlive the view and hold at least 3 * rows values.
View2D<double> view(const std::vector<double>& v, int64_t rows) {
    return {reinterpret_cast<const char*>(v.data()), rows, 3, 24, 8};
}

const Periodic kAll{{true, true, true}};
const Periodic kNone{{false, false, false}};

void one_atom_in_a_unit_cube() {
    const std::vector<double> cell = {1, 0, 0, 0, 1, 0, 0, 0, 1}, pos = {0.5, 0.5, 0.5};
    // Cutoff 1.5 takes in the 6 images at distance 1 and the 12 at sqrt(2) = 1.414, but not the 8
    // corners at sqrt(3) = 1.732.
    const NeighborListResult r = build_neighbor_list(kAll, view(cell, 3), view(pos, 1), 1.5, false,
                                                     false, 1000000);
    check(r.size == 18, "18 face and edge neighbors");
    check(r.S[0] == 0 && r.S[1] == -1 && r.S[2] == -1 && r.d[0] == std::sqrt(2.0),
          "first pair S = (0, -1, -1), d = sqrt(2)");
    check(r.S[51] == 0 && r.S[52] == 1 && r.S[53] == 1, "last pair S = (0, 1, 1)");
    // The zero shift sits in the middle of the symmetric image order: 9 pairs come before it and 9
    // after, hence index 9.
    const NeighborListResult self = build_neighbor_list(kAll, view(cell, 3), view(pos, 1), 1.5,
                                                        true, false, 1000000);
    check(self.size == 19 && self.d[9] == 0.0, "self pair is the tenth of 19");
}

void two_atoms_in_an_open_cell() {
    const std::vector<double> cell = {10, 0, 0, 0, 10, 0, 0, 0, 10}, pos = {0, 0, 0, 1, 0, 0};
    const NeighborListResult near = build_neighbor_list(kNone, view(cell, 3), view(pos, 2), 1.5,
                                                        false, false, 1000000);
    check(near.size == 2 && near.i[0] == 0 && near.D[0] == 1.0 && near.D[3] == -1.0,
          "(0, 1) with D = (1, 0, 0), then (1, 0)");
    // The distance is exactly 1.0 in binary, so this separates "below" from "at most" without any
    // rounding.
    const NeighborListResult at = build_neighbor_list(kNone, view(cell, 3), view(pos, 2), 1.0,
                                                      false, false, 1000000);
    check(at.size == 0, "a distance equal to the cutoff is not below it");
}

void singular_cell() {
    const std::vector<double> cell(9, 0.0), pos = {0, 0, 0};
    std::string error;
    try {
        build_neighbor_list(kAll, view(cell, 3), view(pos, 1), 3.0, false, false, 1000000);
    } catch (const InputError& e) {
        error = e.what();
    }
    // An empty error, left when nothing was thrown, fails here too.
    check(error == "Cell matrix is singular (det = 0.000e0). Cannot compute scaled positions.",
          "singular-cell message");
}

class StopAtOnce final : public Interrupt {
public:
    bool requested() override { return true; }
};

void limits_and_interrupt() {
    const std::vector<double> cube = {3.6, 0, 0, 0, 3.6, 0, 0, 0, 3.6}, pos = {0, 0, 0};
    std::string endless;
    try {
        // About 1e6 / 3.6 = 277778 cells each way, so (2 * 277778 + 1)^3 is roughly 1.7e17 images.
        build_neighbor_list(kAll, view(cube, 3), view(pos, 1), 1e6, false, false, 1000000);
    } catch (const InputError& e) {
        endless = e.what();
    }
    check(endless.rfind("neighbor search with cutoff 1000000 is too large", 0) == 0,
          "a search of 1.7e17 steps is refused");
    bool refused = false;
    try {
        build_neighbor_list(kAll, view(cube, 3), view(pos, 1), 1e5, false, false, 1000000);
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    check(refused, "a result of ~1e14 pairs fails before any loop");
    StopAtOnce stop;
    bool stopped = false;
    try {
        // Cutoff 30 gives only about 2400 pairs, so neither size limit applies and the interrupt
        // alone can end this search.
        build_neighbor_list(kAll, view(cube, 3), view(pos, 1), 30.0, false, false, 1000000, &stop);
    } catch (const Interrupted&) {
        stopped = true;
    }
    check(stopped, "an interrupt stops the search");
}

void float_tokens_match_strtod() {
    // Includes hard roundings: 9007199254740993 is 2^53 + 1, a tie that goes to the even neighbor,
    // and 2.4703282292062327e-324 lies just under half the smallest subnormal, so it becomes zero.
    const char* tokens[] = {"0",
                            "-0",
                            "1.5",
                            "12345678.87654321",
                            "1e308",
                            "1e309",
                            "4.9e-324",
                            "2.4703282292062327e-324",
                            "0.1",
                            "123456789012345678901234",
                            "9007199254740993",
                            "-inf",
                            "1E-5",
                            ".5",
                            "00000000000000000001.25"};
    for (const char* t : tokens) {
        double ours = 0.0;
        const bool ok = parse_float_token(t, ours) == nullptr;
        const double want = std::strtod(t, nullptr);
        // Comparing bytes tells -0 from 0, which == would not.
        check(ok && std::memcmp(&ours, &want, 8) == 0, t);
    }
    double ignored = 0.0;
    // strtod would stop at the second dot and return 1.5; the token parser has to account for the
    // whole token.
    check(parse_float_token("1.5.", ignored) == kInvalidFloat, "1.5. is refused");
    int64_t n = 0;
    // The value is 2^63, one more than int64_t can hold.
    check(parse_int_token("9223372036854775808", n) == kTooLarge, "int64 overflow");
}

void writer_fields() {
    const std::vector<uint32_t> sym = {'C', 'u'};
    const std::vector<double> floats = {-0.5, 1e-9, 123.456};
    const std::vector<int64_t> ints = {-7};
    const std::vector<uint8_t> bools = {1};
    // The six codes take the columns in order. In the expected line the symbol is padded to 3,
    // floats fill 16 characters with 8 decimals, the integer 8 and the flag 2, each after one
    // space; 1e-9 therefore prints as zero.
    const TextBuffer text = write_atom_block(
        {reinterpret_cast<const char*>(sym.data()), 1, 2, 8, 4}, 3,
        {reinterpret_cast<const char*>(floats.data()), 1, 3, 24, 8},
        {reinterpret_cast<const char*>(ints.data()), 1, 1, 8, 8},
        {reinterpret_cast<const char*>(bools.data()), 1, 1, 1, 1}, {'s', 'f', 'f', 'f', 'i', 'b'});
    const std::string want = "Cu       -0.50000000       0.00000000     123.45600000       -7  T\n";
    if (std::string_view(text.data(), text.size()) != want)
        std::printf("got [%.*s]\n", static_cast<int>(text.size()), text.data());
    check(std::string_view(text.data(), text.size()) == want, "one line of every field kind");
}

}  // namespace

int main() {
    one_atom_in_a_unit_cube();
    two_atoms_in_an_open_cell();
    singular_cell();
    limits_and_interrupt();
    float_tokens_match_strtod();
    writer_fields();
    std::printf("core contracts: %d failed\n", failures);
    // The count itself would not do as exit status: POSIX keeps its low eight bits, so 256
    // failures would read as success.
    return failures == 0 ? 0 : 1;
}
