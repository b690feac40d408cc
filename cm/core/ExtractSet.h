// ExtractSet: evaluates a list-valued expression in an expression context and hands the
// list's items out one at a time as text.
//
//   ExtractSet set;
//   if (set.find_set("Feature", &ctx) == 0)
//     while (char* item = set.find_next()) { use(item); delete[] item; }
//
// Only lists of strings and numbers can be walked to their end: an item of any other kind
// (a boolean) stops the walk there for good.
//
// Thread safety: none; an ExtractSet is owned by the thread that uses it.
#ifndef QV_CM_EXTRACTSET_H
#define QV_CM_EXTRACTSET_H

struct ELEM;
class ExprContext;

class ExtractSet {
 public:
  ExtractSet() = default;
  // Frees the list held, if any.
  ~ExtractSet();
  ExtractSet(const ExtractSet&) = delete;
  ExtractSet& operator=(const ExtractSet&) = delete;

  // Frees what an earlier call held, then evaluates expr in ctx (ctx may be null: then only
  // literals have a value). 0 when the value is a list, which is then held and walked from
  // its first item; -1 when the text has no value or the value is not a list (nothing is
  // held then).
  int find_set(const char* expr, ExprContext* ctx);

  // The next item of the list held as a new text the caller frees with delete[]: a string's
  // text, a float as "%f", an integer as "%d" or "%lld". Null when no list is held, when
  // the list is used up, or when the next item is of another kind; the walk does not move
  // past such an item, so every later call returns null too.
  char* find_next();

  // ---- for testing ----
  // The value held (null when none); owned by the set.
  const ELEM* TEST_held() const { return held_; }

 private:
  void release();

  ELEM* held_ = nullptr;    // owned; null when nothing is held
  ELEM** items_ = nullptr;  // the items of held_, which owns them
  int next_ = -1;           // the index of the next item; -1 until a list is held
};

#endif
