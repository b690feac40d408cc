/*
 * Turns the words of a command line into null-terminated malloc'ed lists and holds the message,
 * file and exit helpers that go with them. The public collectors are thin wrappers over collect
 * and procs, which walk a caller's cursor and store into a GrowingArray. An array from procs can
 * go to CreateSteplistJoblist2, which sorts its entries into step and job texts. Ordinary failures
 * print a message, free what was built and return null or 0, while a few helpers end the process.
 * MyName and the exit status are plain globals without a lock.
 */
#include "commands/lib/CmdHelpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/textutil.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"

string MyName;

namespace {

// Messages sent with this mask pass two numbers ahead of the text; PrintBlankSpaces leaves out
// D_NLS and passes its format directly.
constexpr uint64_t kUserMask = D_ALWAYS | D_NOHEADER | D_NLS;
int g_rc = 0;

// Only prints, so each caller still has to free its partial lists and return; OutOfMemory is the
// variant that exits.
void noMemory() { dprintfx(kUserMask, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", MyName.c_str()); }

// A lone "-" counts as an option too.
bool isOption(const char* w) { return w != nullptr && w[0] == '-'; }

// A null-terminated array of T with a usable capacity; full() before each store, grow() adds
// kListGrowth usable slots and clears them with the new terminator.
template <class T>
struct GrowingArray {
  // There is no destructor: whoever uses the array either hands data to the caller or frees it on
  // every failure path.
  T* data = nullptr;
  int capacity = 0;
  int count = 0;
  bool init() {
    // The extra zeroed slot is the terminator, so 128 entries fit before the first grow and the
    // list is terminated at every moment.
    data = static_cast<T*>(calloc(kListInitial + 1, sizeof(T)));
    capacity = kListInitial;
    return data != nullptr;
  }
  bool full() const { return count >= capacity; }
  bool grow() {
    T* n = static_cast<T*>(realloc(data, sizeof(T) * (capacity + kListGrowth + 1)));
    // A failed realloc leaves the old block alive and data still pointing at it, so the caller can
    // free the entries collected so far.
    if (n == nullptr) return false;
    // realloc does not clear new memory. Growing at count 128 gives 161 slots and clears 128 to
    // 160, which is 32 usable slots plus the terminator.
    memset(n + count, 0, sizeof(T) * (capacity + kListGrowth + 1 - count));
    data = n;
    capacity += kListGrowth;
    return true;
  }
};

// The cursor moves only after a word is stored, so when memory runs out it still points at the
// word that failed.
char** collect(char*** cursor, int* count, bool hosts) {
  if (count != nullptr) *count = 0;
  if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr) return nullptr;
  GrowingArray<char*> list;
  if (!list.init()) {
    noMemory();
    return nullptr;
  }
  for (; **cursor != nullptr && !isOption(**cursor); (*cursor)++) {
    if (list.full() && !list.grow()) {
      noMemory();
      FreeStrings(list.data);
      return nullptr;
    }
    string word(**cursor);
    if (hosts) adjustHostName(word);
    char* copy = strdupx(word.c_str());
    if (copy == nullptr) {
      noMemory();
      FreeStrings(list.data);
      return nullptr;
    }
    list.data[list.count++] = copy;
  }
  if (count != nullptr) *count = list.count;
  return list.data;
}

// Unlike collect, a null cursor or an empty word vector is a success here and yields an array
// holding only the terminator, which the caller must still free.
int procs(char*** cursor, PROC_ID** out, int* count, bool stopAtOption) {
  if (count != nullptr) *count = 0;
  *out = nullptr;
  GrowingArray<PROC_ID> arr;
  if (!arr.init()) {
    noMemory();
    return 0;
  }
  *out = arr.data;
  if (cursor == nullptr || *cursor == nullptr) return 1;
  for (; **cursor != nullptr && !(stopAtOption && isOption(**cursor)); (*cursor)++) {
    PROC_ID* id = ConvertToProcId(**cursor);
    if (id == nullptr) {
      dprintfx(kUserMask, 12, 8,
               "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a Qorvane job "
               "or job step.\n",
               MyName.c_str(), **cursor);
      FreeProcs(arr.data);
      *out = nullptr;
      return 0;
    }
    if (arr.full() && !arr.grow()) {
      noMemory();
      // This entry never reached the array, so FreeProcs would miss its host text.
      free(id->host);
      free(id);
      FreeProcs(arr.data);
      *out = nullptr;
      return 0;
    }
    arr.data[arr.count++] = *id;
    free(id);  // the entry keeps the host text
    *out = arr.data;
  }
  if (count != nullptr) *count = arr.count;
  return 1;
}

}  // namespace

char** GetHosts(char*** cursor) { return collect(cursor, nullptr, true); }
char** GetHosts2(char*** cursor, int* count) { return collect(cursor, count, true); }
char** GetStrings(char*** cursor) { return collect(cursor, nullptr, false); }
char** GetStrings2(char*** cursor, int* count) { return collect(cursor, count, false); }

int GetProcs(char*** cursor, PROC_ID** out) { return procs(cursor, out, nullptr, false); }
int GetProcs2(char*** cursor, PROC_ID** out, int* count) { return procs(cursor, out, count, true); }

void FreeProcs(PROC_ID* p) {
  if (p == nullptr) return;
  // Job number 0 is the only end mark, so an array without it would be read past its end.
  for (PROC_ID* e = p; e->job_number != 0; e++) free(e->host);
  free(p);
}

void FreeStrings(char** list) {
  if (list == nullptr) return;
  for (char** w = list; *w != nullptr; w++) free(*w);
  free(list);
}

int CreateSteplistJoblist(char*** steps, char*** jobs, const PROC_ID* p) {
  return CreateSteplistJoblist2(steps, jobs, p, nullptr, nullptr);
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, const PROC_ID* p, int* stepCount, int* jobCount) {
  *steps = nullptr;
  *jobs = nullptr;
  if (stepCount != nullptr) *stepCount = 0;
  if (jobCount != nullptr) *jobCount = 0;
  if (p == nullptr || p[0].job_number == 0) return 0;
  GrowingArray<char*> s, j;
  // Safe to call after a failed init as well, because data is then null and FreeStrings accepts
  // null.
  auto fail = [&] {
    noMemory();
    FreeStrings(s.data);
    FreeStrings(j.data);
    return 0;
  };
  if (!s.init() || !j.init()) return fail();
  for (const PROC_ID* e = p;; e++) {
    // Room is ensured in both lists before the entry is looked at, since its kind is not yet
    // known; each list grows only when it is itself full.
    if ((s.full() && !s.grow()) || (j.full() && !j.grow())) return fail();
    if (e->job_number == 0) break;
    if (e->job_number < 0 || e->host == nullptr || strlen(e->host) >= 256 || e->step_number < -1) continue;
    // A host of at most 255 characters, two dots, two numbers of up to 10 digits and the null need
    // 278 bytes, so the text is never cut.
    char buf[256 + 2 * 12 + 3];
    if (e->step_number == -1)
      snprintf(buf, sizeof buf, "%s.%d", e->host, e->job_number);
    else
      snprintf(buf, sizeof buf, "%s.%d.%d", e->host, e->job_number, e->step_number);
    char* copy = strdupx(buf);
    if (copy == nullptr) return fail();
    if (e->step_number == -1)
      j.data[j.count++] = copy;
    else
      s.data[s.count++] = copy;
  }
  *steps = s.data;
  *jobs = j.data;
  if (stepCount != nullptr) *stepCount = s.count;
  if (jobCount != nullptr) *jobCount = j.count;
  return 1;
}

FILE* OpenCmFile(const char* dir, const char* mode) {
  if (dir == nullptr) return nullptr;
  char path[4096];
  int n = snprintf(path, sizeof path, "%s/%s", dir, "Qorva_CM");
  // snprintf returns the length without the null, so a result equal to the buffer size already
  // means a cut path.
  if (n < 0 || n >= static_cast<int>(sizeof path)) return nullptr;
  // The umask belongs to the whole process, so it is put back right after the open, whether or not
  // that succeeded.
  mode_t old = umask(022);
  FILE* f = fopen(path, mode);
  umask(old);
  return f;
}

char* ReadCmRec(const char* dir) {
  FILE* f = OpenCmFile(dir, "rb");
  if (f == nullptr) return nullptr;
  // One byte more than is read, for the null added below. A null byte inside the record ends the
  // returned text early.
  char buf[257];
  size_t n = fread(buf, 1, 256, f);
  fclose(f);
  buf[n] = '\0';
  return strdupx(buf);
}

int NLS_CommandLineCheck(int argc, char** argv, const char* program) {
  for (int i = 0; i < argc; i++) {
    int rc = nls_verify_string(program, argv[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

void GetClusters(char*** cursor, const QvCluster* cluster, std::vector<string>& names) {
  auto add = [&names](const string& n) {
    // Names already in the vector when the call starts count as seen too.
    for (const string& have : names)
      if (have == n) return;
    names.push_back(n);
  };
  if (cursor == nullptr || *cursor == nullptr) return;
  for (; **cursor != nullptr && !isOption(**cursor); (*cursor)++) {
    string word(**cursor);
    word.strip();
    if (word == "any") {
      dprintfx(kUserMask, 1, 125, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
               MyName.c_str(), "any");
      exit(1);
    }
    if (word == "all") {
      QvMCluster* mc = cluster != nullptr && cluster->multicluster() ? cluster->getMCluster() : nullptr;
      // Without a multicluster "all" adds nothing and prints nothing, and the words after it are
      // still taken.
      if (mc == nullptr) continue;
      add(mc->name());
      for (int i = 0; i < mc->memberCount(); i++)
        if (mc->usage(i).sendTo && mc->usage(i).receiveFrom) add(mc->member(i)->name());
      // Gives back the reference getMCluster handed out, so nothing may use mc after this.
      mc->rel_ref(__PRETTY_FUNCTION__);
      continue;
    }
    add(word);
  }
}

void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }

void InternalErrors() {
  dprintfx(kUserMask, 7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n", MyName.c_str());
  exit(1);
}

void OutOfMemory() {
  noMemory();
  exit(1);
}

void NewLine() { dprintfx(kUserMask, 15, 6, "%1$s\n", ""); }

void PrintBlankSpaces(int n) {
  if (n <= 0) return;
  string blanks(std::string(static_cast<size_t>(n), ' ').c_str());
  dprintfx(D_ALWAYS | D_NOHEADER, "%s", blanks.c_str());
}

bool WholeInt(const char* w, long& out) {
  if (w == nullptr || *w == '\0') return false;
  // strtol reports overflow only through errno and never clears it, so a stale value would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(w, &end, 10);
  // A word with no digits leaves end at its start, so "x12" fails on the 'x'. Leading blanks are
  // skipped by strtol and therefore accepted.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  out = v;
  return true;
}
