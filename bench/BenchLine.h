// One result line of a benchmark, "BENCH <name> key=value ...", and the figures that go in it.
//
// Keys keep the order in which they are added, so each benchmark fixes its key order by the
// order of its add() calls. A value is either a word (a variant name, a commit id) or a plain
// decimal number with a fixed count of decimals; a word with characters outside the line's
// alphabet, or a number that is not finite, makes the whole line invalid rather than printing
// something a reader of the results could misparse.
//
// Thread safety: needs external locking; the free functions are thread-safe.
#ifndef QV_BENCH_BENCHLINE_H
#define QV_BENCH_BENCHLINE_H

#include <string>
#include <vector>

namespace bench {

// The regular expression (POSIX extended) every line printed on standard output matches.
extern const char* const kLineRegex;

class BenchLine {
 public:
  explicit BenchLine(const std::string& name);

  BenchLine& word(const std::string& key, const std::string& value);
  BenchLine& integer(const std::string& key, long long value);
  BenchLine& decimal(const std::string& key, double value, int decimals);

  // Whether every name, key and value was acceptable; error() says what was not.
  bool valid() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The line without its newline; "" when the line is invalid.
  std::string text() const;

 private:
  void append(const std::string& key, const std::string& value);

  std::string text_;
  std::string error_;
};

// Whether s is an acceptable name or key: [a-z][a-z0-9_]*.
bool isKey(const std::string& s);
// Whether s is an acceptable word value: [A-Za-z0-9_.+-]+.
bool isWord(const std::string& s);

// Which way a figure compared with a peer's is better.
enum class Better { kHigher, kLower };

// The "ratio" key of a line compared with a peer: ours / the peer's for a figure where higher
// is better (a rate), the peer's / ours where lower is (a latency), so either way a ratio
// above 1 means ours is better. Not finite (so the line is refused) when the divisor is not
// positive.
double peerRatio(double ours, double peers, Better better);

// Order statistics of a sample by nearest rank (no interpolation, so a figure is always one
// of the measured values). An empty sample gives 0.
double percentile(std::vector<double> sample, double fraction);
inline double median(const std::vector<double>& sample) { return percentile(sample, 0.5); }

}  // namespace bench

#endif
