// The options of one benchmark run: "--quick" picks the smoke sizes, "key=value" sets one
// size, "--peer <name>" sets the benchmark beside another batch system. Every size a
// benchmark reads must have a default, so a misspelt key is refused instead of silently
// running the default size.
//
// Thread safety: immutable after parseSizes has filled it.
#ifndef QV_BENCH_BENCHOPTIONS_H
#define QV_BENCH_BENCHOPTIONS_H

#include <map>
#include <string>
#include <vector>

namespace bench {

using SizeTable = std::map<std::string, long long>;

struct Sizes {
  SizeTable values;
  bool quick = false;
  // The size of key; the caller only asks for keys of its own default table.
  long long operator[](const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? 0 : it->second;
  }
};

// Fills *out from args over the defaults (or the quick sizes with "--quick"; a key missing
// from quick keeps its default). Values are whole numbers of at least 1; a switch (default 0
// or 1) and a size whose quick value is 0 may also be 0. 0 done; -1 with
// *error naming the bad argument (unknown key, not a number, out of range).
int parseSizes(const std::vector<std::string>& args, const SizeTable& defaults, const SizeTable& quick, Sizes* out,
               std::string* error);

// Takes "--peer <name>" out of args into *peer ("" when it is not there), leaving the other
// arguments in their order. 0, or -1 with *error (no name after it, or given twice). Whether
// the name is a known peer is the caller's to judge.
int takePeer(std::vector<std::string>* args, std::string* peer, std::string* error);

}  // namespace bench

#endif
